// The desktop cover on the X server: one window per display covering its frame at the bottom of
// the stacking order, the picture it shows, clicks let through at the level of the desktop
// picture and taken at the icon level, and hiding.
#include "DesktopBackground.h"
#include "OverlayWindows.h"
#include "ScreenDisplays.h"
#include "VMRDesktopWindow.h"
#include "support/XTestClient.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint32_t pixelAt(const QPoint& p)
{
    Display* dpy = XOpenDisplay(nullptr);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), p.x(), p.y(), 1, 1, AllPlanes, ZPixmap);
    const uint32_t pixel = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return pixel;
}

struct SplitScreen {
    explicit SplitScreen(const QSize& size) { XMonitors::splitScreenInTwo(size.width(), size.height()); }
    ~SplitScreen() { XMonitors::removeSplit(); }
};

} // namespace

TEST(DesktopCoverWindows, TwoDisplaysGetTwoCoversBelowEveryWindowThatLetClicksThrough)
{
    if (!ScreenDisplays::available())
        GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    XSessionLock lock;
    const QSize screen = ScreenDisplays::screenSize();
    SplitScreen split(screen);
    ASSERT_EQ(ScreenDisplays::activeDisplays().size(), 2);

    QTemporaryDir dir;
    const QString picture = dir.path() + QStringLiteral("/cover.png");
    QImage red(64, 32, QImage::Format_RGB32);
    red.fill(QColor(200, 0, 0));
    ASSERT_TRUE(red.save(picture));

    XTestClientWindow client(QRect(40, 40, 200, 150), QStringLiteral("a client above the cover"));
    DesktopBackground cover;
    cover.setImageName(picture);
    cover.setShowIcons(true);
    cover.setReplaceDesktop(true); // redraws
    settle();

    const QList<VMRDesktopWindow*> windows = cover.windows();
    ASSERT_EQ(windows.size(), 2);
    QList<QRect> frames;
    for (const DisplayDescription& d : ScreenDisplays::activeDisplays())
        frames.append(d.bounds);
    const QList<uint32_t> stacking = OverlayWindows::stackingOrder();
    for (VMRDesktopWindow* w : windows) {
        EXPECT_TRUE(frames.contains(w->geometry())) << "each cover is one display's frame";
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->layerContent().pixelColor(0, 0), QColor(200, 0, 0));
        EXPECT_TRUE(OverlayWindows::windowTypes(uint32_t(w->winId())).contains("_NET_WM_WINDOW_TYPE_DESKTOP"));
        EXPECT_LT(stacking.indexOf(uint32_t(w->winId())), stacking.indexOf(client.windowID()))
            << "the cover lies under the client";
    }
    EXPECT_NE(windows[0]->geometry(), windows[1]->geometry());
    EXPECT_EQ(pixelAt(windows[1]->geometry().center()), 0xc80000u) << "the screen shows the picture";

    // At the desktop-picture level a click over the cover reaches the desktop (the root).
    const QRect second = windows[1]->geometry();
    OverlayWindows::warpPointer(second.center());
    EXPECT_EQ(OverlayWindows::windowUnderPointer(), 0u);
    OverlayWindows::warpPointer(QPoint(60, 60));
    EXPECT_EQ(OverlayWindows::windowUnderPointer(), client.windowID()) << "windows above take their clicks";

    // The icon setting waits for the next redraw; at the icon level the cover takes the clicks.
    cover.setShowIcons(false);
    EXPECT_TRUE(windows[1]->ignoresMouseEvents());
    cover.redraw();
    settle();
    OverlayWindows::warpPointer(second.center());
    EXPECT_EQ(OverlayWindows::windowUnderPointer(), uint32_t(windows[1]->winId()));

    // A picture path that no longer exists leaves the covers as they are; switching off hides all.
    cover.setImageName(dir.path() + QStringLiteral("/gone.png"));
    cover.redraw();
    EXPECT_TRUE(windows[0]->isVisible() && windows[1]->isVisible());
    cover.setReplaceDesktop(false);
    settle();
    for (VMRDesktopWindow* w : windows)
        EXPECT_FALSE(w->isVisible());
}
