/*
 * Switches a window's skip-taskbar state on and off through WindowTaskbar and reads the window's
 * _NET_WM_STATE list directly after each step, so the result does not rest on skipsTaskbar()
 * alone.
 */
#include "ScreenDisplays.h"
#include "WindowTaskbar.h"
#include "XConnection.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

// The taskbar switch edits the window's state list: other states stay, and the switch reads back.
TEST(WindowTaskbar, SkipTaskbarIsAddedAndRemovedKeepingTheWindowsOtherStates)
{
    if (!ScreenDisplays::available())
        GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    XSessionLock lock;
    XTestClientWindow client(QRect(40, 40, 120, 80), QStringLiteral("taskbar test"));
    // Gives the list an entry that the switch must leave in place.
    client.setFullscreenState(true);
    XConnection& c = XConnection::forCurrentThread();
    const unsigned long fullscreen = c.atom("_NET_WM_STATE_FULLSCREEN");
    EXPECT_FALSE(WindowTaskbar::skipsTaskbar(client.windowID()));
    // Each value is set twice: repeating it must succeed as well and change nothing.
    for (bool skip : {true, true, false, false}) {
        ASSERT_TRUE(WindowTaskbar::setSkipTaskbar(client.windowID(), skip));
        EXPECT_EQ(WindowTaskbar::skipsTaskbar(client.windowID()), skip);
        const QList<unsigned long> state = XProperties::atoms(c, client.windowID(), "_NET_WM_STATE");
        EXPECT_TRUE(state.contains(fullscreen)) << skip;
        // Never listed twice, however often it is set.
        EXPECT_EQ(state.count(c.atom("_NET_WM_STATE_SKIP_TASKBAR")), skip ? 1 : 0);
        // The pager state goes on and off together with the taskbar state.
        EXPECT_EQ(state.contains(c.atom("_NET_WM_STATE_SKIP_PAGER")), skip);
    }
    // An id that names no window gives false.
    EXPECT_FALSE(WindowTaskbar::setSkipTaskbar(0x7ffffff0, true));
}
