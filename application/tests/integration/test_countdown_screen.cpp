// The countdown on a real X server: its window covers the centre of the screen while it runs
// (and only its dial: the screen shows around it), has left the screen when the owner is told,
// and the bell rings at each step but the last.

#include "CountdownTimer.h"
#include "CountdownWindow.h"
#include "OverlayWindows.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "support/XTestClient.h"

#include <QGuiApplication>
#include <QColor>
#include <QScreen>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Counts the bells the server rings, as a desktop's sound server hears them.
class BellListener {
public:
    BellListener()
    {
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        dpy_ = XkbOpenDisplay(nullptr, &event, &error, &major, &minor, nullptr);
        (void)opcode;
        if (!dpy_)
            return;
        xkbEvent_ = event;
        XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        XSync(dpy_, False);
    }
    ~BellListener()
    {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    int count()
    {
        XSync(dpy_, False);
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == xkbEvent_ && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbBellNotify)
                ++bells_;
        }
        return bells_;
    }

private:
    Display* dpy_ = nullptr;
    int xkbEvent_ = 0;
    int bells_ = 0;
};

// Read on a connection of its own, as the recorder's grabber reads the screen: what this
// process has not yet sent to the server does not show here.
QRgb screenPixel(const QPoint& p)
{
    static Display* dpy = XOpenDisplay(nullptr);
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), p.x(), p.y(), 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    const QRgb rgb = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return rgb;
}

struct Owner : CountdownTimerDelegate {
    QPoint probe;
    int finished = 0;
    QRgb pixelAtFinish = 0;
    void timerFinished(CountdownTimer*) override
    {
        ++finished;
        pixelAtFinish = screenPixel(probe);
    }
};

} // namespace

TEST(CountdownScreen, TheDialAloneCoversTheCentreUntilItEndsAndTheBellRingsTwice)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";
    XSessionLock lock;
    const QStringList keys{QStringLiteral("enableCountdown"), QStringLiteral("playCountdownSounds"),
                           QStringLiteral("showCountdownOnCapturedDisplays")};
    for (const QString& key : keys)
        UserDefaults::standard().setBool(key, true);
    struct Restore {
        QStringList keys;
        ~Restore()
        {
            for (const QString& key : keys)
                UserDefaults::standard().removeObjectForKey(key);
        }
    } restore{keys};
    BellListener bells;
    ASSERT_TRUE(bells.ok());

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint centre = screen.center();
    // A known picture behind the countdown.
    const uint32_t background = 0x3060C0;
    XTestClientWindow behind(QRect(centre - QPoint(150, 150), QSize(300, 300)), QStringLiteral("behind"), background);
    ASSERT_EQ(screenPixel(centre), background);

    Owner owner;
    owner.probe = centre;
    CountdownTimer timer(3, true, &owner);
    ASSERT_EQ(timer.windows().size(), size_t(QGuiApplication::screens().size()));
    // A second picture under the corner of the dial's square window, outside the disc.
    QRect square;
    for (const auto& w : timer.windows())
        if (w->geometry().contains(centre))
            square = w->geometry();
    ASSERT_FALSE(square.isEmpty()) << "no countdown window over the screen's centre";
    const uint32_t desktop = 0xC08040;
    XTestClientWindow corner(QRect(square.topLeft(), QSize(40, 40)), QStringLiteral("corner"), desktop);
    const QPoint outside = square.topLeft() + QPoint(6, 6);
    ASSERT_EQ(screenPixel(outside), desktop);
    timer.go();
    EXPECT_TRUE(testsupport::waitUntil([&] { return screenPixel(centre) != background; }, 1500))
        << "the dial is on the screen";
    // Without a compositing manager (as here) a see-through window paints black where it draws
    // nothing, unless it covers only its dial.
    if (!OverlayWindows::compositingManagerRunning()) {
        EXPECT_EQ(screenPixel(outside), desktop) << "the countdown hides the screen around its dial: " << std::hex << screenPixel(outside);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return owner.finished > 0; }, 6000));
    EXPECT_EQ(owner.pixelAtFinish, background) << "the dial left the screen before the owner was told";
    EXPECT_TRUE(testsupport::waitUntil([&] { return bells.count() >= 2; }, 2000));
    testsupport::spin(200);
    EXPECT_EQ(bells.count(), 2);
}
