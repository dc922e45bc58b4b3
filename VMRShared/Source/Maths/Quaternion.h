#pragma once
// A quaternion value (w, then x, y, z) for float and double, with rotation conversions in degrees.
// Inline arithmetic only: nothing allocates, locks or reports errors. A default quaternion is
// 0, 0, 0, 0, not the identity.

#include "Vector3.h"

#include <cmath>

template <typename T>
class Quaternion {
public:
    T w = 0;
    T x = 0;
    T y = 0;
    T z = 0;

    Quaternion() = default;
    Quaternion(T w_, T x_, T y_, T z_) : w(w_), x(x_), y(y_), z(z_) {}
    // w and a vector part of three components; null gives a zero vector part.
    Quaternion(T w_, const T* xyz) : w(w_), x(xyz ? xyz[0] : T(0)), y(xyz ? xyz[1] : T(0)), z(xyz ? xyz[2] : T(0)) {}
    Quaternion(T w_, const Vector3<T>& v) : w(w_), x(v.x), y(v.y), z(v.z) {}
    Quaternion(T w_, const Vector3<T>* v) : w(w_), x(v ? v->x : T(0)), y(v ? v->y : T(0)), z(v ? v->z : T(0)) {}
    Quaternion(T w_, const Position3<T>& p) : w(w_), x(p.x), y(p.y), z(p.z) {}
    Quaternion(T w_, const Position3<T>* p) : w(w_), x(p ? p->x : T(0)), y(p ? p->y : T(0)), z(p ? p->z : T(0)) {}
    Quaternion(const Quaternion&) = default;
    Quaternion& operator=(const Quaternion&) = default;

    Quaternion operator+(const Quaternion& o) const { return {w + o.w, x + o.x, y + o.y, z + o.z}; }
    Quaternion operator-(const Quaternion& o) const { return {w - o.w, x - o.x, y - o.y, z - o.z}; }
    // The four-component dot product.
    T operator*(const Quaternion& o) const { return w * o.w + x * o.x + y * o.y + z * o.z; }
    // q ^ p is the Hamilton product p (x) q: the right operand comes first.
    Quaternion operator^(const Quaternion& p) const
    {
        return {p.w * w - p.x * x - p.y * y - p.z * z, p.w * x + p.x * w + p.y * z - p.z * y,
                p.w * y - p.x * z + p.y * w + p.z * x, p.w * z + p.x * y - p.y * x + p.z * w};
    }

    Quaternion operator+(T s) const { return {w + s, x + s, y + s, z + s}; }
    Quaternion operator-(T s) const { return {w - s, x - s, y - s, z - s}; }
    Quaternion operator*(T s) const { return {w * s, x * s, y * s, z * s}; }
    Quaternion operator/(T s) const { return *this * (T(1) / s); }

    Quaternion operator+=(T s) { w += s; x += s; y += s; z += s; return *this; }
    Quaternion operator-=(T s) { w -= s; x -= s; y -= s; z -= s; return *this; }
    Quaternion operator*=(T s) { w *= s; x *= s; y *= s; z *= s; return *this; }
    // Dividing by exactly 0 gives the zero quaternion rather than infinities.
    Quaternion operator/=(T s)
    {
        if (s == 0) {
            w = x = y = z = 0;
        } else {
            w /= s;
            x /= s;
            y /= s;
            z /= s;
        }
        return *this;
    }

    Quaternion operator+() const { return *this; }
    // The conjugate.
    Quaternion operator-() const { return {w, -x, -y, -z}; }

    T magnitude() const { return std::sqrt(w * w + x * x + y * y + z * z); }
    // Scales to unit length when the length is off 1 by more than the tolerance; answers whether it did.
    bool renormalize(T tolerance)
    {
        const T length = magnitude();
        if (std::abs(length - 1) <= tolerance)
            return false;
        w /= length;
        x /= length;
        y /= length;
        z /= length;
        return true;
    }
    // A unit-length copy; no test for length 0.
    Quaternion normalize() const { return *this / magnitude(); }

    Position3<T> position() const { return {x, y, z}; }
    Vector3<T> vector() const { return {x, y, z}; }

    // For a (near) identity rotation, whose axis QuaternionToRotation() cannot give: writes
    // angle 0 about the x axis into out[0..3] and answers true; otherwise writes nothing.
    bool IsIdentityRotation(T tolerance, T* out) const
    {
        if (!(std::abs(w - 1) < tolerance))
            return false;
        out[0] = 0;
        out[1] = 1;
        out[2] = 0;
        out[3] = 0;
        return true;
    }
    // out[0] = angle in degrees, out[1..3] = axis. The axis is not finite for the identity.
    void QuaternionToRotation(T* out) const
    {
        const T halfAngle = std::acos(w);
        const T s = std::sin(halfAngle);
        out[0] = halfAngle * T(114.59155902616465); // 360 / pi
        out[1] = x / s;
        out[2] = y / s;
        out[3] = z / s;
    }
    // From in[0] = angle in degrees and in[1..3] = axis.
    Quaternion& RotationToQuaternion(const T* in)
    {
        const T half = in[0] * T(0.008726646259971648); // pi / 360
        const T s = std::sin(half);
        w = std::cos(half);
        x = in[1] * s;
        y = in[2] * s;
        z = in[3] * s;
        return *this;
    }
};

extern template class Quaternion<float>;
extern template class Quaternion<double>;
