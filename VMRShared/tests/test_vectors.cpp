/*
 * Runs the same checks on the vector and quaternion templates in float and in double. Construction
 * and arithmetic come first, then lengths, then the geometry built on them: cross products,
 * normals, spheres and rotations. A tolerance of zero is used where whole numbers and simple
 * fractions are represented exactly, and eps() where roots, divisions or trigonometry round. In
 * these types * between two operands of the same type is the dot product, while ^ is the cross or
 * quaternion product.
 */
#include "Quaternion.h"
#include "Vector2.h"
#include "Vector3.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

template <typename T>
class VectorTest : public testing::Test {
protected:
    // The bound follows the precision of T: the expectations compare in double, so a float result
    // carries its own rounding error into the comparison.
    static double eps() { return sizeof(T) == sizeof(float) ? 1e-5 : 1e-12; }
};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(VectorTest, Precisions);

// The do/while wrapper makes the expectations one statement, so the macro can stand before a
// semicolon anywhere. An argument is pasted in again for each component, so v is evaluated more
// than once and must have no side effects.
#define EXPECT_V2(v, ex, ey, e) \
    do {                        \
        EXPECT_NEAR((v).x, ex, e); \
        EXPECT_NEAR((v).y, ey, e); \
    } while (0)
#define EXPECT_V3(v, ex, ey, ez, e) \
    do {                            \
        EXPECT_NEAR((v).x, ex, e);  \
        EXPECT_NEAR((v).y, ey, e);  \
        EXPECT_NEAR((v).z, ez, e);  \
    } while (0)
// Reuses the vector macro for the last three components, which works because a quaternion has x, y
// and z fields beside w.
#define EXPECT_Q(q, ew, ex, ey, ez, e) \
    do {                               \
        EXPECT_NEAR((q).w, ew, e);     \
        EXPECT_V3(q, ex, ey, ez, e);   \
    } while (0)

TYPED_TEST(VectorTest, ConstructionFromPointersAndPositions)
{
    using T = TypeParam;
    const T xyz[3] = {1, 2, 3};
    const Position2<T> p2{4, 5};
    const Position3<T> p3{6, 7, 8};
    const Vector2<T> v2(7, 9);

    EXPECT_V2(Vector2<T>(xyz), 1, 2, 0);
    // The cast picks the overload: a bare nullptr would fit both the array and the position
    // pointer. A null pointer gives the zero vector.
    EXPECT_V2(Vector2<T>(static_cast<const T*>(nullptr)), 0, 0, 0);
    EXPECT_V2(Vector2<T>(&p2), 4, 5, 0);
    EXPECT_V2(Vector2<T>(static_cast<const Position2<T>*>(nullptr)), 0, 0, 0);

    EXPECT_V3(Vector3<T>(1, 2), 1, 2, 0, 0);
    EXPECT_V3(Vector3<T>(xyz), 1, 2, 3, 0);
    EXPECT_V3(Vector3<T>(static_cast<const T*>(nullptr)), 0, 0, 0, 0);
    EXPECT_V3(Vector3<T>(p2), 4, 5, 0, 0);
    EXPECT_V3(Vector3<T>(&p3), 6, 7, 8, 0);
    EXPECT_V3(Vector3<T>(static_cast<const Position3<T>*>(nullptr)), 0, 0, 0, 0);
    EXPECT_V3(Vector3<T>(v2), 7, 9, 0, 0);
    EXPECT_V3(Vector3<T>(static_cast<const Vector2<T>*>(nullptr)), 0, 0, 0, 0);

    // The default quaternion is zero in w too, so it is not the identity rotation, which is (1, 0,
    // 0, 0).
    EXPECT_Q(Quaternion<T>(), 0, 0, 0, 0, 0);
    EXPECT_Q(Quaternion<T>(2, xyz), 2, 1, 2, 3, 0);
    EXPECT_Q(Quaternion<T>(2, static_cast<const T*>(nullptr)), 2, 0, 0, 0, 0);
    EXPECT_Q(Quaternion<T>(2, p3), 2, 6, 7, 8, 0);
    EXPECT_Q(Quaternion<T>(2, static_cast<const Vector3<T>*>(nullptr)), 2, 0, 0, 0, 0);
}

TYPED_TEST(VectorTest, ArithmeticAndDivisionByZero)
{
    using T = TypeParam;
    const Vector2<T> a(3, 4), b(1, -2);
    EXPECT_V2(a + b, 4, 2, 0);
    EXPECT_V2(a - b, 2, 6, 0);
    // The dot product: 3*1 + 4*(-2) = -5.
    EXPECT_EQ(a * b, T(-5));
    EXPECT_V2(a + T(1), 4, 5, 0);
    EXPECT_V2(a * T(2), 6, 8, 0);
    EXPECT_V2(-a, -3, -4, 0);

    Vector2<T> c(2, 4);
    // Dividing by zero gives the zero vector rather than infinities or NaN. The vector and
    // quaternion types below keep the same rule.
    c /= T(0);
    EXPECT_V2(c, 0, 0, 0);
    Vector2<T> d(0, 4);
    const Vector2<T> returned = (d /= T(2));
    EXPECT_V2(d, 0, 2, 0);
    EXPECT_V2(returned, 0, 2, 0);

    Vector3<T> e(1, 2, 3);
    const Vector3<T> lowered = (e -= T(1));
    EXPECT_V3(lowered, 0, 1, 2, 0);
    e /= T(0);
    EXPECT_V3(e, 0, 0, 0, 0);
    EXPECT_EQ(Vector3<T>(1, 2, 3) * Vector3<T>(4, 5, 6), T(32));

    Quaternion<T> q(2, 4, 6, 8);
    EXPECT_Q(q / T(2), 1, 2, 3, 4, this->eps());
    EXPECT_Q(-q, 2, -4, -6, -8, 0); // the conjugate
    // The four-component dot product, 2 + 4 + 6 + 8 = 20, not a rotation product.
    EXPECT_EQ(q * Quaternion<T>(1, 1, 1, 1), T(20));
    q /= T(0);
    EXPECT_Q(q, 0, 0, 0, 0, 0);
}

TYPED_TEST(VectorTest, LengthsAndNormalization)
{
    using T = TypeParam;
    Vector2<T> v(3, 4);
    EXPECT_EQ(v.magnitude(), T(5));
    // normalize() returns a unit copy, while renormalize() changes the object itself and tells
    // whether it had to.
    const Vector2<T> unit = v.normalize();
    EXPECT_V2(v, 3, 4, 0); // unchanged
    EXPECT_V2(unit, 0.6, 0.8, this->eps());
    EXPECT_TRUE(v.renormalize(T(0.001)));
    EXPECT_V2(v, 0.6, 0.8, this->eps());
    // The length is now 1 within the tolerance, so the second call has nothing to do and returns
    // false.
    EXPECT_FALSE(v.renormalize(T(0.001)));

    Vector3<T> w(0, 3, 4);
    EXPECT_EQ(w.magnitude(), T(5));
    EXPECT_TRUE(w.renormalize(T(0.001)));
    EXPECT_V3(w, 0, 0.6, 0.8, this->eps());

    Quaternion<T> q(1, 1, 1, 1);
    EXPECT_EQ(q.magnitude(), T(2)); // w counts
    EXPECT_Q(q.normalize(), 0.5, 0.5, 0.5, 0.5, this->eps());
    // Within the tolerance nothing changes.
    Quaternion<T> nearUnit(T(1.0005), 0, 0, 0);
    // The length 1.0005 is off by 0.0005, less than the tolerance of 0.001, so the exact
    // comparison of w below must hold.
    EXPECT_FALSE(nearUnit.renormalize(T(0.001)));
    EXPECT_EQ(nearUnit.w, T(1.0005));
}

TYPED_TEST(VectorTest, TwoDimensionalHelpers)
{
    using T = TypeParam;
    Vector2<T> v(1, 5);
    v.swap();
    EXPECT_V2(v, 5, 1, 0);
    // The distances are absolute, per component: |1 - 4| = 3 and |5 - 2| = 3.
    const Position2<T> d = Vector2<T>(1, 5).diff(Vector2<T>(4, 2));
    EXPECT_V2(d, 3, 3, 0);
    // The lengths are divided out: 1 / (1 * sqrt(2)) is the cosine of 45 degrees.
    EXPECT_NEAR(Vector2<T>(1, 0).cos(Vector2<T>(1, 1)), std::sqrt(0.5), this->eps());
    EXPECT_NEAR(Vector2<T>(2, 0).cos(Vector2<T>(0, 3)), 0, this->eps());
}

TYPED_TEST(VectorTest, CrossProductsNormalsAndSpheres)
{
    using T = TypeParam;
    const Vector3<T> x(1, 0, 0), y(0, 1, 0);
    EXPECT_V3(x ^ y, 0, 0, 1, 0);
    EXPECT_V3(y ^ x, 0, 0, -1, 0);
    EXPECT_NEAR(x.sin(Vector3<T>(1, 1, 0)), std::sqrt(0.5), this->eps());
    EXPECT_NEAR(x.cos(Vector3<T>(1, 1, 0)), std::sqrt(0.5), this->eps());

    // The object itself is the first corner and the arguments are the other two; their order sets
    // the direction. In the last case the edges (0, 0, 10) and (0, 3, 0) have the cross product
    // (-30, 0, 0), which becomes (-1, 0, 0).
    EXPECT_V3(Vector3<T>().normals(x, y), 0, 0, 1, this->eps());
    EXPECT_V3(Vector3<T>().normals(Position3<T>{1, 0, 0}, Position3<T>{0, 1, 0}), 0, 0, 1, this->eps());
    // Unit length whatever the triangle's size and position.
    EXPECT_V3(Vector3<T>(1, 1, 1).normals(Vector3<T>(1, 1, 11), Vector3<T>(1, 4, 1)), -1, 0, 0, this->eps());

    // The result is the height of the sphere above the point in the xy plane, and z plays no part:
    // sqrt(25 - 9) = 4 although z is 9. Outside the circle it is 0.
    EXPECT_EQ(Vector3<T>(3, 0, 9).IsInsideSphere(5), T(4));
    EXPECT_EQ(Vector3<T>(6, 0, 0).IsInsideSphere(5), T(0));
    EXPECT_EQ(Vector3<T>(0, 5, 0).IsInsideSphere(5), T(0)); // on the rim

    const Position3<T> d = Vector3<T>(1, 5, -2).diff(Vector3<T>(4, 2, 2));
    EXPECT_V3(d, 3, 3, 4, 0);
}

TYPED_TEST(VectorTest, QuaternionProductsAndRotations)
{
    using T = TypeParam;
    const Quaternion<T> identity(1, 0, 0, 0);
    const Quaternion<T> p(T(0.5), 1, -2, 3);
    EXPECT_Q(identity ^ p, 0.5, 1, -2, 3, 0);
    EXPECT_Q(p ^ identity, 0.5, 1, -2, 3, 0);

    // q ^ p is p (x) q: i (x) j = k, so j ^ i = k and i ^ j = -k.
    const Quaternion<T> i(0, 1, 0, 0), j(0, 0, 1, 0);
    EXPECT_Q(j ^ i, 0, 0, 0, 1, 0);
    EXPECT_Q(i ^ j, 0, 0, 0, -1, 0);

    // The rotation form is an angle in degrees followed by the axis. The quaternion holds half the
    // angle: for 180 degrees w = cos 90 = 0 and z = sin 90 = 1.
    const T halfTurn[4] = {180, 0, 0, 1};
    Quaternion<T> q;
    q.RotationToQuaternion(halfTurn);
    EXPECT_Q(q, 0, 0, 0, 1, this->eps());
    T back[4];
    q.QuaternionToRotation(back);
    // The angle is far larger than the axis components, so its tolerance grows in proportion.
    EXPECT_NEAR(back[0], 180, this->eps() * 180);
    EXPECT_NEAR(back[1], 0, this->eps());
    EXPECT_NEAR(back[2], 0, this->eps());
    EXPECT_NEAR(back[3], 1, this->eps());
    EXPECT_V3(q.vector(), 0, 0, 1, this->eps());
    EXPECT_V3(q.position(), 0, 0, 1, this->eps());

    const T quarterTurn[4] = {90, 1, 0, 0};
    q.RotationToQuaternion(quarterTurn);
    EXPECT_Q(q, std::sqrt(0.5), std::sqrt(0.5), 0, 0, this->eps());

    // The identity has no axis: the rotation form divides by sin 0, the identity test answers instead.
    identity.QuaternionToRotation(back);
    EXPECT_FALSE(std::isfinite(back[1]));
    // The nines show that a positive answer writes all four entries: angle 0 about the x axis, a
    // valid axis in place of the undefined one.
    T out[4] = {9, 9, 9, 9};
    EXPECT_TRUE(identity.IsIdentityRotation(T(1e-6), out));
    EXPECT_EQ(out[0], T(0));
    EXPECT_EQ(out[1], T(1));
    EXPECT_EQ(out[2], T(0));
    EXPECT_EQ(out[3], T(0));
    T untouched[4] = {9, 9, 9, 9};
    // q still holds the quarter turn, so the answer is false and the caller's first entry stays as
    // it was.
    EXPECT_FALSE(q.IsIdentityRotation(T(1e-6), untouched));
    EXPECT_EQ(untouched[0], T(9));
}

} // namespace
