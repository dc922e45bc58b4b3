/*
 * Turns the host's monotonic clock into movie time and paces frames against it. TimeBase adds up
 * the set point, the seconds run before the last rate change and those run since whenever time()
 * is asked. MovieTimer reads it through nowLocked() and compares the result with the next frame
 * time, which moves on by the step from recomputeStep(). Locks are taken timer first, then time
 * base; TimeBase never calls back into a timer.
 */
#include "MovieTimer.h"

#include <cmath>
#include <ctime>

TimeBase::TimeBase()
{
    startHost_ = secondsNow();
}

double TimeBase::secondsNow() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int64_t TimeBase::time(int32_t scale) const
{
    if (scale <= 0)
        return 0;
    std::lock_guard lock(mutex_);
    const __int128 product = __int128(value_) * scale;
    __int128 whole = product / scale_;
    // Integer division cuts toward zero: a value of -1 at scale 2, asked for in scale 1, gives 0
    // with remainder -1 and is corrected to -1.
    if (product % scale_ != 0 && product < 0)
        --whole; // toward minus infinity
    const double run = elapsed_ + (secondsNow() - startHost_) * rate_;
    return int64_t(whole) + int64_t(std::floor(run * double(scale)));
}

double TimeBase::rate() const
{
    std::lock_guard lock(mutex_);
    return rate_;
}

void TimeBase::setRate(double rate)
{
    std::lock_guard lock(mutex_);
    const double host = secondsNow();
    // The time run so far is banked at the old rate before rate_ changes: 4 s at rate 1 and then 3
    // s at rate 2 make 4 + 6 = 10 s, not 14.
    elapsed_ += (host - startHost_) * rate_;
    startHost_ = host;
    rate_ = rate;
}

void TimeBase::setTime(int64_t value, int32_t scale)
{
    if (scale <= 0)
        return;
    std::lock_guard lock(mutex_);
    value_ = value;
    scale_ = scale;
    elapsed_ = 0;
    startHost_ = secondsNow();
}

// ---------------------------------------------------------------------------------------------

MovieTimer* MovieTimer::defaultTimer()
{
    static MovieTimer* const shared = new MovieTimer;
    return shared;
}

MovieTimer::MovieTimer() = default;

int32_t MovieTimer::timeScale() const
{
    std::lock_guard lock(mutex_);
    return timeScale_;
}

void MovieTimer::setTimeScale(int32_t scale)
{
    std::lock_guard lock(mutex_);
    timeScale_ = scale;
    recomputeStep();
}

float MovieTimer::framesPerSecond() const
{
    std::lock_guard lock(mutex_);
    return framesPerSecond_;
}

void MovieTimer::setFramesPerSecond(float fps)
{
    std::lock_guard lock(mutex_);
    framesPerSecond_ = fps;
    nextFrameTime_ = 0;
    recomputeStep();
}

void MovieTimer::recomputeStep()
{
    // A rate of 0 (or less) gives no step, which hasNextFrameTime() reads as "no next frame".
    if (!(framesPerSecond_ > 0.0f)) {
        frameTimeStep_ = 0;
        return;
    }
    const float step = float(timeScale_) / framesPerSecond_;
    // 2997 units at 30 frames a second are 99.9, cut to a step of 99; a rate above the scale gives
    // 0. The bounds are tested first because casting a float outside the int range is undefined.
    frameTimeStep_ = std::isfinite(step) && std::fabs(step) < 2147483647.0f ? int32_t(step) : 0;
}

const TimeBase* MovieTimer::timeBase() const
{
    std::lock_guard lock(mutex_);
    return timeBase_;
}

void MovieTimer::setTimeBase(const TimeBase* base)
{
    std::lock_guard lock(mutex_);
    timeBase_ = base;
}

bool MovieTimer::frameTimeValid() const
{
    std::lock_guard lock(mutex_);
    return frameTimeValid_;
}

void MovieTimer::setFrameTimeValid(bool valid)
{
    std::lock_guard lock(mutex_);
    frameTimeValid_ = valid;
}

int32_t MovieTimer::frameTimeStep() const
{
    std::lock_guard lock(mutex_);
    return frameTimeStep_;
}

int64_t MovieTimer::nextFrameTime() const
{
    std::lock_guard lock(mutex_);
    return nextFrameTime_;
}

TimeRecord MovieTimer::frameTimeRecord() const
{
    std::lock_guard lock(mutex_);
    return frameTime_;
}

int64_t MovieTimer::frameTime() const
{
    std::lock_guard lock(mutex_);
    return frameTime_.value;
}

bool MovieTimer::hasNextFrameTime() const
{
    std::lock_guard lock(mutex_);
    return frameTimeStep_ != 0 && timeBase_ && timeBase_->rate() != 0.0;
}

bool MovieTimer::timeForNextFrame() const
{
    std::lock_guard lock(mutex_);
    return nowLocked() >= nextFrameTime_;
}

int64_t MovieTimer::nowLocked() const
{
    return timeBase_ ? timeBase_->time(timeScale_) : 0;
}

void MovieTimer::initializeFrameTime()
{
    std::lock_guard lock(mutex_);
    frameTime_ = TimeRecord{nowLocked(), timeScale_, timeBase_};
    // Next is set to now first, so that the increment makes now the current frame and moves next
    // on: at 500 with step 99, 500 and 599. The increment locks again, which needs the recursive
    // mutex.
    nextFrameTime_ = frameTime_.value;
    incrementNextFrameTimeUsingStep();
    frameTimeValid_ = true;
}

int64_t MovieTimer::getNow() const
{
    std::lock_guard lock(mutex_);
    return nowLocked();
}

int64_t MovieTimer::getQuantizedNow(bool round) const
{
    std::lock_guard lock(mutex_);
    const int64_t now = nowLocked();
    const int64_t step = frameTimeStep_;
    if (step == 0)
        return now;
    const int64_t remainder = now % step;
    const int64_t base = now - remainder;
    // With step 99 the half is 49: at 250 the remainder is 52, so rounding gives 297, and without
    // round the answer is 198.
    if (round && remainder > step / 2)
        return base + step;
    return base;
}

int64_t MovieTimer::incrementNextFrameTimeUsingStep()
{
    std::lock_guard lock(mutex_);
    frameTime_.value = nextFrameTime_;
    nextFrameTime_ += frameTimeStep_;
    return frameTime_.value;
}

void MovieTimer::incrementNextFrameFrom(int64_t time)
{
    std::lock_guard lock(mutex_);
    frameTime_.value = time;
    // Steps from the planned time, not from the one passed in, so a late frame does not shift the
    // schedule: next 599 and a frame at 620 give 698.
    nextFrameTime_ += frameTimeStep_;
}
