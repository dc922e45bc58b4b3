// The screen grabber against the real X server and Mesa: frames compared with what the server
// holds, the 4:2:2 conversion against reference arithmetic, delta frames against keyframes,
// damage rectangles, and frames that fail on the way.
#include "GLCapturedRawFrame.h"
#include "GLRenderers.h"
#include "OpenGLTextureGrabber.h"
#include "PixelBuffer.h"
#include "ScreenDisplays.h"
#include "ScreenGrabber.h"
#include "ScreenShmGrabber.h"
#include "VMRException.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>
// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

constexpr int64_t kTick = 1000000000 / 30;

// A pipeline of a few pooled frames that keeps every frame handed to it.
class FakePipeline : public ScreenGrabberController {
public:
    FakePipeline(const QRectF& captureArea, bool yuv, bool rec709 = false, QSizeF output = QSizeF())
        : area(captureArea), output_(output.isEmpty() ? captureArea.size() : output), yuv_(yuv), rec709_(rec709)
    {
        for (int i = 0; i < 4; ++i)
            idle.push_back(std::make_shared<GLCapturedRawFrame>(output_, yuv, i));
    }
    double desiredCaptureRate() override { return rate; }
    QRectF captureRect() override { return area; }
    std::recursive_timed_mutex& captureGuideLock() override { return guide; }
    std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle() override
    {
        if (idle.empty())
            return nullptr;
        auto f = idle.back();
        if (roundRobin) // the frame idle longest: its buffer holds the oldest picture
            f = idle.front(), idle.erase(idle.begin());
        else
            idle.pop_back();
        ++taken;
        return f;
    }
    void returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        ++returned;
        idle.push_back(f);
    }
    void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        delivered.push_back(f);
        keyframes.push_back(f->keyframe());
        times.push_back(f->timeStamp());
        movements.push_back(f->horiz_movement());
        const uint8_t* p = f->rawDataPtr();
        pixels.emplace_back(p, p + f->bufferBytesPerRow() * f->bufferHeight());
        if (!holdDelivered)
            idle.push_back(f);
    }
    void addFrames(int n)
    {
        for (int i = 0; i < n; ++i)
            idle.push_back(std::make_shared<GLCapturedRawFrame>(output_, yuv_, int(idle.size()) + 100));
    }
    void textureGrabCompleted() override
    {
        if (failAfterGrab)
            throw VMRException(QStringLiteral("OpenGLPop"), QStringLiteral("injected failure"));
    }
    QSizeF roundedOutputSize() override { return output_; }
    bool useYuvPipeline() override { return yuv_; }
    bool useRec709() override { return rec709_; }
    bool awaitingFirstFrames() override { return awaiting; }

    QRectF area;
    double rate = 30;
    bool awaiting = false; // a recording waits for its first frames
    bool failAfterGrab = false;
    bool holdDelivered = false; // the stages behind are slow: delivered frames stay with them
    bool roundRobin = false;    // frames come from the idle pile in the order they went in
    std::recursive_timed_mutex guide;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> idle;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> delivered;
    std::vector<std::vector<uint8_t>> pixels; // copies, as delivered
    std::vector<bool> keyframes;
    std::vector<int64_t> times; // as delivered
    std::vector<int> movements;
    int taken = 0, returned = 0;

private:
    QSizeF output_;
    bool yuv_, rec709_;
};

// The X server's own view of a rectangle (top-left coordinates), as 0xRRGGBB.
std::vector<uint32_t> serverPixels(const QRect& r)
{
    Display* dpy = XOpenDisplay(nullptr);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()), AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    out.reserve(size_t(r.width() * r.height()));
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x)
            out.push_back(uint32_t(XGetPixel(img, x, y)) & 0xffffff);
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return out;
}

// y-up capture rectangle of a top-left screen rectangle.
QRectF yUp(const QRect& r)
{
    const int H = ScreenDisplays::mainDisplayBounds().height();
    return QRectF(r.x(), H - r.y() - r.height(), r.width(), r.height());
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

class Grabber : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenShmGrabber::available() || !GLRenderers::available())
            GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
        XFakeInput().moveTo(1, 1);
        window = std::make_unique<XTestClientWindow>(kArea, QStringLiteral("Grabber target"), 0x204060);
        paintPatterns();
    }
    void paintPatterns()
    {
        window->fillRect(QRect(QPoint(0, 0), kArea.size()), 0x204060);
        window->fillRect(QRect(10, 10, 60, 40), 0xff0000);
        window->fillRect(QRect(80, 10, 60, 40), 0x00ff00);
        window->fillRect(QRect(150, 10, 60, 40), 0x0000ff);
        window->fillRect(QRect(10, 60, 60, 40), 0xffffff);
        window->fillRect(QRect(80, 60, 61, 41), 0x7f3fc0);
        for (int x = 0; x < 64; ++x) // single-pixel columns: pairs of different colours
            window->fillRect(QRect(150 + x, 60, 1, 40), (x % 3 == 0) ? 0xffff00 : (x % 3 == 1 ? 0x00ffff : 0x101010));
    }
    std::unique_ptr<ScreenGrabber> makeGrabber(FakePipeline& pipe, bool screenUpdates = false)
    {
        ScreenGrabber::Options o;
        o.screenUpdates = screenUpdates;
        o.yuvConversion = conversion;
        return ScreenGrabber::initWithController(&pipe, o);
    }
    // On freshly painted patterns, listening for the server's reports; its timers tick but
    // never capture, so the test drives the frames.
    std::unique_ptr<ScreenGrabber> startedGrabber(FakePipeline& pipe)
    {
        paintPatterns();
        auto g = makeGrabber(pipe, true);
        if (g) {
            pipe.rate = 0;
            g->start();
        }
        return g;
    }
    const QRect kArea{400, 300, 320, 200};
    ScreenGrabber::Options::Conversion conversion = ScreenGrabber::Options::Conversion::Automatic;
    XSessionLock lock;
    std::unique_ptr<XTestClientWindow> window;
};

// 0xRRGGBB of an 'ARGB' (bytes A, R, G, B) pixel.
uint32_t rgbAt(const std::vector<uint8_t>& data, long bytesPerRow, int x, int y)
{
    const uint8_t* p = data.data() + y * bytesPerRow + x * 4;
    return (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int countDifferences(const std::vector<uint8_t>& data, long bytesPerRow, const std::vector<uint32_t>& server, const QSize& s,
                     QString* first)
{
    int differences = 0;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            const uint32_t got = rgbAt(data, bytesPerRow, x, y), want = server[size_t(y * s.width() + x)];
            if (got != want && differences++ == 0 && first)
                *first = QStringLiteral("(%1,%2): got %3 want %4").arg(x).arg(y).arg(got, 6, 16).arg(want, 6, 16);
        }
    return differences;
}

// Delivered frame i shows what the server shows of the area, pixel for pixel.
testing::AssertionResult showsServerPicture(const FakePipeline& pipe, size_t i, const QRect& area)
{
    QString first;
    const int differences =
        countDifferences(pipe.pixels[i], pipe.delivered[i]->bufferBytesPerRow(), serverPixels(area), area.size(), &first);
    if (differences == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << differences << " pixels differ from the server's: " << first.toStdString();
}

} // namespace

TEST_F(Grabber, RgbFrameEqualsTheServersPixels)
{
    // The whole screen is taller than a band of the shared-memory segment: it is read in bands,
    // each of which must land at its own rows.
    const QRect screen(QPoint(0, 0), ScreenDisplays::mainDisplayBounds().size());
    ASSERT_GT(screen.height(), OpenGLTextureGrabber::bandRows(screen.width()));
    for (const QRect& area : {kArea, screen}) {
        SCOPED_TRACE(area.height());
        FakePipeline pipe(yUp(area), false);
        auto grabber = makeGrabber(pipe);
        ASSERT_TRUE(grabber);
        grabber->captureFrameWithTime(kTick);
        EXPECT_TRUE(pipe.delivered.empty()) << "a frame is handed on only after the next one is rendered";
        grabber->captureFrameWithTime(2 * kTick);
        ASSERT_EQ(pipe.delivered.size(), 1u);
        EXPECT_TRUE(pipe.keyframes[0]);
        const auto& f = pipe.delivered[0];
        EXPECT_EQ(f->timeStamp(), kTick);
        EXPECT_TRUE(showsServerPicture(pipe, 0, area));
        EXPECT_EQ(grabber->frame_number(), 2);
    }
}

TEST_F(Grabber, ScaledOutputFiltersTheScreenAtItsPlace)
{
    // About two screen pixels per output pixel: each output pixel lies within the colours of
    // the screen pixels around the place it maps to (a flipped or shifted picture would not).
    const QRectF R = yUp(kArea);
    const QSizeF out(kArea.width() / 2, kArea.height() / 2);
    FakePipeline pipe(R, false, false, out);
    auto grabber = makeGrabber(pipe);
    ASSERT_TRUE(grabber);
    grabber->captureFrameWithTime(kTick);
    grabber->captureFrameWithTime(2 * kTick);
    ASSERT_EQ(pipe.delivered.size(), 1u);
    const OutputToCapture o = ScreenGrabber::translationCoeffsFrom(IntSizeFromNSSize(out), R, false);
    const IntRect C = ScreenGrabber::outputScaleRectFromScreenRect(R, o.coeff, false);
    const int H = ScreenDisplays::mainDisplayBounds().height();
    const std::vector<uint32_t> server = serverPixels(kArea);
    const long bpr = pipe.delivered[0]->bufferBytesPerRow();
    int outside = 0;
    QString first;
    for (int y = 2; y < int(out.height()) - 2; ++y)
        for (int x = 2; x < int(out.width()) - 2; ++x) {
            const uint32_t got = rgbAt(pipe.pixels[0], bpr, x, y);
            const double sx = o.coeff * (C.origin.x + x + 0.5) - kArea.x();
            const double syUp = o.coeff * (C.origin.y + (out.height() - y - 0.5) - o.offset_y);
            const double sy = (H - syUp) - kArea.y();
            for (int shift : {16, 8, 0}) {
                int lo = 255, hi = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int px = std::clamp(int(sx) + dx, 0, kArea.width() - 1);
                        const int py = std::clamp(int(sy) + dy, 0, kArea.height() - 1);
                        const int v = int((server[size_t(py * kArea.width() + px)] >> shift) & 0xff);
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                const int v = int((got >> shift) & 0xff);
                if ((v < lo - 1 || v > hi + 1) && outside++ == 0)
                    first = QStringLiteral("(%1,%2) channel %3: %4 outside %5-%6").arg(x).arg(y).arg(shift).arg(v).arg(lo).arg(hi);
            }
        }
    EXPECT_EQ(outside, 0) << first.toStdString();
}

namespace {
struct YuvCase {
    const char* name;
    bool rec709;
    double kr, kg, kb, cbR, cbG, cbB, crR, crG, crB;
};
// Reference conversions to 8-bit video range.
const YuvCase kYuvCases[] = {
    {"BT.601", false, 0.25679, 0.50413, 0.09791, -0.1482, -0.2910, 0.43921, 0.43921, -0.3678, -0.0712},
    {"BT.709", true, 0.1826, 0.6142, 0.0620, -0.1006, -0.3386, 0.4392, 0.4392, -0.3989, -0.0403},
};
} // namespace

// The largest difference (in code values) of a '2vuy' picture from the reference conversion of
// the server's pixels of a size s, and where it is. At an odd width the last texel holds the
// last pixel twice.
int worstYuvDifference(const std::vector<uint8_t>& d, long bpr, const std::vector<uint32_t>& server, const QSize& s,
                       const YuvCase& c, QString* where)
{
    int worst = 0;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); x += 2) {
            double yv[2], cb = 0, cr = 0;
            for (int i = 0; i < 2; ++i) {
                const uint32_t p = server[size_t(y * s.width() + std::min(x + i, s.width() - 1))];
                const double R = (p >> 16) & 0xff, G = (p >> 8) & 0xff, B = p & 0xff;
                yv[i] = c.kr * R + c.kg * G + c.kb * B + 16;
                cb += (c.cbR * R + c.cbG * G + c.cbB * B + 128) / 2;
                cr += (c.crR * R + c.crG * G + c.crB * B + 128) / 2;
            }
            const uint8_t* q = d.data() + y * bpr + x * 2; // Cb Y0 Cr Y1
            const double want[4] = {cb, yv[0], cr, yv[1]};
            for (int k = 0; k < 4; ++k) {
                const int diff = int(std::lround(std::abs(q[k] - want[k]) - 0.5));
                if (diff > worst) {
                    worst = diff;
                    *where = QStringLiteral("(%1,%2) byte %3: got %4 want %5").arg(x).arg(y).arg(k).arg(q[k]).arg(want[k]);
                }
            }
        }
    return worst;
}

// Both conversions of the plain BT.601 frames (the 4:2:2 program, and the processor's from the
// RGB read back), and BT.709, which always takes the correcting program; of an even and of an
// odd width (whose last column has a texel of its own).
TEST_F(Grabber, YuvFrameMatchesReferenceConversions)
{
    using Conversion = ScreenGrabber::Options::Conversion;
    // Left to itself the grabber converts on the processor where the renderer is the processor.
    const std::optional<GLRendererInfo> renderer = GLRenderers::renderer(GLRenderers::defaultRendererID());
    const bool software = renderer && renderer->software;
    for (const QRect& area : {kArea, kArea.adjusted(0, 0, -1, 0)}) {
        const std::vector<uint32_t> server = serverPixels(area);
        for (const YuvCase& c : kYuvCases) {
            for (Conversion asked : {Conversion::Program, Conversion::Processor, Conversion::Automatic}) {
                SCOPED_TRACE(testing::Message() << area.width() << " wide, " << c.name << " conversion " << int(asked));
                FakePipeline pipe(yUp(area), true, c.rec709);
                conversion = asked;
                auto grabber = makeGrabber(pipe);
                ASSERT_TRUE(grabber);
                EXPECT_EQ(grabber->convertsOnProcessor(),
                          (asked == Conversion::Processor || (asked == Conversion::Automatic && software)) && !c.rec709);
                grabber->captureFrameWithTime(kTick);
                grabber->captureFrameWithTime(2 * kTick);
                ASSERT_EQ(pipe.delivered.size(), 1u);
                QString where;
                EXPECT_LE(worstYuvDifference(pipe.pixels[0], pipe.delivered[0]->bufferBytesPerRow(), server, area.size(), c, &where), 1)
                    << where.toStdString();
            }
        }
    }
}

// Scaled into an output of another shape (bars above and below the picture), the processor's
// conversion reads the same RGB texels as the program does and puts them in the same places.
TEST_F(Grabber, BothConversionsOfAScaledAndLetterboxedPictureAgree)
{
    using Conversion = ScreenGrabber::Options::Conversion;
    std::vector<uint8_t> pictures[2];
    long bytesPerRow = 0;
    const QSizeF out(kArea.width() / 2, kArea.height() * 3 / 4);
    for (Conversion asked : {Conversion::Program, Conversion::Processor}) {
        FakePipeline pipe(yUp(kArea), true, false, out);
        conversion = asked;
        auto grabber = makeGrabber(pipe);
        ASSERT_TRUE(grabber);
        grabber->captureFrameWithTime(kTick);
        grabber->captureFrameWithTime(2 * kTick);
        ASSERT_EQ(pipe.delivered.size(), 1u);
        pictures[asked == Conversion::Processor] = pipe.pixels[0];
        bytesPerRow = pipe.delivered[0]->bufferBytesPerRow();
    }
    ASSERT_EQ(pictures[0].size(), pictures[1].size());
    int worst = 0;
    QString where;
    for (int y = 0; y < int(out.height()); ++y)
        for (int x = 0; x < int(out.width()) * 2; ++x) {
            const size_t i = size_t(y) * size_t(bytesPerRow) + size_t(x);
            const int d = std::abs(int(pictures[0][i]) - int(pictures[1][i]));
            if (d > worst) {
                worst = d;
                where = QStringLiteral("row %1 byte %2: program %3, processor %4").arg(y).arg(x).arg(pictures[0][i]).arg(pictures[1][i]);
            }
        }
    EXPECT_LE(worst, 1) << where.toStdString();
}

TEST_F(Grabber, DeltaFramesEqualKeyframesOfTheSameScreen)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "RGB");
        FakePipeline pipe(yUp(kArea), yuv);
        auto grabber = startedGrabber(pipe);
        ASSERT_TRUE(grabber);
        int64_t t = kTick;
        grabber->captureFrameWithTime(t += kTick); // keyframe
        // A small change inside the area, and a small window moved across it.
        window->fillRect(QRect(30, 120, 24, 16), 0xff8000);
        XTestClientWindow mover(QRect(kArea.x() + 200, kArea.y() + 110, 40, 30), QStringLiteral("mover"), 0xc0c0c0);
        mover.moveTo(QPoint(kArea.x() + 230, kArea.y() + 130));
        ASSERT_TRUE(waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the rest of the reports
        grabber->captureFrameWithTime(t += kTick); // delta
        // A second delta on top of the first.
        window->fillRect(QRect(250, 20, 30, 30), 0x40ff40);
        ASSERT_TRUE(waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        grabber->captureFrameWithTime(t += kTick); // delta
        grabber->askForKeyframe();
        grabber->captureFrameWithTime(t += kTick); // keyframe of the same screen
        grabber->captureFrameWithTime(t += kTick);
        grabber->stop();
        ASSERT_EQ(pipe.delivered.size(), 4u);
        EXPECT_TRUE(pipe.keyframes[0]);
        EXPECT_FALSE(pipe.keyframes[1]);
        EXPECT_FALSE(pipe.keyframes[2]);
        EXPECT_TRUE(pipe.keyframes[3]);
        EXPECT_NE(pipe.pixels[0], pipe.pixels[1]) << "the change reached the delta frame";
        EXPECT_NE(pipe.pixels[1], pipe.pixels[2]) << "the second change reached the second delta frame";
        EXPECT_EQ(pipe.pixels[2], pipe.pixels[3]);
        if (!yuv)
            EXPECT_TRUE(showsServerPicture(pipe, 2, kArea));
    }
}

// The pool hands its frames round, so a frame's buffer still holds the picture of a few frames
// before: a delta frame read into it must show the whole screen of its own time all the same,
// where its changes are, where those of the frames in between were, and everywhere else.
TEST_F(Grabber, DeltaFramesInBuffersThatHeldOlderPicturesShowTheScreenOfTheirTime)
{
    using Conversion = ScreenGrabber::Options::Conversion;
    const struct {
        const char* name;
        bool yuv;
        Conversion conversion;
    } kinds[] = {{"RGB", false, Conversion::Automatic}, {"2vuy by the program", true, Conversion::Program},
                 {"2vuy on the processor", true, Conversion::Processor}};
    for (const auto& kind : kinds) {
        const bool yuv = kind.yuv;
        SCOPED_TRACE(kind.name);
        conversion = kind.conversion;
        FakePipeline pipe(yUp(kArea), yuv);
        pipe.addFrames(2);
        pipe.roundRobin = true;
        const size_t poolSize = pipe.idle.size();
        auto grabber = startedGrabber(pipe);
        ASSERT_TRUE(grabber);
        std::vector<std::vector<uint32_t>> screens; // the server's pixels at each capture
        int64_t t = kTick;
        grabber->captureFrameWithTime(t += kTick); // keyframe
        screens.push_back(serverPixels(kArea));
        // Changes in rows of their own, in rows changed before, and one over several bands.
        // Odd edges split a pair of pixels.
        const QRect changes[] = {{30, 120, 24, 16}, {250, 20, 30, 30}, {100, 170, 40, 20}, {30, 120, 10, 40},
                                 {200, 60, 8, 8},   {5, 5, 300, 6},    {250, 180, 30, 18}, {120, 100, 60, 50},
                                 {10, 150, 60, 30}, {280, 10, 20, 170}, {41, 91, 23, 9},   {163, 33, 1, 1}};
        uint32_t colour = 0x30d050;
        for (const QRect& r : changes) {
            window->fillRect(r, colour = (colour * 2654435761u) & 0xffffff);
            ASSERT_TRUE(waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the rest of the reports
            grabber->captureFrameWithTime(t += kTick); // delta
            screens.push_back(serverPixels(kArea));
        }
        grabber->askForKeyframe();
        grabber->captureFrameWithTime(t += kTick); // hands the last delta on
        grabber->stop();
        ASSERT_EQ(pipe.delivered.size(), screens.size());
        size_t reused = 0; // frames whose buffer held the picture of a pool's round before
        for (size_t i = 0; i < pipe.delivered.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            EXPECT_EQ(pipe.keyframes[i], i == 0);
            if (i >= poolSize && pipe.delivered[i] == pipe.delivered[i - poolSize])
                ++reused;
            QString where;
            if (yuv)
                EXPECT_LE(worstYuvDifference(pipe.pixels[i], pipe.delivered[i]->bufferBytesPerRow(), screens[i], kArea.size(),
                                             kYuvCases[0], &where),
                          1)
                    << where.toStdString();
            else
                EXPECT_EQ(countDifferences(pipe.pixels[i], pipe.delivered[i]->bufferBytesPerRow(), screens[i], kArea.size(), &where), 0)
                    << where.toStdString();
        }
        EXPECT_GT(reused, 0u) << "some buffers held an older picture";
    }
}

// A frame needs its texture only from its painting until its readback. Frames that wait behind
// the grabber (here all of them: the stages are slow) keep no texture, and the grabber paints
// every frame into the same two textures, with the right pictures.
TEST_F(Grabber, FramesWaitingBehindTheGrabberHoldNoTextureAndAFewTexturesServeThemAll)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "RGB");
        FakePipeline pipe(yUp(kArea), yuv);
        pipe.addFrames(8);
        pipe.holdDelivered = true;
        auto grabber = startedGrabber(pipe);
        ASSERT_TRUE(grabber);
        int64_t t = kTick;
        constexpr size_t kFrames = 10;
        for (size_t i = 0; i < kFrames; ++i) {
            grabber->askForKeyframe();
            grabber->captureFrameWithTime(t += kTick);
        }
        ASSERT_EQ(pipe.delivered.size(), kFrames - 1) << "the last one waits for its readback";
        for (size_t i = 0; i < pipe.delivered.size(); ++i) {
            EXPECT_FALSE(pipe.delivered[i]->texCreated()) << "frame " << i;
            EXPECT_EQ(pipe.pixels[i], pipe.pixels[0]) << "frame " << i << " shows the same screen";
        }
        // A 4:2:2 keyframe is painted in the texture its predecessor was just read back from.
        EXPECT_EQ(grabber->frameTexturesMade(), yuv ? 1 : 2);
        if (!yuv) {
            QString first;
            EXPECT_EQ(countDifferences(pipe.pixels.back(), pipe.delivered.back()->bufferBytesPerRow(), serverPixels(kArea),
                                       kArea.size(), &first),
                      0)
                << first.toStdString();
        }
        grabber->stop();
    }
}

TEST_F(Grabber, AStillScreenHandsTheLastFrameOnAtTheNextTickAndTheNextChangeIsADeltaOnIt)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "RGB");
        FakePipeline pipe(yUp(kArea), yuv);
        auto grabber = startedGrabber(pipe);
        ASSERT_TRUE(grabber);
        // Frames made: those taken from the pile and not given back unused by a tick that found
        // nothing to grab.
        auto made = [&] { return size_t(pipe.taken - pipe.returned); };
        int64_t t = kTick;
        grabber->captureFrameWithTime(t += kTick); // keyframe
        EXPECT_TRUE(pipe.delivered.empty()) << "read back while the next frame is made";
        // No reports: the safety keyframes, then ticks that find nothing changed.
        for (int i = 0; i < 12; ++i)
            grabber->captureFrameWithTime(t += kTick);
        ASSERT_GT(pipe.returned, 0) << "some ticks found the screen still";
        EXPECT_EQ(pipe.delivered.size(), made()) << "a still screen keeps no picture back";
        const size_t before = pipe.delivered.size();
        window->fillRect(QRect(30, 120, 24, 16), 0xff8000);
        ASSERT_TRUE(waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the rest of the reports
        grabber->captureFrameWithTime(t += kTick); // delta, predicted from the kept copy
        // The safety keyframes of the changed screen, then still ticks again.
        for (int i = 0; i < 12; ++i)
            grabber->captureFrameWithTime(t += kTick);
        grabber->stop();
        EXPECT_EQ(pipe.delivered.size(), made());
        ASSERT_GE(pipe.delivered.size(), before + 2);
        EXPECT_FALSE(pipe.keyframes[before]);
        EXPECT_TRUE(pipe.keyframes[before + 1]);
        EXPECT_NE(pipe.pixels[before - 1], pipe.pixels[before]) << "the change reached the delta frame";
        EXPECT_EQ(pipe.pixels[before], pipe.pixels[before + 1]) << "the delta on the kept copy is the keyframe's picture";
        if (!yuv)
            EXPECT_TRUE(showsServerPicture(pipe, before, kArea));
    }
}

// A recording begins once its first half second of frames is written; the encoder gives back
// nothing for the few frames it holds, so a still screen must go on giving frames until then.
TEST_F(Grabber, WhileARecordingWaitsForItsFirstFramesAStillScreenGivesOneAtEveryTick)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "RGB");
        FakePipeline pipe(yUp(kArea), yuv);
        pipe.awaiting = true;
        auto grabber = startedGrabber(pipe);
        ASSERT_TRUE(grabber);
        int64_t t = kTick;
        grabber->captureFrameWithTime(t += kTick); // keyframe
        for (int i = 0; i < 12; ++i)
            grabber->captureFrameWithTime(t += kTick);
        ASSERT_GE(pipe.delivered.size(), 12u) << "a frame at every tick";
        for (size_t i = 1; i < pipe.delivered.size(); ++i)
            EXPECT_EQ(pipe.pixels[i], pipe.pixels[0]) << "frame " << i << " shows the still picture";
        for (size_t i = 1; i < pipe.delivered.size(); ++i)
            EXPECT_GT(pipe.times[i], pipe.times[i - 1]) << "frame " << i << " has its own tick";
        // Once the recording has begun, a still screen costs nothing again.
        pipe.awaiting = false;
        const size_t begun = pipe.delivered.size();
        for (int i = 0; i < 12; ++i)
            grabber->captureFrameWithTime(t += kTick);
        grabber->stop();
        EXPECT_LE(pipe.delivered.size(), begun + 3) << "at most the safety keyframes";
    }
}

// The server reports only what is drawn, so a still screen reports nothing; after each capture
// the grabber asks for a report that says the reports still flow, and a still screen then costs
// no keyframes (the whole area grabbed and converted) beyond its first.
TEST_F(Grabber, AStillScreenWhoseReportsFlowNeedsNoSafetyKeyframes)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "RGB");
        FakePipeline pipe(yUp(kArea), yuv);
        auto grabber = startedGrabber(pipe);
        ASSERT_TRUE(grabber);
        int64_t t = kTick;
        // Each tick as the capture timer makes it, then the answer to its request.
        // (The capture clears what it found; the answer comes after it.)
        auto tick = [&] {
            grabber->lockedCaptureFrameWithTime(t += kTick);
            return waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); });
        };
        // The first frame after the start finds no report yet (a safety keyframe); the next
        // finds the answer, which ends the safety run.
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(tick()) << "still tick " << i << ": no answer to the request";
        const size_t still = pipe.delivered.size(); // the keyframe, and deltas of late reports of the painting
        window->fillRect(QRect(30, 120, 24, 16), 0xff8000);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(tick()) << "tick " << i << " after the change";
        grabber->stop();
        for (size_t i = 1; i < pipe.delivered.size(); ++i)
            EXPECT_FALSE(pipe.keyframes[i]) << "frame " << i << " is a keyframe";
        ASSERT_GT(pipe.delivered.size(), still) << "the change was recorded";
        if (!yuv)
            EXPECT_TRUE(showsServerPicture(pipe, pipe.delivered.size() - 1, kArea));
    }
}

// Of an even and of an odd width (whose last column has a 4:2:2 texel of its own).
TEST_F(Grabber, MovedCaptureAreaGivesMovementAndTheSamePicture)
{
    for (const QRect& area : {kArea, kArea.adjusted(0, 0, -1, 0)}) {
        for (bool yuv : {false, true}) {
            SCOPED_TRACE(testing::Message() << area.width() << " wide, " << (yuv ? "2vuy" : "RGB"));
            FakePipeline pipe(yUp(area), yuv);
            auto grabber = startedGrabber(pipe);
            ASSERT_TRUE(grabber);
            int64_t t = kTick;
            grabber->captureFrameWithTime(t += kTick);
            // Reports keep coming (no safety keyframes): a delta in place, then one with movement.
            window->fillRect(QRect(5, 150, 8, 8), 0x00ff80);
            ASSERT_TRUE(waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); }));
            // A drawing can be reported more than once: let the rest of its reports arrive, so that
            // a late one is not taken for the report of the next drawing.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            grabber->captureFrameWithTime(t += kTick);
            window->fillRect(QRect(20, 150, 8, 8), 0x80ff00);
            ASSERT_TRUE(waitFor([&] { return grabber->updateRectangles().gotDirtyRects(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const QRect moved = area.translated(10, 0);
            pipe.area = yUp(moved);
            grabber->captureFrameWithTime(t += kTick); // delta with hm 10
            grabber->askForKeyframe();
            grabber->captureFrameWithTime(t += kTick);
            grabber->captureFrameWithTime(t += kTick);
            grabber->stop();
            ASSERT_EQ(pipe.delivered.size(), 4u);
            EXPECT_FALSE(pipe.keyframes[1]);
            EXPECT_FALSE(pipe.keyframes[2]);
            EXPECT_EQ(pipe.movements[2], 10);
            EXPECT_EQ(pipe.pixels[2], pipe.pixels[3]);
            if (!yuv)
                EXPECT_TRUE(showsServerPicture(pipe, 2, moved));
        }
    }
}

TEST_F(Grabber, DamageArrivesInYUpCoordinates)
{
    window.reset();
    XTestClientWindow corner(QRect(0, 0, 100, 100), QStringLiteral("corner"), 0x000000);
    FakePipeline pipe(yUp(kArea), false);
    auto grabber = makeGrabber(pipe, true);
    ASSERT_TRUE(grabber);
    pipe.rate = 0;
    grabber->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // reports of the window's mapping
    grabber->updateRectangles().emptyDirtyRects();
    corner.fillRect(QRect(10, 20, 30, 40), 0xffffff);
    const int H = ScreenDisplays::mainDisplayBounds().height();
    const QRectF want(10, H - 60, 30, 40);
    EXPECT_TRUE(waitFor([&] { return grabber->updateRectangles().dirtyRects().contains(want); }))
        << "want (10," << H - 60 << ",30,40)";
    grabber->stop();
}

TEST_F(Grabber, FramesThatFailAreReturnedSoThePoolNeverDrains)
{
    FakePipeline pipe(yUp(kArea), false);
    auto grabber = makeGrabber(pipe);
    ASSERT_TRUE(grabber);
    pipe.failAfterGrab = true;
    int64_t t = 0;
    for (int i = 0; i < 25; ++i)
        grabber->maybeCaptureFrameForTime(t += kTick);
    EXPECT_EQ(pipe.taken, 25);
    EXPECT_EQ(pipe.returned, 25);
    EXPECT_EQ(pipe.idle.size(), 4u);
    pipe.failAfterGrab = false;
    grabber->captureFrameWithTime(t += kTick);
    grabber->askForKeyframe(); // nothing changed on the screen: only a keyframe makes a new frame
    grabber->captureFrameWithTime(t += kTick);
    EXPECT_EQ(pipe.delivered.size(), 1u) << "recording goes on after the failures";
    EXPECT_EQ(pipe.taken, pipe.returned + 2) << "one frame delivered, one waiting for its readback";
}

TEST_F(Grabber, TimersCaptureOnTheirOwnThreadAndStopWaitsForTheFrame)
{
    FakePipeline pipe(yUp(kArea), true);
    auto grabber = makeGrabber(pipe, true);
    ASSERT_TRUE(grabber);
    std::mutex m;
    grabber->start();
    // A still screen gives no frames after its first: the screen changes while the timers run.
    uint32_t shade = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            window->fillRect(QRect(30, 120, 24, 16), 0xff8000 + (shade++ % 64));
            return grabber->frame_number() >= 3;
        },
        5000));
    grabber->stop();
    const int n = grabber->frame_number();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(grabber->frame_number(), n) << "no frame after stop()";
    grabber->stop(); // twice is harmless
    EXPECT_TRUE(grabber->preventFramesFromBeingCaptured());
}
