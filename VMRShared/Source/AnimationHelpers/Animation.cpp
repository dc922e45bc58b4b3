/*
 * Turns elapsed time into progress and progress into a curve value. Starting sets a clock and a
 * repeating timer; each tick computes progress from the clock, passes it through the virtual
 * setCurrentProgress, and finishes at 1. Ending and stopping both go through finish(), which also
 * releases a blocking start.
 */
#include "Animation.h"

#include <QEventLoop>

#include <algorithm>
#include <cmath>
#include <numbers>

Animation::Animation(double duration, Curve curve) : duration_(duration), curve_(curve)
{
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

Animation::~Animation() = default;

void Animation::setCurrentProgress(float progress) { progress_ = std::clamp(progress, 0.0f, 1.0f); }

float Animation::currentValue() const
{
    if (delegate_)
        if (auto v = delegate_->animationValueForProgress(const_cast<Animation*>(this), progress_))
            return *v;
    const double p = progress_;
    constexpr double pi = std::numbers::pi;
    // At progress 0.5, EaseInOut gives 0.5, EaseIn about 0.29 and EaseOut about 0.71.
    switch (curve_) {
    case Curve::EaseInOut:
        return float((1.0 - std::cos(pi * p)) / 2.0);
    case Curve::EaseIn:
        return float(1.0 - std::cos(p * pi / 2.0));
    case Curve::EaseOut:
        return float(std::sin(p * pi / 2.0));
    case Curve::Linear:
        return float(p);
    }
    return float(p);
}

void Animation::startAnimation()
{
    if (animating_)
        return;
    if (delegate_ && !delegate_->animationShouldStart(this))
        return;
    animating_ = true;
    // A stopped animation resumes where it stood, a completed one starts over.
    startProgress_ = progress_ >= 1.0f ? 0.0f : progress_;
    clock_.start();
    timer_.start(std::max(1, int(1000.0f / frameRate_)));
    if (mode_ == BlockingMode::Blocking) {
        QEventLoop loop;
        blockingLoop_ = &loop;
        loop.exec();
        blockingLoop_ = nullptr;
    }
}

void Animation::step()
{
    const double elapsed = clock_.nsecsElapsed() / 1e9;
    // Late ticks lose no time. Resumed at 0.5 with a duration of 2 s, it reaches 1 after 1 s.
    const float p = duration_ <= 0 ? 1.0f : float(std::min(1.0, startProgress_ + elapsed / duration_));
    setCurrentProgress(p);
    // Checked again because an override of setCurrentProgress may have stopped the animation.
    if (animating_ && p >= 1.0f)
        finish(true);
}

void Animation::stopAnimation()
{
    if (animating_)
        finish(false);
}

void Animation::finish(bool ended)
{
    timer_.stop();
    animating_ = false;
    if (blockingLoop_)
        blockingLoop_->quit();
    if (delegate_) {
        if (ended)
            delegate_->animationDidEnd(this);
        else
            delegate_->animationDidStop(this);
    }
}
