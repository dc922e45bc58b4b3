/*
 * Keeps the state that overlays share and turns a timed fade into an opacity. A fade request
 * records the wanted direction and goes through kickOffAnim to startFade, which replaces the
 * running fade; alpha() then works out the opacity from the fade whenever it is asked. The end
 * callback writes the final opacity before the caller's follow-up, which is how switching off with
 * a fade disables the overlay last.
 */
#include "BaseCompositor.h"

#include "CompositionManagement.h"

BaseCompositor::BaseCompositor(const QString& name) : name_(name) {}

BaseCompositor::~BaseCompositor()
{
    // The fade's end callback uses this object, so the fade is stopped before the members go away.
    fade_.stop();
    enabled_.store(false);
}

QString BaseCompositor::name() const
{
    std::lock_guard guard(lock_);
    return name_;
}

void BaseCompositor::setName(const QString& name)
{
    std::lock_guard guard(lock_);
    name_ = name;
}

QSizeF BaseCompositor::size() const
{
    std::lock_guard guard(lock_);
    return size_;
}

void BaseCompositor::setSize(const QSizeF& size)
{
    std::lock_guard guard(lock_);
    size_ = size;
}

QSizeF BaseCompositor::outputSize() const
{
    std::lock_guard guard(lock_);
    return outputSize_;
}

QSizeF BaseCompositor::roundedOutputSize() const
{
    std::lock_guard guard(lock_);
    return roundedOutputSize_;
}

float BaseCompositor::alpha()
{
    if (fade_.present()) {
        const float v = fade_.currentValue();
        // A fade-out mirrors the value: 0.25 gives an opacity of 0.75. Storing it lets the opacity
        // outlast the fade.
        alpha_.store(runningFadeIn_.load() ? v : 1.0f - v);
    }
    return alpha_.load();
}

void BaseCompositor::resourcesAreAllocatedToYou(CompositionManagement& registry)
{
    if (autoChange_.load())
        changed_.store(true);
    const QSizeF out = registry.outputSize(), rounded = registry.roundedOutputSize();
    std::lock_guard guard(lock_);
    outputSize_ = out;
    roundedOutputSize_ = rounded;
}

void BaseCompositor::kickOffAnim(double seconds, std::function<void()> then)
{
    startFade(fadingIn_.load(), seconds, std::move(then));
}

void BaseCompositor::startFade(bool fadeIn, double seconds, std::function<void()> then)
{
    // Stopped before the direction changes, or alpha() could read the old fade's value with the
    // new direction and jump.
    fade_.stop();
    runningFadeIn_.store(fadeIn);
    fade_.start(seconds, [this, fadeIn, then = std::move(then)] {
        // The end value holds even when no frame read the opacity near the end.
        alpha_.store(fadeIn ? 1.0f : 0.0f);
        if (then)
            then();
    });
}

void BaseCompositor::fadeInOver(double seconds, std::function<void()> then)
{
    fadingIn_.store(true);
    if (alpha() != 1.0f)
        kickOffAnim(seconds, std::move(then));
}

void BaseCompositor::fadeOutOverTime(double seconds, std::function<void()> then)
{
    fadingIn_.store(false);
    if (alpha() != 0.0f)
        kickOffAnim(seconds, std::move(then));
}

void BaseCompositor::setEnabledWithFade(bool enabled)
{
    if (enabled) {
        fadeInOver(kDefaultFadeSeconds);
        enabled_.store(true);
    } else {
        fadeOutOverTime(kDefaultFadeSeconds, [this] { disableUs(); });
    }
}

void BaseCompositor::disableUs()
{
    stopAnimation();
    enabled_.store(false);
}
