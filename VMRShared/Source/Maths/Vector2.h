#pragma once
// A 2-D vector value for float and double, and the plain point it converts to and from.
// Inline arithmetic only: nothing allocates, locks or reports errors.

#include <cmath>

template <typename T>
struct Position2 {
    T x = 0;
    T y = 0;
};

template <typename T>
class Vector2 {
public:
    T x = 0;
    T y = 0;

    Vector2() = default;
    Vector2(T x_, T y_) : x(x_), y(y_) {}
    // Two components; null gives (0, 0).
    explicit Vector2(const T* xy) : x(xy ? xy[0] : T(0)), y(xy ? xy[1] : T(0)) {}
    explicit Vector2(const Position2<T>* p) : x(p ? p->x : T(0)), y(p ? p->y : T(0)) {}
    Vector2(const Vector2&) = default;
    Vector2& operator=(const Vector2&) = default;

    Vector2 operator+(const Vector2& o) const { return {x + o.x, y + o.y}; }
    Vector2 operator-(const Vector2& o) const { return {x - o.x, y - o.y}; }
    // The dot product.
    T operator*(const Vector2& o) const { return x * o.x + y * o.y; }

    Vector2 operator+(T s) const { return {x + s, y + s}; }
    Vector2 operator-(T s) const { return {x - s, y - s}; }
    Vector2 operator*(T s) const { return {x * s, y * s}; }
    Vector2 operator/(T s) const { return {x / s, y / s}; }

    Vector2 operator+=(T s) { x += s; y += s; return *this; }
    Vector2 operator-=(T s) { x -= s; y -= s; return *this; }
    Vector2 operator*=(T s) { x *= s; y *= s; return *this; }
    // Dividing by exactly 0 gives the zero vector rather than infinities.
    Vector2 operator/=(T s)
    {
        if (s == 0) {
            x = y = 0;
        } else {
            x /= s;
            y /= s;
        }
        return *this;
    }

    Vector2 operator+() const { return *this; }
    Vector2 operator-() const { return {-x, -y}; }

    T magnitude() const { return std::sqrt(x * x + y * y); }
    // Scales to unit length when the length is off 1 by more than the tolerance; answers whether it did.
    bool renormalize(T tolerance)
    {
        const T length = magnitude();
        if (std::abs(length - 1) <= tolerance)
            return false;
        x /= length;
        y /= length;
        return true;
    }
    // A unit-length copy; no test for length 0.
    Vector2 normalize() const { return *this / magnitude(); }

    void swap()
    {
        const T t = x;
        x = y;
        y = t;
    }
    Position2<T> diff(const Vector2& o) const { return {std::abs(x - o.x), std::abs(y - o.y)}; }
    Position2<T> position() const { return {x, y}; }
    // Cosine of the angle between the two.
    T cos(const Vector2& o) const { return (*this * o) / (magnitude() * o.magnitude()); }
};

extern template class Vector2<float>;
extern template class Vector2<double>;
