#pragma once
// A small dense row-major matrix for float and double: construction, element access, transpose,
// inverse, determinant, and solving A x = b by LU decomposition with implicit row scaling.
//
// The float instance carries the 3 x 3 colour-correction matrices of the colour plug-ins; the
// grabber copies their elements out with copyMatrix().
//
// Every matrix owns its storage; copies are deep. Numerical failures (singular matrices, shape
// mismatches) write one "ERROR: ..." line to standard error and leave a defined result (see each
// member). Only an element index outside the matrix throws: a VMRException named
// kMatrixIndexOutOfBounds. Not thread-safe: one matrix belongs to one thread at a time.
//
// det(), solve() and a failed inv() on a matrix larger than 3 x 3 (solve() also on 3 x 3) leave the
// elements holding the LU factors ("decomposed"); later det(), solve() and inv() reuse them, and
// transpose() and the 2 x 2 / 3 x 3 closed forms restore the elements first. Element access,
// copyMatrix(), getMatrix() and the arithmetic operators read the factors as they are.

#include <QString>
#include <cstdint>
#include <memory>

inline const QString kMatrixIndexOutOfBounds = QStringLiteral("IndexOutOfBounds");

template <typename T>
inline constexpr T MatrixDefaultTolerance = T(1e-7);

template <typename T>
struct MatrixData {
    bool valid = false;        // storage is allocated and usable
    bool square = false;       // rows == cols
    bool colsAboveTwo = false; // cols > 2
    bool rowsAboveTwo = false; // rows > 2
    bool singular = false;     // the last decomposition met a zero pivot
    bool nearSingular = false; // the last decomposition met pivots below the tolerance
    bool decomposed = false;   // elements hold the LU factors
    uint64_t byteCount = 0;    // rows x cols x elementSize
    uint64_t elementSize = 0;
    uint64_t columnBytes = 0; // rows x elementSize
    uint64_t rowBytes = 0;    // cols x elementSize
    int64_t cols = 0;
    int64_t rows = 0;
    int64_t count = 0; // rows x cols
    int64_t smallPivots = 0;
    std::unique_ptr<int64_t[]> pivotIndex; // cols row interchanges of the decomposition
    T tolerance = MatrixDefaultTolerance<T>;
    T parity = 0; // sign of the row permutation
    std::unique_ptr<T[]> inverseColumn; // cols, work space of inv()
    std::unique_ptr<T[]> rowScale;      // cols, 1 / largest magnitude of each row (0 for a zero row)
    std::unique_ptr<T[]> diagonal;      // cols, work space of det()
    std::unique_ptr<T[]> elements;      // count, row-major: (r, c) at r x cols + c
};

// Storage. Sizes of 1 x 1 or smaller in both directions (and negative ones) never get storage.
template <typename T>
std::unique_ptr<MatrixData<T>> MatrixDataCreateDefault();
// Replaces d's storage with rows x cols elements copied from `elements` (zeros when null). The
// tolerance is kept. Answers whether d is valid afterwards (false also when memory runs out).
template <typename T>
bool MatrixDataCreate(MatrixData<T>& d, int64_t rows, int64_t cols, const T* elements = nullptr);
template <typename T>
std::unique_ptr<MatrixData<T>> MatrixDataCreateWithCopy(int64_t rows, int64_t cols, const T* elements);
// A deep copy: elements, work arrays, tolerance and flags.
template <typename T>
std::unique_ptr<MatrixData<T>> MatrixDataCreateWithMatrixCopy(const MatrixData<T>& other);
// Frees the storage; d becomes a default (not valid) data with the default tolerance.
template <typename T>
void MatrixDataRelease(MatrixData<T>& d);

// Element-wise and product kernels. Each answers false and writes nothing unless the operands and
// the result are valid and of matching shapes. Element-wise results may alias the first operand;
// a product result must be separate storage of rows(a) x cols(b).
template <typename T>
bool MatrixAddMxN(const MatrixData<T>& a, const MatrixData<T>& b, MatrixData<T>& result);
template <typename T>
bool MatrixAddMxN(const MatrixData<T>& a, T s, MatrixData<T>& result);
template <typename T>
bool MatrixSubMxN(const MatrixData<T>& a, const MatrixData<T>& b, MatrixData<T>& result);
template <typename T>
bool MatrixSubMxN(const MatrixData<T>& a, T s, MatrixData<T>& result);
template <typename T>
bool MatrixMultMxN(const MatrixData<T>& a, const MatrixData<T>& b, MatrixData<T>& result);
template <typename T>
bool MatrixMultMxN(const MatrixData<T>& a, T s, MatrixData<T>& result);
// dst (cols(src) x rows(src), separate storage) = transpose of src.
template <typename T>
bool MatrixTransposeMxN(const MatrixData<T>& src, MatrixData<T>& dst);
// Crout LU decomposition in place with partial pivoting and implicit scaling. Only valid square
// matrices larger than 2 x 2 are decomposed. Answers success (no zero and no small pivot); an
// already decomposed matrix answers its previous result without new work.
template <typename T>
bool MatrixDecompose(MatrixData<T>& d);

template <typename T>
class Matrix {
public:
    Matrix();                         // empty, not valid
    Matrix(int64_t rows, int64_t cols); // zeros
    Matrix(int64_t rows, int64_t cols, const T* elements); // row-major copy; zeros for null
    Matrix(const Matrix& other);
    Matrix(Matrix&& other);
    Matrix& operator=(const Matrix& other);
    Matrix& operator=(Matrix&& other) noexcept;
    ~Matrix();

    // Gives an empty matrix zeroed storage of that size; does nothing on a valid matrix.
    void create(int64_t rows, int64_t cols);
    // The element array itself (borrowed); null when not valid.
    T* getMatrix();
    const T* getMatrix() const;
    // A copy of the count() elements, row-major; null for a matrix without elements.
    std::unique_ptr<T[]> copyMatrix() const;
    // Copies count() elements in; nothing for null or a not valid matrix.
    void setMatrix(const T* elements);
    void setTolerance(T tolerance);

    int64_t rows() const { return data_->rows; }
    int64_t cols() const { return data_->cols; }
    int64_t count() const { return data_->count; }
    bool isValid() const { return data_->valid; }
    T tolerance() const { return data_->tolerance; }
    const MatrixData<T>& data() const { return *data_; }

    // Element (row, col). An index outside the matrix writes the bounds line to standard error and
    // throws kMatrixIndexOutOfBounds. The constant form of a not valid matrix answers 0.
    T operator()(int64_t row, int64_t col) const;
    T& operator()(int64_t row, int64_t col);

    // In place.
    Matrix& transpose();
    // This matrix becomes the transpose of other (rows(other) == cols(), cols(other) == rows()
    // required; otherwise an error line and nothing changes).
    Matrix& transpose(const Matrix& other);
    // In place. 2 x 2 and 3 x 3 in closed form (unchanged when |det| < tolerance); larger square
    // matrices through the LU factors (left holding the factors when singular). Non-square: nothing.
    Matrix& inv();
    // 0 for a not valid, non-square or singular matrix.
    T det();
    // x of A x = b, cols() entries; null for a null b or a singular (or too small) matrix.
    std::unique_ptr<T[]> solve(const T* b);

    // New matrices of this shape with the default tolerance; empty when this one is not valid.
    Matrix operator+(T s) const;
    Matrix operator-(T s) const;
    Matrix operator*(T s) const;
    Matrix operator/(T s) const; // multiplication by 1 / s
    // Element-wise; empty when either is not valid or the shapes differ.
    Matrix operator+(const Matrix& b) const;
    Matrix operator-(const Matrix& b) const;
    // The product, rows() x b.cols(); empty when b.rows() != cols().
    Matrix operator*(const Matrix& b) const;

    // In place (nothing when not valid or shapes differ); each answers a copy of the result.
    Matrix operator+=(T s);
    Matrix operator-=(T s);
    Matrix operator*=(T s);
    Matrix operator/=(T s);
    Matrix operator+=(const Matrix& b);
    Matrix operator-=(const Matrix& b);
    // Replaced by this x b when b.rows() == cols(); otherwise unchanged.
    Matrix operator*=(const Matrix& b);

private:
    void checkBounds(int64_t row, int64_t col) const;
    void restoreFromFactors();
    void invertClosedForm();
    void invertFromFactors();
    T closedFormDeterminant() const;

    std::unique_ptr<MatrixData<T>> data_;
};

extern template class Matrix<float>;
extern template class Matrix<double>;
