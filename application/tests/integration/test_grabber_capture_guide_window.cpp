// The capture guide's window on the X server: a one-pixel outline two pixels outside the
// capture area, in the user's colour, that leaves the area itself as the screen shows it.
#include "CaptureGuide.h"
#include "CaptureGuideColour.h"
#include "ScreenDisplays.h"
#include "UserDefaults.h"
#include "support/XTestClient.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Checks the capture guide by what the X server shows, not by the guide's own state. The test
// stores red as the guide colour, puts a plain window behind the area, and gives the guide its
// area in y-up coordinates. It then runs the event loop until the outline window has moved, and
// samples single pixels on the outline and inside it. Lock supplies the mutex that the guide takes
// from its owner.
class Lock : public CaptureGuideLock {
public:
    std::recursive_timed_mutex& movementGuideLock() override { return mutex; }
    std::recursive_timed_mutex mutex;
};

uint32_t pixelAt(int x, int y)
{
    // A connection of its own reads the root window, so the pixel is the composed screen,
    // whichever client drew it.
    Display* dpy = XOpenDisplay(nullptr);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    // The mask drops the bits above the 24 colour bits, leaving 0xRRGGBB to compare.
    const uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return p;
}

} // namespace

TEST(CaptureGuideWindow, OutlineFollowsTheAreaAndLeavesItsInsideAlone)
{
    if (!ScreenDisplays::available())
        GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
    XSessionLock lock;
    UserDefaults::standard().setObject(kCaptureGuideColorKey, CaptureGuideColour::archivedColour(QColor(255, 0, 0)));
    XTestClientWindow behind(QRect(50, 50, 400, 300), QStringLiteral("behind"), 0x3060a0);
    const int H = ScreenDisplays::mainDisplayBounds().height();
    const QRect xArea(100, 100, 200, 150);
    CaptureGuide guide(std::make_shared<Lock>());
    guide.setVisible(true);
    // Flips the top-left rectangle to y-up: on a screen 768 high, y becomes 768 - 100 - 150 = 518.
    guide.setCaptureArea(QRectF(xArea.x(), H - xArea.y() - xArea.height(), xArea.width(), xArea.height()));
    auto settle = [] {
        // Events must be processed, not just waited for, because a timer moves the window; 30
        // rounds give it at least 300 ms.
        for (int i = 0; i < 30; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    settle();
    ASSERT_FALSE(guide.lastSetArea().isNull()) << "the timer moved the window";
    EXPECT_EQ(pixelAt(98, 98), 0xff0000u) << "top-left corner of the outline";
    // The area covers columns 100 to 299, so the second column outside it on the right is 301.
    EXPECT_EQ(pixelAt(301, 200), 0xff0000u) << "right edge";
    EXPECT_EQ(pixelAt(150, 150), 0x3060a0u) << "the capture area shows what is behind";
    EXPECT_EQ(pixelAt(100, 100), 0x3060a0u);
    guide.setVisible(false);
    settle();
    EXPECT_EQ(pixelAt(98, 98), 0x3060a0u) << "hidden";
    guide.prepareForClose();
    UserDefaults::standard().removeObjectForKey(kCaptureGuideColorKey);
}
