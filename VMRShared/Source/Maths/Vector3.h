#pragma once
// A 3-D vector value for float and double, and the plain point it converts to and from.
// Inline arithmetic only: nothing allocates, locks or reports errors.

#include "Vector2.h"

#include <cmath>

template <typename T>
struct Position3 {
    T x = 0;
    T y = 0;
    T z = 0;
};

template <typename T>
class Vector3 {
public:
    T x = 0;
    T y = 0;
    T z = 0;

    Vector3() = default;
    Vector3(T x_, T y_) : x(x_), y(y_) {}
    Vector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    // Three components; null gives zeros.
    explicit Vector3(const T* xyz) : x(xyz ? xyz[0] : T(0)), y(xyz ? xyz[1] : T(0)), z(xyz ? xyz[2] : T(0)) {}
    explicit Vector3(const Position2<T>& p) : x(p.x), y(p.y) {}
    explicit Vector3(const Position2<T>* p) : x(p ? p->x : T(0)), y(p ? p->y : T(0)) {}
    explicit Vector3(const Position3<T>& p) : x(p.x), y(p.y), z(p.z) {}
    explicit Vector3(const Position3<T>* p) : x(p ? p->x : T(0)), y(p ? p->y : T(0)), z(p ? p->z : T(0)) {}
    explicit Vector3(const Vector2<T>& v) : x(v.x), y(v.y) {}
    explicit Vector3(const Vector2<T>* v) : x(v ? v->x : T(0)), y(v ? v->y : T(0)) {}
    Vector3(const Vector3&) = default;
    Vector3& operator=(const Vector3&) = default;

    Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    // The dot product.
    T operator*(const Vector3& o) const { return x * o.x + y * o.y + z * o.z; }
    // The cross product.
    Vector3 operator^(const Vector3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }

    Vector3 operator+(T s) const { return {x + s, y + s, z + s}; }
    Vector3 operator-(T s) const { return {x - s, y - s, z - s}; }
    Vector3 operator*(T s) const { return {x * s, y * s, z * s}; }
    Vector3 operator/(T s) const { return {x / s, y / s, z / s}; }

    Vector3 operator+=(T s) { x += s; y += s; z += s; return *this; }
    Vector3 operator-=(T s) { x -= s; y -= s; z -= s; return *this; }
    Vector3 operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    // Dividing by exactly 0 gives the zero vector rather than infinities.
    Vector3 operator/=(T s)
    {
        if (s == 0) {
            x = y = z = 0;
        } else {
            x /= s;
            y /= s;
            z /= s;
        }
        return *this;
    }

    Vector3 operator+() const { return *this; }
    Vector3 operator-() const { return {-x, -y, -z}; }

    T magnitude() const { return std::sqrt(x * x + y * y + z * z); }
    // Scales to unit length when the length is off 1 by more than the tolerance; answers whether it did.
    bool renormalize(T tolerance)
    {
        const T length = magnitude();
        if (std::abs(length - 1) <= tolerance)
            return false;
        x /= length;
        y /= length;
        z /= length;
        return true;
    }
    // A unit-length copy; no test for length 0.
    Vector3 normalize() const { return *this / magnitude(); }

    Position3<T> diff(const Vector3& o) const { return {std::abs(x - o.x), std::abs(y - o.y), std::abs(z - o.z)}; }
    Position3<T> position() const { return {x, y, z}; }
    T cos(const Vector3& o) const { return (*this * o) / (magnitude() * o.magnitude()); }
    T sin(const Vector3& o) const { return (*this ^ o).magnitude() / (magnitude() * o.magnitude()); }

    // Unit normal of the triangle (this point, p1, p2).
    Vector3 normals(const Vector3& p1, const Vector3& p2) const
    {
        return ((p1 - *this).normalize() ^ (p2 - *this).normalize()).normalize();
    }
    Vector3 normals(const Position3<T>& p1, const Position3<T>& p2) const { return normals(Vector3(p1), Vector3(p2)); }

    // Height above this point (z ignored) of the origin-centred sphere of that radius; 0 outside it.
    T IsInsideSphere(T radius) const
    {
        const T d2 = x * x + y * y;
        const T r2 = radius * radius;
        return d2 > r2 ? T(0) : std::sqrt(r2 - d2);
    }
};

extern template class Vector3<float>;
extern template class Vector3<double>;
