#pragma once
// A timer that ticks on a thread of its own, named "VMRSimpleTimer". The thread is paced by a
// condition (0 stopped, 1 running), so start() and stop() wake it at once: the first tick fires
// as soon as the timer starts, and no tick begins after stop() has returned except one already
// under way. The pause after a tick is the interval less the tick's own time (whole
// milliseconds), never negative.
//
// cleanUp() (also run by the destructor) ends and joins the thread; after it returns the
// delegate is never called again. Do not call it from a thread that the delegate's callback
// waits for. The timer must not be destroyed from inside its own callback.

#include "VMRTimer.h"

#include "Threads.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class VMRSimpleTimer : public VMRTimer {
public:
    explicit VMRSimpleTimer(VMRTimerDelegate* delegate);
    ~VMRSimpleTimer() override;

    // Any thread; start while running and stop while stopped do nothing.
    void start() override;
    void stop() override;
    void cleanUp() override;
    // Also ends the thread, without joining it.
    bool letGo(std::function<void()> done) override;
    // Until the thread has ended, its thread-local clean-up (an X connection's close) included.
    bool busy() const override { return !ended_.load(); }

    bool alive() const { return alive_.load(); }
    // Cycles of the tick loop since the thread started.
    uint64_t loopCount() const { return loopCount_.load(); }

private:
    void tickLoop();
    // Holds mutex_. Answers once the timer runs again or is no longer alive.
    void waitForRestart(std::unique_lock<std::mutex>& lock);

    void end();

    std::atomic<bool> alive_{true};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> loopCount_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    int condition_ = 0; // guarded by mutex_
    std::atomic<long> threadId_{0};
    std::mutex cleanUpMutex_; // serialises joins from outside the tick thread
    NamedThread thread_;
};
