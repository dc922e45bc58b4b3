// The session's one-frame slot, the sample buffers it lends and the frame-driven timer, with
// frames handed to the session as its frame thread hands them.
#include "SharedSurface.h"
#include "VMRAVFoundationImpl.h"
#include "VMRAVFoundationTimer.h"
#include "VMRAVSampleBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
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

namespace {
// A stream's frame: the scene frame it shows, the compositor's time stamp and how long after it
// the frame reached the session (ms).
struct StreamFrame {
    int number;
    double stampMs;
    double lagMs;
};

// 40 frames of a client drawing at 30 a second as a headless compositor sent them on a loaded
// machine (every one of them), with how long the capture engine took over each announcement
// there. The engine often takes longer than a frame time, so frames wait behind it.
const StreamFrame kLoadedStream[] = {
    {87, 0.0, 29.3},     {88, 37.8, 28.1},    {89, 72.5, 24.8},    {90, 97.3, 14.0},    {91, 133.7, 27.1},
    {92, 169.7, 21.5},   {93, 190.1, 32.2},   {94, 226.9, 15.4},   {95, 263.9, 27.0},   {96, 300.5, 17.1},
    {97, 323.5, 21.1},   {98, 360.9, 23.1},   {99, 397.5, 13.9},   {100, 434.3, 17.4},  {101, 458.5, 29.1},
    {102, 494.4, 29.3},  {103, 530.6, 21.9},  {104, 567.1, 16.8},  {105, 589.5, 25.7},  {106, 626.0, 13.0},
    {107, 662.8, 21.4},  {108, 699.3, 20.5},  {109, 723.7, 23.5},  {110, 761.3, 14.6},  {111, 797.1, 21.2},
    {112, 832.3, 28.4},  {113, 868.3, 24.2},  {114, 893.5, 20.0},  {115, 929.6, 28.2},  {116, 967.9, 30.8},
    {117, 1004.6, 23.7}, {118, 1029.5, 23.8}, {119, 1066.0, 23.7}, {120, 1102.7, 27.7}, {121, 1139.4, 17.9},
    {122, 1159.3, 14.3}, {123, 1197.7, 26.5}, {124, 1235.3, 31.4}, {125, 1271.4, 13.7}, {126, 1291.0, 14.9},
};
const double kLoadedEngineMs[] = {18, 23, 50, 31, 25, 21, 26, 30, 30, 32, 37, 26, 49, 56, 39, 13, 26,
                                  42, 14, 21, 91, 31, 34, 76, 71, 33, 34, 33, 24, 48, 22, 24, 17};

struct Announcement {
    int number;
    int64_t slot;
    int64_t point; // the time it stands for
    int64_t at;    // when it was announced
    int64_t arrived;
};

// The frame thread on a stream at the rate asked for (rateFor: the rate once that many frames
// were announced; the thread reads it before each frame): up to four frames wait, the oldest goes
// first, and each announcement keeps the thread for as long as the engine takes over it.
std::vector<Announcement> announceStream(const std::vector<StreamFrame>& frames, const std::vector<double>& engineMs, int* lost,
                                         int* gaveWay, const std::function<int(size_t)>& rateFor)
{
    const int64_t t0 = 7000000000LL;
    auto ns = [](double ms) { return int64_t(ms * 1e6); };
    VMRAVFoundationImpl::AnnouncementGrid grid;
    std::deque<size_t> waiting;
    std::vector<Announcement> out;
    *lost = 0;
    *gaveWay = 0;
    size_t next = 0;
    int64_t busyUntil = 0;
    auto arrival = [&](size_t i) { return t0 + ns(frames[i].stampMs + frames[i].lagMs); };
    for (int64_t now = arrival(0); next < frames.size() || !waiting.empty(); now += 250000) {
        for (; next < frames.size() && arrival(next) <= now; ++next) {
            waiting.push_back(next);
            if (waiting.size() > 4) {
                waiting.pop_front();
                ++*lost;
            }
        }
        if (waiting.empty() || now < busyUntil)
            continue;
        grid.useRate(rateFor(out.size()));
        auto stampOf = [&](size_t i) { return t0 + ns(frames[waiting[i]].stampMs); };
        const VMRAVFoundationImpl::AnnouncementGrid::Next n = grid.next(waiting.size(), stampOf, now);
        *gaveWay += int(n.givingWay);
        waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(n.givingWay));
        if (n.point > now)
            continue;
        grid.take(n.slot, stampOf(0));
        out.push_back({frames[waiting.front()].number, n.slot, n.point, now, arrival(waiting.front())});
        waiting.pop_front();
        busyUntil = now + ns(engineMs[out.size() % engineMs.size()]);
    }
    return out;
}

std::vector<Announcement> announceStream(const std::vector<StreamFrame>& frames, const std::vector<double>& engineMs, int* lost,
                                         int* gaveWay, int rate = 30)
{
    return announceStream(frames, engineMs, lost, gaveWay, [rate](size_t) { return rate; });
}
} // namespace

// The compositor's frames of a program drawing at the capture rate reach the session unevenly (a
// busy machine holds one up and hands the next on right behind it), and the capture engine that
// each announcement runs takes longer than a frame time over some frames, so the next ones wait
// behind it. Each frame still stands for the frame time its time stamp gives it: one frame time
// of its own, as many frame times after the first as the scene frames it shows, so none shares a
// movie slot and none is lost; none is announced before it came or before the point it stands
// for. Announced as they could go, at the moments they went, frames that waited behind a long
// announcement would fall into the frame time after theirs, and the next one would be lost.
//
// A compositor that paints at 60 a second shows a program drawing at 30 one refresh late now and
// then (it missed a refresh): that frame's stamp is half a frame time and a little late, and it
// would take the frame time of the next frame, which comes right behind it; it takes the free
// frame time before. A frame later still, announced in the next frame time before the next frame
// came, moves the frames after it on by one frame time each; each keeps its frame time though the
// next one comes before its point. There the first frame, which begins the grid, came late
// against the frames' rhythm (as the stream's first frame of a take, which shows whatever was on
// the screen when the stream began), so the frames fall before the points. Whether the frame
// thread looked at a late frame before the next one came or only after (a busy machine held the
// thread up, or PipeWire handed both on at once) loses none; the harness looks again at every
// step, which is the least favourable case.
TEST(SckitSession, FramesThatComeUnevenlyAreAnnouncedOneInEachFrameTime)
{
    const int64_t q = VMRAVFoundationImpl::AnnouncementGrid::quantum(30);
    std::vector<StreamFrame> loaded(std::begin(kLoadedStream), std::end(kLoadedStream));
    // 600 frames whose stamps wobble by up to a quarter of a frame time either way and reach the
    // session up to two frame times late, with every seventh scene frame never sent.
    std::vector<StreamFrame> wobbling;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> wobble(-q / 4e6, q / 4e6), lag(1, 2 * q / 1e6);
    for (int n = 0; n < 600; ++n)
        if (n % 7 != 3)
            wobbling.push_back({n, n * q / 1e6 + wobble(random), lag(random)});
    // 300 frames falling 10 ms before the points, every ninth one late: by a refresh and a
    // little, with the next one right behind it, or by two thirds of a frame time, reaching the
    // session before the next one does.
    const double ms = q / 1e6, refresh = ms / 2;
    std::vector<StreamFrame> missedRefreshes{{0, 0, 3}}, twoThirdsLate{{0, 0, 3}};
    for (int n = 1; n < 300; ++n) {
        const bool late = n % 9 == 4;
        missedRefreshes.push_back({n, n * ms - 10 + (late ? refresh + 1.5 : 0), 2.0 + (n % 4)});
        twoThirdsLate.push_back({n, n * ms - 10 + (late ? 2 * ms / 3 : 0), n % 9 == 5 ? 12.0 : 2.0 + (n % 3)});
    }
    const struct {
        const char* what;
        std::vector<StreamFrame> frames;
        std::vector<double> engineMs;
        bool movedOn; // frames after a late one may go a frame time later each
    } cases[] = {
        {"as a loaded machine's compositor sent them", loaded, {std::begin(kLoadedEngineMs), std::end(kLoadedEngineMs)}, false},
        {"wobbling and late, some never sent, behind a quick engine", wobbling, {3}, false},
        {"wobbling and late, some never sent, behind an engine that takes two frame times over every fifth", wobbling,
         {3, 3, 3, 3, 2 * ms}, false},
        {"one refresh late now and then, behind a quick engine", missedRefreshes, {1}, false},
        {"one refresh late now and then, behind an engine that holds the thread up a refresh over every third", missedRefreshes,
         {1, 1, refresh}, false},
        {"two thirds of a frame time late now and then, behind a quick engine", twoThirdsLate, {1}, true},
        {"two thirds of a frame time late now and then, behind an engine that holds the thread up a refresh over every third",
         twoThirdsLate, {1, 1, refresh}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int lost = 0, gaveWay = 0;
        const std::vector<Announcement> announced = announceStream(c.frames, c.engineMs, &lost, &gaveWay);
        EXPECT_EQ(lost + gaveWay, 0);
        ASSERT_EQ(announced.size(), c.frames.size()) << "every frame announced";
        for (size_t i = 0; i < announced.size(); ++i) {
            const Announcement& a = announced[i];
            if (!c.movedOn) {
                EXPECT_EQ(a.slot - announced.front().slot, a.number - announced.front().number) << "scene frame " << a.number;
            } else if (i > 0) {
                EXPECT_GT(a.slot, announced[i - 1].slot) << "scene frame " << a.number;
            }
            EXPECT_LE(a.point - a.arrived, int64_t(1.5 * q)) << "scene frame " << a.number << " waits past the frame time after its own";
            EXPECT_EQ(a.point - announced.front().point, (a.slot - announced.front().slot) * q);
            EXPECT_GE(a.at, a.arrived);
            EXPECT_GE(a.at, a.point);
        }
    }
}

// A take's stream as a headless compositor that refreshes every 12 ms sends it while a program
// starts: the first frame, a while without frames, then about a third of a second of frames at
// some 50 a second (the screen settling), then the program's frames at 30 a second, each shown
// at the next refresh after it was drawn, so 24 or 36 ms apart. The frames of the settling
// screen come faster than the rate and some give way; they leave the grid's points ahead of
// the program's frames, whose own times then take the frame times the settling ones took.
// Every frame of the program still goes on, each in a frame time of its own.
TEST(SckitSession, AfterFramesFasterThanTheRateEveryFrameOfAProgramAtTheRateGoesOn)
{
    const double ms = VMRAVFoundationImpl::AnnouncementGrid::quantum(30) / 1e6;
    const double refresh = 12;
    for (const double settlingMs : {18.0, 20.0, 23.0}) {
        for (const double phaseMs : {0.0, 4.0, 8.0}) {
            for (unsigned seed = 1; seed <= 12; ++seed) {
                SCOPED_TRACE(testing::Message() << "settling frames " << settlingMs << " ms apart, phase " << phaseMs << " ms, seed " << seed);
                std::mt19937 random(seed);
                std::uniform_real_distribution<double> jitter(-3, 3), settlingLag(15, 22), lag(10, 17);
                std::vector<StreamFrame> frames{{-1, 0, 40}};
                for (double t = 4.2 * ms; t < 10.5 * ms; t += settlingMs + jitter(random))
                    frames.push_back({-1, t, settlingLag(random)});
                const int firstOfProgram = 11, frameCount = 70;
                for (int n = firstOfProgram; n < firstOfProgram + frameCount; ++n)
                    frames.push_back({n, std::ceil((n * ms + phaseMs) / refresh) * refresh, lag(random)});
                int lost = 0, gaveWay = 0;
                const std::vector<Announcement> announced = announceStream(frames, {1}, &lost, &gaveWay);
                EXPECT_EQ(lost, 0);
                std::set<int> programFrames;
                for (size_t i = 0; i < announced.size(); ++i) {
                    const Announcement& a = announced[i];
                    if (a.number >= 0)
                        programFrames.insert(a.number);
                    if (i > 0)
                        EXPECT_GT(a.slot, announced[i - 1].slot);
                    EXPECT_GE(a.at, a.point);
                    EXPECT_GE(a.at, a.arrived);
                }
                EXPECT_EQ(programFrames.size(), size_t(frameCount)) << "frames of the program lost";
            }
        }
    }
}

// A stream that comes faster than the asked rate (a preview at 12 frames a second of a screen
// drawn at 30): of the frames that would take one frame time the newest goes on, each frame time
// gets one, and none is older when it goes than the frames that wait behind it allow.
TEST(SckitSession, OfAStreamFasterThanTheRateTheNewestFrameOfEachFrameTimeGoesOn)
{
    const int64_t q30 = VMRAVFoundationImpl::AnnouncementGrid::quantum(30);
    std::vector<StreamFrame> frames;
    for (int n = 0; n < 300; ++n)
        frames.push_back({n, n * q30 / 1e6, 20});
    int lost = 0, gaveWay = 0;
    const std::vector<Announcement> announced = announceStream(frames, {3}, &lost, &gaveWay, 12);
    EXPECT_EQ(lost, 0) << "the oldest waiting frames gave way before the frame thread had to drop one";
    EXPECT_GT(gaveWay, 0);
    const int64_t q12 = VMRAVFoundationImpl::AnnouncementGrid::quantum(12);
    ASSERT_GE(announced.size(), size_t(110));
    for (size_t i = 1; i < announced.size(); ++i) {
        EXPECT_EQ(announced[i].slot, announced[i - 1].slot + 1);
        EXPECT_EQ(announced[i].point - announced[i - 1].point, q12);
        // The newest of its frame time: the next scene frame had not come yet, or takes a later one.
        const Announcement& a = announced[i];
        const int64_t lag = 20000000;
        const int64_t t0 = a.arrived - a.number * q30 - lag;
        const int64_t nextStamp = t0 + (a.number + 1) * q30;
        EXPECT_TRUE(nextStamp + lag > a.at || nextStamp >= a.point + q12 / 2) << "scene frame " << a.number;
    }
}

// The capture rate changes while the stream runs (the engine lowers it, and raises it again):
// from the frame after the change each frame time is one of the new rate, reckoned from the
// point of the last frame before it; a stream faster than the new rate gives one frame to each
// frame time. Back at the stream's own rate the grid, whose points never go back, begins behind
// the frames that came since the last point of the slower rate: while it catches up with them
// one frame may give way, and then every scene frame goes on in a frame time of its own again.
// No frame waits so long that the frame thread must drop one.
TEST(SckitSession, AChangeOfRateMidStreamTakesEffectAtTheNextFrame)
{
    const int64_t q30 = VMRAVFoundationImpl::AnnouncementGrid::quantum(30);
    const int64_t q12 = VMRAVFoundationImpl::AnnouncementGrid::quantum(12);
    std::vector<StreamFrame> frames;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> wobble(-q30 / 4e6, q30 / 4e6), lag(1, 2 * q30 / 1e6);
    for (int n = 0; n < 900; ++n)
        frames.push_back({n, n * q30 / 1e6 + wobble(random), lag(random)});
    // 30 a second for 120 announcements, 12 for the next 60, then 30 again.
    const size_t lowered = 120, raised = 180, caughtUp = raised + 20;
    const auto rateFor = [&](size_t announced) { return announced < lowered || announced >= raised ? 30 : 12; };
    int lost = 0, gaveWay = 0;
    const std::vector<Announcement> a = announceStream(frames, {3}, &lost, &gaveWay, rateFor);
    EXPECT_EQ(lost, 0);
    ASSERT_GT(a.size(), caughtUp + 300);
    for (size_t i = 1; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(a[i].number, a[i - 1].number);
        EXPECT_GE(a[i].at, a[i].point);
        EXPECT_GE(a[i].at, a[i].arrived);
        const int64_t step = a[i].point - a[i - 1].point;
        if (i < lowered || i >= caughtUp) {
            EXPECT_EQ(step, (a[i].number - a[i - 1].number) * q30) << "scene frame " << a[i].number;
        } else if (i < raised) {
            // Each frame time of the new rate has its frame, the first one frame time after the
            // last point of the old rate.
            EXPECT_EQ(step, q12);
        } else {
            EXPECT_GT(step, 0);
            EXPECT_EQ(step % q30, 0);
        }
    }
    EXPECT_LE((a.back().number - a[raised - 1].number) - int(a.size() - raised), 1) << "scene frames lost back at 30";
    EXPECT_EQ(a.back().number - a[caughtUp].number, int(a.size() - 1 - caughtUp)) << "every scene frame goes on";
}
