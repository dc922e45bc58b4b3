#include "DisplaysProvider.h"
#include "GLContext.h"
#include "NotificationCenter.h"
#include "OpenGLGraphics.h"
#include "ScreenDisplays.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "XConnection.h"
#include "support/XTestClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

// The number of the next request on a connection (Xlib's; declared here so that the macros of
// its header stay out of this file).
extern "C" unsigned long XNextRequest(_XDisplay* display);

namespace {

class DisplaysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenDisplays::available())
            GTEST_SKIP() << "needs an X server with RandR 1.5 (run under scripts/with-session)";
    }
    XSessionLock lock;
};

// Counts kDPNDisplayListChanged of one provider.
struct ChangeCounter {
    explicit ChangeCounter(const DisplaysProvider* provider)
    {
        token = NotificationCenter::defaultCenter().addObserver(kDPNDisplayListChanged, provider,
                                                                [this](const Notification&) { ++count; });
    }
    ~ChangeCounter() { NotificationCenter::defaultCenter().removeObserver(token); }
    std::atomic<int> count{0};
    NotificationCenter::Token token = 0;
};

struct SplitGuard {
    ~SplitGuard() { XMonitors::removeSplit(); }
};

QRectF frameOf(const QVariantMap& m) { return m.value(kDPFrame).toRectF(); }

} // namespace

TEST_F(DisplaysTest, DescribesTheSessionDisplayWithItsRateAndRenderer)
{
    DisplaysProvider provider;
    const QList<QVariantMap> displays = provider.metadataForAllConnectedDisplays();
    ASSERT_EQ(displays.size(), 1);
    const QVariantMap& d = displays.first();
    EXPECT_EQ(DisplaysProvider::displayIDForMetadata(d), ScreenDisplays::mainDisplayID());
    EXPECT_EQ(d.value(QStringLiteral("width")).toInt(), 1920);
    EXPECT_EQ(d.value(QStringLiteral("height")).toInt(), 1080);
    EXPECT_EQ(d.value(QStringLiteral("origin.x")).toInt(), 0);
    EXPECT_EQ(d.value(QStringLiteral("size.height")).toInt(), 1080);
    EXPECT_TRUE(d.value(kDPMatchedToScreen).toBool());
    EXPECT_EQ(frameOf(d), QRectF(0, 0, 1920, 1080));
    EXPECT_DOUBLE_EQ(d.value(kDPRefreshRate).toDouble(), 60.0);
    EXPECT_TRUE(d.value(QStringLiteral("card")).toString().startsWith(QStringLiteral("llvmpipe"))) << d.value(kDPCardName).toString().toStdString();
    EXPECT_TRUE(d.value(kDPCanCreateContextOnCard).toBool());
    const QVariantList renderers = d.value(kDPRenderers).toList();
    ASSERT_FALSE(renderers.isEmpty());
    const uint32_t renderer = DisplaysProvider::renderIDForActiveDisplay(d);
    EXPECT_NE(renderer, 0u);
    EXPECT_TRUE(renderers.first().toMap().contains(QStringLiteral("video.memory")));

    const QList<QVariantMap> cards = provider.graphicsCardsByRenderID();
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(provider.firstGraphicsCardRendererID(), renderer);
    EXPECT_EQ(provider.cardNameForRendererID(renderer), d.value(kDPCardName).toString());
    EXPECT_EQ(provider.cardNameForRendererID(renderer + 1), QStringLiteral("Unknown"));
    EXPECT_EQ(provider.displaysByDisplayID().first().value(QStringLiteral("name")).toString(),
              QStringLiteral("Display 1, 1920 x 1080"));
    EXPECT_EQ(provider.displayCount(), 1);
    EXPECT_EQ(provider.allScreensFrame(), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(provider.rendererForDisplayID(ScreenDisplays::mainDisplayID()), renderer);
    try {
        provider.rendererForDisplayID(12345);
        FAIL() << "an unknown display has no state";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoState"));
        EXPECT_EQ(e.reason(), QStringLiteral("Can't find anything for display ID: 12345"));
    }
    // Off every display: the main display.
    EXPECT_EQ(provider.displayIDForNSRect(QRectF(5000, 5000, 10, 10)), ScreenDisplays::mainDisplayID());
}

TEST_F(DisplaysTest, CardNameComesFromOneContextAndLeavesTheCallersContextCurrent)
{
    OpenGLGraphics::reset();
    const int before = OpenGLGraphics::contextCreationCount();
    const QString name = OpenGLGraphics::cardDescription();
    EXPECT_EQ(OpenGLGraphics::cardDescription(), name);
    EXPECT_EQ(OpenGLGraphics::contextCreationCount(), before + 1);
    OpenGLGraphics::reset();
    OpenGLGraphics::cardDescription();
    EXPECT_EQ(OpenGLGraphics::contextCreationCount(), before + 2);

    std::unique_ptr<GLContext> mine = GLContext::create();
    mine->makeCurrent();
    EXPECT_EQ(OpenGLGraphics::cardDescription(ScreenDisplays::mainDisplayID()), name);
    EXPECT_EQ(GLContext::current(), mine.get());
    mine->doneCurrent();

    try {
        OpenGLGraphics::setupOpenGLContext(4242);
        FAIL() << "no renderer drives an unknown display";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoAcceleratedRenderer"));
        EXPECT_TRUE(e.reason().startsWith(QStringLiteral("Failed to get a pixel format for display 4242. Details: ")));
        EXPECT_TRUE(e.reason().contains(QStringLiteral("matchedToScreen"))) << e.reason().toStdString();
    }
    EXPECT_EQ(OpenGLGraphics::pixelFormatType(), 0x8035u);
    EXPECT_FALSE(OpenGLGraphics::requiresColorCorrection());
}

// One split gives one refresh, also with the check timer running beside the change monitor;
// the display for a rectangle is the one with most of it; frames are kept per renderer.
TEST_F(DisplaysTest, SplittingTheScreenPostsOnceAndGivesTwoDisplays)
{
    DisplaysProvider provider;
    ChangeCounter changes(&provider);
    const uint32_t renderer = provider.firstGraphicsCardRendererID();
    ASSERT_EQ(provider.allScreensFrameForRenderer(renderer), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(provider.allScreensFrameForRenderer(renderer + 1), QRectF()) << "another renderer's frame is not this one's";
    {
        SplitGuard guard;
        XMonitors::splitScreenInTwo(1920, 1080);
        ASSERT_TRUE(testsupport::waitUntil([&] { return changes.count.load() >= 1; }, 5000));
        testsupport::spin(1500); // beyond the next check: no second refresh for the same change
        EXPECT_EQ(changes.count.load(), 1);

        const QList<QVariantMap> displays = provider.metadataForAllConnectedDisplays();
        ASSERT_EQ(displays.size(), 2);
        const QRectF left = frameOf(displays[0]);
        const QRectF right = frameOf(displays[1]);
        EXPECT_EQ(left.width() + right.width(), 1920);
        EXPECT_EQ(left.left(), 0);
        EXPECT_EQ(right.left(), left.right());
        const uint32_t rightID = DisplaysProvider::displayIDForMetadata(displays[1]);
        // Centre on the left display, most of it on the right one.
        const QRectF straddling(left.right() - 300, 100, 1000, 200);
        EXPECT_EQ(provider.displayIDForNSRect(straddling), rightID);
        EXPECT_EQ(provider.activeDisplaysOnRenderer(renderer).size(), 2);
        EXPECT_EQ(provider.allScreensFrameForRenderer(renderer), QRectF(0, 0, 1920, 1080));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return changes.count.load() >= 2; }, 5000));
    EXPECT_EQ(provider.metadataForAllConnectedDisplays().size(), 1);

    // Checks with nothing changed refresh nothing.
    const int refreshes = provider.refreshCount();
    provider.checkCaptureState();
    provider.checkCaptureState();
    EXPECT_EQ(provider.refreshCount(), refreshes);
}

TEST_F(DisplaysTest, CaptureWatchFollowsAFullScreenWindow)
{
    DisplaysProvider provider;
    ChangeCounter changes(&provider);
    const uint32_t main = ScreenDisplays::mainDisplayID();
    EXPECT_FALSE(provider.captured()) << "nothing watched";
    ASSERT_TRUE(provider.monitorMainDisplayForCapture());
    EXPECT_FALSE(provider.monitorDisplayIDForCapture(main)) << "one watch at a time";
    EXPECT_FALSE(provider.monitorDisplayForCapture(nullptr));
    EXPECT_EQ(provider.displayBeingMonitored(), main);
    EXPECT_FALSE(provider.captured());
    EXPECT_EQ(provider.capturedRect(), QRectF());

    {
        // A full-screen window of this process (a desktop cover of ours) is no capture.
        XTestClientWindow cover(QRect(0, 0, 1920, 1080), QStringLiteral("Our desktop cover"));
        cover.setFullscreenState(true);
        EXPECT_FALSE(provider.captured());
    }
    {
        XTestClientWindow game(QRect(0, 0, 1920, 1080), QStringLiteral("Full-screen game"));
        game.setPid(long(getppid())); // another process's window
        game.setFullscreenState(true);
        EXPECT_TRUE(provider.captured());
        // The check sees the change and refreshes 0.2 s later, once.
        provider.checkCaptureState();
        ASSERT_TRUE(testsupport::waitUntil([&] { return changes.count.load() == 1; }, 3000));
        EXPECT_EQ(provider.capturedRect(), QRectF(0, 0, 1920, 1080));
        EXPECT_EQ(provider.allScreensFrameOrCapturedArea(), QRectF(0, 0, 1920, 1080));
    }
    EXPECT_FALSE(provider.captured());
    EXPECT_EQ(provider.capturedRect(), QRectF());

    provider.stopMonitoringForCapturedDisplay();
    EXPECT_FALSE(provider.monitoringDisplay());
    QVariantMap noID;
    EXPECT_FALSE(provider.monitorDisplayForCapture(&noID));
    const QVariantMap state = provider.stateForDisplayWithID(main);
    EXPECT_TRUE(provider.monitorDisplayForCapture(&state));

    EXPECT_FALSE(provider.asleep());
    provider.goingToSleep();
    EXPECT_TRUE(provider.asleep());
    provider.wakingUp();
    EXPECT_FALSE(provider.asleep());
}

// The capture thread asks for the screens' frame (the capture area is kept on them) and the main
// display (the pointer's place is flipped with its height) at every frame. Those answers come
// from what the provider already knows: a walk over every window of the server and the RandR
// queries, made for each frame, held the capture thread up for milliseconds a frame on a busy
// server, and frames were lost. Counted in requests to the server on this thread's connection.
TEST_F(DisplaysTest, TheQueriesOfEveryFrameAnswerWithoutAskingTheServerEachTime)
{
    DisplaysProvider provider;
    ASSERT_TRUE(provider.monitorMainDisplayForCapture());
    std::vector<std::unique_ptr<XTestClientWindow>> windows; // a few windows to walk over
    for (int i = 0; i < 8; ++i)
        windows.push_back(std::make_unique<XTestClientWindow>(QRect(40 * i, 40, 100, 80), QStringLiteral("Window %1").arg(i)));
    _XDisplay* dpy = XConnection::forCurrentThread().display();
    const QRectF main = QRectF(ScreenDisplays::mainDisplayBounds());
    const unsigned long beforeWalk = XNextRequest(dpy);
    EXPECT_FALSE(provider.captured());
    const unsigned long oneWalk = XNextRequest(dpy) - beforeWalk;
    ASSERT_GT(oneWalk, 8u) << "the walk asks about every window";

    const unsigned long before = XNextRequest(dpy);
    for (int frame = 0; frame < 30; ++frame) {
        EXPECT_EQ(provider.allScreensFrameOrCapturedArea(), provider.allScreensFrame());
        EXPECT_EQ(provider.mainDisplay(), main);
    }
    // At most one walk (the half-second answer may run out on a slow machine), not one a frame.
    EXPECT_LE(XNextRequest(dpy) - before, oneWalk);
}

// Between a frame time and the screen read the capture thread asks whether a full-screen window
// covers the display (for its keyframe choice). The walk over every window that answers it took
// up to 17 ms on a busy server there, which made the read late and lost the frame drawn next: the
// answer there is the last one seen, brought up to date after each frame.
TEST_F(DisplaysTest, TheCaptureAnswerBeforeTheScreenReadIsTheLastOneSeenAndAsksNothing)
{
    DisplaysProvider provider;
    ASSERT_TRUE(provider.monitorMainDisplayForCapture());
    _XDisplay* dpy = XConnection::forCurrentThread().display();
    unsigned long before = XNextRequest(dpy);
    EXPECT_FALSE(provider.capturedAsLastSeen()) << "nothing known yet: it asks once";
    EXPECT_GT(XNextRequest(dpy), before);

    XTestClientWindow game(QRect(0, 0, 1920, 1080), QStringLiteral("Full-screen game"));
    game.setPid(long(getppid())); // another process's window
    game.setFullscreenState(true);
    before = XNextRequest(dpy);
    for (int frame = 0; frame < 30; ++frame)
        EXPECT_FALSE(provider.capturedAsLastSeen()) << "the last answer, however old";
    EXPECT_EQ(XNextRequest(dpy), before) << "no request to the server";

    // The refresh after a frame sees the game once its half-second answer has run out, and the
    // next frame's question has it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return provider.capturedRecently(); }, 5000));
    before = XNextRequest(dpy);
    EXPECT_TRUE(provider.capturedAsLastSeen());
    EXPECT_EQ(XNextRequest(dpy), before);
}

// The main loop (the preview's restart after a stop, the mouse follow) asks whether the watched
// display is covered; it answers the user and the bus whatever the X server does, so the question
// is never put to the server on its connection: the checks' thread asks on its own, and the
// answer follows the full-screen window there.
TEST_F(DisplaysTest, TheMainLoopsCaptureQuestionAsksNothingOnItsConnectionAndFollowsTheScreen)
{
    DisplaysProvider provider;
    ASSERT_TRUE(provider.monitorMainDisplayForCapture());
    _XDisplay* dpy = XConnection::forCurrentThread().display();
    XTestClientWindow game(QRect(0, 0, 1920, 1080), QStringLiteral("Full-screen game"));
    game.setPid(long(getppid())); // another process's window
    game.setFullscreenState(true);
    const unsigned long before = XNextRequest(dpy);
    ASSERT_TRUE(testsupport::waitUntil([&] { return provider.capturedWithoutWaiting(); }, 5000));
    EXPECT_EQ(XNextRequest(dpy), before) << "no request to the server on the caller's connection";
}

// logind's PrepareForSleep stops the checks until the wake; sent here on the session bus.
TEST_F(DisplaysTest, ChecksStopWhileTheComputerSleeps)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus (run under scripts/with-session)";
    DisplaysProvider provider(SleepWatch::Bus::Session);
    ASSERT_FALSE(provider.asleep());
    auto announce = [](bool start) {
        QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                    QStringLiteral("org.freedesktop.login1.Manager"),
                                                    QStringLiteral("PrepareForSleep"));
        m << start;
        ASSERT_TRUE(QDBusConnection::sessionBus().send(m));
    };
    announce(true);
    EXPECT_TRUE(testsupport::waitUntil([&] { return provider.asleep(); }, 5000));
    announce(false);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !provider.asleep(); }, 5000));
}
