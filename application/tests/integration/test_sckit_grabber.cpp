// The screen grabber on frames of the capture session: the same pixels as the X server holds,
// with the cursor drawn in by the session; the rate and area kept in step; frames of the other
// path refused; a pipeline whose pool and timer follow the session; and frames that come at the
// capture rate each keep a movie slot of their own.
#include "CapturePipelineController.h"
#include "GLCalls.h"
#include "GLRenderers.h"
#include "ScreenCursor.h"
#include "ScreenDisplays.h"
#include "ScreenGrabber.h"
#include "ScreenShmGrabber.h"
#include "TextureManager.h"
#include "UserDefaults.h"
#include "VMRAVFoundationCapturedFrame.h"
#include "VMRAVFoundationLoader.h"
#include "VMRAVFoundationTextureGrabber.h"
#include "support/PipelineTestSupport.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>
// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <QScopeGuard>

#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

constexpr int64_t kTick = 1000000000 / 30;

// Forwards to a real session and notes the rates it is sent.
class RateNotingSession : public VMRAVFoundation {
public:
    explicit RateNotingSession(std::shared_ptr<VMRAVFoundation> s) : s_(std::move(s)) {}
    bool startUsing(uint32_t d, unsigned long r, const QRectF& a, VMRError* e) override
    {
        startRate = r;
        return s_->startUsing(d, r, a, e);
    }
    void stop() override { s_->stop(); }
    void cleanUp() override { s_->cleanUp(); }
    void setCaptureArea(const QRectF& a) override { s_->setCaptureArea(a); }
    std::shared_ptr<VMRSampleBuffer> consumeBuffer() override { return s_->consumeBuffer(); }
    void returnBuffer(const std::shared_ptr<VMRSampleBuffer>& b) override { s_->returnBuffer(b); }
    uint64_t timeCaptureWasStarted() const override { return s_->timeCaptureWasStarted(); }
    bool running() const override { return s_->running(); }
    float captureRate() const override { return s_->captureRate(); }
    void setCaptureRate(float r) override
    {
        lastRate = r;
        s_->setCaptureRate(r);
    }
    QRectF captureArea() const override { return s_->captureArea(); }
    float scaleFactor() const override { return s_->scaleFactor(); }
    void setScaleFactor(float f) override { s_->setScaleFactor(f); }
    uint32_t displayID() const override { return s_->displayID(); }
    void setDisplayID(uint32_t d) override { s_->setDisplayID(d); }
    VMRAVFoundationDelegate* delegate() const override { return s_->delegate(); }
    void setDelegate(VMRAVFoundationDelegate* d) override { s_->setDelegate(d); }
    double rateChangeThreshold() const override { return s_->rateChangeThreshold(); }
    void setRateChangeThreshold(double t) override { s_->setRateChangeThreshold(t); }
    QString description() const override { return s_->description(); }

    std::atomic<float> lastRate{-1};
    std::atomic<unsigned long> startRate{0};

private:
    std::shared_ptr<VMRAVFoundation> s_;
};

// A few pooled session frames; every frame handed on is kept.
class SessionPipeline : public ScreenGrabberController {
public:
    explicit SessionPipeline(const QRectF& captureArea) : area(captureArea)
    {
        for (int i = 0; i < 4; ++i)
            idle.push_back(std::make_shared<VMRAVFoundationCapturedFrame>(area.size(), false, i));
    }
    double desiredCaptureRate() override { return rate; }
    QRectF captureRect() override { return area; }
    std::recursive_timed_mutex& captureGuideLock() override { return guide; }
    std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle() override
    {
        std::lock_guard g(lock);
        if (idle.empty())
            return nullptr;
        auto f = idle.back();
        idle.pop_back();
        return f;
    }
    void returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        std::lock_guard g(lock);
        idle.push_back(f);
    }
    void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        std::lock_guard g(lock);
        const uint8_t* p = f->rawDataPtr();
        pixels.emplace_back(p, p + f->bufferBytesPerRow() * f->bufferHeight());
        bytesPerRow = f->bufferBytesPerRow();
        idle.push_back(f);
    }
    QSizeF roundedOutputSize() override { return area.size(); }
    bool useYuvPipeline() override { return false; }
    bool useRec709() override { return false; }

    QRectF area;
    std::atomic<double> rate{0};
    std::recursive_timed_mutex guide;
    std::mutex lock;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> idle;
    std::vector<std::vector<uint8_t>> pixels;
    long bytesPerRow = 0;
};

std::vector<uint32_t> serverPixels(const QRect& r)
{
    Display* dpy = XOpenDisplay(nullptr);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()), AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x)
            out.push_back(uint32_t(XGetPixel(img, x, y)) & 0xffffff);
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return out;
}

// 0xRRGGBB of an 'ARGB' pixel of a read-back frame.
uint32_t rgbAt(const std::vector<uint8_t>& data, long bytesPerRow, int x, int y)
{
    const uint8_t* p = data.data() + y * bytesPerRow + x * 4;
    return (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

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

class SckitGrabber : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenShmGrabber::available() || !GLRenderers::available())
            GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
        XFakeInput().moveTo(1, 1);
        window = std::make_unique<XTestClientWindow>(kArea, QStringLiteral("Session target"), 0x204060);
        window->fillRect(QRect(10, 10, 60, 40), 0xff0000);
        window->fillRect(QRect(80, 10, 60, 40), 0x00ff00);
        window->fillRect(QRect(150, 60, 61, 41), 0x7f3fc0);
        window->sync();
    }
    QRectF yUp(const QRect& r) const
    {
        const int H = ScreenDisplays::mainDisplayBounds().height();
        return QRectF(r.x(), H - r.y() - r.height(), r.width(), r.height());
    }
    const QRect kArea{400, 300, 320, 200};
    XSessionLock lock;
    std::unique_ptr<XTestClientWindow> window;
};

} // namespace

TEST_F(SckitGrabber, FramesFromTheSessionEqualTheServersPixelsWithTheCursorIn)
{
    SessionPipeline pipe(yUp(kArea));
    pipe.rate = 12.5;
    VMRError error;
    auto real = VMRAVFoundationLoader::createVMRAVFoundationInstance(&error);
    ASSERT_TRUE(real) << qPrintable(error.description());
    auto session = std::make_shared<RateNotingSession>(real);
    auto textureGrabber = std::make_shared<VMRAVFoundationTextureGrabber>(session);
    EXPECT_EQ(session->rateChangeThreshold(), 2.0);
    ScreenGrabber::Options o;
    o.textureGrabber = textureGrabber;
    o.screenUpdates = false;
    auto grabber = ScreenGrabber::initWithController(&pipe, o);
    ASSERT_TRUE(grabber);
    grabber->start();
    EXPECT_EQ(session->startRate.load(), 25u) << "started before any rate was set";
    EXPECT_TRUE(real->running());
    EXPECT_EQ(real->delegate() != nullptr, true) << "the capture timer listens to the session";

    // The session's frames drive the capture timer; something changes all the time.
    auto framesAfter = [&](size_t n) {
        return waitFor([&] {
            window->fillRect(QRect(10, 10, 60, 40), 0xff0000);
            window->sync();
            std::lock_guard g(pipe.lock);
            return pipe.pixels.size() >= n;
        }, 5000);
    };
    ASSERT_TRUE(framesAfter(4));
    EXPECT_EQ(session->lastRate.load(), 12.5f) << "the pipeline's rate reaches the session at a grab";
    EXPECT_EQ(real->captureRate(), 12.0f);
    const std::vector<uint32_t> server = serverPixels(kArea);
    auto differences = [&](const std::vector<uint8_t>& frame, QString* first) {
        int n = 0;
        for (int y = 0; y < kArea.height(); ++y)
            for (int x = 0; x < kArea.width(); ++x) {
                const uint32_t got = rgbAt(frame, pipe.bytesPerRow, x, y), want = server[size_t(y * kArea.width() + x)];
                if (got != want && n++ == 0 && first)
                    *first = QStringLiteral("(%1,%2): got %3 want %4").arg(x).arg(y).arg(got, 6, 16).arg(want, 6, 16);
            }
        return n;
    };
    {
        std::lock_guard g(pipe.lock);
        QString first;
        EXPECT_EQ(differences(pipe.pixels.back(), &first), 0) << first.toStdString();
    }

    // With the pointer over the area, the frames show the cursor where the server has none.
    const QPoint at(200, 150);
    XFakeInput().moveTo(kArea.x() + at.x(), kArea.y() + at.y());
    CursorImage cursor;
    ASSERT_TRUE(ScreenCursor::currentCursor(cursor));
    size_t seen = 0;
    {
        std::lock_guard g(pipe.lock);
        seen = pipe.pixels.size();
    }
    ASSERT_TRUE(framesAfter(seen + 4));
    grabber->stop();
    EXPECT_EQ(real->delegate(), nullptr) << "the grabber's stop detaches its timer";
    EXPECT_FALSE(real->running());
    std::lock_guard g(pipe.lock);
    int opaque = 0, drawn = 0;
    const QPoint topLeft = at - cursor.hotSpot;
    for (int y = 0; y < cursor.image.height(); ++y)
        for (int x = 0; x < cursor.image.width(); ++x) {
            const QPoint p = topLeft + QPoint(x, y);
            if (qAlpha(cursor.image.pixel(x, y)) != 255 || !QRect(QPoint(0, 0), kArea.size()).contains(p))
                continue;
            ++opaque;
            drawn += rgbAt(pipe.pixels.back(), pipe.bytesPerRow, p.x(), p.y()) == (cursor.image.pixel(x, y) & 0xffffff);
        }
    ASSERT_GT(opaque, 0);
    EXPECT_EQ(drawn, opaque);
    EXPECT_GT(differences(pipe.pixels.back(), nullptr), 0) << "the server's own picture has no cursor";
}

TEST_F(SckitGrabber, FramesOfTheCopyPathAreRefused)
{
    VMRError error;
    auto textureGrabber = std::make_shared<VMRAVFoundationTextureGrabber>(VMRAVFoundationLoader::createVMRAVFoundationInstance(&error));
    TextureGrabberParameters p;
    p.frame = std::make_shared<GLCapturedRawFrame>(QSizeF(64, 64), false, 0);
    EXPECT_EQ(textureGrabber->textureGrabberFrameStart(&p), nullptr);
    pipelinetest::clearCapturedLogLines();
    EXPECT_TRUE(textureGrabber->captureOutputRects(nullptr, &p).isEmpty());
    EXPECT_TRUE(pipelinetest::capturedLogLines().join('\n').contains(
        "System provided us an incorrect buffer type. We expect type: VMRAVFoundationCapturedFrame"));
    p.frame = std::make_shared<VMRAVFoundationCapturedFrame>(QSizeF(64, 64), false, 1);
    EXPECT_EQ(textureGrabber->frameFromParameters(&p), p.frame);
}

namespace {
class SessionGrabberStages : public pipelinetest::FakeStageFactory {
public:
    std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController& controller) override
    {
        auto g = ScreenGrabber::initWithPipeline(controller, {});
        made = g.get();
        return g;
    }
    ScreenGrabber* made = nullptr;
};
} // namespace

TEST_F(SckitGrabber, WithTheUserDefaultOnThePipelineRunsOnTheSession)
{
    UserDefaults::standard().setBool(VMRAVFoundationLoader::kUseScreenCaptureSession, true);
    auto reset = qScopeGuard([] { UserDefaults::standard().removeObjectForKey(VMRAVFoundationLoader::kUseScreenCaptureSession); });
    pipelinetest::FakeRectProvider provider;
    provider.rect = yUp(kArea);
    SessionGrabberStages stages;
    auto pipeline = CapturePipelineController::create(QSizeF(320, 200), true, 30.0, &provider, 0, false, 0, nullptr, nullptr, stages);
    ASSERT_TRUE(pipeline);
    ASSERT_TRUE(stages.made);
    ScreenGrabber* grabber = stages.made;
    ASSERT_TRUE(grabber->sessionGrabber());
    EXPECT_EQ(grabber->screenRefreshRate(), 30.0);
    pipeline->start();
    for (int i = 0; i < 500 && grabber->frame_number() < 4; ++i) {
        window->fillRect(QRect(80, 10, 60, 40), (i % 2) ? 0x00ff00 : 0x00fe00);
        window->sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(grabber->frame_number(), 4);
    EXPECT_GT(pipeline->lastFrameMicroseconds(), pipeline->firstFrameMicroseconds()) << "read-back frames reached the pipeline";
    auto frame = pipeline->getFrameFromIdle();
    EXPECT_TRUE(std::dynamic_pointer_cast<VMRAVFoundationCapturedFrame>(frame)) << "the pool holds session frames";
    pipeline->returnFrameToIdlePile(frame);
    pipeline->stop();
    pipeline->abort();
    pipeline->dispose();
    EXPECT_TRUE(pipeline->disposed());
}

namespace {
std::atomic<uint64_t> scriptedNow{0};
uint64_t scriptedClock() { return scriptedNow.load(); }

// One frame of the scripted session: a plain colour that carries its number.
class NumberedSample : public VMRSampleBuffer {
public:
    NumberedSample(QSize size, int number) : size_(size), pixels_(size_t(size.width() * size.height()), colourOf(number)) {}
    static uint32_t colourOf(int number) { return 0xff000080u | (uint32_t(number & 0xff) << 16) | (uint32_t((number >> 8) & 0xff) << 8); }
    static int numberOf(uint32_t rgb) { return int((rgb >> 16) & 0xff) | int(((rgb >> 8) & 0xff) << 8); }
    uint32_t width() const override { return uint32_t(size_.width()); }
    uint32_t height() const override { return uint32_t(size_.height()); }
    uint32_t bytesPerRow() const override { return uint32_t(size_.width() * 4); }
    const uint8_t* pixelBuffer() const override { return reinterpret_cast<const uint8_t*>(pixels_.data()); }
    QRectF areaOnDisplay() const override { return {}; }
    void updateTextureFromSampleBuffer(uint32_t name) override
    {
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, name);
        GLCalls::texImage2D(GL_TEXTURE_RECTANGLE, GL_RGBA, size_.width(), size_.height(), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                            pixels_.data());
    }
    void releaseCMSampleBuffer() override {}
    QString description() const override { return QStringLiteral("<NumberedSample>"); }

private:
    QSize size_;
    std::vector<uint32_t> pixels_;
};

// A capture session whose frames come when the test delivers them, on the test's thread, at the
// test's clock; it keeps the newest in its slot, as the real one does.
class ScriptedSession : public VMRAVFoundation {
public:
    explicit ScriptedSession(QSize size) : size_(size) {}
    // standsFor: the time the frame stands for on the session's grid (0: none given).
    void deliver(int number, int64_t at, int64_t standsFor = 0)
    {
        scriptedNow.store(uint64_t(at));
        standsFor_.store(standsFor);
        {
            // Of the area the grabber asks for (its capture area and a margin), once it has.
            std::lock_guard g(lock_);
            const QSize size = area_.isEmpty() ? size_ : area_.toAlignedRect().size();
            slot_ = std::make_shared<NumberedSample>(size, number);
        }
        if (VMRAVFoundationDelegate* d = delegate_.load())
            d->vmrAVFoundationReceivedAnotherFrame(this);
    }
    // A frame time without a frame: ticks the delegate when it wants that.
    bool passWithoutFrame(int64_t at)
    {
        scriptedNow.store(uint64_t(at));
        VMRAVFoundationDelegate* d = delegate_.load();
        if (!d || !d->vmrAVFoundationWantsTickWithoutFrame(this))
            return false;
        d->vmrAVFoundationReceivedAnotherFrame(this);
        return true;
    }
    bool startUsing(uint32_t, unsigned long, const QRectF& a, VMRError*) override
    {
        std::lock_guard g(lock_);
        area_ = a;
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
    void cleanUp() override { stop(); }
    void setCaptureArea(const QRectF& a) override
    {
        std::lock_guard g(lock_);
        area_ = a;
    }
    std::shared_ptr<VMRSampleBuffer> consumeBuffer() override
    {
        std::lock_guard g(lock_);
        return std::move(slot_);
    }
    void returnBuffer(const std::shared_ptr<VMRSampleBuffer>&) override {}
    uint64_t timeCaptureWasStarted() const override { return 0; }
    bool running() const override { return running_; }
    float captureRate() const override { return 30; }
    void setCaptureRate(float) override {}
    QRectF captureArea() const override
    {
        std::lock_guard g(lock_);
        return area_;
    }
    float scaleFactor() const override { return 1; }
    void setScaleFactor(float) override {}
    uint32_t displayID() const override { return ScreenDisplays::mainDisplayID(); }
    void setDisplayID(uint32_t) override {}
    VMRAVFoundationDelegate* delegate() const override { return delegate_.load(); }
    void setDelegate(VMRAVFoundationDelegate* d) override { delegate_.store(d); }
    double rateChangeThreshold() const override { return 2; }
    void setRateChangeThreshold(double) override {}
    QString description() const override { return QStringLiteral("<ScriptedSession>"); }
    int64_t announcedFrameTime() const override { return standsFor_.load(); }

private:
    const QSize size_;
    std::atomic<int64_t> standsFor_{0};
    mutable std::mutex lock_; // the slot and the area
    std::shared_ptr<VMRSampleBuffer> slot_;
    QRectF area_;
    std::atomic<VMRAVFoundationDelegate*> delegate_{nullptr};
    std::atomic<bool> running_{false};
};

// Notes the number and the movie time of every frame handed on.
class NumberNotingPipeline : public SessionPipeline {
public:
    using SessionPipeline::SessionPipeline;
    void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        std::lock_guard g(lock);
        const uint8_t* p = f->rawDataPtr();
        handedOn.emplace_back(NumberedSample::numberOf((uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]), f->timeStamp());
        idle.push_back(f);
    }
    bool awaitingFirstFrames() override { return awaiting.load(); }
    std::vector<std::pair<int, int64_t>> handedOn;
    std::atomic<bool> awaiting{false};
};

// The scripted clock's time when a grabber on the scripted session starts.
constexpr int64_t kScriptStart = 100LL * 1000000000;

// A grabber on the scripted session and its clock, started at kScriptStart.
std::unique_ptr<ScreenGrabber> startedOnScript(ScreenGrabberController& pipe, const std::shared_ptr<ScriptedSession>& session)
{
    ScreenGrabber::Options o;
    o.clock = scriptedClock;
    o.textureGrabber = std::make_shared<VMRAVFoundationTextureGrabber>(session);
    o.screenUpdates = false;
    scriptedNow.store(uint64_t(kScriptStart));
    auto grabber = ScreenGrabber::initWithController(&pipe, o);
    if (grabber)
        grabber->start();
    return grabber;
}

// A grabber on a scripted session of a small area, its pipeline at 30 frames a second.
struct ScriptedGrabber {
    ScriptedGrabber(const QRectF& yUpArea, QSize size) : pipe(yUpArea), session(std::make_shared<ScriptedSession>(size))
    {
        pipe.rate = 30;
        grabber = startedOnScript(pipe, session);
    }
    NumberNotingPipeline pipe;
    std::shared_ptr<ScriptedSession> session;
    std::unique_ptr<ScreenGrabber> grabber;
};
} // namespace

// The compositor sends no frames while the screen is still. While a recording waits for its
// first frames the grabber asks the session for a tick in each frame time without a frame, and
// hands the still picture on at each one in a movie slot of its own; afterwards it asks no more.
TEST_F(SckitGrabber, WhileARecordingWaitsForItsFirstFramesAStillScreenStillGivesOneAtEveryFrameTime)
{
    const QRect area(kArea.topLeft(), QSize(64, 48));
    NumberNotingPipeline pipe(yUp(area));
    pipe.rate = 30;
    pipe.awaiting = true;
    auto session = std::make_shared<ScriptedSession>(area.size());
    const int64_t start = kScriptStart;
    auto grabber = startedOnScript(pipe, session);
    ASSERT_TRUE(grabber);
    // The first frame tells the session the area the grabber asks for; the second is the still
    // screen's picture.
    session->deliver(6, start);
    session->deliver(7, start + kTick);
    const int stillTicks = 20;
    for (int n = 2; n < 2 + stillTicks; ++n)
        ASSERT_TRUE(session->passWithoutFrame(start + n * kTick)) << "frame time " << n;
    pipe.awaiting = false;
    EXPECT_FALSE(session->passWithoutFrame(start + (2 + stillTicks) * kTick));
    grabber->stop();

    std::lock_guard g(pipe.lock);
    std::set<int64_t> stamps;
    int still = 0;
    for (const auto& [number, stamp] : pipe.handedOn) {
        EXPECT_TRUE(stamps.insert(stamp).second) << "two frames share a slot";
        still += number == 7;
    }
    EXPECT_GE(still, stillTicks) << "the still picture at every frame time";
}

// A program drawing at the capture rate makes the session deliver its frames at that rhythm;
// each one is a tick, and the grid point it passed gives its movie slot. Frames that come close
// to the grid points fall now on one side, now on the other: two share a slot and one is lost.
// The grid starts half a quantum from the first frame, so frames on its cadence come between
// its points, and it moves out of the way of frames on another cadence.
TEST_F(SckitGrabber, SessionFramesAtTheCaptureRateEachKeepTheirOwnMovieSlot)
{
    const struct {
        const char* what;
        double firstAfter; // where the drawing's frames come, in quanta after the first frame's cadence
        bool expectMoves;
    } cases[] = {
        {"on the first frame's cadence", 0.0, false},
        {"half a quantum off the first frame's cadence", 0.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect area(kArea.topLeft(), QSize(64, 48));
        ScriptedGrabber rig(yUp(area), area.size());
        auto& [pipe, session, grabber] = rig;
        const int64_t start = kScriptStart;
        ASSERT_TRUE(grabber);
        ASSERT_NE(session->delegate(), nullptr);
        // 20 s at 30 fps, each frame up to 2 ms off its time; the first one starts the grid.
        std::mt19937 random(11);
        std::uniform_int_distribution<int64_t> wobble(-2000000, 2000000);
        const int frames = 600;
        session->deliver(0, start);
        for (int n = 1; n < frames; ++n)
            session->deliver(n, start + int64_t((double(n) + c.firstAfter) * double(kTick)) + wobble(random));
        grabber->stop();

        std::lock_guard g(pipe.lock);
        std::set<int> kept;
        std::set<int64_t> stamps;
        for (const auto& [number, stamp] : pipe.handedOn) {
            if (number < frames / 2)
                continue;
            kept.insert(number);
            EXPECT_TRUE(stamps.insert(stamp).second) << "frame " << number << " shares its slot";
        }
        // The last frame is still being read back when the grabber stops.
        EXPECT_EQ(int(kept.size()), frames / 2 - 1) << "frames of the last 10 s handed on";
        if (c.expectMoves)
            EXPECT_NE(grabber->timing().gridOffset(), -kTick / 2) << "the grid moved out of the frames' way";
        else
            EXPECT_EQ(grabber->timing().gridOffset(), -kTick / 2) << "the grid starts between the frames and stays";
    }
}

// The capture engine runs on the session's frame thread: when it takes longer than a frame time
// over one frame, the next one's announcement waits and comes after the grid point that would
// have been its own. The session says which time each frame stands for, and the engine gives it
// the slot of that time: every frame keeps a slot of its own. Taken at the moment its
// announcement came, a frame that waited would take the next frame's slot, and the next frame
// would be lost.
TEST_F(SckitGrabber, SessionFramesWhoseAnnouncementsWaitedKeepTheSlotsOfTheTimesTheyStandFor)
{
    const QRect area(kArea.topLeft(), QSize(64, 48));
    ScriptedGrabber rig(yUp(area), area.size());
    auto& [pipe, session, grabber] = rig;
    const int64_t start = kScriptStart;
    ASSERT_TRUE(grabber);
    // 10 s at 30 fps; the engine takes 1.6 frame times over every fourth frame.
    const int frames = 300;
    int64_t free = start;
    for (int n = 0; n < frames; ++n) {
        const int64_t standsFor = start + n * kTick;
        const int64_t at = std::max(standsFor, free);
        session->deliver(n, at, standsFor);
        free = at + (n % 4 == 1 ? kTick * 8 / 5 : kTick / 10);
    }
    grabber->stop();

    std::lock_guard g(pipe.lock);
    std::set<int> kept;
    std::set<int64_t> stamps;
    for (const auto& [number, stamp] : pipe.handedOn) {
        kept.insert(number);
        EXPECT_TRUE(stamps.insert(stamp).second) << "frame " << number << " shares its slot";
    }
    // The first frame tells the session the area the grabber asks for; the last one is still
    // being read back when the grabber stops.
    for (int n = 1; n < frames - 1; ++n)
        EXPECT_TRUE(kept.count(n)) << "frame " << n << " lost";
    ASSERT_FALSE(pipe.handedOn.empty());
    for (size_t i = 1; i < pipe.handedOn.size(); ++i)
        EXPECT_EQ(pipe.handedOn[i].second - pipe.handedOn[i - 1].second, kTick) << "frame " << pipe.handedOn[i].first;
}
