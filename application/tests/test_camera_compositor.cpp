// The camera overlay: frame-rate limiting, drawing with the preset's camera layer options and
// position, the picture-size checks, and stop.
#include "CameraCompositor.h"

#include "CameraDevices.h"
#include "CompositedImage.h"
#include "CompositionManagement.h"
#include "HostTime.h"
#include "LayerProperties.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "support/PresetFixture.h"

#include <atomic>
#include <cmath>

using namespace preset_test;

namespace {

// The time stands still unless a test adds to it, which makes the rate limiting exact. It is
// shared by the whole file, so tests may rely on differences but not on its value. Being atomic,
// it can be read from another thread.
std::atomic<uint64_t> fakeNow{1'000'000'000};
uint64_t fakeClock() { return fakeNow.load(); }

// Supplies the preset, frame rate and camera position a compositor asks for. The preset isn't
// owned, and without one the position is an empty rectangle.
class FakeCapture : public CameraCompositorCapture {
public:
    Preset* preset() override { return preset_; }
    double requestedFrameRate() override { return rate; }
    QRectF relativeCameraPosition() override { return preset_ ? preset_->cameraPosition() : QRectF(); }
    Preset* preset_ = nullptr;
    double rate = 10;
};

class OutputSize : public CompositionManagement {
public:
    QSizeF outputSize() const override { return {1280, 720}; }
    QSizeF roundedOutputSize() const override { return {1280, 720}; }
    void addCompositor(const std::shared_ptr<Compositor>&) override {}
    void removeCompositor(const std::shared_ptr<Compositor>&) override {}
};

// Has the same 64 x 48 size as the images the tests draw into. The contents are left for the
// caller to fill.
std::shared_ptr<PixelBuffer> picture(uint32_t format = kPixelFormat32BGRA)
{
    return PixelBuffer::create(64, 48, format);
}

CameraDevice testPattern()
{
    return CameraDevice{CameraDevices::testPatternCameraID(), QStringLiteral("Test Pattern Camera"), QString(), true};
}

class CameraCompositorTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        capture_.preset_ = newPreset();
    }
    // Compositors are given plain pointers to these two. As members of the fixture they outlive
    // the compositors, which are locals of the test bodies.
    FakeCapture capture_;
    CameraSession session_;
};

} // namespace

TEST_F(CameraCompositorTest, TakesNoMoreCameraFramesThanTheRecordingHas)
{
    auto c = CameraCompositor::create(&session_, &capture_);
    ASSERT_TRUE(c);
    EXPECT_EQ(session_.preview()->delegate(), c.get());
    c->setHostClock(fakeClock);
    (void)vmr_useconds();
    // Thirty steps of a thirtieth make one second. At 10 fps every third frame is due, so 10 of
    // the 30 are accepted.
    const uint64_t step = uint64_t(VMR_USECONDS_TIMESCALE / 30);
    auto frame = picture();
    for (int i = 0; i < 30; ++i) { // a second of a 30 fps camera, recording at 10 fps
        c->captureOutputDidOutputVideoFrame(frame);
        fakeNow += step;
    }
    EXPECT_EQ(c->acceptedFrames(), 10u);
    // Ten accepted frames have nine intervals between them, and each closes a tenth of the gap to
    // 10: 10 * (1 - 0.9^9) is about 6.1.
    EXPECT_NEAR(c->fps(), 10 * (1 - std::pow(0.9, 9)), 0.5); // the smoothed estimate climbs towards 10

    // After a reset the very next frame is taken.
    c->captureOutputDidOutputVideoFrame(frame);
    const uint64_t before = c->acceptedFrames();
    // The clock hasn't moved since the frame before, so it is the reset that lets the next one
    // through.
    c->resetRateLimiting();
    c->captureOutputDidOutputVideoFrame(frame);
    EXPECT_EQ(c->acceptedFrames(), before + 1);

    // A capture without a rate yet takes every frame (no division by zero).
    capture_.rate = 0;
    c->resetRateLimiting();
    const uint64_t start = c->acceptedFrames();
    for (int i = 0; i < 3; ++i)
        c->captureOutputDidOutputVideoFrame(frame);
    EXPECT_EQ(c->acceptedFrames(), start + 3);
}

TEST_F(CameraCompositorTest, DrawsWithTheLayerOpacityAndBorderAtTheDefaultPosition)
{
    Preset* preset = capture_.preset_;
    QVariantMap options = preset->cameraLayerProperties()->options();
    options[kOpacity] = 50;
    options[kBorderWidth] = 4;
    preset->cameraLayerProperties()->setOptions(options);
    // An empty position makes the compositor work out the default one and store it in the preset.
    preset->setCameraPosition(QRectF());

    auto c = CameraCompositor::create(&session_, &capture_);
    ASSERT_TRUE(c);
    c->checkDeviceSize(); // no camera: 320 x 240
    OutputSize sizes;
    CompositedImage image(64, 48, 3, true, &sizes);
    c->preRenderCallbackFrom(image); // nothing stored yet: placed, but nothing uploaded
    EXPECT_FALSE(c->holdsCameraBuffer());

    auto frame = picture();
    {
        PixelBufferLock l(*frame);
        // On a little-endian machine 0xFF2040A0 lies in memory as A0 40 20 FF, which is blue,
        // green, red and alpha. The channel checks at the end read those bytes in that order.
        std::fill_n(reinterpret_cast<uint32_t*>(l.data()), frame->dataSize() / 4, 0xFF2040A0u);
    }
    c->captureOutputDidOutputVideoFrame(frame);
    ASSERT_TRUE(c->holdsCameraBuffer());
    c->preRenderCallbackFrom(image);
    EXPECT_FLOAT_EQ(image.alpha(), 0.5f);
    // The empty position became the preset's default for the picture's size, and is stored.
    const QRectF stored = preset->cameraPosition();
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_NEAR(stored.x(), 0.6, 1e-6);
    EXPECT_NEAR(stored.width(), 0.37, 1e-6);
    // Position and size are fractions of the video, so the picture's shape, 48 / 64 = 0.75, has to
    // be corrected by the video's own. For a 1280 x 720 video the height would be 0.75 * 0.37 *
    // 1280 / 720, about 0.493.
    EXPECT_NEAR(stored.height(), 0.75 * 0.37 * preset->videoSize().width() / preset->videoSize().height(), 1e-4);
    // The uploaded picture is inside its border.
    PixelBufferLock l(image.pixelBuffer());
    // The address of the middle pixel: row 24 of 48, column 32 of 64, four bytes a pixel.
    const uint8_t* centre = static_cast<uint8_t*>(image.pixelBuffer().baseAddress()) + 24 * image.pixelBuffer().bytesPerRow() + 32 * 4;
    EXPECT_EQ(centre[0], 0xA0);
    EXPECT_EQ(centre[1], 0x40);
    EXPECT_EQ(centre[2], 0x20);
}

TEST_F(CameraCompositorTest, SizeFollowsTheCameraBoundedByTheMaximumPreview)
{
    struct Case {
        const char* camera;
        QSizeF expected;
        bool checksAgain; // after the second check
    } cases[] = {{"320x240", {320, 240}, false}, {"1280x720", {640, 480}, true}};
    for (const Case& k : cases) {
        // Set before the session takes up the test camera, so that the camera comes with this
        // case's size.
        qputenv("GLIMTRA_SYNTHETIC_CAMERA", k.camera);
        CameraSession session;
        session.use(testPattern());
        auto c = CameraCompositor::create(&session, &capture_);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->pendingSizeCheckInterval(), 100);
        c->checkDeviceSize();
        EXPECT_EQ(c->cameraSize(), k.expected) << k.camera;
        EXPECT_EQ(c->size(), k.expected);
        EXPECT_EQ(c->order(), 3);
        EXPECT_TRUE(c->onOutput());
        EXPECT_TRUE(c->enabled());
        EXPECT_EQ(c->pendingSizeCheckInterval(), 3000);
        // Drops the check that was just scheduled, so that an interval of 3000 after the next call
        // comes from that call. The camera that fits its 320 x 240 needs no further check; the one
        // held to 640 x 480 is checked again.
        c->cancelDelayedCheckDeviceSize();
        c->checkDeviceSize();
        EXPECT_EQ(c->pendingSizeCheckInterval() == 3000, k.checksAgain) << k.camera;
    }
    qunsetenv("GLIMTRA_SYNTHETIC_CAMERA");
}

TEST_F(CameraCompositorTest, AfterStopNothingIsStoredOrDrawnAndThePreviewIsGivenBack)
{
    auto c = CameraCompositor::create(&session_, &capture_);
    ASSERT_TRUE(c);
    // Stores a frame first, so that stop() has a buffer to let go of.
    c->captureOutputDidOutputVideoFrame(picture());
    c->stop();
    EXPECT_FALSE(c->holdsCameraBuffer());
    EXPECT_EQ(session_.preview()->delegate(), nullptr);
    EXPECT_TRUE(session_.removalScheduled());
    EXPECT_EQ(c->pendingSizeCheckInterval(), -1);
    // Clears the rate limit, so that the refusal of the next frame is due to the stop and not to
    // its coming too early.
    c->resetRateLimiting();
    c->captureOutputDidOutputVideoFrame(picture());
    EXPECT_FALSE(c->holdsCameraBuffer());
    OutputSize sizes;
    CompositedImage image(64, 48, 3, true, &sizes);
    const float before = image.alpha();
    c->preRenderCallbackFrom(image);
    EXPECT_EQ(image.alpha(), before);
    // A replacement borrows it at once.
    auto next = CameraCompositor::create(&session_, &capture_);
    ASSERT_TRUE(next);
    // The preview was due for removal but still attached; creating the next compositor calls the
    // removal off and uses it as it is.
    EXPECT_FALSE(session_.removalScheduled());
    EXPECT_TRUE(session_.previewAttached());
}

// A camera that gives another format than BGRA (4:2:2 luma and chroma here) is converted frame by
// frame before it is drawn, not dropped.
TEST_F(CameraCompositorTest, FramesOfAnotherFormatAreConvertedAndDrawn)
{
    capture_.preset_->setCameraPosition(QRectF());
    auto c = CameraCompositor::create(&session_, &capture_);
    ASSERT_TRUE(c);
    c->checkDeviceSize();
    auto frame = picture(kPixelFormat422YpCbCr8);
    ASSERT_TRUE(frame);
    {
        // White: full luma, neutral chroma (Cb Y Cr Y).
        PixelBufferLock l(*frame);
        auto* bytes = static_cast<uint8_t*>(l.data());
        // Four bytes describe two neighbouring pixels, which share one pair of chroma values.
        for (qsizetype i = 0; i + 3 < frame->dataSize(); i += 4) {
            bytes[i] = 128;
            bytes[i + 1] = 235;
            bytes[i + 2] = 128;
            bytes[i + 3] = 235;
        }
    }
    c->captureOutputDidOutputVideoFrame(frame);
    ASSERT_TRUE(c->holdsCameraBuffer()) << "the frame was dropped";
    EXPECT_TRUE(c->decompressor());
    OutputSize sizes;
    CompositedImage image(64, 48, 3, true, &sizes);
    c->preRenderCallbackFrom(image);
    PixelBufferLock l(image.pixelBuffer());
    const uint8_t* centre = static_cast<uint8_t*>(image.pixelBuffer().baseAddress()) + 24 * image.pixelBuffer().bytesPerRow() + 32 * 4;
    // White should come out near 255 in each channel. The camera's bytes copied through
    // unconverted would leave 128 in some of them and fail.
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_GE(centre[channel], 235) << "channel " << channel;
}
