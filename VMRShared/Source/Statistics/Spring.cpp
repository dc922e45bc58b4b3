/*
 * Moves a value toward a target, updating the velocity first and the position with that new
 * velocity. The timed variant measures its step on the host clock and hands it to the explicit
 * one.
 */
#include "Spring.h"

#include "HostTime.h"

#include <cmath>

const float _DEFAULT_SPRING = 50.0f;
const float _DEFAULT_VISCOCITY = 17.0f;

void Spring::setValue(double value)
{
    value_ = value;
    hasValue_ = !std::isnan(value);
}

double Spring::calculateWithNewValueAndDeltaT(double target, double deltaT)
{
    if (!hasValue_ || std::isnan(value_)) {
        value_ = target;
        hasValue_ = true;
    }
    // From rest at 0 with target 1 and the default constants, 0.1 s gives velocity 5 and value
    // 0.5.
    velocity_ += deltaT * (spring_ * (target - value_) - viscocity_ * velocity_);
    if (std::isnan(velocity_))
        velocity_ = 0.0;
    value_ += velocity_ * deltaT;
    return value_;
}

double Spring::calculateWithNewValue(double target)
{
    const int64_t now = int64_t(vmr_useconds());
    if (lastTimeCalculation_ == 0)
        lastTimeCalculation_ = now;
    const double deltaT = double(now - lastTimeCalculation_) / VMR_USECONDS_TIMESCALE;
    const double result = calculateWithNewValueAndDeltaT(target, deltaT);
    lastTimeCalculation_ = now;
    return result;
}
