#pragma once
// A value that follows a moving target like a damped mass on a spring (semi-implicit Euler).
// Belongs to one thread at a time.

#include <cstdint>
#include <limits>

extern "C" {
extern const float _DEFAULT_SPRING;    // 50.0
extern const float _DEFAULT_VISCOCITY; // 17.0
}

class Spring {
public:
    Spring() = default;

    double value() const { return value_; }
    // Sets the value; a NaN leaves the spring without one, so the next step jumps to its target.
    void setValue(double value);
    double spring() const { return spring_; }
    void setSpring(double spring) { spring_ = spring; }
    double viscocity() const { return viscocity_; }
    void setViscocity(double viscocity) { viscocity_ = viscocity; }
    double velocity() const { return velocity_; }
    void setVelocity(double velocity) { velocity_ = velocity; }
    bool hasValue() const { return hasValue_; }

    // Forgets the previous timed step, so the next one has a time step of 0.
    void resetTimer() { lastTimeCalculation_ = 0; }

    // One step toward the target over the host time since the previous timed step.
    double calculateWithNewValue(double target);
    // One step of the given length in seconds; answers the new value.
    double calculateWithNewValueAndDeltaT(double target, double deltaT);

private:
    bool hasValue_ = false;
    double spring_ = _DEFAULT_SPRING;
    double viscocity_ = _DEFAULT_VISCOCITY;
    double value_ = std::numeric_limits<double>::quiet_NaN();
    double velocity_ = 0.0;
    int64_t lastTimeCalculation_ = 0;
};
