#pragma once
// Samples an animation's curve to give the distance travelled up to a progress and the speed at a
// progress. Sampling moves the animation, so it must not be used while that animation runs.
// The animation is shared; setting and reading it is thread-safe, sampling is not.

#include "Animation.h"

#include <memory>
#include <mutex>

class NSAnimationIntegrator {
public:
    explicit NSAnimationIntegrator(std::shared_ptr<Animation> animation);
    static std::unique_ptr<NSAnimationIntegrator> integratorFor(std::shared_ptr<Animation> animation);

    std::shared_ptr<Animation> animation() const;
    void setAnimation(std::shared_ptr<Animation> animation);
    int slices() const { return slices_; }
    void setSlices(int slices) { slices_ = slices; }
    double minimum() const { return minimum_; }
    void setMinimum(double minimum) { minimum_ = minimum; }
    double maximum() const { return maximum_; }
    void setMaximum(double maximum) { maximum_ = maximum; }
    bool scale() const { return scale_; }
    void setScale(bool scale) { scale_ = scale; }
    bool inverted() const { return inverted_; }
    void setInverted(bool inverted) { inverted_ = inverted; }

    // The curve value at p (inverted, then scaled onto minimum...maximum, as set), as a float.
    double currentValueForProgress(float p);
    double partitionIncrement() const { return 1.0 / slices_; }
    // Midpoint sum over samples at h/2, 3h/2, ... up to x (clamped to 0...1); the first sample
    // covers h/2, every later one h.
    double integralForProgress(double x);
    double rateOfChangeForProgress(double x);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Animation> animation_;
    int slices_ = 500;
    double minimum_ = 0.0;
    double maximum_ = 1.0;
    bool scale_ = false;
    bool inverted_ = false;
};
