// The capture session on the test display: its rate and area rules on a running input, the
// frame-driven ticks, what its frames hold, their scale, and the textures its surfaces are
// bound to.
#include "GLContext.h"
#include "GLRenderers.h"
#include "IOSurfaceToTextureMap.h"
#include "ScreenCursor.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "SharedSurface.h"
#include "VMRAVFoundationImpl.h"
#include "VMRAVFoundationTimer.h"
#include "VMRAVSampleBuffer.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace {

// Tries every 10 ms, ms / 10 times (300 with the default), then once more after the last sleep.
// The predicate may run many times, so one that calls consumeBuffer() takes a frame out of the
// slot at each try.
template <typename Pred>
bool waitFor(Pred pred, int ms = 3000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Atomic, so that callbacks on another thread can count while the test reads.
struct CountingDelegate : VMRTimerDelegate {
    std::atomic<int> ticks{0};
    void vmrTimerCallback(VMRTimer*) override { ++ticks; }
};

class SckitCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still leads to TearDown(), with the session not yet made; that is why
        // TearDown() checks the pointer.
        if (!ScreenShmGrabber::available())
            GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
        main = ScreenDisplays::mainDisplayID();
        height = ScreenDisplays::mainDisplayBounds().height();
        // The tests need inputCropRect(), which the implementation has and the interface does not,
        // hence the cast.
        session = std::static_pointer_cast<VMRAVFoundationImpl>(VMRAVFoundationSession::createSession());
    }
    void TearDown() override
    {
        if (session)
            session->cleanUp();
    }
    // y-up area relative to the main display of a top-left screen rectangle.
    QRectF yUp(const QRect& r) const { return QRectF(r.x(), height - r.y() - r.height(), r.width(), r.height()); }

    // Declared before the session, so it is taken first and released only after the session is
    // gone.
    XSessionLock lock;
    uint32_t main = 0;
    int height = 0;
    std::shared_ptr<VMRAVFoundationImpl> session;
};

} // namespace

// Covers the limits of the rate first, with the default threshold of 1.0, then the damping with a
// threshold of 2.
TEST_F(SckitCapture, RatesAreWholeClampedAndDampedByTheThreshold)
{
    VMRError error;
    ASSERT_TRUE(session->startUsing(main, 25, QRectF(0, 0, 64, 64), &error)) << qPrintable(error.description());
    EXPECT_TRUE(session->running());
    EXPECT_GT(session->timeCaptureWasStarted(), 0u);
    EXPECT_EQ(session->captureRate(), 25.0f);
    const struct {
        // Zero and negative rates become 1, 100 is cut to the ceiling of 30, and 24.9 drops its
        // fraction instead of rounding to 25. Each row moves the rate by more than the default
        // threshold, so the damping does not hide the clamping.
        float asked, applied;
    } plain[] = {{0, 1}, {100, 30}, {24.9f, 24}, {-3, 1}};
    for (const auto& c : plain) {
        session->setCaptureRate(c.asked);
        EXPECT_EQ(session->captureRate(), c.applied) << c.asked;
    }
    // The last row left the rate at 1, so 25 is a step of 24 and is applied. From 25, a step of
    // exactly 2 to 27 is ignored and a step of 3 to 28 goes through: a change must exceed the
    // threshold, not just reach it.
    session->setRateChangeThreshold(2.0);
    session->setCaptureRate(25);
    EXPECT_EQ(session->captureRate(), 25.0f) << "24 -> 25 is within 2";
    session->setCaptureRate(27);
    EXPECT_EQ(session->captureRate(), 25.0f) << "27 is within 2 of 25: kept";
    session->setCaptureRate(28);
    EXPECT_EQ(session->captureRate(), 28.0f);
}

// Keeps apart two values: captureArea(), which only setCaptureArea() on a running input fills, and
// inputCropRect(), which startUsing() sets as well.
TEST_F(SckitCapture, AreaChangesNeedARunningInputAndMoveTheCrop)
{
    session->setCaptureArea(QRectF(1, 2, 30, 40));
    EXPECT_EQ(session->captureArea(), QRectF()) << "not capturing: nothing stored";
    VMRError error;
    ASSERT_TRUE(session->startUsing(main, 10, QRectF(0, 0, 64, 64), &error));
    EXPECT_EQ(session->captureArea(), QRectF()) << "a start sets the crop, not the stored area";
    EXPECT_EQ(session->inputCropRect(), QRectF(0, 0, 64, 64));
    session->setCaptureArea(QRectF(10, 20, 30, 40));
    EXPECT_EQ(session->captureArea(), QRectF(10, 20, 30, 40));
    EXPECT_EQ(session->inputCropRect(), QRectF(10, 20, 30, 40));
    // A frame of the old 64 by 64 size may still be waiting, so frames are taken until one of the
    // new size turns up.
    ASSERT_TRUE(waitFor([&] {
        auto b = session->consumeBuffer();
        return b && b->size() == QSizeF(30, 40);
    })) << "the next frame has the new size, without a restart";
    session->setDisplayID(main);
    EXPECT_TRUE(session->running()) << "the same display does nothing";
    session->stop();
    EXPECT_FALSE(session->running());
    // Stopping also empties the slot: no frame from before the stop is lent out afterwards.
    EXPECT_FALSE(session->consumeBuffer());
}

// The id stands for no display, so the message shows empty display bounds beside the area that was
// asked for, and the failed start leaves the session not running.
TEST_F(SckitCapture, AMissingDisplayHasNoScreenInput)
{
    VMRError error;
    EXPECT_FALSE(session->startUsing(0x7fffffff, 25, QRectF(0, 0, 10, 10), &error));
    EXPECT_EQ(error.domain, "kVMRAVFoundationDomain");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(),
              "No screen input available - Display {{0, 0}, {0, 0}}. Area relative to screen: {{0, 0}, {10, 10}}.");
    EXPECT_EQ(error.userInfo.size(), 1);
    EXPECT_FALSE(session->running());
}

// Checks both sides of frame-driven ticking: constant drawing is held down to the asked rate, and
// a still screen yields nothing.
TEST_F(SckitCapture, TicksFollowTheRateWhileTheScreenChanges)
{
    const QRect area(200, 200, 160, 120);
    XTestClientWindow window(area, QStringLiteral("Sckit ticks"), 0x102030);
    CountingDelegate delegate;
    VMRAVFoundationTimer timer(&delegate);
    VMRError error;
    ASSERT_TRUE(session->startUsing(main, 10, yUp(area), &error));
    timer.receiveMessagesFromFoundation(session.get());
    timer.start();
    // Something changes all the time; the session still delivers at most 10 frames a second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The colours alternate so that each fill really changes the pixels. A fill about every 15 ms
    // is some 66 a second, well over the 10 asked for.
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        window.fillRect(QRect(0, 0, 160, 120), (i % 2) ? 0x802020 : 0x208020);
        window.sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Stopped before the count is read, so that it covers the drawing loop alone.
    timer.stop();
    const int ticks = delegate.ticks.load();
    // The session runs on until TearDown(), longer than the local timer, so later frames must have
    // no delegate to go to.
    session->setDelegate(nullptr);
    // Two seconds at 10 a second make about 20 ticks. The lower bound leaves room for a slow
    // machine, the upper one for a tick or two at the edges.
    EXPECT_GE(ticks, 12);
    EXPECT_LE(ticks, 22);

    // An idle screen with a still pointer gives no frames.
    XFakeInput().moveTo(5, 5);
    // Three frame times at this rate let the last drawing and the pointer's move arrive; the frame
    // they left is then thrown away. The five frame times after it would show any further frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)session->consumeBuffer();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(session->consumeBuffer());
}

// Looks at the plain picture first, with the pointer parked outside the crop, then at the cursor's
// pixels after moving it inside.
TEST_F(SckitCapture, FramesHoldTheScreenWithTheCursorDrawnIn)
{
    const QRect area(300, 260, 120, 90);
    XTestClientWindow window(area, QStringLiteral("Sckit pattern"), 0x204060);
    window.fillRect(QRect(10, 10, 40, 30), 0xff0000);
    window.sync();
    XFakeInput pointer;
    pointer.moveTo(1, 1);
    VMRError error;
    ASSERT_TRUE(session->startUsing(main, 30, yUp(area), &error));
    std::shared_ptr<VMRSampleBuffer> frame;
    // Reads whichever frame the variable holds at the time, since it is captured by reference; the
    // cursor check below relies on that. Rows are stepped by bytesPerRow(), which need not equal
    // width times 4.
    auto pixel = [&](int x, int y) {
        const uint8_t* p = frame->pixelBuffer() + y * frame->bytesPerRow() + x * 4; // B, G, R, A
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    ASSERT_TRUE(waitFor([&] { return (frame = session->consumeBuffer()) != nullptr; }));
    ASSERT_EQ(frame->size(), QSizeF(120, 90));
    EXPECT_EQ(frame->areaOnDisplay(), yUp(area));
    // The red rectangle covers x 10 to 49 and y 10 to 39, so (20, 20) lies in it and (100, 70) on
    // the background.
    EXPECT_EQ(pixel(20, 20), 0xff0000u);
    EXPECT_EQ(pixel(100, 70), 0x204060u);
    EXPECT_EQ(frame->pixelBuffer()[3], 0xff) << "opaque";

    // The pointer over the pattern's background: the cursor's opaque pixels are in the frame.
    pointer.moveTo(area.x() + 80, area.y() + 50);
    CursorImage cursor;
    ASSERT_TRUE(ScreenCursor::currentCursor(cursor));
    // Each frame taken replaces the one held, and the wait ends with a frame taken while the
    // server reports the pointer at its new place.
    ASSERT_TRUE(waitFor([&] {
        auto f = session->consumeBuffer();
        if (f)
            frame = f;
        return f != nullptr && ScreenCursor::pointerLocation() == QPoint(area.x() + 80, area.y() + 50);
    }));
    int drawn = 0, opaque = 0;
    // The hot spot, not the image's corner, sits at the pointer: with a hot spot of (3, 2) the
    // image would begin at (77, 48) in the frame.
    const QPoint topLeft = QPoint(80, 50) - cursor.hotSpot;
    for (int y = 0; y < cursor.image.height(); ++y)
        for (int x = 0; x < cursor.image.width(); ++x) {
            const QPoint at = topLeft + QPoint(x, y);
            // Translucent pixels are mixed with the background and have no fixed colour to
            // compare, and those beyond the 120 by 90 crop are not in the frame.
            if (qAlpha(cursor.image.pixel(x, y)) != 255 || !QRect(0, 0, 120, 90).contains(at))
                continue;
            ++opaque;
            if (pixel(at.x(), at.y()) == (cursor.image.pixel(x, y) & 0xffffff))
                ++drawn;
        }
    // Without this, a cursor with no opaque pixels would pass the comparison below as 0 == 0.
    ASSERT_GT(opaque, 0) << "the test cursor has opaque pixels";
    EXPECT_EQ(drawn, opaque);
}

TEST_F(SckitCapture, ASurfaceKeepsItsTextureUntilItsSizeChanges)
{
    if (!GLRenderers::available())
        GTEST_SKIP() << "needs OpenGL";
    auto context = GLContext::create();
    context->makeCurrent();
    // A map of the test's own, so entries in the process-wide one play no part.
    IOSurfaceToTextureMap map;
    SurfacePool pool(1);
    uint32_t texture = 0;
    {
        // The lease ends with this block, so the surface is back with the pool before a different
        // size is asked for.
        auto lease = pool.take(64, 32);
        texture = map.textureForIOSurfaceRef(lease->surface());
        EXPECT_NE(texture, 0u);
        EXPECT_EQ(map.textureForIOSurfaceRef(lease->surface()), texture) << "the same surface, the same texture";
        map.bindSurface(lease->surface(), texture);
        IOSurfaceToTextureMap::TextureInfo info;
        ASSERT_TRUE(map.informationFor(lease->surface(), &info));
        EXPECT_TRUE(info.bound);
        EXPECT_EQ(info.surfaceSize, QSize(64, 32));
        EXPECT_EQ(GLContext::takeError(), GLenum(GL_NO_ERROR));
    }
    auto resized = pool.take(128, 32);
    const uint32_t fresh = map.textureForIOSurfaceRef(resized->surface());
    IOSurfaceToTextureMap::TextureInfo info;
    ASSERT_TRUE(map.informationFor(resized->surface(), &info));
    EXPECT_EQ(info.surfaceSize, QSize(128, 32));
    EXPECT_FALSE(info.bound) << "a new texture for the new size";
    EXPECT_EQ(IOSurfaceToTextureMap::keyForSurfaceID(42), "42");
    (void)fresh;
    // After the reset even a surface still on lease is unknown to the map. The null argument is
    // fine here because only the return value is wanted.
    map.reset();
    EXPECT_FALSE(map.informationFor(resized->surface(), nullptr));
    context->doneCurrent();
}

// Each factor must change the pixel size of the frames, while their area on the display stays the
// crop's.
TEST_F(SckitCapture, TheScaleFactorSizesTheFramesAndScalesTheirPicture)
{
    const QRect area(260, 300, 120, 80);
    XTestClientWindow window(area, QStringLiteral("Sckit scaled"), 0x204060);
    window.fillRect(QRect(0, 0, 60, 80), 0xc03020); // red left half, blue right half
    window.sync();
    XFakeInput().moveTo(1, 1);
    VMRError error;
    ASSERT_TRUE(session->startUsing(main, 30, yUp(area), &error)) << qPrintable(error.description());
    // The restart that a new factor needs runs on the main thread: keep its events going, and
    // keep the window drawing so that frames keep coming.
    auto nextFrameOfSize = [&](const QSize& size) {
        std::shared_ptr<VMRSampleBuffer> got;
        for (int i = 0; i < 500 && !got; ++i) {
            // Toggles one corner pixel by the lowest bit of blue: enough to count as drawing, and
            // far from the points sampled below.
            window.fillRect(QRect(119, 79, 1, 1), (i % 2) ? 0x204061 : 0x204060);
            window.sync();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto b = session->consumeBuffer();
            if (b && b->size() == QSizeF(size))
                got = b;
        }
        return got;
    };
    ASSERT_TRUE(nextFrameOfSize(QSize(120, 80))) << "a factor of 1: the crop's own size";
    // The crop of 120 by 80 gives 60 by 40 at 0.5 and 240 by 160 at 2. A factor of 0 gives frames
    // of the crop's own size, as 1 does, yet scaleFactor() still reports 0.
    const struct {
        float factor;
        QSize size;
    } cases[] = {{0.5f, {60, 40}}, {2.0f, {240, 160}}, {0.0f, {120, 80}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        session->setScaleFactor(c.factor);
        std::shared_ptr<VMRSampleBuffer> frame = nextFrameOfSize(c.size);
        ASSERT_TRUE(frame);
        EXPECT_EQ(session->scaleFactor(), c.factor);
        EXPECT_EQ(frame->areaOnDisplay(), yUp(area)) << "the frame still shows the crop";
        auto pixel = [&](double fx, double fy) {
            // Positions are fractions of the frame, so the same checks fit each size. At 60 by 40
            // the colours meet at x = 30, and 0.25 and 0.75 give x = 15 and 45, far enough from
            // the edge that smoothing does not blend them.
            const int x = int(fx * c.size.width()), y = int(fy * c.size.height());
            const uint8_t* p = frame->pixelBuffer() + y * frame->bytesPerRow() + x * 4; // B, G, R, A
            return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        };
        // Well inside each half the scaled picture keeps the colour.
        EXPECT_EQ(pixel(0.25, 0.5), 0xc03020u);
        EXPECT_EQ(pixel(0.75, 0.5), 0x204060u);
        EXPECT_EQ(pixel(0.05, 0.05), 0xc03020u);
        EXPECT_EQ(pixel(0.9, 0.1), 0x204060u);
    }
}
