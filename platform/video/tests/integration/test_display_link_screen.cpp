/*
 * Checks the refresh link against a real screen: its display, rate and period must agree with what
 * ScreenDisplays reports, ticks must arrive, and an unknown display must be refused. It needs an X
 * server and is skipped without one.
 */
#include "DisplayRefreshLink.h"
#include "ScreenDisplays.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(DisplayRefreshLinkOnScreen, TicksAtTheMainDisplaysRate)
{
    // Skipping comes before first(), which needs a list that is not empty.
    if (!ScreenDisplays::available())
        GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    const DisplayDescription main = ScreenDisplays::activeDisplays().first();
    DisplayRefreshLink link;
    EXPECT_EQ(link.displayID(), main.displayID);
    EXPECT_DOUBLE_EQ(link.nominalRefreshRate(), main.refreshRate);
    EXPECT_EQ(link.nominalOutputVideoRefreshPeriod().indefinite, main.refreshRateIsNominal);

    DisplayRefreshLink forDisplay(main.displayID);
    EXPECT_DOUBLE_EQ(forDisplay.nominalRefreshRate(), main.refreshRate);
    std::atomic<int> n{0};
    forDisplay.addOutputCallback([&](const VideoTimeStamp&, const VideoTimeStamp&, uint64_t, uint64_t*) {
        ++n;
        return 0;
    });
    forDisplay.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return n >= 3; }));

    try {
        // The constructor has to throw here; falling back to some other display would reach
        // FAIL().
        DisplayRefreshLink none(main.displayID + 4242);
        FAIL() << "a link for a display that does not exist";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("DisplayLink"));
    }
}
