#include "DisplayChangeMonitor.h"
#include "ScreenDisplays.h"
#include "TestSupport.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace {

class Displays : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenDisplays::available())
            GTEST_SKIP() << "needs an X server with RandR 1.5 (run under scripts/with-session)";
    }
    XSessionLock lock;
};

// Threads of this process; a thread that has just ended may stay listed for a moment.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

int threadsBeforeTheMonitor = 0;

// An exit handler registered before the first monitor: it runs after the monitor's own and ends
// the process with status 3 while the monitor's thread is still there.
void exitIfAMonitorStillRuns()
{
    for (int i = 0; i < 100 && threadCount() > threadsBeforeTheMonitor; ++i)
        ::usleep(10000);
    if (threadCount() > threadsBeforeTheMonitor)
        ::_exit(3);
}

// Undoes the split even when an assertion ends the test early.
struct SplitGuard {
    ~SplitGuard() { XMonitors::removeSplit(); }
};

// The session's screen as it began (1920 x 1080 on its one output), even when an assertion ends
// the test early.
struct ScreenSizeGuard {
    ~ScreenSizeGuard()
    {
        QProcess::execute(QStringLiteral("xrandr"), {QStringLiteral("--fb"), QStringLiteral("1920x1080")});
        QProcess::execute(QStringLiteral("xrandr"), {QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"),
                                                     QStringLiteral("1920x1080")});
    }
};

} // namespace

TEST_F(Displays, DescribeTheSessionScreen)
{
    const QList<DisplayDescription> list = ScreenDisplays::activeDisplays();
    ASSERT_EQ(list.size(), 1);
    const DisplayDescription& d = list.first();
    EXPECT_EQ(d.bounds, QRect(0, 0, 1920, 1080));
    EXPECT_EQ(d.pixelSize, QSize(1920, 1080));
    EXPECT_TRUE(d.isMain);
    EXPECT_NE(d.displayID, 0u);
    EXPECT_EQ(d.glDisplayMask, 1u);
    EXPECT_EQ(d.name, QStringLiteral("screen"));
    ASSERT_EQ(d.outputs.size(), 1);
    EXPECT_EQ(d.currentMode.width, 1920);
    EXPECT_EQ(d.currentMode.height, 1080);
    EXPECT_TRUE(d.modes.contains(d.currentMode));
    // Xvfb's mode has no timings: the rate is the nominal 60 Hz and says so.
    if (d.currentMode.refreshRate > 0) {
        EXPECT_DOUBLE_EQ(d.refreshRate, d.currentMode.refreshRate);
        EXPECT_FALSE(d.refreshRateIsNominal);
    } else {
        EXPECT_DOUBLE_EQ(d.refreshRate, 60.0);
        EXPECT_TRUE(d.refreshRateIsNominal);
    }

    EXPECT_EQ(ScreenDisplays::mainDisplayID(), d.displayID);
    EXPECT_EQ(ScreenDisplays::mainDisplayBounds(), d.bounds);
    EXPECT_EQ(ScreenDisplays::screenSize(), QSize(1920, 1080));
    EXPECT_EQ(ScreenDisplays::onlineDisplayCount(), 1);
    ASSERT_TRUE(ScreenDisplays::displayWithID(d.displayID).has_value());
    EXPECT_EQ(*ScreenDisplays::displayWithID(d.displayID), d);
    EXPECT_FALSE(ScreenDisplays::displayWithID(d.displayID + 12345).has_value());
    // Off every display: the main display.
    EXPECT_EQ(ScreenDisplays::displayForRect(QRect(5000, 5000, 10, 10)), d.displayID);
}

// A monitor whose owner lives to the end of the process (a leaked singleton) must not poll the
// server while exit() unloads Xlib and its extensions: its thread is gone before that.
TEST(DisplaysAtExit, AMonitorStillAliveAtExitIsStoppedFirst)
{
    if (!ScreenDisplays::available())
        GTEST_SKIP() << "needs an X server with RandR 1.5 (run under scripts/with-session)";
    // A fresh process: the monitor's exit handler is registered by the first monitor made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            threadsBeforeTheMonitor = threadCount();
            std::atexit(exitIfAMonitorStillRuns);
            new DisplayChangeMonitor([](const QList<DisplayDescription>&) {});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A screen made smaller than its monitor's mode turns the monitor off: no monitor is left, yet
// the screen is still there to be read. It is the one display then, at its new size, with the ID
// the monitor had; the monitor's return brings the monitor back.
TEST_F(Displays, AScreenWithEveryMonitorOffIsOneDisplayOfItsSize)
{
    const QList<DisplayDescription> before = ScreenDisplays::activeDisplays();
    ASSERT_EQ(before.size(), 1);
    DisplayChangeMonitor monitor([](const QList<DisplayDescription>&) {});
    {
        ScreenSizeGuard guard;
        // xrandr reports the monitor that no longer fits as an error, and changes the size.
        QProcess::execute(QStringLiteral("xrandr"), {QStringLiteral("--fb"), QStringLiteral("1600x900")});
        ASSERT_EQ(ScreenDisplays::screenSize(), QSize(1600, 900));
        ASSERT_TRUE(testsupport::waitUntil([&] { return monitor.changeCount() >= 1; }, 5000));
        const QList<DisplayDescription> whole = ScreenDisplays::activeDisplays();
        ASSERT_EQ(whole.size(), 1);
        EXPECT_EQ(whole[0].bounds, QRect(0, 0, 1600, 900));
        EXPECT_EQ(whole[0].pixelSize, QSize(1600, 900));
        EXPECT_TRUE(whole[0].isMain);
        EXPECT_EQ(whole[0].glDisplayMask, 1u);
        EXPECT_EQ(whole[0].displayID, before[0].displayID);
        EXPECT_EQ(whole[0].name, before[0].name);
        EXPECT_EQ(monitor.displays(), whole);
        EXPECT_EQ(ScreenDisplays::mainDisplayBounds(), QRect(0, 0, 1600, 900));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return monitor.displays() == before; }, 5000));
    EXPECT_EQ(ScreenDisplays::activeDisplays(), before);
}

TEST_F(Displays, SplittingIntoTwoMonitorsGivesOneChangeAndTwoDisplays)
{
    std::mutex m;
    QList<QList<DisplayDescription>> calls;
    DisplayChangeMonitor monitor([&](const QList<DisplayDescription>& displays) {
        std::lock_guard l(m);
        calls.append(displays);
    });
    auto callCount = [&] {
        std::lock_guard l(m);
        return calls.size();
    };
    ASSERT_EQ(monitor.displays().size(), 1);

    {
        SplitGuard guard;
        XMonitors::splitScreenInTwo(1920, 1080);
        ASSERT_TRUE(testsupport::waitUntil([&] { return callCount() >= 1; }, 5000));
        // Nothing more comes for the same change (longer than a poll and a settle).
        testsupport::spin(700);
        ASSERT_EQ(callCount(), 1);

        const QList<DisplayDescription> two = calls.first();
        ASSERT_EQ(two.size(), 2);
        EXPECT_EQ(two[0].name, QStringLiteral("GLIMTRA-LEFT"));
        EXPECT_TRUE(two[0].isMain);
        EXPECT_EQ(two[0].bounds, QRect(0, 0, 960, 1080));
        EXPECT_EQ(two[1].name, QStringLiteral("GLIMTRA-RIGHT"));
        EXPECT_FALSE(two[1].isMain);
        EXPECT_EQ(two[1].bounds, QRect(960, 0, 960, 1080));
        EXPECT_TRUE(two[1].outputs.isEmpty());
        EXPECT_GT(two[1].refreshRate, 0);
        EXPECT_EQ(two[0].glDisplayMask | two[1].glDisplayMask, 3u);
        EXPECT_EQ(monitor.displays(), two);
        EXPECT_EQ(ScreenDisplays::activeDisplays(), two);

        // The display for a rectangle is the one that holds most of it.
        struct Case {
            QRect rect;
            int display;
        } cases[] = {
            {QRect(100, 100, 200, 100), 0},
            {QRect(900, 100, 200, 100), 1},  // 60 px left, 140 px right
            {QRect(860, 100, 180, 100), 0},  // 100 px left, 80 px right
            {QRect(1800, 1000, 400, 400), 1}, // partly off the screen
            {QRect(-500, -500, 10, 10), 0},   // nowhere: the main display
        };
        for (const Case& c : cases)
            EXPECT_EQ(ScreenDisplays::displayForRect(c.rect), two[c.display].displayID)
                << c.rect.x() << "," << c.rect.y() << " " << c.rect.width() << "x" << c.rect.height();
        EXPECT_EQ(ScreenDisplays::displayForPoint(QPoint(1000, 10)), two[1].displayID);
    }

    ASSERT_TRUE(testsupport::waitUntil([&] { return callCount() >= 2; }, 5000));
    testsupport::spin(500);
    ASSERT_EQ(callCount(), 2);
    EXPECT_EQ(calls.last().size(), 1);
    EXPECT_EQ(monitor.changeCount(), 2);
}
