#include "CaptureTiming.h"

#include "HostTime.h"

#include <algorithm>
#include <cmath>

CaptureTiming::CaptureTiming(HostClock clock) : clock_(clock ? clock : vmr_useconds)
{
    vmr_useconds(); // sets the timescale
    timescale_ = VMR_USECONDS_TIMESCALE > 0 ? VMR_USECONDS_TIMESCALE : 1e9;
}

int64_t CaptureTiming::isTimeToCaptureAnother(int64_t t, double rate, float* quantasOut)
{
    std::lock_guard guard(lock_);
    if (isPaused_ || !(rate > 0))
        return 0;
    if (firstCaptureTime_ == -1) {
        firstCaptureTime_ = lastCaptureTime_ = t;
        return t;
    }
    const int64_t q = int64_t(timescale_ / rate);
    if (q <= 0)
        return 0;
    const int64_t n = (t - lastCaptureTime_) / q;
    quantas_ = float(n);
    if (quantas_ >= 1) {
        lastCaptureTime_ += q * int64_t(quantas_);
        if (quantasOut)
            *quantasOut = quantas_;
        return lastCaptureTime_ - elapsedPausedTime_;
    }
    return 0;
}

bool CaptureTiming::pause(double desiredRate)
{
    std::lock_guard guard(lock_);
    const int64_t now = int64_t(clock_());
    if (!isPaused_) {
        startedPause_ = now;
        isPaused_ = true;
        return true;
    }
    lastCaptureTime_ = now;
    int64_t d = now - startedPause_;
    if (desiredRate >= 0) {
        const int64_t q = int64_t(timescale_ / std::max(desiredRate, 1.0));
        if (q > 0)
            d = (d / q) * q;
    }
    elapsedPausedTime_ += d;
    isPaused_ = false;
    return false;
}

double CaptureTiming::secondsToNextTick(int64_t tickStart, double rate, double maxTickRate) const
{
    std::lock_guard guard(lock_);
    if (firstCaptureTime_ == -1 || isPaused_ || !(rate > 0) || !(maxTickRate > 0))
        return -1;
    const double q = timescale_ / rate;
    const double ratio = rate / maxTickRate;
    const double steps = ratio <= 1 ? 1 : std::round(ratio);
    if (std::fabs(ratio - steps) > 1e-6 && ratio > 1)
        return -1;
    const double period = steps * q;
    // Slow rates (a hidden preview's one frame a second) keep the timer's own ticks, so that a
    // rise in the rate is taken up at once.
    if (period > 2.1 * timescale_ / maxTickRate)
        return -1;
    // Just past the grid point: a timer never fires early, and a tick late by anything short of
    // a quantum still captures at that point, while the picture it reads is the one of the
    // point's own moment rather than up to a quantum later.
    double next = double(lastCaptureTime_) + period + q / kTickMarginFraction;
    // A tick that ran so late that the point has gone by aims at the next one.
    const double soonest = double(clock_());
    if (next < soonest)
        next += std::ceil((soonest - next) / period) * period;
    return (next - double(tickStart)) / timescale_;
}

int64_t CaptureTiming::shiftGrid(int64_t delta, double rate)
{
    std::lock_guard guard(lock_);
    if (firstCaptureTime_ == -1 || !(rate > 0) || delta == 0)
        return 0;
    const auto q = int64_t(timescale_ / rate);
    if (q <= 0)
        return 0;
    int64_t offset = ((gridOffset_ + delta) % q + q) % q;
    if (offset >= q - q / 2)
        offset -= q;
    const int64_t moved = offset - gridOffset_;
    gridOffset_ = offset;
    lastCaptureTime_ += moved;
    return moved;
}

int64_t CaptureTiming::gridOffset() const
{
    std::lock_guard guard(lock_);
    return gridOffset_;
}

bool CaptureTiming::isPaused() const
{
    std::lock_guard guard(lock_);
    return isPaused_;
}

float CaptureTiming::elapsedPauseTime() const
{
    std::lock_guard guard(lock_);
    int64_t total = elapsedPausedTime_;
    if (isPaused_)
        total += int64_t(clock_()) - startedPause_;
    return float(total) / float(timescale_);
}

int64_t CaptureTiming::firstCaptureTime() const
{
    std::lock_guard guard(lock_);
    return firstCaptureTime_;
}

int64_t CaptureTiming::lastCaptureTime() const
{
    std::lock_guard guard(lock_);
    return lastCaptureTime_;
}

int64_t CaptureTiming::timestampAt(int64_t now) const
{
    std::lock_guard guard(lock_);
    if (firstCaptureTime_ == -1)
        return 0;
    return (isPaused_ ? std::min(now, startedPause_) : now) - elapsedPausedTime_;
}

int64_t CaptureTiming::elapsedPausedTicks() const
{
    std::lock_guard guard(lock_);
    return elapsedPausedTime_;
}

float CaptureTiming::quantas() const
{
    std::lock_guard guard(lock_);
    return quantas_;
}
