#pragma once
// The damped spring that carries the centre of a following capture area towards the pointer,
// and the stretch amount of one edge: taken at its peak at once, held there for a while, then
// let down on a spring. One thread at a time (the owner's lock).

#include <QPointF>

class Movement {
public:
    static constexpr float kDamping = 17.0f;

    // The new centre after dt seconds of pull towards p; the first call (or a centre that is not
    // a number) starts on p.
    QPointF calculateWithNewPoint(const QPointF& p, double dt);

    QPointF centre() const { return QPointF(cx_, cy_); }
    void setCentre(const QPointF& c) { cx_ = float(c.x()), cy_ = float(c.y()); }
    float spring() const { return spring_; }
    void setSpring(float spring) { spring_ = spring; }

private:
    bool hasFirstPoint_ = false;
    float spring_ = 50.0f;
    float cx_ = 0, cy_ = 0;
    float vx_ = 0, vy_ = 0;
};

class FallOff {
public:
    static constexpr float kSpringFactor = 2.5f;
    static constexpr double kHoldSeconds = 3.0;
    static constexpr float kRestThreshold = 0.01f;

    // now: the time of this call, in seconds of the owner's clock.
    float calculateWithNewValue(float v, double dt, double now);

    float value() const { return value_; }
    void setValue(float v) { value_ = v; }
    float spring() const { return spring_; }
    void setSpring(float spring) { spring_ = spring; }
    // None before the first increase.
    bool hasLastIncrement() const { return hasLastIncrement_; }
    double lastIncrement() const { return lastIncrement_; }

private:
    float value_ = 0;
    float spring_ = 50.0f;
    float velocity_ = 0;
    bool hasLastIncrement_ = false;
    double lastIncrement_ = 0;
};
