// Overlays in real frames: the screen grabber on the test display composites the registry's
// overlays into what it reads back, on the capture plane and on the output plane, and a fading
// overlay fades in the frames.
#include "BaseCompositor.h"
#include "CompositedImage.h"
#include "GLRenderers.h"
#include "ScreenDisplays.h"
#include "ScreenGrabber.h"
#include "ScreenShmGrabber.h"
#include "support/CompositingTestPipeline.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <chrono>
#include <thread>

namespace {

constexpr int64_t kTick = 1000000000 / 30;

using compositingtest::CompositingPipeline;

// A square of one opaque colour, redrawn when changed, at a fixed placement.
class Square : public BaseCompositor {
public:
    Square(const QString& name, bool onOutput, QRectF placement, QColor colour)
        : BaseCompositor(name), placement_(placement), colour_(colour)
    {
        setSize(QSizeF(32, 32));
        setOnOutput(onOutput);
    }
    void preRenderCallbackFrom(CompositedImage& image) override
    {
        if (changed()) {
            QPainter p(&image.getBitmapContext());
            p.fillRect(QRect(0, 0, image.width(), image.height()), colour_);
            p.end();
            image.freeBitmapContext();
            setChanged(false);
        }
        image.setAbsolutePlacement(placement_, alpha());
    }

private:
    QRectF placement_;
    QColor colour_;
};

class CompositingFrames : public ::testing::Test {
protected:
    void SetUp() override { setUpWith(false); }
    void setUpWith(bool yuv, QSizeF output = QSizeF(320, 200))
    {
        grabber.reset();
        if (!ScreenShmGrabber::available() || !GLRenderers::available())
            GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
        XFakeInput().moveTo(1000, 700);
        // The capture area is the bottom-left 640 x 400 of the screen (y-up origin 0,0),
        // recorded at 320 x 200: two screen pixels per output pixel.
        const int H = ScreenDisplays::mainDisplayBounds().height();
        if (!window)
            window = std::make_unique<XTestClientWindow>(QRect(0, H - 400, 640, 400), QStringLiteral("Compositing target"),
                                                     kBackground);
        pipe = std::make_unique<CompositingPipeline>(QRectF(0, 0, 640, 400), output, yuv);
        ScreenGrabber::Options o;
        o.screenUpdates = false;
        grabber = ScreenGrabber::initWithController(pipe.get(), o);
        ASSERT_TRUE(grabber);
        pipe->grabber = grabber.get();
    }
    void TearDown() override
    {
        if (pipe)
            pipe->registry.shutdownCompositors();
        grabber.reset();
    }
    static constexpr uint32_t kBackground = 0x204060;
    XSessionLock lock;
    std::unique_ptr<XTestClientWindow> window;
    std::unique_ptr<CompositingPipeline> pipe;
    std::unique_ptr<ScreenGrabber> grabber;
};

} // namespace

TEST_F(CompositingFrames, OverlaysLandAtTheirPlaceOnBothPlanes)
{
    struct Case {
        const char* what;
        bool onOutput;
        QRectF placement; // capture plane: screen pixels; output plane: output pixels
        QColor colour;
    };
    const Case cases[] = {
        {"capture plane", false, QRectF(300, 200, 32, 32), QColor(255, 0, 0)},
        {"output plane", true, QRectF(150, 100, 16, 16), QColor(0, 255, 0)},
    };
    int64_t t = kTick;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto square = std::make_shared<Square>(QStringLiteral("square"), c.onOutput, c.placement, c.colour);
        pipe->registry.addCompositor(square);
        pipe->pixels.clear();
        // An idle screen gives frames only for keyframes or changed areas; each frame is
        // handed on once the next one is rendered.
        for (int i = 0; i < 3; ++i, t += kTick) {
            grabber->askForKeyframe();
            grabber->captureFrameWithTime(t);
        }
        ASSERT_GE(pipe->pixels.size(), 2u);
        const size_t f = pipe->pixels.size() - 1;
        // Output pixels (150..165, 100..115) y-up are rows 84..99 from the top of 200.
        const uint32_t want = c.colour.rgb() & 0xffffff;
        EXPECT_EQ(pipe->rgbAt(f, 150, 99), want);
        EXPECT_EQ(pipe->rgbAt(f, 165, 84), want);
        EXPECT_EQ(pipe->rgbAt(f, 158, 92), want);
        EXPECT_EQ(pipe->rgbAt(f, 149, 92), kBackground);
        EXPECT_EQ(pipe->rgbAt(f, 166, 92), kBackground);
        EXPECT_EQ(pipe->rgbAt(f, 158, 83), kBackground);
        EXPECT_EQ(pipe->rgbAt(f, 158, 100), kBackground);
        // Removed: the next frames grab the area again and show the screen there.
        // Removed: the next frame grabs the area again (only that area, once the safety
        // keyframes are over) and shows the screen there.
        pipe->registry.removeCompositor(square);
        const size_t before = pipe->pixels.size();
        grabber->captureFrameWithTime(t);
        t += kTick;
        grabber->askForKeyframe();
        grabber->captureFrameWithTime(t);
        t += kTick;
        ASSERT_EQ(pipe->pixels.size(), before + 2);
        EXPECT_EQ(pipe->rgbAt(pipe->pixels.size() - 1, 158, 92), kBackground);
    }
}

TEST_F(CompositingFrames, AnOverlayPastTheEdgeLeavesEveryChangedRectangleInsideTheFrame)
{
    // Overlays at the edges of a capture area that moves a little each frame (following the
    // pointer), so that they cross its edges and the frames after the keyframe carry their
    // areas and the uncovered strips as changed rectangles.
    auto capturePlane = std::make_shared<Square>(QStringLiteral("capture"), false, QRectF(104, 100, 32, 32), QColor(255, 0, 0));
    auto outputPlane = std::make_shared<Square>(QStringLiteral("output"), true, QRectF(312, 190, 16, 16), QColor(0, 255, 0));
    pipe->registry.addCompositor(capturePlane);
    pipe->registry.addCompositor(outputPlane);
    int64_t t = kTick;
    grabber->askForKeyframe();
    size_t rects = 0;
    for (int i = 0; i < 40; ++i, t += kTick) {
        pipe->area = QRectF(100 + 6 * i, 0, 640, 400);
        capturePlane->setChanged(true);
        outputPlane->setChanged(true);
        grabber->captureFrameWithTime(t);
    }
    ASSERT_GE(pipe->dirtyRects.size(), 30u);
    for (size_t f = 0; f < pipe->dirtyRects.size(); ++f)
        for (const QRectF& r : pipe->dirtyRects[f]) {
            ++rects;
            EXPECT_TRUE(QRectF(0, 0, 320, 200).contains(r)) << "frame " << f << ": " << r.x() << "," << r.y() << " " << r.width() << "x"
                                                            << r.height();
        }
    EXPECT_GT(rects, pipe->dirtyRects.size()) << "delta frames with more than one changed rectangle";
}

TEST_F(CompositingFrames, AnOutputPlaneOverlayPaintsIntoTheLetterboxBandsAndIsKeptThere)
{
    // A 400 x 200 movie of the 640 x 400 area: a picture about 320 x 200 between bands about
    // 40 wide.
    setUpWith(false, QSizeF(400, 200));
    const int band = ScreenGrabber::translationCoeffsFrom(IntSize{400, 200}, QRectF(0, 0, 640, 400), false).offset_x;
    ASSERT_GT(band, 30);
    struct Case {
        const char* what;
        QRectF placement; // output pixels, y up
    };
    const Case cases[] = {
        {"inside the left band", QRectF(10, 100, 16, 16)},
        {"across the left band's edge", QRectF(30, 60, 16, 16)},
        {"inside the right band", QRectF(370, 20, 16, 16)},
    };
    int64_t t = kTick;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto square = std::make_shared<Square>(QStringLiteral("mark"), true, c.placement, QColor(0, 255, 0));
        pipe->registry.addCompositor(square);
        pipe->pixels.clear();
        pipe->dirtyRects.clear();
        for (int i = 0; i < 3; ++i, t += kTick) {
            grabber->askForKeyframe();
            grabber->captureFrameWithTime(t);
        }
        ASSERT_GE(pipe->pixels.size(), 2u);
        const size_t f = pipe->pixels.size() - 1;
        const QRect at = c.placement.toRect();
        const int left = at.x(), right = at.x() + at.width() - 1;
        const int topRow = 200 - (at.y() + at.height()), bottomRow = 199 - at.y();
        for (auto [x, y] : {std::pair{left, topRow}, {right, bottomRow}, {left, bottomRow}, {right, topRow}})
            EXPECT_EQ(pipe->rgbAt(f, x, y), 0x00ff00u) << x << "," << y;
        // What the disk stage keeps of the frame covers the whole overlay, in the capture
        // area's coordinates (the bands lie left of 0 and right of the picture), and stays
        // inside the frame with its bands.
        const QRectF wanted = c.placement.translated(-band, 0);
        QRectF kept;
        for (const QRectF& r : pipe->dirtyRects[f]) {
            EXPECT_TRUE(QRectF(-band, 0, 400, 200).contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
            if (r.intersects(wanted))
                kept = kept.united(r.intersected(wanted));
        }
        EXPECT_TRUE(kept == wanted) << "kept " << kept.x() << "," << kept.y() << " " << kept.width() << "x" << kept.height();
        pipe->registry.removeCompositor(square);
        grabber->askForKeyframe();
        grabber->captureFrameWithTime(t);
        t += kTick;
    }
}

TEST_F(CompositingFrames, AFadingOverlayFadesOutOverASecondOfFrames)
{
    auto square = std::make_shared<Square>(QStringLiteral("fader"), true, QRectF(150, 100, 16, 16), QColor(255, 255, 255));
    pipe->registry.addCompositor(square);
    int64_t t = kTick;
    for (int i = 0; i < 3; ++i, t += kTick)
        grabber->captureFrameWithTime(t);
    ASSERT_FALSE(pipe->pixels.empty());
    EXPECT_EQ(pipe->rgbAt(pipe->pixels.size() - 1, 158, 92), 0xffffffu);
    pipe->pixels.clear();
    square->setEnabledWithFade(false);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1400)) {
        grabber->captureFrameWithTime(t);
        t += kTick;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The frame after the fade's end draws it one last time (grabbing its area again); a
    // frame is handed on once the next one is rendered, which a keyframe makes sure of.
    grabber->captureFrameWithTime(t);
    t += kTick;
    grabber->askForKeyframe();
    grabber->captureFrameWithTime(t);
    EXPECT_FALSE(square->enabled());
    ASSERT_GE(pipe->pixels.size(), 10u);
    // The red channel goes from white (255) to the background's (0x20) and never back up.
    int last = 255, steps = 0;
    for (size_t f = 0; f < pipe->pixels.size(); ++f) {
        const int red = int(pipe->rgbAt(f, 158, 92) >> 16);
        EXPECT_LE(red, last + 1) << "frame " << f;
        if (red < last - 1 && red > 0x20 + 1)
            ++steps;
        last = red;
    }
    EXPECT_GE(steps, 3) << "the opacity falls in steps over the frames";
    EXPECT_EQ(pipe->rgbAt(pipe->pixels.size() - 1, 158, 92), kBackground);
}

TEST_F(CompositingFrames, OverlaysLandInFourTwoTwoFrames)
{
    setUpWith(true);
    auto square = std::make_shared<Square>(QStringLiteral("white"), true, QRectF(150, 100, 16, 16), QColor(255, 255, 255));
    pipe->registry.addCompositor(square);
    int64_t t = kTick;
    for (int i = 0; i < 3; ++i, t += kTick) {
        grabber->askForKeyframe();
        grabber->captureFrameWithTime(t);
    }
    ASSERT_FALSE(pipe->pixels.empty());
    const size_t f = pipe->pixels.size() - 1;
    // White is Y' 235; the background 0x204060 is about 66 (BT.601 video range).
    for (auto [x, y] : {std::pair{150, 99}, {165, 84}, {158, 92}})
        EXPECT_NEAR(pipe->lumaAt(f, x, y), 235, 2) << x << "," << y;
    for (auto [x, y] : {std::pair{148, 92}, {167, 92}, {158, 83}, {158, 100}})
        EXPECT_NEAR(pipe->lumaAt(f, x, y), 66, 2) << x << "," << y;
}
