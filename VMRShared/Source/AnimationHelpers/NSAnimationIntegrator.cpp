/*
 * Evaluates an animation's curve at chosen progresses, and builds a midpoint sum and a difference
 * quotient from those samples. Every sample sets the animation's progress, so its subclass side
 * effects happen too, and the last sampled progress stays set.
 */
#include "NSAnimationIntegrator.h"

#include <algorithm>

NSAnimationIntegrator::NSAnimationIntegrator(std::shared_ptr<Animation> animation) : animation_(std::move(animation)) {}

std::unique_ptr<NSAnimationIntegrator> NSAnimationIntegrator::integratorFor(std::shared_ptr<Animation> animation)
{
    return std::make_unique<NSAnimationIntegrator>(std::move(animation));
}

std::shared_ptr<Animation> NSAnimationIntegrator::animation() const
{
    std::lock_guard lock(mutex_);
    return animation_;
}

void NSAnimationIntegrator::setAnimation(std::shared_ptr<Animation> animation)
{
    std::lock_guard lock(mutex_);
    animation_ = std::move(animation);
}

double NSAnimationIntegrator::currentValueForProgress(float p)
{
    // The copied pointer keeps the animation alive through the sample, even if setAnimation
    // replaces it meanwhile.
    const auto a = animation();
    if (!a)
        return 0.0;
    a->setCurrentProgress(p);
    double v = a->currentValue();
    if (inverted_)
        v = 1.0 - v;
    // With minimum 10 and maximum 20, a value of 0.25 inverts to 0.75 and scales to 17.5.
    if (scale_)
        v = v * (maximum_ - minimum_) + minimum_;
    return float(v);
}

double NSAnimationIntegrator::integralForProgress(double x)
{
    x = std::clamp(x, 0.0, 1.0);
    const double h = partitionIncrement();
    double sum = 0.0;
    double previous = 0.0;
    // Each sample from its index, so that rounding does not pile up over hundreds of steps.
    for (int k = 0;; ++k) {
        const double t = (k + 0.5) * h;
        if (t > x)
            break;
        sum += (t - previous) * currentValueForProgress(float(t));
        previous = t;
    }
    return sum;
}

double NSAnimationIntegrator::rateOfChangeForProgress(double x)
{
    // With 500 slices h is 0.002, so x = 0.5 compares samples at 0.501 and 0.503.
    const double h = partitionIncrement();
    return (currentValueForProgress(float(x + 3 * h / 2)) - currentValueForProgress(float(x + h / 2))) / h;
}
