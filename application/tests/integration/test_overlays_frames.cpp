// The overlays in recorded frames: keys typed and a click made through the fake input reach the
// overlays through the process's event tap, and the frames show the caption, the pointer at its
// hot spot and a click animation that retires two seconds after the click.
#include "CompositedImage.h"
#include "EventCapture.h"
#include "GLRenderers.h"
#include "KeyboardCompositor.h"
#include "MouseClickAnimation.h"
#include "MouseCompositor.h"
#include "ScreenDisplays.h"
#include "ScreenGrabber.h"
#include "ScreenShmGrabber.h"
#include "support/CompositingTestPipeline.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace {

constexpr int64_t kTick = 1000000000 / 30;
constexpr uint32_t kBackground = 0x204060;

// What the capture session does with tapped events and click animations.
struct Session : EventCaptureObserver, MouseCompositorDelegate {
    std::shared_ptr<KeyboardCompositor> keyboard;
    std::shared_ptr<MouseCompositor> mouse;
    compositingtest::CompositingPipeline* pipe = nullptr;
    int keys = 0, clicks = 0;
    QList<std::shared_ptr<MouseClickAnimation>> created, finished;
    QElapsedTimer sinceClick;

    const TapEvent* eventTapController(SimpleEventTap*, const TapEvent* e, uint32_t type) override
    {
        if (!e)
            return e;
        if (type == 10 || type == 11) {
            keyboard->setKeyString(KeyboardCompositor::keyStringForEvent(*e), e, type == 10);
            ++keys;
        } else if (type == 12) {
            keyboard->setCurrentModifiers(e);
        } else if (type == 1) {
            sinceClick.start();
            mouse->leftMouseClicked();
            keyboard->mouseClicked(e);
            ++clicks;
        }
        return e;
    }
    void animationCreated(const std::shared_ptr<MouseClickAnimation>& a) override
    {
        created << a;
        pipe->registry.addCompositor(a);
    }
    // Called from the frame's drawing: the animation leaves the pipeline after the frame.
    void animationFinished(const std::shared_ptr<MouseClickAnimation>& a) override { finished << a; }
};

void pumpEventsUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool anyNotBackground(const compositingtest::CompositingPipeline& pipe, size_t f, const QRect& area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (pipe.rgbAt(f, x, y) != kBackground)
                return true;
    return false;
}

} // namespace

TEST(OverlayFrames, TypedKeysThePointerAndAClickShowInTheFrames)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available() || !EventTap::isTrusted())
        GTEST_SKIP() << "needs an X server with XShm, RECORD and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    const int H = ScreenDisplays::mainDisplayBounds().height();
    // The bottom-left 640 x 400 of the screen, recorded at its own size.
    XTestClientWindow window(QRect(0, H - 400, 640, 400), QStringLiteral("Overlay target"), kBackground);
    window.setFontCursor(68); // left_ptr: a known arrow with its hot spot at the tip
    compositingtest::CompositingPipeline pipe(QRectF(0, 0, 640, 400), QSizeF(640, 400));
    ScreenGrabber::Options o;
    o.screenUpdates = false;
    auto grabber = ScreenGrabber::initWithController(&pipe, o);
    ASSERT_TRUE(grabber);
    pipe.grabber = grabber.get();

    auto session = std::make_shared<Session>();
    session->pipe = &pipe;
    session->keyboard = std::make_shared<KeyboardCompositor>(&pipe);
    session->mouse = std::make_shared<MouseCompositor>(session.get());
    session->mouse->recordLeftClicksUsingPatch(QStringLiteral(":/clicks/LeftClick.glsl"));
    session->mouse->setLeftAnimationColor(QColor(255, 255, 0));
    ASSERT_TRUE(session->mouse->leftClickRenderer());
    pipe.registry.addCompositor(session->mouse);
    pipe.registry.addCompositor(session->keyboard);

    EventCapture capture;
    capture.addObserver(session);
    pumpEventsUntil([&] { return capture.eventTap()->isStarted(); }, 5000);
    ASSERT_TRUE(capture.eventTap()->isStarted());

    XFakeInput input;
    input.moveTo(100, H - 200); // (100, 200) with y upwards
    input.key(XK_Shift_L, true);
    input.tap(XK_h);
    input.tap(XK_i);
    input.key(XK_Shift_L, false);
    pumpEventsUntil([&] { return session->keys >= 4; }, 5000);
    ASSERT_GE(session->keys, 4);
    EXPECT_TRUE(session->keyboard->stringForDisplay().startsWith("HI")) << session->keyboard->stringForDisplay().toStdString();

    int64_t t = kTick;
    auto grabSome = [&](int n) {
        for (int i = 0; i < n; ++i, t += kTick) {
            grabber->askForKeyframe();
            grabber->captureFrameWithTime(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    grabSome(3);
    ASSERT_GE(pipe.pixels.size(), 2u);
    size_t f = pipe.pixels.size() - 1;
    // The pointer: its tip on (100, 200) y-up, which is row 200 from the top of the frame;
    // nothing above or left of the tip.
    EXPECT_TRUE(anyNotBackground(pipe, f, QRect(100, 200, 6, 10)));
    EXPECT_FALSE(anyNotBackground(pipe, f, QRect(80, 180, 18, 18)));

    input.click(1);
    pumpEventsUntil([&] { return session->clicks >= 1; }, 5000);
    ASSERT_EQ(session->clicks, 1);
    ASSERT_EQ(session->created.size(), 1);
    const size_t beforeClick = pipe.pixels.size();
    bool ringSeen = false;
    grabSome(6);
    f = pipe.pixels.size() - 1;
    // The caption: centred near the bottom (from 400 / 30 = 13 up), nothing at the far left.
    const int captionRow = 400 - 13 - session->keyboard->size().height() / 2;
    EXPECT_TRUE(anyNotBackground(pipe, f, QRect(300, captionRow - 2, 40, 4)));
    EXPECT_FALSE(anyNotBackground(pipe, f, QRect(2, captionRow - 2, 20, 4)));
    EXPECT_FALSE(anyNotBackground(pipe, f, QRect(500, 50, 20, 20)));
    // The click animation around the pointer, outside the pointer itself.
    for (size_t k = beforeClick; k < pipe.pixels.size() && !ringSeen; ++k)
        ringSeen = anyNotBackground(pipe, k, QRect(36, 136, 128, 56)) || anyNotBackground(pipe, k, QRect(120, 200, 44, 64));
    EXPECT_TRUE(ringSeen);

    // It retires once its two seconds are over.
    while (session->finished.isEmpty() && session->sinceClick.elapsed() < 6000) {
        grabber->captureFrameWithTime(t);
        t += kTick;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(session->finished.size(), 1);
    EXPECT_GE(session->sinceClick.elapsed(), 2000);
    pipe.registry.removeCompositor(session->finished[0]);
    EXPECT_EQ(session->mouse->runningAnimationCount(), 0);

    capture.removeObserver(session.get());
    session->mouse->cleanUpResources();
    pipe.registry.shutdownCompositors();
    grabber.reset();
}
