/*
 * Tests the refresh link at fixed rates, without needing a screen: the order and time stamps of
 * its callbacks, starting and stopping, and changing the callbacks from inside one. The callbacks
 * run on the link's thread and record into vectors under a mutex, while the test thread waits for
 * enough records and then checks them.
 */
#include "DisplayRefreshLink.h"
#include "PixelFormats.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {
// One callback call as it was seen: who tells which callback made the record, so that the order
// within a tick can be checked afterwards.
struct Tick {
    int who;
    VideoTimeStamp now, out;
    std::string thread;
};

std::string threadName()
{
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}
} // namespace

TEST(DisplayRefreshLinkTest, CallsEachCallbackInOrderWithConsistentTimes)
{
    auto link = DisplayRefreshLink::withRate(200);
    EXPECT_DOUBLE_EQ(link->nominalRefreshRate(), 200);
    const VideoTime period = link->nominalOutputVideoRefreshPeriod();
    // The period is in billionths of a second: 1000000000 / 200 = 5000000.
    EXPECT_EQ(period.timeValue, 5000000);
    EXPECT_EQ(period.timeScale, 1000000000);
    EXPECT_FALSE(period.indefinite);

    std::mutex m;
    std::vector<Tick> ticks;
    auto record = [&](int who) {
        return [&, who](const VideoTimeStamp& now, const VideoTimeStamp& out, uint64_t, uint64_t*) {
            std::lock_guard l(m);
            ticks.push_back(Tick{who, now, out, threadName()});
            return 0;
        };
    };
    const int a = link->addOutputCallback(record(1));
    const int b = link->addOutputCallback(record(2));
    EXPECT_NE(a, b);
    EXPECT_FALSE(link->isRunning());
    ASSERT_EQ(link->start(), kPixelBufferSuccess);
    EXPECT_EQ(link->start(), kPixelBufferDisplayLinkAlreadyRunning);
    // Takes the mutex because the link's thread may be appending. It must not be called once the
    // test holds m itself further down, as std::mutex is not recursive.
    auto count = [&] {
        std::lock_guard l(m);
        return ticks.size();
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 10; }));
    link->removeOutputCallback(a);
    const size_t afterRemoval = count();
    // Four more records show that the link goes on ticking for the callback that is left.
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= afterRemoval + 4; }));
    link->stop();
    EXPECT_FALSE(link->isRunning());
    const size_t atStop = count();
    // Leaves time for a late tick to show itself after stop().
    testsupport::spin(30);
    EXPECT_EQ(count(), atStop);

    std::lock_guard l(m);
    for (size_t i = 0; i < afterRemoval; i += 2) {
        // Both callbacks, in the order they were added, with the same stamps.
        ASSERT_EQ(ticks[i].who, 1);
        ASSERT_EQ(ticks[i + 1].who, 2);
        EXPECT_EQ(ticks[i].now.hostTime, ticks[i + 1].now.hostTime);
    }
    for (size_t i = afterRemoval; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i].who, 2);
    for (size_t i = 0; i < ticks.size(); ++i) {
        const Tick& t = ticks[i];
        EXPECT_EQ(t.thread, "Display link");
        EXPECT_EQ(t.now.videoTimeScale, 1000000000);
        // Video times lie on a grid of whole periods, and the output time is exactly one period
        // after now.
        EXPECT_EQ(t.now.videoTime % period.timeValue, 0);
        EXPECT_EQ(t.out.videoTime, t.now.videoTime + period.timeValue);
        EXPECT_EQ(t.out.hostTime, t.now.hostTime + uint64_t(period.timeValue));
        EXPECT_TRUE(t.now.flags & kVideoTimeStampHostTimeValid);
        // A record that follows one of callback 2 begins a new tick, so its times must have
        // advanced. Within a tick the two records share their stamps and are not compared here.
        if (i > 0 && ticks[i - 1].who == 2) {
            EXPECT_GT(t.now.videoTime, ticks[i - 1].now.videoTime);
            EXPECT_GT(t.now.hostTime, ticks[i - 1].now.hostTime);
        }
    }
    // A tick leaves at most two records, so there are at least half as many ticks as records.
    EXPECT_GE(link->tickCount(), ticks.size() / 2);
}

TEST(DisplayRefreshLinkTest, CallbacksMayAddAndRemoveCallbacksWhileTicking)
{
    auto link = DisplayRefreshLink::withRate(500);
    std::mutex m;
    std::vector<int> calls;
    int self = 0;
    // self is assigned before start(), so the first tick already reads the right id.
    self = link->addOutputCallback([&](const VideoTimeStamp&, const VideoTimeStamp&, uint64_t, uint64_t*) {
        std::lock_guard l(m);
        calls.push_back(1);
        // Once: the first tick replaces this callback by another one.
        link->removeOutputCallback(self);
        link->addOutputCallback([&](const VideoTimeStamp&, const VideoTimeStamp&, uint64_t, uint64_t*) {
            std::lock_guard l2(m);
            calls.push_back(2);
            return 0;
        });
        return 0;
    });
    link->start();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard l(m);
        return calls.size() >= 5;
    }));
    // With the link's thread joined, calls can be read below without the mutex.
    link.reset(); // stops and joins
    EXPECT_EQ(calls.front(), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 1);
    // At least five calls were waited for and exactly one is a 1, which leaves four or more.
    EXPECT_GE(std::count(calls.begin(), calls.end(), 2), 4);
}

TEST(DisplayRefreshLinkTest, WithoutADisplayTheLinkTicksAtANominal60Hz)
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "for a process without an X server";
    DisplayRefreshLink link;
    EXPECT_DOUBLE_EQ(link.nominalRefreshRate(), 60);
    EXPECT_TRUE(link.nominalOutputVideoRefreshPeriod().indefinite);
    // 1000000000 / 60 is 16666666.67, rounded to the nearest whole unit; indefinite marks the rate
    // as nominal rather than measured.
    EXPECT_EQ(link.nominalOutputVideoRefreshPeriod().timeValue, 16666667);
}
