#include "OverlayWindows.h"
#include "ScreenDisplays.h"
#include "WindowList.h"
#include "support/XTestClient.h"

#include <QFile>
#include <optional>
#include <gtest/gtest.h>
#include <unistd.h>
// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

class Windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenDisplays::available())
            GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    }
    std::optional<WindowInfo> find(uint32_t id, WindowList::Option option = WindowList::AllWindows)
    {
        for (const WindowInfo& w : WindowList::windows(option))
            if (w.windowID == id)
                return w;
        return std::nullopt;
    }
    XSessionLock lock;
};

QString ourProcessName()
{
    QFile f(QStringLiteral("/proc/self/comm"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QString::fromUtf8(f.readAll()).trimmed();
}

} // namespace

TEST_F(Windows, ListShowsTheClientWindowWithTitlePidAndFrame)
{
    XTestClientWindow client(QRect(300, 200, 400, 250), QStringLiteral("Glimtra test \u2713 window"));
    client.setFrameExtents(5, 6, 25, 7);

    const std::optional<WindowInfo> w = find(client.windowID());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->title, QStringLiteral("Glimtra test \u2713 window"));
    EXPECT_EQ(w->pid, long(getpid()));
    EXPECT_EQ(w->ownerName, ourProcessName());
    EXPECT_EQ(w->wmClass, QStringLiteral("GlimtraTest"));
    EXPECT_EQ(w->contentRect, QRect(300, 200, 400, 250));
    EXPECT_EQ(w->frame, QRect(295, 175, 411, 282));
    EXPECT_TRUE(w->onScreen);
    EXPECT_FALSE(w->fullscreen);
    EXPECT_EQ(w->level, kWindowLevelNormal);

    // WM_NAME alone is read too; without a pid the owner is the window's class.
    client.setLegacyTitleOnly("Caf\xe9");
    client.setPid(0);
    const std::optional<WindowInfo> legacy = WindowList::window(client.windowID());
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->title, QStringLiteral("Caf\u00e9"));
    EXPECT_EQ(legacy->pid, 0);
    EXPECT_EQ(legacy->ownerName, QStringLiteral("GlimtraTest"));
}

TEST_F(Windows, FrontToBackOrderWindowUnderAPointAndWindowsBelow)
{
    XTestClientWindow back(QRect(600, 300, 300, 300), QStringLiteral("Back"));
    XTestClientWindow front(QRect(700, 400, 300, 300), QStringLiteral("Front"));
    front.raise();

    const QList<WindowInfo> all = WindowList::windows(WindowList::OnScreenOnly);
    qsizetype iBack = -1, iFront = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i].windowID == back.windowID())
            iBack = i;
        if (all[i].windowID == front.windowID())
            iFront = i;
    }
    ASSERT_GE(iBack, 0);
    ASSERT_GE(iFront, 0);
    EXPECT_LT(iFront, iBack);

    struct Case {
        QPoint p;
        uint32_t id;
    } cases[] = {
        {QPoint(650, 350), back.windowID()},   // only the back window
        {QPoint(750, 450), front.windowID()},  // both: the front one
        {QPoint(700, 400), front.windowID()},  // top-left edge is inside
        {QPoint(899, 350), back.windowID()},
        {QPoint(900, 350), 0},                 // right edge is outside
    };
    for (const Case& c : cases) {
        const auto w = WindowList::windowAt(c.p);
        const uint32_t got = (w && (w->windowID == back.windowID() || w->windowID == front.windowID())) ? w->windowID : 0;
        EXPECT_EQ(got, c.id) << c.p.x() << "," << c.p.y();
    }
    // The front window skipped: the one behind it answers.
    const auto behind = WindowList::windowAt(QPoint(750, 450), INT_MAX, 0, front.windowID());
    ASSERT_TRUE(behind.has_value());
    EXPECT_EQ(behind->windowID, back.windowID());

    // Below the front window: the back one, not the front one.
    bool sawBack = false;
    for (const WindowInfo& w : WindowList::windows(WindowList::AllWindows, front.windowID())) {
        EXPECT_NE(w.windowID, front.windowID());
        sawBack |= w.windowID == back.windowID();
    }
    EXPECT_TRUE(sawBack);
    EXPECT_TRUE(WindowList::windows(WindowList::AllWindows, 0x7ffffff0u).isEmpty());

    // Shaped to cover none of the screen, the front window is listed but not on the screen, and
    // the point answers the window that shows there; its whole shape back, it is in front again.
    for (const bool nowhere : {true, false}) {
        SCOPED_TRACE(nowhere ? "shown nowhere" : "whole again");
        OverlayWindows::setShownNowhere(front.windowID(), nowhere);
        const std::optional<WindowInfo> listed = find(front.windowID());
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->onScreen, !nowhere);
        EXPECT_EQ(listed->contentRect, QRect(700, 400, 300, 300));
        EXPECT_EQ(find(front.windowID(), WindowList::OnScreenOnly).has_value(), !nowhere);
        const auto at = WindowList::windowAt(QPoint(750, 450));
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(at->windowID, nowhere ? back.windowID() : front.windowID());
    }
}

TEST_F(Windows, AFullScreenWindowCapturesTheDisplay)
{
    const uint32_t main = ScreenDisplays::mainDisplayID();
    EXPECT_FALSE(ScreenDisplays::isDisplayCaptured(main));
    XTestClientWindow game(QRect(0, 0, 1920, 1080), QStringLiteral("Game"));
    game.setPid(long(getppid())); // another program's
    EXPECT_FALSE(ScreenDisplays::isDisplayCaptured(main)); // covers it, but is not full screen
    game.setFullscreenState(true);
    EXPECT_TRUE(ScreenDisplays::isDisplayCaptured(main));
    const auto w = WindowList::window(game.windowID());
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->fullscreen);
    // A full-screen window of this process (a cover or selection window of ours) is no capture.
    game.setPid(long(getpid()));
    EXPECT_FALSE(ScreenDisplays::isDisplayCaptured(main));
}

// The capture check reads only the windows whose state says full screen; it must find the ones
// the whole list shows, with the clients at the root, inside frames, or in a manager's lists.
TEST_F(Windows, TheFullScreenWindowsAreThoseTheWholeListShows)
{
    enum Manager { NoManager, FramesWithoutLists, FramesAndLists };
    for (const Manager manager : {NoManager, FramesWithoutLists, FramesAndLists}) {
        SCOPED_TRACE(int(manager));
        XTestClientWindow game(QRect(0, 0, 1920, 1080), QStringLiteral("Game"));
        XTestClientWindow other(QRect(300, 300, 320, 200), QStringLiteral("Other"));
        game.setPid(long(getppid()));
        std::optional<XFakeWindowManager> wm;
        if (manager != NoManager) {
            wm.emplace();
            wm->manage(game, 0, 0, 0, 0);
            wm->manage(other, 4, 4, 24, 4);
            if (manager == FramesAndLists) {
                wm->setStacking({game.windowID(), other.windowID()});
            } else {
                // A reparenting manager that keeps no stacking list.
                Display* d = XOpenDisplay(nullptr);
                XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False));
                XCloseDisplay(d);
            }
        }
        const uint32_t main = ScreenDisplays::mainDisplayID();
        EXPECT_TRUE(WindowList::fullscreenWindows().isEmpty());
        EXPECT_FALSE(ScreenDisplays::isDisplayCaptured(main));
        game.setFullscreenState(true);
        other.setFullscreenState(true);

        QList<uint32_t> expected, found;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.fullscreen)
                expected.append(w.windowID);
        for (const WindowInfo& w : WindowList::fullscreenWindows()) {
            EXPECT_TRUE(w.onScreen && w.fullscreen);
            found.append(w.windowID);
        }
        EXPECT_EQ(found, expected);
        EXPECT_EQ(found.size(), 2);
        EXPECT_TRUE(ScreenDisplays::isDisplayCaptured(main)) << "the game covers the display";
        game.setFullscreenState(false);
        EXPECT_FALSE(ScreenDisplays::isDisplayCaptured(main)) << "the other one does not";
    }
}

TEST_F(Windows, WithAWindowManagerTheEwmhListsAndFramesCount)
{
    XTestClientWindow a(QRect(200, 300, 320, 200), QStringLiteral("Managed A"));
    XTestClientWindow b(QRect(400, 350, 320, 200), QStringLiteral("Managed B"));
    XFakeWindowManager wm;
    wm.manage(a, 4, 4, 24, 4);
    wm.manage(b, 4, 4, 24, 4);
    wm.setStacking({a.windowID(), b.windowID()}); // B in front
    wm.raiseFrame(a.windowID());                  // the window tree says otherwise
    wm.setActive(a.windowID());
    ASSERT_TRUE(WindowList::hasWindowManager());

    const QList<WindowInfo> list = WindowList::windows();
    ASSERT_EQ(list.size(), 2) << "only the managed clients, front first";
    EXPECT_EQ(list[0].windowID, b.windowID());
    EXPECT_EQ(list[1].windowID, a.windowID());
    const WindowInfo& wa = list[1];
    EXPECT_EQ(wa.title, QStringLiteral("Managed A"));
    EXPECT_EQ(wa.contentRect, QRect(200, 300, 320, 200));
    EXPECT_EQ(wa.frame, QRect(196, 276, 328, 228));
    EXPECT_TRUE(wa.onScreen);
    EXPECT_TRUE(wa.active);
    EXPECT_FALSE(list[0].active);

    const auto active = WindowList::activeWindow();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->windowID, a.windowID());
    // Below the front client: the other one; a frame stands for its client.
    const QList<WindowInfo> below = WindowList::windows(WindowList::AllWindows, wm.frameOf(b.windowID()));
    ASSERT_EQ(below.size(), 1);
    EXPECT_EQ(below[0].windowID, a.windowID());
    // Where both frames lie, the list's front window answers.
    const auto at = WindowList::windowAt(QPoint(450, 380));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->windowID, b.windowID());
}

TEST_F(Windows, ACompositingManagerIsSeenByItsScreenSelection)
{
    EXPECT_FALSE(OverlayWindows::compositingManagerRunning()) << "none runs on the test server";
    {
        // What a compositing manager does when it starts: own the screen's selection.
        XTestClientWindow manager(QRect(0, 0, 10, 10), QStringLiteral("compositor"));
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(d));
        XSetSelectionOwner(d, XInternAtom(d, name.constData(), False), manager.windowID(), CurrentTime);
        XSync(d, False);
        EXPECT_TRUE(OverlayWindows::compositingManagerRunning());
        XCloseDisplay(d);
    }
    // Its window gone, the selection has no owner.
    EXPECT_FALSE(OverlayWindows::compositingManagerRunning());
}
