// The session's one-frame slot, the sample buffers it lends and the frame-driven timer, with
// frames handed to the session as its frame thread hands them.
#include "SharedSurface.h"
#include "VMRAVFoundationImpl.h"
#include "VMRAVFoundationTimer.h"
#include "VMRAVSampleBuffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

namespace {
std::shared_ptr<SurfaceLease> frameOf(SurfacePool& pool, uint32_t w, uint32_t h, uint8_t fill = 0)
{
    auto lease = pool.take(w, h);
    if (lease)
        std::memset(lease->surface()->data(), fill, lease->surface()->dataSize());
    return lease;
}

struct CountingDelegate : VMRTimerDelegate {
    std::atomic<int> ticks{0};
    void vmrTimerCallback(VMRTimer*) override { ++ticks; }
};
} // namespace

TEST(SckitSession, TheNewestFrameIsLentOnceAndTheOlderOneGoesBackToThePool)
{
    SurfacePool pool(4);
    auto session = std::static_pointer_cast<VMRAVFoundationImpl>(VMRAVFoundationSession::createSession());
    auto first = frameOf(pool, 8, 4, 1);
    SharedSurface* firstSurface = first->surface();
    auto second = frameOf(pool, 8, 4, 2);
    SharedSurface* secondSurface = second->surface();
    session->captureOutput(std::move(first));
    session->captureOutput(std::move(second));
    EXPECT_FALSE(firstSurface->inUse()) << "the replaced frame is released";

    auto lent = session->consumeBuffer();
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->pixelBuffer(), secondSurface->data());
    EXPECT_EQ(lent->pixelBuffer()[0], 2);
    EXPECT_FALSE(session->consumeBuffer()) << "nothing new since the last call";

    // Given back, the surface is free again and the buffer can no longer be bound.
    session->returnBuffer(lent);
    EXPECT_FALSE(secondSurface->inUse());
    EXPECT_EQ(lent->pixelBuffer(), nullptr);
    EXPECT_EQ(lent->width(), 8u) << "the size is kept after the release";
    try {
        lent->updateTextureFromSampleBuffer(7);
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NoIOSurface");
        EXPECT_EQ(e.reason(), "No IOSurface with sample buffer [VMRSampleBuffer: 8x4]");
    }
}

TEST(SckitSession, SampleBufferDescribesItsSizeAndRefusesNothing)
{
    SurfacePool pool(1);
    VMRAVSampleBuffer buffer;
    buffer.setBufferUsingCMSampleBuffer(pool.take(1440, 900));
    EXPECT_EQ(buffer.description(), "[VMRSampleBuffer: 1440x900]");
    EXPECT_EQ(buffer.bytesPerRow(), 1440u * 4);
    EXPECT_EQ(buffer.size(), QSizeF(1440, 900));
    EXPECT_FALSE(pool.take(10, 10)) << "the one surface is held";
    buffer.releaseCMSampleBuffer();
    buffer.releaseCMSampleBuffer();
    EXPECT_TRUE(pool.take(10, 10)) << "released, the surface is taken again (resized, same id)";

    VMRAVSampleBuffer empty;
    try {
        empty.setBufferUsingCMSampleBuffer(nullptr);
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NilSampleBuffer");
        EXPECT_EQ(e.reason(), "Cannot set sample buffer using nil");
    }
}

TEST(SckitSession, SurfacesKeepTheirIdWhenResized)
{
    SurfacePool pool(1);
    uint32_t id = 0;
    {
        auto lease = pool.take(100, 40);
        id = lease->surface()->surfaceID();
    }
    auto lease = pool.take(200, 80);
    EXPECT_EQ(lease->surface()->surfaceID(), id);
    EXPECT_EQ(lease->surface()->dataSize(), 200u * 80 * 4);
}

TEST(SckitTimer, EveryKeptFrameIsOneTickWhileTheTimerRuns)
{
    SurfacePool pool(4);
    auto session = std::static_pointer_cast<VMRAVFoundationImpl>(VMRAVFoundationSession::createSession());
    CountingDelegate delegate;
    auto timer = VMRAVFoundationTimer::initWithTimerDelegate(&delegate);
    timer->receiveMessagesFromFoundation(session.get());
    EXPECT_EQ(session->delegate(), timer.get());

    session->captureOutput(frameOf(pool, 4, 4));
    EXPECT_EQ(delegate.ticks.load(), 0) << "a timer that was not started gives no callback";
    timer->start();
    session->captureOutput(frameOf(pool, 4, 4));
    session->captureOutput(frameOf(pool, 4, 4));
    EXPECT_EQ(delegate.ticks.load(), 2);
    timer->stop();
    session->captureOutput(frameOf(pool, 4, 4));
    EXPECT_EQ(delegate.ticks.load(), 2) << "a stopped timer gives no callback";

    // A block set on the session takes the place of the delegate.
    int blockCalls = 0;
    session->setFrameProcessorBlock([&](VMRAVFoundation*) { ++blockCalls; });
    timer->start();
    session->captureOutput(frameOf(pool, 4, 4));
    EXPECT_EQ(blockCalls, 1);
    EXPECT_EQ(delegate.ticks.load(), 2);
    session->cleanUp();
    EXPECT_EQ(session->delegate(), nullptr);
}

TEST(SckitSession, WithoutAnInputRateAndAreaChangesAreIgnored)
{
    auto session = VMRAVFoundationSession::createSession();
    session->setCaptureRate(20);
    session->setCaptureArea(QRectF(1, 2, 3, 4));
    EXPECT_EQ(session->captureRate(), 0.0f);
    EXPECT_EQ(session->captureArea(), QRectF());
    EXPECT_EQ(session->rateChangeThreshold(), 1.0);
    EXPECT_EQ(session->scaleFactor(), 1.0f);
    EXPECT_FALSE(session->running());
}

TEST(SckitSession, CropRectanglesBecomeWholeScreenPixels)
{
    // y-up, relative to a display at (1920, 0) of 1920 x 1080 in top-left coordinates.
    const QRect display(1920, 0, 1920, 1080);
    const struct {
        QRectF crop;
        QRect screen;
    } cases[] = {
        {QRectF(0, 0, 1920, 1080), QRect(1920, 0, 1920, 1080)},
        {QRectF(0, 0.5, 1920, 1079), QRect(1920, 0, 1920, 1080)},
        {QRectF(10, 20, 100, 50), QRect(1930, 1010, 100, 50)},
        {QRectF(10.5, 20.25, 100, 50), QRect(1930, 1009, 101, 51)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VMRAVFoundationImpl::screenRectForCrop(c.crop, display), c.screen) << c.crop.x() << "," << c.crop.y();
}

// The compositor's frames of a program drawing at the capture rate reach the session unevenly: a
// busy machine holds one up and hands the next on right behind it. Announced as they came, two
// would share a frame time of the engine's grid (which the first announced frame begins) and one
// of them would be lost; announced on the grid, each has a frame time of its own.
TEST(SckitSession, FramesThatComeUnevenlyAreAnnouncedOneInEachFrameTime)
{
    const int rate = 30;
    const int64_t q = VMRAVFoundationImpl::AnnouncementGrid::quantum(rate);
    const struct {
        const char* what;
        int64_t heldUpAtMost; // how long the compositor holds a frame up, at most
    } cases[] = {
        {"on time", 1000000},
        {"held up by up to half a frame time", q / 2},
        {"held up by up to a frame time", q},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(5);
        std::uniform_int_distribution<int64_t> heldUp(0, c.heldUpAtMost);
        std::vector<int64_t> arrivals; // in order: a frame never overtakes the one before it
        for (int n = 0; n < 600; ++n)
            arrivals.push_back(std::max<int64_t>(arrivals.empty() ? 0 : arrivals.back(), 7000000000LL + n * q + heldUp(random)));

        // The frame thread: two frames may wait, the oldest goes first.
        VMRAVFoundationImpl::AnnouncementGrid grid;
        std::deque<int> waiting;
        std::vector<std::pair<int, int64_t>> announced;
        size_t next = 0;
        for (int64_t now = arrivals.front(); next < arrivals.size() || !waiting.empty(); now += 250000) {
            for (; next < arrivals.size() && arrivals[next] <= now; ++next) {
                waiting.push_back(int(next));
                if (waiting.size() > 2)
                    waiting.pop_front();
            }
            if (!waiting.empty() && grid.nanosecondsToWait(now, rate) <= 0) {
                grid.announced(now, rate);
                announced.emplace_back(waiting.front(), now);
                waiting.pop_front();
            }
        }
        EXPECT_EQ(announced.size(), arrivals.size()) << "every frame announced";
        std::set<int64_t> frameTimes;
        for (const auto& [n, at] : announced) {
            EXPECT_TRUE(frameTimes.insert(grid.slotOf(at, rate)).second) << "frame " << n << " shares its frame time";
            EXPECT_GE(at, arrivals[size_t(n)]);
        }
    }
}
