#pragma once
// A small frame clock over a time base: a frame rate becomes a step in a time scale; the timer
// keeps the time of the current frame and of the next one and says when the next one is due.
// The decompressor takes the shared instance as its clock; whoever uses the timer sets its time
// base.
//
// Threads: every call is thread-safe (one lock per timer).

#include <cstdint>
#include <mutex>

// A clock that runs at a rate from the time it was last set to (a movie time base). A new one
// stands still (rate 0) at time 0. Thread-safe.
class TimeBase {
public:
    TimeBase();
    virtual ~TimeBase() = default;
    TimeBase(const TimeBase&) = delete;
    TimeBase& operator=(const TimeBase&) = delete;

    // The current time in units of 1/scale seconds, rounded down; 0 for a scale that is not positive.
    virtual int64_t time(int32_t scale) const;
    virtual double rate() const;
    // Changing the rate keeps the current time.
    void setRate(double rate);
    void setTime(int64_t value, int32_t scale);

private:
    double secondsNow() const;
    mutable std::mutex mutex_;
    // The time is value_/scale_ plus the seconds run since: elapsed_ up to the last rate change,
    // then (host clock - startHost_) x rate_.
    int64_t value_ = 0;
    int32_t scale_ = 1;
    double elapsed_ = 0;
    double startHost_ = 0;
    double rate_ = 0;
};

// A time in a scale, read from a time base.
struct TimeRecord {
    int64_t value = 0;
    int32_t scale = 0;
    const TimeBase* base = nullptr;
};

class MovieTimer {
public:
    // The shared timer, made on the first call and kept for the life of the process.
    static MovieTimer* defaultTimer();

    // Time scale 2997, no frame rate, no time base, frame times zero.
    MovieTimer();
    MovieTimer(const MovieTimer&) = delete;
    MovieTimer& operator=(const MovieTimer&) = delete;

    int32_t timeScale() const;
    // Also recomputes the frame step.
    void setTimeScale(int32_t scale);
    float framesPerSecond() const;
    // Also recomputes the frame step and sets the next frame time to 0.
    void setFramesPerSecond(float fps);
    // Not owned; it must outlive its use here.
    const TimeBase* timeBase() const;
    void setTimeBase(const TimeBase* base);
    bool frameTimeValid() const;
    void setFrameTimeValid(bool valid);

    // Length of one frame in the time scale: the scale divided by the frame rate, truncated; 0
    // while no frame rate is set.
    int32_t frameTimeStep() const;
    int64_t nextFrameTime() const;
    // The whole record of the current frame's time.
    TimeRecord frameTimeRecord() const;
    // The value of the current frame's time.
    int64_t frameTime() const;

    // A step and a running time base.
    bool hasNextFrameTime() const;
    // The time base has reached the next frame's time.
    bool timeForNextFrame() const;
    // The current frame is now, the next one a step later; the frame time becomes valid.
    void initializeFrameTime();
    // The time base's current time in the time scale; 0 without a time base.
    int64_t getNow() const;
    // Now, down to a whole number of steps; with round, to the nearest one (a remainder of
    // exactly half a step rounds down). Without a step: now.
    int64_t getQuantizedNow(bool round) const;
    // The current frame becomes the next one, which moves a step on; answers the new frame time.
    int64_t incrementNextFrameTimeUsingStep();
    // The current frame is at the given time; the next one moves a step on from where it was.
    void incrementNextFrameFrom(int64_t time);

private:
    void recomputeStep();
    int64_t nowLocked() const;

    mutable std::recursive_mutex mutex_;
    float framesPerSecond_ = 0.0f;
    const TimeBase* timeBase_ = nullptr;
    TimeRecord frameTime_;
    int32_t frameTimeStep_ = 0;
    int64_t nextFrameTime_ = 0;
    int32_t timeScale_ = 2997;
    bool frameTimeValid_ = false;
};
