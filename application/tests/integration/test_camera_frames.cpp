// The camera picture in real frames: the test-pattern camera feeds the preset's camera session,
// and the camera overlay lands in the grabber's frames at the preset's position, with the
// layer's border and opacity over the screen.
#include "ArchivedValues.h"
#include "CameraCapture.h"
#include "CameraCompositor.h"
#include "CameraDevices.h"
#include "GLRenderers.h"
#include "LayerProperties.h"
#include "ScreenDisplays.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "EtchedText.h"
#include "GradientView.h"
#include "PreviewView.h"
#include "PreviewWindow.h"
#include "ScreenShmGrabber.h"
#include "support/CompositingTestPipeline.h"
#include "support/PresetFixture.h"
#include "support/XTestClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTest>

using compositingtest::CompositingPipeline;
using namespace preset_test;

namespace {

class Capture : public CameraCompositorCapture {
public:
    Preset* preset() override { return preset_; }
    double requestedFrameRate() override { return 30; }
    QRectF relativeCameraPosition() override { return preset_->cameraPosition(); }
    Preset* preset_ = nullptr;
};

int channel(uint32_t rgb, int shift) { return int((rgb >> shift) & 0xFF); }

} // namespace

class CameraFrames : public PresetStoreTest {
protected:
    static constexpr uint32_t kBackground = 0x204060;
    // Records a few frames of the 640 x 400 area at the bottom left of the screen at 320 x 200,
    // with the test-pattern camera at half opacity, a white border of 20 and the position
    // (0.5, 0.5, 0.25, 0.25): output x 160..240, rows 50..99 from the top.
    void recordCameraFrames()
    {
        const int H = ScreenDisplays::mainDisplayBounds().height();
        window = std::make_unique<XTestClientWindow>(QRect(0, H - 400, 640, 400), QStringLiteral("Camera target"), kBackground);
        capture.preset_ = newPreset();
        QVariantMap options = capture.preset_->cameraLayerProperties()->options();
        options[kOpacity] = 50;
        options[kBorderWidth] = 20;
        options[kBorderColor] = ArchivedColor::variant(QColor(255, 255, 255));
        capture.preset_->cameraLayerProperties()->setOptions(options);
        // Output 320 x 200; the picture at x 160..240, y-up 100..150 (rows 50..99 from the top).
        capture.preset_->setCameraPosition(QRectF(0.5, 0.5, 0.25, 0.25));

        qputenv("GLIMTRA_SYNTHETIC_CAMERA", "320x240");
        session.use(CameraDevice{CameraDevices::testPatternCameraID(), QStringLiteral("Test Pattern Camera"), QString(), true});
        qunsetenv("GLIMTRA_SYNTHETIC_CAMERA");
        auto camera = CameraCompositor::create(&session, &capture);
        ASSERT_TRUE(camera);
        camera->checkDeviceSize();
        ASSERT_EQ(camera->size(), QSizeF(320, 240));

        pipe = std::make_unique<CompositingPipeline>(QRectF(0, 0, 640, 400), QSizeF(320, 200));
        ScreenGrabber::Options o;
        o.screenUpdates = false;
        grabber = ScreenGrabber::initWithController(pipe.get(), o);
        ASSERT_TRUE(grabber);
        pipe->grabber = grabber.get();
        shared = std::shared_ptr<CameraCompositor>(std::move(camera));
        pipe->registry.addCompositor(shared);
        shared->resetRateLimiting();

        // The first frame gives the overlay its composited image, which drops the camera picture
        // it held: the frames that show it come once the camera has delivered the next one (with
        // warm OpenGL, the grabs of one test follow each other faster than the camera's frames).
        int64_t t = 1000000000 / 30;
        grabber->askForKeyframe();
        grabber->captureFrameWithTime(t);
        QElapsedTimer waited;
        waited.start();
        while (!shared->holdsCameraBuffer() && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(shared->holdsCameraBuffer());

        for (int i = 0; i < 3; ++i) {
            t += 1000000000 / 30;
            grabber->askForKeyframe();
            grabber->captureFrameWithTime(t);
        }
    }
    void TearDown() override
    {
        if (shared)
            shared->stop();
        if (pipe)
            pipe->registry.shutdownCompositors();
        grabber.reset();
        PresetStoreTest::TearDown();
    }
    Capture capture;
    CameraSession session;
    std::unique_ptr<XTestClientWindow> window;
    std::unique_ptr<CompositingPipeline> pipe;
    std::unique_ptr<ScreenGrabber> grabber;
    std::shared_ptr<CameraCompositor> shared;
};

TEST_F(CameraFrames, TheCameraPictureLandsAtThePresetsPlaceWithItsBorderAndOpacity)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 700);
    ASSERT_NO_FATAL_FAILURE(recordCameraFrames());
    ASSERT_GE(pipe->pixels.size(), 2u);
    const size_t f = pipe->pixels.size() - 1;
    auto expectHalfOver = [&](int x, int y, uint32_t colour, int tolerance) {
        const uint32_t got = pipe->rgbAt(f, x, y);
        for (int shift : {16, 8, 0}) {
            const int want = (channel(colour, shift) + channel(kBackground, shift)) / 2;
            EXPECT_NEAR(channel(got, shift), want, tolerance) << "at " << x << "," << y << " got " << std::hex << got;
        }
    };
    // Bars of the pattern (yellow, green, red) at half opacity over the screen, inside the border.
    expectHalfOver(175, 75, CameraCapture::testPatternBarColour(1), 6);
    expectHalfOver(195, 75, CameraCapture::testPatternBarColour(3), 6);
    expectHalfOver(215, 75, CameraCapture::testPatternBarColour(5), 6);
    expectHalfOver(231, 75, CameraCapture::testPatternBarColour(7), 6);
    // The white border (its alpha falls off towards the edge) lightens the black bar's edge.
    const uint32_t black = pipe->rgbAt(f, 231, 75), edge = pipe->rgbAt(f, 238, 75);
    for (int shift : {16, 8, 0})
        EXPECT_GE(channel(edge, shift), channel(black, shift) + 40) << std::hex << edge << " " << black;
    // Outside the picture: the screen.
    EXPECT_EQ(pipe->rgbAt(f, 150, 75), kBackground);
    EXPECT_EQ(pipe->rgbAt(f, 200, 40), kBackground);
    EXPECT_EQ(pipe->rgbAt(f, 200, 110), kBackground);

}

TEST_F(CameraFrames, ThePreviewShowsTheLivePictureWithTheCameraFittedInTheView)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 700);
    ASSERT_NO_FATAL_FAILURE(recordCameraFrames());
    ASSERT_GE(pipe->pixels.size(), 2u);

    // The last frame as the pipeline hands it to the preview ('ARGB' rows from the top).
    auto frame = PixelBuffer::create(320, 200, kPixelFormat32ARGB);
    ASSERT_TRUE(frame);
    {
        PixelBufferLock l(*frame);
        for (int y = 0; y < 200; ++y)
            std::memcpy(l.data() + y * frame->bytesPerRow(), pipe->pixels.back().data() + y * pipe->bytesPerRow, 320 * 4);
    }
    // The main window's frame placed away from the recorded area: a 400 x 300 preview above the
    // status bar, where the 320 x 200 frame shows 1:1 at (40, 50).
    PreviewWindow window;
    window.statusText()->setText(QStringLiteral("Ready to record"));
    const int W = ScreenDisplays::mainDisplayBounds().width();
    window.setGeometry(W - 450, 50, 400, 300 + window.middleGradient()->height());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PreviewView& view = *window.previewView();
    ASSERT_EQ(view.size(), QSize(400, 300));
    view.previewFrame(frame, QSizeF(320, 200));
    view.showWarning(QStringLiteral("Click animations need access for assistive devices"));
    view.setFeedbackString(QStringLiteral("Camera on"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QRect g(window.mapToGlobal(QPoint(0, 0)), window.size());
    const QImage whole = window.screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    const QImage shot = whole.copy(0, 0, 400, 300);
    ASSERT_EQ(shot.size(), QSize(400, 300));
    EXPECT_NE(whole.pixel(200, 300 + 5) & 0xFFFFFF, 0x404040u) << "the status bar below the preview";
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", QCoreApplication::applicationDirPath() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + QStringLiteral("/preview-screenshot.png")));
    EXPECT_TRUE(whole.save(dir + QStringLiteral("/preview-window-screenshot.png")));

    auto rgb = [&](int x, int y) { return shot.pixel(x, y) & 0xFFFFFF; };
    EXPECT_EQ(rgb(5, 5), 0x404040u);            // the view around the picture: grey 0.25
    EXPECT_EQ(rgb(40 + 20, 50 + 20), kBackground); // the recorded screen
    EXPECT_EQ(rgb(40 + 195, 50 + 75), pipe->rgbAt(pipe->pixels.size() - 1, 195, 75)); // the camera's green bar
    EXPECT_NE(rgb(40 + 195, 50 + 75), kBackground);
}
