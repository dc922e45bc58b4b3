/*
 * Checks whom a display link calls, which status it passes back, and what happens once it has been
 * switched off. The handlers defined here count their calls and either return a chosen status or
 * throw, and fanOut() runs one round of callbacks on the test's own thread. Log lines are gathered
 * by an output added to the shared LogPackage, which is flushed before they are read. The timer
 * case instead waits for ticks from another thread, so its counter is atomic and the thread name
 * is guarded by a mutex.
 */
#include "DisplayLink.h"
#include "LogPackage.h"
#include "Logging.h"
#include "TestSupport.h"
#include "VMRDisplayLinkTimer.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace {

class Handler : public DisplayLinkHandler {
public:
    explicit Handler(int status, bool raise = false) : status_(status), raise_(raise) {}
    int displayLinkCallback(const VideoTimeStamp*, const VideoTimeStamp*, uint64_t, uint64_t*) override
    {
        // Counted before the throw, so a raising handler still shows that it was reached.
        ++calls;
        if (raise_)
            throw VMRException(QStringLiteral("HandlerFailed"), QStringLiteral("on purpose"));
        return status_;
    }
    std::atomic<int> calls{0};

private:
    int status_;
    bool raise_;
};

class TickCounter : public VMRTimerDelegate {
public:
    void vmrTimerCallback(VMRTimer*) override
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The name is a plain string written on the ticking thread and read by the test, so both
        // sides take the lock.
        std::lock_guard lock(mutex);
        threadName = name;
        ++ticks;
    }
    std::mutex mutex;
    std::string threadName;
    std::atomic<int> ticks{0};
};

class CapturedLines : public LogOutput {
public:
    QStringList take()
    {
        // Flushing comes before locking because write() needs the same mutex; holding it here
        // could leave the flush waiting on this thread. The exchange empties the list, so each
        // call returns only the lines since the last.
        LogPackage::shared().flush();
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

int fanOut(DisplayLink& link)
{
    VideoTimeStamp now, out;
    uint64_t flagsOut = 0;
    return link.displayLinkCallback(&now, &out, 0, &flagsOut);
}

} // namespace

// Switching the link off is for the whole process and for good: each case runs in a child.
TEST(DisplayLinkPrevented, EveryUseRaisesOnceSwitchedOff)
{
    // In this style the child runs the test program afresh, so it does not inherit a process that
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code names the step that went wrong: 1 if nothing was raised, 2 for the wrong name
    // or reason, 3 if the second request succeeded.
    EXPECT_EXIT(
        {
            DisplayLink::preventDisplayLink(true);
            try {
                DisplayLink::defaultInstance();
                std::exit(1);
            } catch (const VMRException& e) {
                if (e.name() != QStringLiteral("Prevented") || e.reason() != QStringLiteral("DisplayLink has been intentionally disabled."))
                    std::exit(2);
            }
            // Still none: the next request raises again.
            try {
                DisplayLink::defaultInstance();
                std::exit(3);
            } catch (const VMRException&) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // An instance made before the switch is still handed out afterwards, but registering with it
    // raises.
    EXPECT_EXIT(
        {
            DisplayLink* link = DisplayLink::defaultInstance();
            DisplayLink::preventDisplayLink(true);
            if (DisplayLink::defaultInstance() != link)
                std::exit(1);
            auto object = std::make_shared<Handler>(0);
            try {
                link->registerForCallback(object);
                std::exit(2);
            } catch (const VMRException& e) {
                std::exit(e.name() == QStringLiteral("Prevented") ? 0 : 3);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DisplayLink, RegistrationHoldsEachObjectOnce)
{
    DisplayLink link;
    auto handler = std::make_shared<Handler>(0);
    link.registerForCallback(handler);
    // The second registration changes nothing: one round makes one call, and one deregistration
    // removes the object.
    link.registerForCallback(handler);
    EXPECT_TRUE(link.isRegistered(handler.get()));
    EXPECT_EQ(fanOut(link), 0);
    EXPECT_EQ(handler->calls.load(), 1);
    link.deregisterForCallback(handler.get());
    EXPECT_FALSE(link.isRegistered(handler.get()));

    // An object that is no handler stays registered and is passed over.
    auto bystander = std::make_shared<DisplayLinkClient>();
    link.registerForCallback(bystander);
    EXPECT_EQ(fanOut(link), 0);
    EXPECT_TRUE(link.isRegistered(bystander.get()));
    EXPECT_FALSE(link.inDisplayLink());
    EXPECT_FLOAT_EQ(link.nominalRefreshRateInFps(), 60.0f);
}

TEST(DisplayLink, TheLastHandlerThatReturnsGivesTheStatus)
{
    auto lines = std::make_shared<CapturedLines>();
    LogPackage::shared().addOutput(lines);
    // These settings are global, so they are saved here and put back at the end for the tests that
    // follow.
    const bool wasEnabled = vmr_loggingEnabled;
    const int wasLevel = qtClientLogLevel;
    vmr_loggingEnabled = true;
    qtClientLogLevel = 15;

    DisplayLink link;
    auto ok = std::make_shared<Handler>(0);
    auto failing = std::make_shared<Handler>(-6660);
    // The 7 is never returned because the handler throws first. The round's result is then 0 from
    // the handler before it; a 7 would mean that the failed call had been counted.
    auto raising = std::make_shared<Handler>(7, true);
    link.registerForCallback(ok);
    link.registerForCallback(failing);
    EXPECT_EQ(fanOut(link), -6660);
    link.deregisterForCallback(failing.get());
    link.registerForCallback(raising);
    EXPECT_EQ(fanOut(link), 0) << "the raising handler's status is not taken";
    EXPECT_EQ(raising->calls.load(), 1);
    const QStringList got = lines->take();
    EXPECT_EQ(got.filter(QStringLiteral("Error calling handler <DisplayLinkClient: 0x")).size(), 1) << got.join(u'\n').toStdString();
    EXPECT_EQ(got.filter(QStringLiteral("HandlerFailed: on purpose")).size(), 1);

    vmr_loggingEnabled = wasEnabled;
    qtClientLogLevel = wasLevel;
}

TEST(VMRDisplayLinkTimer, TicksOnTheDisplayLinkThreadUntilStopped)
{
    // Declared before the timer, which is given a bare pointer to it, so the counter outlives the
    // timer.
    TickCounter counter;
    VMRDisplayLinkTimer timer(&counter);
    timer.setInterval(100.0f); // the display paces it, not the interval
    timer.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return counter.ticks.load() >= 5; }, 5000));
    timer.stop();
    testsupport::spin(50); // a tick that had copied the list may still land
    // The count is taken only after late ticks have had time to land; from then on it must not
    // move.
    const int afterStop = counter.ticks.load();
    testsupport::spin(100);
    EXPECT_EQ(counter.ticks.load(), afterStop);
    std::lock_guard lock(counter.mutex);
    EXPECT_EQ(counter.threadName, "Display link");
}
