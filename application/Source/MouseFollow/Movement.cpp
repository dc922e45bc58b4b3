/*
 * Advances the two motions by one time step per call: a spring with damping for the centre, and a
 * peak that is held and then let down for an edge.
 */
#include "Movement.h"

#include <cmath>

QPointF Movement::calculateWithNewPoint(const QPointF& p, double dt)
{
    const float px = float(p.x()), py = float(p.y());
    if (!hasFirstPoint_ || std::isnan(cx_) || std::isnan(cy_)) {
        cx_ = px, cy_ = py;
        hasFirstPoint_ = true;
    }
    const float t = float(dt);
    const float ax = spring_ * (px - cx_) - kDamping * vx_;
    const float ay = spring_ * (py - cy_) - kDamping * vy_;
    vx_ += ax * t;
    vy_ += ay * t;
    if (std::isnan(vx_))
        vx_ = 0;
    if (std::isnan(vy_))
        vy_ = 0;
    // Uses the velocity just updated. From rest, 10 points away with spring 50 and dt 0.02, the
    // velocity becomes 10 and the centre moves 0.2.
    cx_ += vx_ * t;
    cy_ += vy_ * t;
    return QPointF(cx_, cy_);
}

float FallOff::calculateWithNewValue(float v, double dt, double now)
{
    if (v > value_) {
        value_ = v;
        velocity_ = 0;
        lastIncrement_ = now;
        hasLastIncrement_ = true;
        return v;
    }
    // Held at the peak for a while after the last increase (and before any).
    if (!hasLastIncrement_ || lastIncrement_ - now > -kHoldSeconds)
        return value_;
    const float t = float(dt);
    velocity_ = ((value_ - v) * spring_ * kSpringFactor - Movement::kDamping * velocity_) * t;
    value_ -= velocity_ * t;
    // Ends the decay, which would otherwise only creep towards zero.
    if (value_ < kRestThreshold) {
        value_ = 0;
        velocity_ = 0;
    }
    return value_;
}
