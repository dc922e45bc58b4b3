#include "VMRSimpleTimer.h"

#include "HostTime.h"
#include "Log.h"
#include "VMRException.h"

#include <algorithm>
#include <chrono>

namespace {
enum : int { kStopped = 0, kRunning = 1 };
// How often a stopped timer looks at its condition when nobody wakes it.
constexpr auto kRestartPoll = std::chrono::seconds(1);
// Keeps an absurd interval from overflowing the clock's deadline arithmetic.
constexpr double kLongestPause = 86400.0;
} // namespace

VMRSimpleTimer::VMRSimpleTimer(VMRTimerDelegate* delegate) : VMRTimer(delegate)
{
    thread_ = NamedThread(QStringLiteral("VMRSimpleTimer"), [this] {
        // The thread's first thread-local object, destroyed last when it ends: after the
        // thread-local state that ticks made (a display connection, closed with a round trip).
        struct EndMark {
            VMRSimpleTimer* timer = nullptr;
            ~EndMark()
            {
                timer->ended_.store(true);
                timer->tellDone();
            }
        };
        thread_local EndMark mark;
        mark.timer = this;
        tickLoop();
    });
}

VMRSimpleTimer::~VMRSimpleTimer()
{
    VMRSimpleTimer::cleanUp();
}

void VMRSimpleTimer::start()
{
    if (running())
        return;
    {
        std::lock_guard lock(mutex_);
        VMRTimer::start();
        condition_ = kRunning;
    }
    changed_.notify_all();
    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Moved into the running state with lock %@", description());
}

void VMRSimpleTimer::stop()
{
    if (!running())
        return;
    {
        std::lock_guard lock(mutex_);
        VMRTimer::stop();
        condition_ = kStopped;
    }
    changed_.notify_all();
    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Moved into the stopped state");
}

void VMRSimpleTimer::end()
{
    {
        std::lock_guard lock(mutex_);
        alive_.store(false);
    }
    changed_.notify_all();
    stop();
}

bool VMRSimpleTimer::letGo(std::function<void()> done)
{
    const bool busy = VMRTimer::letGo(std::move(done));
    end();
    return busy;
}

void VMRSimpleTimer::cleanUp()
{
    const bool onTimerThread = currentThreadId() == threadId_.load();
    std::unique_lock once(cleanUpMutex_, std::defer_lock);
    if (!onTimerThread)
        once.lock();
    end();
    // From the delegate's own callback the thread cannot be joined; it ends when the callback
    // returns, and the destructor joins it.
    if (!onTimerThread)
        thread_.join();
    VMRTimer::cleanUp();
}

void VMRSimpleTimer::waitForRestart(std::unique_lock<std::mutex>& lock)
{
    while (alive_.load()) {
        const bool woken = changed_.wait_for(lock, kRestartPoll,
                                             [this] { return condition_ == kRunning || !alive_.load(); });
        if (!alive_.load())
            return;
        if (!woken) {
            VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Didn't detect running state...");
            continue;
        }
        VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Timer %@ was started again...", this);
        if (running())
            return;
        VMR_LOG_ERROR(Shared, "Timer was started again - but the self.running flag is NO... unexpected");
        // Wait for the next change rather than spinning on a condition that says running.
        changed_.wait_for(lock, kRestartPoll, [this] { return condition_ != kRunning || !alive_.load(); });
    }
}

void VMRSimpleTimer::tickLoop()
{
    using Clock = std::chrono::steady_clock;
    threadId_.store(currentThreadId());
    loopCount_.store(0);
    double callbackSeconds = 0;
    // No pause before the first cycle: a start that comes before this thread first looks at the
    // condition must still tick at once.
    bool pauseDue = false;
    while (alive_.load()) {
        try {
            {
                double pause = pauseDue ? double(interval()) - callbackSeconds : 0.0;
                pause = pause > 0 ? std::min(pause, kLongestPause) : 0.0; // NaN too
                const auto deadline =
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause));
                std::unique_lock lock(mutex_);
                const bool stopped = changed_.wait_until(
                    lock, deadline, [this] { return condition_ == kStopped || !alive_.load(); });
                if (stopped && alive_.load()) {
                    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug,
                                         "Timer %@ is stopped. Waiting for termination or restart...", this);
                    waitForRestart(lock);
                }
            }
            if (running() && alive_.load()) {
                const uint64_t before = vmr_useconds();
                fireTimerCallback();
                callbackSeconds = double(vmr_useconds() - before) / VMR_USECONDS_TIMESCALE;
            } else {
                VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Timer not running. Won't fire the callback method");
                callbackSeconds = 0;
            }
            pauseDue = true;
            ++loopCount_;
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Shared, "Error within %@, ignored. Error: %@.", className(), e.description());
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Shared, "Error within %@, ignored. Error: %@.", className(), e.what());
        }
    }
    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Timer %@ has terminated", this);
}
