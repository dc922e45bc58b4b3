/*
 * Implements dense row-major matrices of float or double, with storage and kernels on MatrixData
 * and the Matrix class on top. Factorising overwrites the elements with their LU factors, and the
 * decomposed flag tells which of the two they hold. solve(), and det() above 3x3, leave the
 * factors there for the next call; restoreFromFactors() multiplies them back where plain elements
 * are needed. Kernels report failure by returning false, solve() by a null pointer, and much of
 * Matrix by an empty or unchanged result, while a bad index throws.
 */
#include "Matrix.h"

#include "VMRException.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <utility>

namespace {

// One line per failure, written in one piece so that lines of other threads don't interleave.
void reportLine(const std::string& line)
{
    std::fputs((line + '\n').c_str(), stderr);
    std::fflush(stderr);
}

// Numbers appear with the stream's default of six significant digits.
template <typename... Parts>
std::string joined(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

template <typename T>
bool sameShape(const MatrixData<T>& a, const MatrixData<T>& b)
{
    return a.rows == b.rows && a.cols == b.cols;
}

} // namespace

// --- Storage -------------------------------------------------------------------------------------

template <typename T>
std::unique_ptr<MatrixData<T>> MatrixDataCreateDefault()
{
    return std::make_unique<MatrixData<T>>();
}

// Assigning a fresh object frees the arrays and also puts the tolerance back to its default, so
// callers that want to keep the tolerance save it first.
template <typename T>
void MatrixDataRelease(MatrixData<T>& d)
{
    d = MatrixData<T>();
}

// Builds new storage in d and keeps only its tolerance. The old contents are gone even when the
// size is refused, and elements must not point into d, whose arrays are freed before the copy.
template <typename T>
bool MatrixDataCreate(MatrixData<T>& d, int64_t rows, int64_t cols, const T* elements)
{
    const T tolerance = d.tolerance;
    MatrixDataRelease(d);
    d.tolerance = tolerance;
    // Vectors such as 1x3 are accepted; 1x1 and negative sizes are not.
    if ((rows <= 1 && cols <= 1) || rows < 0 || cols < 0)
        return false;
    // Dividing avoids the overflow that multiplying could cause. It keeps the byte count within
    // int64_t: with 8-byte elements and 2^30 columns, at most 2^30 - 1 rows pass.
    if (rows > std::numeric_limits<int64_t>::max() / int64_t(sizeof(T)) / cols)
        return false;

    const int64_t count = rows * cols;
    try {
        // The elements are left unset here because they are filled below; the work arrays, one
        // entry per column, start at zero.
        d.elements.reset(new T[size_t(count)]);
        d.pivotIndex.reset(new int64_t[size_t(cols)]());
        d.inverseColumn.reset(new T[size_t(cols)]());
        d.rowScale.reset(new T[size_t(cols)]());
        d.diagonal.reset(new T[size_t(cols)]());
    } catch (const std::bad_alloc&) {
        // Gives back whatever was allocated before the failure, so that d is plainly empty and not
        // half built.
        MatrixDataRelease(d);
        d.tolerance = tolerance;
        return false;
    }
    if (elements)
        std::copy(elements, elements + count, d.elements.get());
    else
        std::fill(d.elements.get(), d.elements.get() + count, T(0));

    // These figures all follow from rows and cols. Code that changes the shape in place, as
    // transpose() does, has to bring them up to date.
    d.square = rows == cols;
    d.colsAboveTwo = cols > 2;
    d.rowsAboveTwo = rows > 2;
    d.elementSize = sizeof(T);
    d.rows = rows;
    d.cols = cols;
    d.count = count;
    d.byteCount = uint64_t(count) * sizeof(T);
    d.columnBytes = uint64_t(rows) * sizeof(T);
    d.rowBytes = uint64_t(cols) * sizeof(T);
    d.valid = true;
    return true;
}

// The result is never null; whether the size was accepted shows in its valid flag.
template <typename T>
std::unique_ptr<MatrixData<T>> MatrixDataCreateWithCopy(int64_t rows, int64_t cols, const T* elements)
{
    auto d = MatrixDataCreateDefault<T>();
    MatrixDataCreate(*d, rows, cols, elements);
    return d;
}

// Copies the state of the factorisation along with the elements. If the source holds factors, the
// copy does too, and they mean nothing without the pivots, parity and flags.
template <typename T>
std::unique_ptr<MatrixData<T>> MatrixDataCreateWithMatrixCopy(const MatrixData<T>& other)
{
    auto d = MatrixDataCreateDefault<T>();
    d->tolerance = other.tolerance;
    // An invalid source gives an invalid copy that still has its tolerance.
    if (!other.valid || !MatrixDataCreate(*d, other.rows, other.cols, other.elements.get()))
        return d;
    const size_t n = size_t(other.cols);
    std::copy(other.pivotIndex.get(), other.pivotIndex.get() + n, d->pivotIndex.get());
    std::copy(other.inverseColumn.get(), other.inverseColumn.get() + n, d->inverseColumn.get());
    std::copy(other.rowScale.get(), other.rowScale.get() + n, d->rowScale.get());
    std::copy(other.diagonal.get(), other.diagonal.get() + n, d->diagonal.get());
    d->singular = other.singular;
    d->nearSingular = other.nearSingular;
    d->decomposed = other.decomposed;
    d->smallPivots = other.smallPivots;
    d->parity = other.parity;
    return d;
}

// --- Kernels -------------------------------------------------------------------------------------

template <typename T>
bool MatrixAddMxN(const MatrixData<T>& a, const MatrixData<T>& b, MatrixData<T>& result)
{
    // The result must have its shape already; nothing is resized here. It may be one of the
    // operands, as each element depends only on the same position, and the += operator relies on
    // that.
    if (!a.valid || !b.valid || !result.valid || !sameShape(a, b) || !sameShape(a, result))
        return false;
    for (int64_t i = 0; i < a.count; ++i)
        result.elements[i] = a.elements[i] + b.elements[i];
    return true;
}

// Adds s to every element, not just to the diagonal.
template <typename T>
bool MatrixAddMxN(const MatrixData<T>& a, T s, MatrixData<T>& result)
{
    if (!a.valid || !result.valid || !sameShape(a, result))
        return false;
    for (int64_t i = 0; i < a.count; ++i)
        result.elements[i] = a.elements[i] + s;
    return true;
}

// Same rules as the sum: equal shapes, and the result may be an operand.
template <typename T>
bool MatrixSubMxN(const MatrixData<T>& a, const MatrixData<T>& b, MatrixData<T>& result)
{
    if (!a.valid || !b.valid || !result.valid || !sameShape(a, b) || !sameShape(a, result))
        return false;
    for (int64_t i = 0; i < a.count; ++i)
        result.elements[i] = a.elements[i] - b.elements[i];
    return true;
}

// May also run in place, for the -= operator.
template <typename T>
bool MatrixSubMxN(const MatrixData<T>& a, T s, MatrixData<T>& result)
{
    if (!a.valid || !result.valid || !sameShape(a, result))
        return false;
    for (int64_t i = 0; i < a.count; ++i)
        result.elements[i] = a.elements[i] - s;
    return true;
}

template <typename T>
bool MatrixMultMxN(const MatrixData<T>& a, const MatrixData<T>& b, MatrixData<T>& result)
{
    // The result can't be an operand here, because each sum reads a whole row and column that
    // would be partly overwritten. Shapes must chain: 2x3 by 3x4 needs a 2x4 result.
    if (!a.valid || !b.valid || !result.valid || a.cols != b.rows || result.rows != a.rows
        || result.cols != b.cols || &result == &a || &result == &b)
        return false;
    for (int64_t i = 0; i < a.rows; ++i) {
        for (int64_t j = 0; j < b.cols; ++j) {
            T sum = 0;
            for (int64_t k = 0; k < a.cols; ++k)
                sum += a.elements[i * a.cols + k] * b.elements[k * b.cols + j];
            result.elements[i * result.cols + j] = sum;
        }
    }
    return true;
}

// Scales in place when a and result are the same object.
template <typename T>
bool MatrixMultMxN(const MatrixData<T>& a, T s, MatrixData<T>& result)
{
    if (!a.valid || !result.valid || !sameShape(a, result))
        return false;
    for (int64_t i = 0; i < a.count; ++i)
        result.elements[i] = a.elements[i] * s;
    return true;
}

template <typename T>
bool MatrixTransposeMxN(const MatrixData<T>& src, MatrixData<T>& dst)
{
    // Source and target must differ, since writing one element would destroy another still to be
    // read.
    if (!src.valid || !dst.valid || dst.rows != src.cols || dst.cols != src.rows || &src == &dst)
        return false;
    for (int64_t r = 0; r < src.rows; ++r)
        for (int64_t c = 0; c < src.cols; ++c)
            dst.elements[c * dst.cols + r] = src.elements[r * src.cols + c];
    return true;
}

// Factors the matrix in place, column by column, into L below the diagonal (its unit diagonal
// isn't stored) and U on and above it, with rows interchanged for stability. Returns true only if
// no pivot was zero or below the tolerance.
template <typename T>
bool MatrixDecompose(MatrixData<T>& d)
{
    // The elements are factors already; factoring them again would give nonsense, so the earlier
    // outcome is returned.
    if (d.decomposed)
        return !d.singular && !d.nearSingular;
    // Takes square matrices from 3x3 upwards; 2x2 is left to the closed forms.
    if (!d.valid || !d.square || !d.rowsAboveTwo || !d.colsAboveTwo)
        return false;

    const int64_t n = d.rows;
    T* a = d.elements.get();
    T* scale = d.rowScale.get();
    auto at = [a, n](int64_t r, int64_t c) -> T& { return a[r * n + c]; };

    d.parity = 1;
    d.smallPivots = 0;
    d.singular = false;
    d.nearSingular = false;
    for (int64_t i = 0; i < n; ++i) {
        T big = 0;
        for (int64_t j = 0; j < n; ++j)
            big = std::max(big, std::abs(at(i, j)));
        // An all-zero row gets scale 0, which avoids dividing by zero and keeps its figures at 0.
        scale[i] = big == 0 ? T(0) : T(1) / big;
    }

    for (int64_t j = 0; j < n; ++j) {
        // Entries above the diagonal become U. Each needs the ones above it in this column, so i
        // must run downwards.
        for (int64_t i = 0; i < j; ++i) {
            T sum = at(i, j);
            for (int64_t k = 0; k < i; ++k)
                sum -= at(i, k) * at(k, j);
            at(i, j) = sum;
        }
        T big = 0;
        int64_t pivotRow = j;
        for (int64_t i = j; i < n; ++i) {
            T sum = at(i, j);
            for (int64_t k = 0; k < j; ++k)
                sum -= at(i, k) * at(k, j);
            at(i, j) = sum;
            // Compares each candidate with the largest element of its own row. A 10 in a row that
            // reaches 1000 counts 0.01 and loses to a 2 in a row whose largest element is 2, which
            // counts 1.
            const T figure = scale[i] * std::abs(sum);
            if (figure >= big) { // the later row wins a tie
                big = figure;
                pivotRow = i;
            }
        }
        if (pivotRow != j) {
            // Whole rows are exchanged, including the multipliers already stored on the left, so
            // that L stays matched to its rows.
            for (int64_t k = 0; k < n; ++k)
                std::swap(at(pivotRow, k), at(j, k));
            // Each interchange flips the sign of the determinant; det() puts it back with this.
            d.parity = -d.parity;
            // One way is enough, because the scale of row j isn't read again.
            scale[pivotRow] = scale[j];
        }
        // Recorded even when nothing moved, so that later code can replay the interchanges for
        // every j.
        d.pivotIndex[j] = pivotRow;

        const T pivot = at(j, j);
        if (pivot == 0) {
            reportLine("ERROR: Matrix is singular!");
            d.singular = true;
            // Goes on with the remaining columns, so that the elements end up as a complete set of
            // factors and not half converted.
            continue;
        }
        // Small pivots are counted, not refused on the spot; the sum decides nearSingular at the
        // end.
        if (std::abs(pivot) < d.tolerance)
            ++d.smallPivots;
        const T reciprocal = T(1) / pivot;
        // Turns the entries below the pivot into the multipliers of L.
        for (int64_t i = j + 1; i < n; ++i)
            at(i, j) *= reciprocal;
    }

    // Set for singular matrices too, because the elements have been overwritten either way. The
    // next call then returns false without working or reporting again.
    d.decomposed = true;
    d.nearSingular = d.smallPivots > 0;
    if (d.nearSingular)
        reportLine(joined("ERROR: Matrix is singular, ", d.smallPivots, " elements are of tolerance = ", d.tolerance));
    return !d.singular && !d.nearSingular;
}

// --- Matrix --------------------------------------------------------------------------------------

template <typename T>
Matrix<T>::Matrix() : data_(MatrixDataCreateDefault<T>())
{
}

template <typename T>
Matrix<T>::Matrix(int64_t rows, int64_t cols) : data_(MatrixDataCreateWithCopy<T>(rows, cols, nullptr))
{
}

template <typename T>
Matrix<T>::Matrix(int64_t rows, int64_t cols, const T* elements)
    : data_(MatrixDataCreateWithCopy<T>(rows, cols, elements))
{
}

template <typename T>
Matrix<T>::Matrix(const Matrix& other) : data_(MatrixDataCreateWithMatrixCopy(*other.data_))
{
}

// The source receives fresh empty storage rather than a null pointer, so its methods can still be
// called. That allocation may throw, hence no noexcept.
template <typename T>
Matrix<T>::Matrix(Matrix&& other) : data_(MatrixDataCreateDefault<T>())
{
    std::swap(data_, other.data_);
}

template <typename T>
Matrix<T>& Matrix<T>::operator=(const Matrix& other)
{
    // The copy is finished before the old storage is let go, so a failed allocation leaves this
    // matrix as it was.
    if (this != &other)
        data_ = MatrixDataCreateWithMatrixCopy(*other.data_);
    return *this;
}

template <typename T>
Matrix<T>& Matrix<T>::operator=(Matrix&& other) noexcept
{
    // The other matrix is left with what this one held, and moving a matrix onto itself changes
    // nothing.
    std::swap(data_, other.data_);
    return *this;
}

template <typename T>
Matrix<T>::~Matrix() = default;

template <typename T>
void Matrix<T>::create(int64_t rows, int64_t cols)
{
    // Only an empty matrix takes a size; on a valid one the call does nothing, even if the sizes
    // differ.
    if (!data_->valid)
        MatrixDataCreate<T>(*data_, rows, cols, nullptr);
}

// Gives the live storage, which holds LU factors while decomposed is set. The pointer stays good
// only until the storage is replaced, as assignment and restoreFromFactors() do.
template <typename T>
T* Matrix<T>::getMatrix()
{
    return data_->elements.get();
}

template <typename T>
const T* Matrix<T>::getMatrix() const
{
    return data_->elements.get();
}

// The caller owns the copy. It shows the elements as they stand, factors included, and is null for
// an empty matrix.
template <typename T>
std::unique_ptr<T[]> Matrix<T>::copyMatrix() const
{
    if (!data_->valid || !data_->elements)
        return nullptr;
    std::unique_ptr<T[]> copy(new T[size_t(data_->count)]);
    std::copy(data_->elements.get(), data_->elements.get() + data_->count, copy.get());
    return copy;
}

// Reads as many values as the matrix has elements, row by row. The new values make any factors
// obsolete, so the next det() or solve() starts from them.
template <typename T>
void Matrix<T>::setMatrix(const T* elements)
{
    if (!elements || !data_->valid)
        return;
    std::copy(elements, elements + data_->count, data_->elements.get());
    data_->decomposed = false;
}

template <typename T>
void Matrix<T>::setTolerance(T tolerance)
{
    // Factors already present keep the verdict reached with the old tolerance.
    data_->tolerance = tolerance;
}

template <typename T>
void Matrix<T>::checkBounds(int64_t row, int64_t col) const
{
    // Handing out element (0, 0) instead would let a caller's bad index overwrite real data
    // (and crash on an empty matrix), so a bad index is the caller's exception.
    if (row < 0 || row >= data_->rows) {
        const std::string line = joined("Row index ", row, " is outside the row bounds of this matrix!");
        reportLine("ERROR: " + line);
        throw VMRException(kMatrixIndexOutOfBounds, QString::fromStdString(line));
    }
    if (col < 0 || col >= data_->cols) {
        const std::string line = joined("Column index ", col, " is outside the column bounds of this matrix!");
        reportLine("ERROR: " + line);
        throw VMRException(kMatrixIndexOutOfBounds, QString::fromStdString(line));
    }
}

template <typename T>
T Matrix<T>::operator()(int64_t row, int64_t col) const
{
    // Reading from an empty matrix gives 0 for any index. The writable form has to return a
    // reference, so it goes straight to the bounds check.
    if (!data_->valid)
        return 0;
    checkBounds(row, col);
    return data_->elements[row * data_->cols + col];
}

template <typename T>
T& Matrix<T>::operator()(int64_t row, int64_t col)
{
    checkBounds(row, col);
    return data_->elements[row * data_->cols + col];
}

// Undoes MatrixDecompose() up to rounding: multiplies L by U, then takes the row interchanges
// back. Does nothing when the elements aren't factors.
template <typename T>
void Matrix<T>::restoreFromFactors()
{
    MatrixData<T>& d = *data_;
    if (!d.decomposed)
        return;
    const int64_t n = d.rows;
    const T* f = d.elements.get();
    // A separate array, as the factors are read until the last element is computed.
    std::unique_ptr<T[]> product(new T[size_t(d.count)]);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            // L has a unit diagonal: L(i, k) for k < i, 1 at k == i.
            const int64_t last = std::min(i, j);
            // On and above the diagonal the last term is 1 * U(i, j), so the sum starts with it.
            // Below the diagonal the last term is L(i, j) * U(j, j), added after the loop.
            T sum = i <= j ? f[i * n + j] : T(0);
            for (int64_t k = 0; k < last; ++k)
                sum += f[i * n + k] * f[k * n + j];
            if (i > j)
                sum += f[i * n + j] * f[j * n + j];
            product[i * n + j] = sum;
        }
    }
    // The last interchange is undone first. With pivots 2, 2, 2 the factorisation swapped rows 0
    // and 2, then 1 and 2, so this swaps 1 and 2, then 0 and 2.
    for (int64_t j = n - 1; j >= 0; --j) {
        const int64_t p = d.pivotIndex[j];
        if (p != j)
            for (int64_t k = 0; k < n; ++k)
                std::swap(product[j * n + k], product[p * n + k]);
    }
    d.elements = std::move(product);
    d.decomposed = false;
}

template <typename T>
Matrix<T>& Matrix<T>::transpose()
{
    MatrixData<T>& d = *data_;
    if (!d.valid)
        return *this;
    // The factors of a matrix aren't those of its transpose, so the plain elements are needed
    // first.
    restoreFromFactors();
    T* a = d.elements.get();
    if (d.square) {
        const int64_t n = d.rows;
        for (int64_t r = 0; r < n; ++r)
            for (int64_t c = r + 1; c < n; ++c)
                std::swap(a[r * n + c], a[c * n + r]);
        return *this;
    }

    const int64_t rows = d.rows, cols = d.cols;
    // All allocations come before the first change to d, so one that throws leaves the matrix
    // whole.
    std::unique_ptr<T[]> aside(new T[size_t(d.count)]);
    std::copy(a, a + d.count, aside.get());
    // The work arrays follow the column count.
    std::unique_ptr<int64_t[]> pivots(new int64_t[size_t(rows)]());
    std::unique_ptr<T[]> inverseColumn(new T[size_t(rows)]()), rowScale(new T[size_t(rows)]()),
        diagonal(new T[size_t(rows)]());
    d.pivotIndex = std::move(pivots);
    d.inverseColumn = std::move(inverseColumn);
    d.rowScale = std::move(rowScale);
    d.diagonal = std::move(diagonal);
    // The element count, total bytes and the square flag are the same after the exchange and need
    // no update.
    d.rows = cols;
    d.cols = rows;
    d.rowsAboveTwo = d.rows > 2;
    d.colsAboveTwo = d.cols > 2;
    d.columnBytes = uint64_t(d.rows) * d.elementSize;
    d.rowBytes = uint64_t(d.cols) * d.elementSize;
    for (int64_t c = 0; c < d.cols; ++c)
        for (int64_t r = 0; r < d.rows; ++r)
            a[r * d.cols + c] = aside[c * cols + r];
    return *this;
}

// Writes the transpose of other into this matrix, whose shape must already fit: a 2x3 matrix takes
// a 3x2 one. A wrong shape is reported and changes nothing.
template <typename T>
Matrix<T>& Matrix<T>::transpose(const Matrix& other)
{
    // The kernel refuses one object in both roles, so this case goes to the in-place version.
    if (&other == this)
        return transpose();
    if (other.rows() != cols() || other.cols() != rows()) {
        reportLine("ERROR: Matrix has wrong row column size for the transpose operation!");
        return *this;
    }
    if (MatrixTransposeMxN(*other.data_, *data_))
        data_->decomposed = false;
    return *this;
}

// For 2x2 and 3x3 with plain elements; det() and inv() see to both. Storage refuses 1x1, so a
// valid square matrix of up to three rows is one of these two. Elements 1, 2, 3, 4 give 1 * 4 - 2
// * 3 = -2.
template <typename T>
T Matrix<T>::closedFormDeterminant() const
{
    const T* a = data_->elements.get();
    if (data_->rows == 2)
        return a[0] * a[3] - a[1] * a[2];
    return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6])
        + a[2] * (a[3] * a[7] - a[4] * a[6]);
}

template <typename T>
void Matrix<T>::invertClosedForm()
{
    T* a = data_->elements.get();
    const T det = closedFormDeterminant();
    if (data_->rows == 2) {
        // Also keeps the divisions below away from a vanishing determinant. The elements stay as
        // they were, and only the line on standard error tells the caller.
        if (std::abs(det) < data_->tolerance) {
            reportLine("ERROR: 2x2 matrix is singular!");
            return;
        }
        // All four are worked out before any is stored, since each needs old elements. For 4, 7,
        // 2, 6 the determinant is 10 and the inverse 0.6, -0.7, -0.2, 0.4.
        const T m[4] = {a[3] / det, -a[1] / det, -a[2] / det, a[0] / det};
        std::copy(m, m + 4, a);
        return;
    }
    if (std::abs(det) < data_->tolerance) {
        reportLine("ERROR: 3x3 matrix is singular!");
        return;
    }
    // The adjugate over the determinant.
    const T m[9] = {
        (a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
        (a[5] * a[6] - a[3] * a[8]) / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
        (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det,
    };
    std::copy(m, m + 9, a);
}

// Needs a successful MatrixDecompose(). With the interchanges P, inv(A) is inv(U) * inv(L) * P,
// and the three stages below build it in the space of the factors.
template <typename T>
void Matrix<T>::invertFromFactors()
{
    MatrixData<T>& d = *data_;
    const int64_t n = d.rows;
    T* a = d.elements.get();
    T* work = d.inverseColumn.get();
    auto at = [a, n](int64_t r, int64_t c) -> T& { return a[r * n + c]; };

    // inv(U) in place, column by column.
    for (int64_t j = 0; j < n; ++j) {
        at(j, j) = T(1) / at(j, j);
        // The diagonal element is already inverted here; its negative scales the rest of the
        // column once the sums are done.
        const T ajj = -at(j, j);
        for (int64_t i = 0; i < j; ++i) {
            T sum = 0;
            for (int64_t k = i; k < j; ++k)
                sum += at(i, k) * at(k, j);
            at(i, j) = sum; // rows below i are still untouched this column
        }
        for (int64_t i = 0; i < j; ++i)
            at(i, j) *= ajj;
    }
    // inv(A) * L = inv(U), solved for inv(A) from the last column.
    for (int64_t j = n - 1; j >= 0; --j) {
        for (int64_t i = j + 1; i < n; ++i) {
            // The multipliers of L are set aside because their places are about to receive
            // elements of the inverse.
            work[i] = at(i, j);
            at(i, j) = 0;
        }
        for (int64_t i = 0; i < n; ++i) {
            T sum = at(i, j);
            // Columns right of j are finished columns of inv(A) * inv(P), which is why j runs
            // downwards.
            for (int64_t k = j + 1; k < n; ++k)
                sum -= at(i, k) * work[k];
            at(i, j) = sum;
        }
    }
    // Row interchanges of A become column interchanges of its inverse.
    for (int64_t j = n - 1; j >= 0; --j) {
        const int64_t p = d.pivotIndex[j];
        if (p != j)
            for (int64_t i = 0; i < n; ++i)
                std::swap(at(i, j), at(i, p));
    }
    // The elements are a plain matrix again, so later calls must factor it anew.
    d.decomposed = false;
}

// Inverts in place and returns this matrix whatever the outcome. An invalid or non-square matrix
// is left alone without a message.
template <typename T>
Matrix<T>& Matrix<T>::inv()
{
    MatrixData<T>& d = *data_;
    if (!d.valid || !d.square)
        return *this;
    if (d.rows <= 3) {
        // Factors left by solve() are no input for the closed forms.
        restoreFromFactors();
        invertClosedForm();
        return *this;
    }
    // Factors left by an earlier det() or solve() are used as they are.
    if (!MatrixDecompose(d))
        return *this;
    invertFromFactors();
    return *this;
}

// A result of 0 can also mean an empty, non-square or nearly singular matrix, not just an exact
// zero. Above 3x3 the elements are factors afterwards.
template <typename T>
T Matrix<T>::det()
{
    MatrixData<T>& d = *data_;
    if (!d.valid || !d.square)
        return 0;
    if (d.rows <= 3) {
        restoreFromFactors();
        return closedFormDeterminant();
    }
    if (!MatrixDecompose(d))
        return 0;

    // Mantissa and power-of-two exponent kept apart so that large matrices don't overflow.
    const int64_t n = d.rows;
    T* diag = d.diagonal.get();
    for (int64_t i = 0; i < n; ++i)
        diag[i] = d.elements[i * n + i];
    T m = 1;
    int e = 0;
    for (int64_t i = 0; i < n; ++i) {
        const T p = diag[i];
        // Written as a negation so that a NaN pivot ends here as well; comparisons with NaN are
        // false.
        if (!(std::abs(p) > d.tolerance))
            return 0;
        m *= p;
        // If the product has underflowed to 0, the second scaling loop below would never end.
        if (m == 0)
            break;
        // Scaling by 16 changes only the exponent, so no digits are lost. 100 becomes 6.25, then
        // 0.390625, with e = 8.
        while (std::abs(m) > 1) {
            m /= 16;
            e += 4;
        }
        while (std::abs(m) < T(1) / 16) {
            m *= 16;
            e -= 4;
        }
    }
    // 0.390625 * 2^8 is 100 again. Only a determinant that is itself out of range overflows here.
    return std::ldexp(d.parity * m, e);
}

// Solves A * x = b, where b has one value per column and isn't changed; the caller owns x. The
// factors stay, so further right-hand sides cost only the two substitutions. Null if b is null or
// the matrix can't be factored, which includes 2x2.
template <typename T>
std::unique_ptr<T[]> Matrix<T>::solve(const T* b)
{
    MatrixData<T>& d = *data_;
    if (!b || !MatrixDecompose(d))
        return nullptr;
    const int64_t n = d.cols;
    const T* a = d.elements.get();
    std::unique_ptr<T[]> x(new T[size_t(n)]);
    std::copy(b, b + n, x.get());
    for (int64_t i = 0; i < n; ++i) {
        const T element = a[i * n + i];
        // The factorisation has turned away pivots below the tolerance of its time; this matters
        // when the tolerance was raised since.
        if (std::abs(element) < d.tolerance) {
            reportLine(joined("ERROR: Matrix element (", i, ",", i, ") = ", element, " < ", d.tolerance));
            return nullptr;
        }
    }
    // Leading zeros of b give zeros in the result of the forward pass, so the sums start at the
    // first non-zero value. For 0, 0, 5 in pivot order no sum is run.
    int64_t firstNonZero = -1;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t p = d.pivotIndex[i];
        T sum = x[p];
        // Applies the row interchanges to the right-hand side as the pass goes along, in the order
        // in which they were made.
        x[p] = x[i];
        if (firstNonZero >= 0) {
            for (int64_t j = firstNonZero; j < i; ++j)
                sum -= a[i * n + j] * x[j];
        } else if (sum != 0) {
            firstNonZero = i;
        }
        x[i] = sum;
    }
    // Back substitution with U from the last row up, as each row needs the unknowns after it.
    for (int64_t i = n - 1; i >= 0; --i) {
        T sum = x[i];
        for (int64_t j = i + 1; j < n; ++j)
            sum -= a[i * n + j] * x[j];
        x[i] = sum / a[i * n + i];
    }
    return x;
}

// --- Arithmetic ----------------------------------------------------------------------------------

template <typename T>
Matrix<T> Matrix<T>::operator+(T s) const
{
    // The result is new storage with the default tolerance, not the one set on this matrix.
    Matrix result(rows(), cols());
    MatrixAddMxN(*data_, s, *result.data_);
    return result;
}

template <typename T>
Matrix<T> Matrix<T>::operator-(T s) const
{
    Matrix result(rows(), cols());
    MatrixSubMxN(*data_, s, *result.data_);
    return result;
}

template <typename T>
Matrix<T> Matrix<T>::operator*(T s) const
{
    Matrix result(rows(), cols());
    MatrixMultMxN(*data_, s, *result.data_);
    return result;
}

template <typename T>
Matrix<T> Matrix<T>::operator/(T s) const
{
    // One division, then multiplications, so the last digit can differ from dividing each element.
    // Dividing by 0 gives infinities, or NaN for zero elements.
    return *this * (T(1) / s);
}

template <typename T>
Matrix<T> Matrix<T>::operator+(const Matrix& b) const
{
    // Shapes that don't match give an empty matrix without a message, so callers check isValid().
    if (!isValid() || !b.isValid() || !sameShape(*data_, *b.data_))
        return Matrix();
    Matrix result(rows(), cols());
    MatrixAddMxN(*data_, *b.data_, *result.data_);
    return result;
}

template <typename T>
Matrix<T> Matrix<T>::operator-(const Matrix& b) const
{
    if (!isValid() || !b.isValid() || !sameShape(*data_, *b.data_))
        return Matrix();
    Matrix result(rows(), cols());
    MatrixSubMxN(*data_, *b.data_, *result.data_);
    return result;
}

template <typename T>
Matrix<T> Matrix<T>::operator*(const Matrix& b) const
{
    // The inner sizes must agree. A 1x3 by 3x1 product would be 1x1, which storage refuses, so
    // that result is invalid.
    if (b.rows() != cols())
        return Matrix();
    Matrix result(rows(), b.cols());
    MatrixMultMxN(*data_, *b.data_, *result.data_);
    return result;
}

// The compound operators change this matrix and return a copy of it. In (m += 1) += 2, the second
// addition goes to the copy.
template <typename T>
Matrix<T> Matrix<T>::operator+=(T s)
{
    if (MatrixAddMxN(*data_, s, *data_))
        data_->decomposed = false;
    return *this;
}

template <typename T>
Matrix<T> Matrix<T>::operator-=(T s)
{
    if (MatrixSubMxN(*data_, s, *data_))
        data_->decomposed = false;
    return *this;
}

template <typename T>
Matrix<T> Matrix<T>::operator*=(T s)
{
    if (MatrixMultMxN(*data_, s, *data_))
        data_->decomposed = false;
    return *this;
}

template <typename T>
Matrix<T> Matrix<T>::operator/=(T s)
{
    // Uses the reciprocal, with the same rounding and zero cases as the / operator.
    return *this *= T(1) / s;
}

// If the shapes differ, the kernel refuses and this matrix stays as it was, without a message.
template <typename T>
Matrix<T> Matrix<T>::operator+=(const Matrix& b)
{
    if (MatrixAddMxN(*data_, *b.data_, *data_))
        data_->decomposed = false;
    return *this;
}

template <typename T>
Matrix<T> Matrix<T>::operator-=(const Matrix& b)
{
    if (MatrixSubMxN(*data_, *b.data_, *data_))
        data_->decomposed = false;
    return *this;
}

template <typename T>
Matrix<T> Matrix<T>::operator*=(const Matrix& b)
{
    // The product is built in a separate matrix and then moved in, so the shape may change: 2x3
    // times 3x4 leaves this one 2x4. Sizes that don't chain change nothing.
    if (b.rows() == cols())
        *this = *this * b;
    return *this;
}

// --- Exported instances ----------------------------------------------------------------------------

#define VMR_MATRIX_INSTANCE(T)                                                                         \
    template struct MatrixData<T>;                                                                     \
    template std::unique_ptr<MatrixData<T>> MatrixDataCreateDefault<T>();                              \
    template bool MatrixDataCreate<T>(MatrixData<T>&, int64_t, int64_t, const T*);                     \
    template std::unique_ptr<MatrixData<T>> MatrixDataCreateWithCopy<T>(int64_t, int64_t, const T*);   \
    template std::unique_ptr<MatrixData<T>> MatrixDataCreateWithMatrixCopy<T>(const MatrixData<T>&);   \
    template void MatrixDataRelease<T>(MatrixData<T>&);                                                \
    template bool MatrixAddMxN<T>(const MatrixData<T>&, const MatrixData<T>&, MatrixData<T>&);         \
    template bool MatrixAddMxN<T>(const MatrixData<T>&, T, MatrixData<T>&);                            \
    template bool MatrixSubMxN<T>(const MatrixData<T>&, const MatrixData<T>&, MatrixData<T>&);         \
    template bool MatrixSubMxN<T>(const MatrixData<T>&, T, MatrixData<T>&);                            \
    template bool MatrixMultMxN<T>(const MatrixData<T>&, const MatrixData<T>&, MatrixData<T>&);        \
    template bool MatrixMultMxN<T>(const MatrixData<T>&, T, MatrixData<T>&);                           \
    template bool MatrixTransposeMxN<T>(const MatrixData<T>&, MatrixData<T>&);                         \
    template bool MatrixDecompose<T>(MatrixData<T>&);                                                  \
    template class Matrix<T>;

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. Another element type needs a line of its own.
VMR_MATRIX_INSTANCE(float)
VMR_MATRIX_INSTANCE(double)
