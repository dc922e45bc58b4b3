#include "LogPackage.h"
#include "LoggingGlobals.h"
#include "Threads.h"
#include "VMRException.h"
#include "VMRSimpleTimer.h"
#include "VMRTimer.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Polls without running the main thread's event loop: the timer needs none, and work queued
// there by other parts of the process has no business in these tests.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RecordingDelegate : public VMRTimerDelegate {
public:
    void vmrTimerCallback(VMRTimer* timer) override
    {
        const auto begin = Clock::now();
        {
            std::lock_guard lock(mutex);
            threadNames.append(currentThreadName());
            onMainThread = onMainThread || isMainThread();
        }
        if (work.count() > 0)
            std::this_thread::sleep_for(work);
        if (cleanUpInCallback)
            timer->cleanUp();
        {
            std::lock_guard lock(mutex);
            spans.push_back({begin, Clock::now()});
        }
        ++calls;
        if (raise)
            throw VMRException(QStringLiteral("TickFailure"), QStringLiteral("delegate gave up"));
    }

    std::atomic<int> calls{0};
    std::chrono::milliseconds work{0};
    bool raise = false;
    bool cleanUpInCallback = false;

    std::mutex mutex;
    QStringList threadNames;
    bool onMainThread = false;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
};

// Keeps every line the logging package writes.
class CapturedLines : public LogOutput {
public:
    QStringList take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

protected:
    void write(const QString& line, int) override
    {
        std::lock_guard lock(mutex_);
        lines_.append(line);
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

std::shared_ptr<CapturedLines> capturedLines()
{
    static const auto output = [] {
        auto o = std::make_shared<CapturedLines>();
        LogPackage::shared().addOutput(o);
        return o;
    }();
    return output;
}

} // namespace

TEST(VMRSimpleTimer, NeverStartedNeverTicks)
{
    RecordingDelegate delegate;
    auto timer = VMRTimer::timerNSTimerWith(&delegate);
    EXPECT_FALSE(timer->running());
    EXPECT_FLOAT_EQ(timer->interval(), 1.0f / 30.0f);
    timer->setInterval(0.001f);
    std::this_thread::sleep_for(50ms);
    timer->cleanUp();
    EXPECT_EQ(delegate.calls.load(), 0);
    EXPECT_EQ(timer->delegate(), nullptr);
}

TEST(VMRSimpleTimer, FirstTickAtOnceOnItsOwnThreadAndCleanUpEndsThePause)
{
    RecordingDelegate delegate;
    auto timer = VMRTimer::timerNSTimerWith(&delegate);
    // An interval far longer than the test: any tick but the first would mean a missed pause,
    // and a clean-up that waited for the pause would hang.
    timer->setInterval(600.0f);
    timer->start();
    ASSERT_TRUE(waitFor([&] { return delegate.calls.load() == 1; }));
    timer->cleanUp();
    auto* simple = dynamic_cast<VMRSimpleTimer*>(timer.get());
    ASSERT_NE(simple, nullptr);
    EXPECT_FALSE(simple->alive());
    EXPECT_FALSE(timer->running());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(delegate.calls.load(), 1);
    std::lock_guard lock(delegate.mutex);
    EXPECT_EQ(delegate.threadNames, QStringList{QStringLiteral("VMRSimpleTimer")});
    EXPECT_FALSE(delegate.onMainThread);
}

TEST(VMRSimpleTimer, StartThenStopGivesAtMostOneTick)
{
    RecordingDelegate delegate;
    VMRSimpleTimer timer(&delegate);
    timer.setInterval(0.2f);
    for (int round = 0; round < 10; ++round) {
        const int before = delegate.calls.load();
        timer.start();
        timer.stop();
        std::this_thread::sleep_for(5ms);
        EXPECT_LE(delegate.calls.load() - before, 1) << "round " << round;
    }
    // Stopped timers restart: ticks resume after another start.
    const int before = delegate.calls.load();
    timer.start();
    ASSERT_TRUE(waitFor([&] { return delegate.calls.load() > before; }));
    timer.stop();
    timer.cleanUp();
}

TEST(VMRSimpleTimer, SlowCallbackIsFollowedByTheNextTickWithoutPause)
{
    RecordingDelegate delegate;
    // A wide interval keeps the check clear of scheduling hiccups on a loaded machine.
    delegate.work = 450ms;
    VMRSimpleTimer timer(&delegate);
    timer.setInterval(0.4f);
    timer.start();
    ASSERT_TRUE(waitFor([&] { return delegate.calls.load() >= 3; }));
    timer.cleanUp();
    std::lock_guard lock(delegate.mutex);
    ASSERT_GE(delegate.spans.size(), 3u);
    for (size_t i = 1; i < delegate.spans.size(); ++i) {
        // Had the pause been taken anyway, each gap would be a whole interval.
        EXPECT_LT(delegate.spans[i].first - delegate.spans[i - 1].second, 400ms) << "tick " << i;
        EXPECT_GE(delegate.spans[i].first, delegate.spans[i - 1].second) << "ticks overlap";
    }
}

TEST(VMRSimpleTimer, DelegateExceptionIsLoggedPerTickAndTicksGoOn)
{
    auto lines = capturedLines();
    const bool wasEnabled = vmr_loggingEnabled;
    const int wasLevel = applicationLogLevel;
    vmr_loggingEnabled = true;
    applicationLogLevel = 7;
    lines->take();

    RecordingDelegate delegate;
    delegate.raise = true;
    VMRSimpleTimer timer(&delegate);
    timer.setInterval(0.005f);
    timer.start();
    ASSERT_TRUE(waitFor([&] { return delegate.calls.load() >= 3; }));
    timer.cleanUp();
    const int calls = delegate.calls.load();

    int failures = 0;
    for (const QString& line : lines->take()) {
        if (!line.contains(QStringLiteral("Exception during firing of timer <VMRSimpleTimer: 0x")))
            continue;
        ++failures;
        EXPECT_TRUE(line.contains(QStringLiteral("TickFailure: delegate gave up"))) << line.toStdString();
    }
    EXPECT_EQ(failures, calls);
    EXPECT_TRUE(timer.alive() == false);

    vmr_loggingEnabled = wasEnabled;
    applicationLogLevel = wasLevel;
}

TEST(VMRSimpleTimer, CleanUpFromItsOwnCallbackEndsTheTicks)
{
    RecordingDelegate delegate;
    delegate.cleanUpInCallback = true;
    {
        VMRSimpleTimer timer(&delegate);
        timer.setInterval(0.001f);
        timer.start();
        ASSERT_TRUE(waitFor([&] { return delegate.calls.load() >= 1; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(timer.alive());
        EXPECT_EQ(timer.delegate(), nullptr);
    } // the destructor joins the thread the callback could not
    EXPECT_EQ(delegate.calls.load(), 1);
}

// A timer let go of while its tick waits on a server that does not answer, and whose thread
// then closes its thread-local connection to that server, keeps its caller waiting for
// neither: it says it is still at work until the thread has ended, and tells when it has.
TEST(VMRSimpleTimer, LetGoWaitsNeitherForTheTickNorForTheThreadsEnd)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        void pass()
        {
            std::unique_lock lock(mutex);
            opened.wait(lock, [&] { return open; });
        }
        void openIt()
        {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            opened.notify_all();
        }
    };
    static Gate tick, close;
    static std::atomic<bool> closing{false};
    // What a tick opens on its thread and closes when the thread ends.
    struct Connection {
        bool opened = false;
        ~Connection()
        {
            if (!opened)
                return;
            closing = true;
            close.pass();
        }
    };
    struct Waiting : VMRTimerDelegate {
        std::atomic<int> calls{0};
        void vmrTimerCallback(VMRTimer*) override
        {
            thread_local Connection connection;
            connection.opened = true;
            ++calls;
            tick.pass();
        }
    } delegate;
    // Should a wait be left to the caller after all, the gates open by themselves so that the
    // test ends and says so.
    std::atomic<bool> done{false}, leftToWait{false}, givenUp{false};
    std::thread watchdog([&] {
        if (!waitFor([&] { return done.load(); }, 20000ms)) {
            givenUp = true;
            tick.openIt();
            close.openIt();
        }
    });
    {
        VMRSimpleTimer timer(&delegate);
        timer.setInterval(0.001f);
        timer.start();
        ASSERT_TRUE(waitFor([&] { return delegate.calls.load() == 1; }));
        std::atomic<int> told{0};
        std::atomic<bool> toldAfterTheEnd{false};
        EXPECT_TRUE(timer.letGo([&] {
            ++told;
            toldAfterTheEnd = toldAfterTheEnd || !timer.busy();
        }));
        EXPECT_FALSE(givenUp.load()) << "letGo waited for the tick";
        EXPECT_TRUE(timer.busy());
        tick.openIt();
        ASSERT_TRUE(waitFor([&] { return closing.load(); }));
        EXPECT_TRUE(timer.busy()) << "the thread is still closing its connection";
        close.openIt();
        EXPECT_TRUE(waitFor([&] { return !timer.busy(); }));
        EXPECT_TRUE(waitFor([&] { return toldAfterTheEnd.load(); }));
        EXPECT_EQ(delegate.calls.load(), 1); // no tick after letGo
        leftToWait = givenUp.load();
    } // the thread has ended: nothing to wait for
    done = true;
    watchdog.join();
    EXPECT_FALSE(leftToWait.load());
}
