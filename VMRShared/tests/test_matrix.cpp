/*
 * Checks the matrix template through its public calls, nearly always in both float and double.
 * Small literal matrices are built row by row, run through inversion, determinant, solving or
 * arithmetic, and compared with hand-worked values or multiplied back to the identity. Much of the
 * checking concerns state: det() and solve() can leave a matrix marked as decomposed, and later
 * calls must still answer for the matrix that was put in. Error paths are checked by their exact
 * stderr text, by exceptions, by null results and by elements that stay unchanged.
 */
#include "Matrix.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The values are written as double and converted to T here, so one literal list serves both
// precisions. Only a bare pointer reaches the constructor, so the list must hold rows * cols
// values. The local vector ends with the return, and the helper therefore relies on the matrix
// having its own elements.
template <typename T>
Matrix<T> make(int64_t rows, int64_t cols, std::vector<double> values)
{
    std::vector<T> v(values.begin(), values.end());
    return Matrix<T>(rows, cols, v.data());
}

// With a tolerance of 0, EXPECT_NEAR demands exact equality, which callers use for small whole
// numbers and for "unchanged" checks.
template <typename T>
void expectElements(const Matrix<T>& m, std::vector<double> expected, double tolerance)
{
    ASSERT_TRUE(m.isValid());
    // The count check guards the indexing below. A failing ASSERT leaves only this helper, and the
    // calling test carries on.
    ASSERT_EQ(m.count(), int64_t(expected.size()));
    for (int64_t i = 0; i < m.count(); ++i)
        EXPECT_NEAR(m.getMatrix()[i], expected[size_t(i)], tolerance) << "element " << i;
}

// Compares each element with 1 on the diagonal and 0 elsewhere. Callers pass the product of a
// matrix and its inverse, so the tolerance has to absorb the rounding of both the inversion and
// the multiplication.
template <typename T>
void expectIdentity(const Matrix<T>& m, double tolerance)
{
    for (int64_t r = 0; r < m.rows(); ++r)
        for (int64_t c = 0; c < m.cols(); ++c)
            EXPECT_NEAR(m(r, c), r == c ? 1.0 : 0.0, tolerance) << "(" << r << ", " << c << ")";
}

// Needs pivoting from the first column on (a zero in the top-left corner); determinant -62.
const std::vector<double> kPivoting4 = {0, 2, 1, 3, 1, 0, 2, 1, 3, 1, 0, 2, 2, 3, 1, 0};
// Determinant 4.
const std::vector<double> kBanded5 = {2, -1, 0, 0, 1, -1, 2, -1, 0, 0, 0, -1, 2, -1, 0, 0, 0, -1, 2, -1, 1, 0, 0, -1, 2};
// Two equal rows.
const std::vector<double> kEqualRows4 = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 0, 1, 0, 1};

template <typename T>
class MatrixTest : public testing::Test {
protected:
    // The bound follows the precision under test: 1e-4 for float, 1e-10 for double. Tests with
    // large results scale it, for example eps() * 62 for a determinant of -62.
    static double eps() { return sizeof(T) == sizeof(float) ? 1e-4 : 1e-10; }
};
using Precisions = testing::Types<float, double>;
// Each TYPED_TEST body is compiled and run once per listed type, which it sees as TypeParam. The
// fixture is a dependent base class there, so its members need the this-> prefix.
TYPED_TEST_SUITE(MatrixTest, Precisions);

TYPED_TEST(MatrixTest, ClosedFormInverses)
{
    struct Case {
        int64_t n;
        std::vector<double> in, out;
    };
    // The expected inverses are the adjugate divided by the determinant. For {4, 7, 2, 6} that is
    // 4 * 6 - 7 * 2 = 10, giving 6/10, -7/10, -2/10 and 4/10.
    const std::vector<Case> cases = {
        {2, {4, 7, 2, 6}, {0.6, -0.7, -0.2, 0.4}},
        {2, {1, 2, 3, 4}, {-2, 1, 1.5, -0.5}},
        // Determinant -1: inverted, not reported singular.
        {3, {1, 2, 1, 2, 3, 1, 1, 1, 1}, {-2, 1, 1, 1, 0, -1, 1, -1, 1}},
    };
    for (const Case& c : cases) {
        Matrix<TypeParam> m = make<TypeParam>(c.n, c.n, c.in);
        // Google Test permits one stderr capture at a time, so every CaptureStderr() has to be
        // closed by GetCapturedStderr() before the next one starts. The empty string expected here
        // shows that no singularity was reported.
        CaptureStderr();
        m.inv();
        EXPECT_EQ(GetCapturedStderr(), "");
        expectElements(m, c.out, this->eps());
    }
}

TYPED_TEST(MatrixTest, LargerInversesThroughFactors)
{
    Matrix<TypeParam> a = make<TypeParam>(5, 5, kBanded5);
    // The inversion works in place, so it is done on a copy and a stays available for the products
    // below.
    Matrix<TypeParam> inverse = a;
    inverse.inv();
    // After inv() the elements are the inverse itself and no longer factors, so the mark must be
    // off; otherwise the products below would start from a matrix in the wrong state.
    EXPECT_FALSE(inverse.data().decomposed);
    expectIdentity(a * inverse, this->eps());
    expectIdentity(inverse * a, this->eps());

    // Twice gives back the first matrix.
    Matrix<TypeParam> b = make<TypeParam>(4, 4, kPivoting4);
    // The chained call works on b itself: if inv() returned a separate matrix, b would hold the
    // single inverse and the comparison would fail.
    b.inv().inv();
    expectElements(b, kPivoting4, this->eps());
}

TYPED_TEST(MatrixTest, Determinants)
{
    Matrix<TypeParam> identity(4, 4);
    for (int i = 0; i < 4; ++i)
        identity(i, i) = 1;
    // Exact equality is reasonable because every pivot is 1 and no rounding takes place.
    EXPECT_EQ(identity.det(), TypeParam(1));

    EXPECT_NEAR(make<TypeParam>(2, 2, {1, 2, 3, 4}).det(), -2, this->eps());
    EXPECT_NEAR(make<TypeParam>(3, 3, {1, 2, 1, 2, 3, 1, 1, 1, 1}).det(), -1, this->eps());
    // The matrix inside the next expectation has rows 0 and 2 exchanged and rows 3 and 4
    // exchanged. Two interchanges cancel in sign, so the result is +2 * 3 * 1 * 5 * 4 = 120;
    // counting only one of them would give -120.
    EXPECT_NEAR(make<TypeParam>(5, 5, kBanded5).det(), 4, this->eps() * 10);
    // Row interchanges give the sign: an even permutation of diag(2, 3, 1, 5, 4).
    EXPECT_NEAR(make<TypeParam>(5, 5, {0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 4, 0})
                    .det(),
                120, this->eps() * 120);
    // Large products stay exact through the split mantissa and exponent.
    Matrix<TypeParam> big(6, 6);
    for (int i = 0; i < 6; ++i)
        big(i, i) = 1000;
    // 1000 to the sixth power is 1e18. Dividing by it first turns the tolerance into a relative
    // one, since an absolute eps() would mean nothing at that size.
    EXPECT_NEAR(big.det() / TypeParam(1e18), 1.0, this->eps());

    Matrix<TypeParam> m = make<TypeParam>(4, 4, kPivoting4);
    // The first result is kept so that the second call can be compared bit for bit. Had the second
    // call decomposed the stored factors again, the value would differ.
    const TypeParam first = m.det();
    EXPECT_NEAR(first, -62, this->eps() * 62);
    EXPECT_TRUE(m.data().decomposed);
    EXPECT_EQ(m.det(), first); // reuses the factors

    // Not valid or non-square: 0.
    EXPECT_EQ(Matrix<TypeParam>().det(), TypeParam(0));
    EXPECT_EQ(Matrix<TypeParam>(2, 3).det(), TypeParam(0));
}

TYPED_TEST(MatrixTest, TransposeAfterDecompositionSeesTheOriginalMatrix)
{
    Matrix<TypeParam> m = make<TypeParam>(4, 4, kPivoting4);
    // Called only for its side effect: it leaves the matrix decomposed, so transpose() has to work
    // from the original elements and not from the factors. Element (0, 1) must then be
    // kPivoting4[4] = 1, where the untransposed matrix has 2.
    m.det();
    m.transpose();
    EXPECT_FALSE(m.data().decomposed);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(m(r, c), kPivoting4[size_t(c * 4 + r)], this->eps());
}

TYPED_TEST(MatrixTest, SingularMatrices)
{
    // A singular 2 x 2 stays unchanged.
    Matrix<TypeParam> two = make<TypeParam>(2, 2, {1, 2, 2, 4});
    // 1 * 4 - 2 * 2 is 0, so inv() must refuse. The message names the size, which shows that the
    // closed form for 2 x 2 was the one that ran.
    CaptureStderr();
    two.inv();
    EXPECT_EQ(GetCapturedStderr(), "ERROR: 2x2 matrix is singular!\n");
    expectElements(two, {1, 2, 2, 4}, 0);

    // Larger: determinant 0, a singular line, no solution, and inv() leaves the factors.
    Matrix<TypeParam> four = make<TypeParam>(4, 4, kEqualRows4);
    CaptureStderr();
    EXPECT_EQ(four.det(), TypeParam(0));
    // Only the start of the message is compared, because the rest depends on how many pivots count
    // as too small. Rounding may also leave a tiny pivot where exact arithmetic gives zero, hence
    // the choice of two flags below.
    const std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("ERROR: Matrix is singular"), std::string::npos) << lines;
    EXPECT_TRUE(four.data().singular || four.data().nearSingular);
    const TypeParam b[4] = {1, 2, 3, 4};
    // Both calls may print; the capture only keeps that output out of the test log, and its text
    // is dropped.
    CaptureStderr();
    EXPECT_EQ(four.solve(b), nullptr);
    four.inv();
    GetCapturedStderr();
    // The mark is still set after the refused inversion, so the elements are still factors and
    // were not replaced by a meaningless inverse.
    EXPECT_TRUE(four.data().decomposed);
}

TEST(MatrixTolerance, DeterminantsBelowTheToleranceAreSingular)
{
    // The determinant is 5e-8, which is not zero but lies below the default tolerance of 1e-7. The
    // matrix is therefore refused and must come back unchanged.
    Matrix<double> three = make<double>(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 5e-8});
    CaptureStderr();
    three.inv();
    EXPECT_EQ(GetCapturedStderr(), "ERROR: 3x3 matrix is singular!\n");
    expectElements(three, {1, 0, 0, 0, 1, 0, 0, 0, 5e-8}, 0);

    // A pivot below the tolerance fails the decomposition with a count of such pivots; a looser
    // tolerance lets the same matrix through.
    const std::vector<double> tiny = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1e-9};
    Matrix<double> m = make<double>(4, 4, tiny);
    const double b[4] = {1, 1, 1, 1};
    CaptureStderr();
    EXPECT_EQ(m.solve(b), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "ERROR: Matrix is singular, 1 elements are of tolerance = 1e-07\n");
    // Only the last pivot, 1e-9, is below 1e-7, so the count is 1. det() then answers exactly 0,
    // although the product of the diagonal is 1e-9.
    EXPECT_EQ(m.data().smallPivots, 1);
    EXPECT_EQ(m.det(), 0);

    Matrix<double> loose = make<double>(4, 4, tiny);
    // The tolerance has to be set before the first solve(), since the pivots are judged while the
    // matrix is decomposed. With 1e-12 the pivot 1e-9 passes, and x[3] becomes 1 / 1e-9 = 1e9.
    loose.setTolerance(1e-12);
    auto x = loose.solve(b);
    ASSERT_NE(x, nullptr);
    EXPECT_NEAR(x[3], 1e9, 1);
    EXPECT_NEAR(loose.det(), 1e-9, 1e-20);
}

TYPED_TEST(MatrixTest, Solve)
{
    // The solution is chosen first and b is computed from it, so no expected value needs a solver.
    // For the first row of kPivoting4, b[0] = 0 * 1 + 2 * -2 + 1 * 3 + 3 * 0.5 = 0.5.
    const std::vector<double> x = {1, -2, 3, 0.5};
    for (const auto& values : {kPivoting4, std::vector<double>{4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4}}) {
        Matrix<TypeParam> a = make<TypeParam>(4, 4, values);
        TypeParam b[4];
        for (int r = 0; r < 4; ++r) {
            b[r] = 0;
            for (int c = 0; c < 4; ++c)
                b[r] += TypeParam(values[size_t(r * 4 + c)] * x[size_t(c)]);
        }
        auto solution = a.solve(b);
        ASSERT_NE(solution, nullptr);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(solution[i], x[size_t(i)], this->eps() * 10);
        // A second solve on the kept factors gives the same answer.
        auto again = a.solve(b);
        ASSERT_NE(again, nullptr);
        // The same factors and the same b lead through the same operations, so the two answers
        // must agree exactly and not just within a tolerance.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(again[i], solution[i]);
    }
    // A leading zero in b exercises the skipped start of the forward substitution.
    Matrix<TypeParam> identity(3, 3);
    for (int i = 0; i < 3; ++i)
        identity(i, i) = 1;
    const TypeParam e3[3] = {0, 0, 2};
    auto y = identity.solve(e3);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y[0], TypeParam(0));
    EXPECT_EQ(y[2], TypeParam(2));

    // A null right-hand side is answered with a null result, not with a crash.
    EXPECT_EQ(identity.solve(nullptr), nullptr);
    // 2 x 2 matrices are never decomposed, so they have no solve.
    EXPECT_EQ(make<TypeParam>(2, 2, {1, 0, 0, 1}).solve(e3), nullptr);
}

TYPED_TEST(MatrixTest, ClosedFormsAfterSolveUseTheMatrixNotItsFactors)
{
    const std::vector<double> values = {0, 1, 2, 1, 0, 3, 4, -3, 8}; // needs pivoting; det -2
    Matrix<TypeParam> m = make<TypeParam>(3, 3, values);
    const TypeParam b[3] = {1, 2, 3};
    ASSERT_NE(m.solve(b), nullptr);
    // Confirms the starting point: the 3 x 3 elements are now factors, so a closed form applied to
    // them directly would give a wrong determinant.
    ASSERT_TRUE(m.data().decomposed);
    EXPECT_NEAR(m.det(), -2, this->eps());
    // Solving again makes sure that inv() also starts from a decomposed matrix, whatever state
    // det() left behind.
    ASSERT_NE(m.solve(b), nullptr);
    m.inv();
    expectIdentity(m * make<TypeParam>(3, 3, values), this->eps());
}

TYPED_TEST(MatrixTest, CopiesAreDeep)
{
    Matrix<TypeParam> a = make<TypeParam>(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 10});
    // The determinant of this matrix is -3, well above 0.5 in size, so the copied tolerance does
    // not stop assigned.inv() below.
    a.setTolerance(TypeParam(0.5));
    Matrix<TypeParam> copy(a);
    Matrix<TypeParam> assigned;
    assigned = a;
    // Both copies are changed before a is read again. Shared storage would show up as 100 in a(0,
    // 0) or as an element of the inverse in a(2, 2).
    copy(0, 0) = 100;
    assigned.inv();
    EXPECT_EQ(a(0, 0), TypeParam(1));
    EXPECT_EQ(a(2, 2), TypeParam(10));
    EXPECT_EQ(copy.tolerance(), TypeParam(0.5));
    EXPECT_EQ(assigned.tolerance(), TypeParam(0.5));

    a = a; // self-assignment keeps everything
    EXPECT_EQ(a(1, 1), TypeParam(5));

    // Decomposition state travels with the copy.
    Matrix<TypeParam> four = make<TypeParam>(4, 4, kPivoting4);
    const TypeParam det = four.det();
    Matrix<TypeParam> decomposedCopy = four;
    EXPECT_TRUE(decomposedCopy.data().decomposed);
    EXPECT_EQ(decomposedCopy.det(), det);
    // The copy must carry everything needed to get back from factors to elements: its (0, 1) is
    // element (1, 0) of kPivoting4, which is 1.
    decomposedCopy.transpose();
    EXPECT_NEAR(decomposedCopy(0, 1), 1, this->eps());

    Matrix<TypeParam> empty;
    Matrix<TypeParam> emptyCopy(empty);
    EXPECT_FALSE(emptyCopy.isValid());
    EXPECT_EQ(emptyCopy.getMatrix(), nullptr);
    EXPECT_EQ(emptyCopy.copyMatrix(), nullptr);
}

TYPED_TEST(MatrixTest, OutOfRangeElementsThrow)
{
    Matrix<TypeParam> m = make<TypeParam>(2, 3, {1, 2, 3, 4, 5, 6});
    // The const reference selects the reading overload of the call operator; on m itself even a
    // plain read would go through the writing one. Each bad index is tried through both.
    const Matrix<TypeParam>& constant = m;
    struct Case {
        int64_t row, col;
        const char* line;
    };
    const Case cases[] = {
        {2, 0, "Row index 2 is outside the row bounds of this matrix!"},
        {-1, 0, "Row index -1 is outside the row bounds of this matrix!"},
        {0, 3, "Column index 3 is outside the column bounds of this matrix!"},
        {1, -1, "Column index -1 is outside the column bounds of this matrix!"},
    };
    for (const Case& c : cases) {
        for (bool writing : {false, true}) {
            CaptureStderr();
            try {
                if (writing)
                    m(c.row, c.col) = 42;
                else
                    (void)constant(c.row, c.col);
                // ADD_FAILURE() records the failure without leaving the loop, so the capture is
                // still closed below on either path.
                ADD_FAILURE() << "no exception for " << c.line;
            } catch (const VMRException& e) {
                EXPECT_EQ(e.name(), kMatrixIndexOutOfBounds);
                EXPECT_EQ(e.reason(), QString::fromLatin1(c.line));
            }
            EXPECT_EQ(GetCapturedStderr(), std::string("ERROR: ") + c.line + "\n");
        }
    }
    expectElements(m, {1, 2, 3, 4, 5, 6}, 0); // element (0, 0) was not written

    Matrix<TypeParam> empty;
    // Reading from an empty matrix through the const overload gives 0, while the writing overload
    // throws because there is no element to refer to.
    EXPECT_EQ(std::as_const(empty)(0, 0), TypeParam(0));
    CaptureStderr();
    EXPECT_THROW(empty(0, 0) = 1, VMRException);
    GetCapturedStderr();
}

TYPED_TEST(MatrixTest, ShapesAndArithmetic)
{
    // One row or one column is enough for a valid matrix, but a single element is not, and
    // negative sizes give an invalid matrix.
    EXPECT_FALSE(Matrix<TypeParam>(1, 1).isValid());
    EXPECT_FALSE(Matrix<TypeParam>(-2, 3).isValid());
    EXPECT_TRUE(Matrix<TypeParam>(1, 3).isValid());
    EXPECT_TRUE(Matrix<TypeParam>(3, 1).isValid());

    const Matrix<TypeParam> a = make<TypeParam>(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix<TypeParam> doubled = a * TypeParam(2);
    EXPECT_EQ(doubled.rows(), 2);
    EXPECT_EQ(doubled.cols(), 3);
    expectElements(doubled, {2, 4, 6, 8, 10, 12}, 0);
    expectElements(a + TypeParam(1), {2, 3, 4, 5, 6, 7}, 0);
    expectElements(a - TypeParam(1), {0, 1, 2, 3, 4, 5}, 0);
    expectElements(a / TypeParam(2), {0.5, 1, 1.5, 2, 2.5, 3}, 0);
    expectElements(doubled - a, {1, 2, 3, 4, 5, 6}, 0);
    expectElements(doubled + a, {3, 6, 9, 12, 15, 18}, 0);

    Matrix<TypeParam> t = a;
    t.transpose();
    EXPECT_EQ(t.rows(), 3);
    EXPECT_EQ(t.cols(), 2);
    // The row length in bytes must follow the new column count: two elements per row now, three
    // before.
    EXPECT_EQ(t.data().rowBytes, 2 * sizeof(TypeParam));
    expectElements(t, {1, 4, 2, 5, 3, 6}, 0);

    const Matrix<TypeParam> product = a * t; // 2 x 3 times 3 x 2
    EXPECT_EQ(product.rows(), 2);
    EXPECT_EQ(product.cols(), 2);
    // For example 1 * 1 + 2 * 2 + 3 * 3 = 14 and 4 * 4 + 5 * 5 + 6 * 6 = 77.
    expectElements(product, {14, 32, 32, 77}, 0);
    const Matrix<TypeParam> outer = t * a; // 3 x 2 times 2 x 3
    EXPECT_EQ(outer.rows(), 3);
    EXPECT_EQ(outer(2, 2), TypeParam(45));

    // Shape mismatches give empty results.
    EXPECT_FALSE((a * a).isValid());
    // Both operands have six elements, so comparing counts would not be enough; 2 x 3 and 3 x 2
    // have to be told apart by shape.
    EXPECT_FALSE((a + t).isValid());
    EXPECT_FALSE((a - Matrix<TypeParam>()).isValid());
    EXPECT_FALSE((Matrix<TypeParam>() * TypeParam(2)).isValid());

    // transpose(other) needs the mirrored shape.
    Matrix<TypeParam> target(3, 2);
    target.transpose(a);
    expectElements(target, {1, 4, 2, 5, 3, 6}, 0);
    Matrix<TypeParam> wrong(2, 3);
    CaptureStderr();
    wrong.transpose(a);
    EXPECT_EQ(GetCapturedStderr(), "ERROR: Matrix has wrong row column size for the transpose operation!\n");
    // The refused call writes nothing, so the matrix still has the zeros it was created with.
    expectElements(wrong, {0, 0, 0, 0, 0, 0}, 0);
}

TYPED_TEST(MatrixTest, CompoundOperators)
{
    Matrix<TypeParam> m = make<TypeParam>(2, 2, {1, 2, 3, 4});
    const Matrix<TypeParam> returned = (m += TypeParam(1));
    expectElements(m, {2, 3, 4, 5}, 0);
    expectElements(returned, {2, 3, 4, 5}, 0);
    m -= TypeParam(1);
    m *= TypeParam(3);
    m /= TypeParam(3);
    expectElements(m, {1, 2, 3, 4}, 1e-6);
    // The right-hand side is the matrix being written, so every element must be read before it is
    // replaced.
    m += m;
    expectElements(m, {2, 4, 6, 8}, 1e-6);
    m -= make<TypeParam>(2, 2, {1, 1, 1, 1});
    expectElements(m, {1, 3, 5, 7}, 1e-6);
    m += Matrix<TypeParam>(3, 3); // shape differs: unchanged
    expectElements(m, {1, 3, 5, 7}, 1e-6);

    m.setTolerance(TypeParam(0.25));
    m *= make<TypeParam>(2, 3, {1, 0, 1, 0, 1, 1});
    EXPECT_EQ(m.cols(), 3);
    expectElements(m, {1, 3, 4, 5, 7, 12}, 1e-6);
    // The product takes the place of m together with the default tolerance; the 0.25 set above
    // does not survive.
    EXPECT_EQ(m.tolerance(), MatrixDefaultTolerance<TypeParam>);
    m *= make<TypeParam>(2, 2, {1, 0, 0, 1}); // rows(B) != cols(A): unchanged
    EXPECT_EQ(m.cols(), 3);

    // Writing elements clears the decomposition mark.
    Matrix<TypeParam> d = make<TypeParam>(4, 4, kPivoting4);
    d.det();
    // Multiplying by 1 changes no value, so the only effect to see is on the state: the factors
    // must be turned back into elements before the scaling.
    d *= TypeParam(1);
    EXPECT_FALSE(d.data().decomposed);
    d.det();
    std::vector<TypeParam> raw(kPivoting4.begin(), kPivoting4.end());
    d.setMatrix(raw.data());
    EXPECT_FALSE(d.data().decomposed);
    EXPECT_NEAR(d.det(), -62, 1e-3);
}

TEST(MatrixColourCorrection, ThreeByThreeFloatMatricesCopyOutRowMajor)
{
    // Linear Rec. 709 RGB to CIE XYZ, the kind of matrix the colour plug-ins hand over.
    const float rgbToXyz[9] = {0.4124f, 0.3576f, 0.1805f, 0.2126f, 0.7152f, 0.0722f, 0.0193f, 0.1192f, 0.9505f};
    Matrix<float> received(3, 3, rgbToXyz);
    std::unique_ptr<float[]> copied = received.copyMatrix();
    ASSERT_NE(copied, nullptr);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(copied[i], rgbToXyz[i]);
    // The caller gets a buffer of its own and not a pointer into the matrix, which is what lets it
    // outlive the matrix further down.
    EXPECT_NE(copied.get(), received.getMatrix());
    EXPECT_EQ(received(1, 0), 0.2126f); // row-major

    Matrix<float> inverse = received;
    inverse.inv();
    expectIdentity(received * inverse, 1e-5);
    // A well-known element of the XYZ to RGB matrix.
    EXPECT_NEAR(inverse(0, 0), 3.2406, 1e-3);

    // The copy outlives the matrix it came from.
    std::unique_ptr<float[]> kept = inverse.copyMatrix();
    inverse = Matrix<float>();
    EXPECT_NEAR(kept[0], 3.2406, 1e-3);
    EXPECT_EQ(inverse.copyMatrix(), nullptr);

    Matrix<float> later;
    // create() fixes the shape of a default-constructed matrix, and setMatrix() then reads as many
    // elements as that shape has; its argument carries no size of its own.
    later.create(3, 3);
    later.setMatrix(kept.get());
    EXPECT_NEAR(later(0, 0), 3.2406, 1e-3);
    later.create(2, 2); // already valid: nothing happens
    EXPECT_EQ(later.rows(), 3);
}

TEST(MatrixDefaults, ToleranceAndEmptyState)
{
    // Other tests rely on this default: the 1e-9 pivot and the determinant of 5e-8 are refused
    // because both lie below 1e-7.
    EXPECT_EQ(Matrix<float>().tolerance(), 1e-7f);
    EXPECT_EQ(Matrix<double>().tolerance(), 1e-7);
    const Matrix<double> empty;
    const MatrixData<double>& d = empty.data();
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.elements, nullptr);
}

} // namespace
