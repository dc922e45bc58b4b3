#pragma once
// The grid on which the screen grabber captures: frames fall on whole quanta (1 / rate) counted
// from the first capture, a tick that comes early is skipped, a late one captures at the last
// grid point it passed, and pauses shift later timestamps by whole quanta. Timestamps are
// host-clock ticks (VMRTimer.h); the clock is a parameter so that tests can drive it.
//
// Threads: the capture thread asks for captures while the pipeline pauses and resumes from
// other threads; every field is read and written under one lock, so the grid cannot be torn.

#include <cstdint>
#include <mutex>

class CaptureTiming {
public:
    using HostClock = uint64_t (*)();

    explicit CaptureTiming(HostClock clock = nullptr);

    // The timestamp of a frame due at host time t, or 0 when none is due. rate is the capture
    // rate (frames per second); none is due at a rate not above 0. *quantas (when given)
    // receives the quanta that passed since the last capture once a frame is due.
    int64_t isTimeToCaptureAnother(int64_t t, double rate, float* quantas = nullptr);

    // Toggles pause and answers the new state (true: paused). desiredRate rounds the paused
    // time down to whole quanta; a rate below 0 means none is known (no rounding).
    bool pause(double desiredRate);
    bool isPaused() const;
    // Seconds paused so far, a pause in progress included.
    float elapsedPauseTime() const;

    // Seconds from tickStart (host time) to the next tick, aimed a sixteenth of a quantum past a
    // grid point: a tick's wake-up lateness then never carries it across the next grid point, so
    // frames neither slip a slot now and then nor drift against their timestamps, and each frame
    // shows the screen as it was at its timestamp. Ticks come a whole number of grid points
    // apart, as few as make them no faster than maxTickRate; -1 when no whole number does that
    // exactly (the ticks are left as they come), when they would come less than half as often as
    // maxTickRate allows (below 15 fps on a 30 Hz timer), while paused, or before the first
    // capture.
    double secondsToNextTick(int64_t tickStart, double rate, double maxTickRate) const;
    static constexpr double kTickMarginFraction = 16;

    // Moves the grid by delta host ticks (later when positive) at the given rate, keeping it
    // within half a quantum of where the first capture put it: a move past that goes round
    // to the other side, so frames never come more than half a quantum off their movie slots.
    // Answers the move made.
    int64_t shiftGrid(int64_t delta, double rate);
    int64_t gridOffset() const;

    // The timestamp that a frame grabbed at host time now would have (the pauses left out; in
    // a pause, the time it began), off the grid; 0 before the first capture.
    int64_t timestampAt(int64_t now) const;

    int64_t firstCaptureTime() const;
    int64_t lastCaptureTime() const;
    int64_t elapsedPausedTicks() const;
    float quantas() const;
    uint64_t now() const { return clock_(); }
    double timescale() const { return timescale_; }

private:
    mutable std::mutex lock_;
    HostClock clock_;
    double timescale_;
    int64_t firstCaptureTime_ = -1;
    int64_t lastCaptureTime_ = 0;
    float quantas_ = 0;
    bool isPaused_ = false;
    int64_t startedPause_ = 0;
    int64_t elapsedPausedTime_ = 0;
    int64_t gridOffset_ = 0;
};
