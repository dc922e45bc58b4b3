// Combinations grabbed on the root window: they fire whichever window has the focus and
// whatever the lock keys say, only with their own modifiers, and never over another program's.

#include "GlobalHotKeys.h"
#include "TestSupport.h"
#include "XConnection.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) would rename its words.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

class HotKeyGrab : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!XConnection::available())
            GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    }
    void chord(std::initializer_list<unsigned long> modifiers, unsigned long key) { input.chord(modifiers, key); }
    XSessionLock lock;
    XFakeInput input;
};

} // namespace

TEST_F(HotKeyGrab, TheCombinationFiresElsewhereWithAnyLockStateAndOnlyWithItsModifiers)
{
    XTestClientWindow other(QRect(100, 100, 200, 150), QStringLiteral("another program"));
    GlobalHotKeys keys;
    int start = 0, pause = 0, alt = 0;
    QString why;
    const int first = keys.registerHotKey(18, HotKeyFlags::kCommand | HotKeyFlags::kShift, [&] { ++start; }, &why);
    ASSERT_GT(first, 0) << why.toStdString();
    ASSERT_GT(keys.registerHotKey(47, HotKeyFlags::kCommand, [&] { ++pause; }, &why), 0) << why.toStdString();
    ASSERT_GT(keys.registerHotKey(8, HotKeyFlags::kOption | HotKeyFlags::kControl, [&] { ++alt; }, &why), 0)
        << why.toStdString();
    // A second handle on a held combination: only the first fires.
    int second = 0;
    const int again = keys.registerHotKey(18, HotKeyFlags::kCommand | HotKeyFlags::kShift, [&] { ++second; }, &why);
    ASSERT_GT(again, 0);

    chord({XK_Control_L, XK_Shift_L}, XK_1);
    input.tap(XK_Caps_Lock);
    chord({XK_Control_L, XK_Shift_L}, XK_1);
    input.tap(XK_Caps_Lock);
    input.tap(XK_Num_Lock);
    chord({XK_Control_L, XK_Shift_L}, XK_1);
    chord({XK_Control_L}, XK_period);
    input.tap(XK_Num_Lock);
    chord({XK_Alt_L, XK_Super_L}, XK_c);
    // Not theirs: a modifier short, one too many, none.
    chord({XK_Control_L}, XK_1);
    chord({XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_1);
    input.tap(XK_period);
    // The last one fires once everything before it has been read.
    chord({XK_Control_L}, XK_period);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pause == 2; }));
    testsupport::spin(50);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(alt, 1);
    EXPECT_EQ(second, 0);

    keys.unregisterHotKey(again);
    keys.unregisterHotKey(first);
    EXPECT_EQ(keys.count(), 2);
}

TEST_F(HotKeyGrab, AnotherProgramsCombinationIsRefusedAndAReleasedOneIsFree)
{
    XConnection otherProgram;
    Display* dpy = otherProgram.display();
    const KeyCode minus = XKeysymToKeycode(dpy, XK_minus);
    XGrabKey(dpy, minus, ControlMask | ShiftMask, Window(otherProgram.rootWindow()), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);

    GlobalHotKeys keys;
    QString why;
    EXPECT_EQ(keys.registerHotKey(27, HotKeyFlags::kCommand | HotKeyFlags::kShift, [] {}, &why), 0);
    EXPECT_EQ(why, QStringLiteral("Another program already uses this key combination"));
    EXPECT_EQ(keys.registerHotKey(-1, 0, [] {}, &why), 0);
    EXPECT_EQ(why, QStringLiteral("Key code -1 names no key on this keyboard"));
    EXPECT_EQ(keys.count(), 0);

    // Ours released (handle gone, object gone): the other program may take it.
    XUngrabKey(dpy, minus, ControlMask | ShiftMask, Window(otherProgram.rootWindow()));
    XSync(dpy, False);
    {
        GlobalHotKeys mine;
        const int h = mine.registerHotKey(27, HotKeyFlags::kCommand | HotKeyFlags::kShift, [] {}, &why);
        ASSERT_GT(h, 0) << why.toStdString();
        mine.unregisterHotKey(h);
    }
    XErrorTrap trap(dpy);
    XGrabKey(dpy, minus, ControlMask | ShiftMask, Window(otherProgram.rootWindow()), False, GrabModeAsync, GrabModeAsync);
    EXPECT_FALSE(trap.failed());
    XUngrabKey(dpy, minus, ControlMask | ShiftMask, Window(otherProgram.rootWindow()));
    XSync(dpy, False);
}
