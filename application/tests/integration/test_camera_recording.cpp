// A recording through the capture session with the test-pattern camera: the decoded movie shows
// the camera picture, with its border and at its opacity, at the preset's place over the screen.
#include "../test_session_support.h"
#include "test_compressor_session.h"

#include "ArchivedValues.h"
#include "CameraCapture.h"
#include "CameraDevices.h"
#include "GLRenderers.h"
#include "LayerProperties.h"
#include "VMRMovie.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "support/CameraPreset.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"

#include <QDir>
#include <QImage>
#include <QScopeGuard>

#include <atomic>
#include <chrono>
#include <thread>

using namespace sessiontest;

namespace {
int channel(uint32_t rgb, int shift) { return int((rgb >> shift) & 0xFF); }
} // namespace

class CameraRecording : public SessionTest {};

TEST_F(CameraRecording, TheMovieShowsTheCameraPictureAtThePresetsPlaceWithItsBorderAndOpacity)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 700);
    qputenv("GLIMTRA_SYNTHETIC_CAMERA", "320x240");
    auto unset = qScopeGuard([] { qunsetenv("GLIMTRA_SYNTHETIC_CAMERA"); });
    constexpr uint32_t kBackground = 0x204060;
    XTestClientWindow target(QRect(0, 0, 320, 240), QStringLiteral("Camera target"), kBackground);
    // A small window moving along the bottom keeps the screen changing, so that frames keep coming.
    XTestClientWindow mover(QRect(0, 210, 20, 20), QStringLiteral("mover"), 0xC0C0C0);
    std::atomic<bool> moving{true};
    std::thread moverThread([&] {
        for (int x = 0; moving.load(); x = (x + 4) % 300) {
            mover.moveTo(QPoint(x, 210));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    auto stopMoving = qScopeGuard([&] {
        moving = false;
        moverThread.join();
    });

    // 320 x 240 of the screen's top-left corner at 10 fps; the camera at (0.5, 0.5, 0.25, 0.25):
    // output x 160..240, rows 60..119 from the top, half opaque, with a white border of 20.
    machine_->screens = {QRectF(ScreenDisplays::mainDisplayBounds())}; // the test display, not the fixture's
    Preset* p = preset();
    cameratest::useTestPatternCamera(*p, compressortest::topLeftArea(320, 240),
                                     {{kOpacity, 50}, {kBorderWidth, 20}, {kBorderColor, ArchivedColor::variant(QColor(255, 255, 255))}});
    ASSERT_TRUE(runEventsFor(10, [&] { return p->selectedCameraDevice().has_value(); }));

    session_ = std::make_unique<Capture>(&presets_, recordings_.get(), &view_, false, finalName(), nullptr);
    Capture& s = *session_;
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.camera()) << "the camera overlay is made from the preset";
    const QString movie = s.temporaryMovieName();
    // The movie's media start when the preroll ends; then about three seconds of recording.
    ASSERT_TRUE(runEventsFor(20, [&] { return s.prerollCompleted(); }));
    runEventsFor(3.2);
    s.setUseRecordingSummaryForName(false);
    Recording* r = s.stop();
    ASSERT_TRUE(r);
    // What the recording does with a stopped capture: let the compressor finish, then close the
    // movie.
    const std::shared_ptr<CapturePipelineController> pipeline = r->videoCapture();
    ASSERT_TRUE(pipeline);
    ASSERT_TRUE(runEventsFor(60, [&] { return !pipeline->stopping(); }));
    pipeline->dispose();
    r->movie()->closeMovieStorage();
    ASSERT_TRUE(QFileInfo::exists(movie));
    EXPECT_EQ(testsupport::decodeErrors(movie, true), QString());
    const QStringList probe = testsupport::probeVideo(movie).split(QLatin1Char(','));
    ASSERT_EQ(probe.size(), 3);
    EXPECT_EQ(probe[1], QStringLiteral("10/1"));
    EXPECT_GE(probe[2].toInt(), 20) << "about 3 s at 10 fps";

    const testsupport::DecodedFrame f = testsupport::decodedFrameAt(movie, 2.5, 320, 240);
    ASSERT_TRUE(f.complete()) << f.rgb.size();
    {
        const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", QCoreApplication::applicationDirPath() + QStringLiteral("/../test-artifacts"));
        QDir().mkpath(dir);
        QImage(reinterpret_cast<const uchar*>(f.rgb.constData()), f.width, f.height, f.width * 3, QImage::Format_RGB888)
            .save(dir + QStringLiteral("/camera-recording-frame.png"));
    }
    auto expectHalfOver = [&](int x, int y, uint32_t colour) {
        const uint32_t got = f.pixel(x, y);
        for (int shift : {16, 8, 0}) {
            const int want = (channel(colour, shift) + channel(kBackground, shift)) / 2;
            EXPECT_NEAR(channel(got, shift), want, 24) << "at " << x << "," << y << " got " << std::hex << got;
        }
    };
    // Bars of the pattern (yellow, green, red, black) at half opacity over the screen.
    expectHalfOver(175, 90, CameraCapture::testPatternBarColour(1));
    expectHalfOver(195, 90, CameraCapture::testPatternBarColour(3));
    expectHalfOver(215, 90, CameraCapture::testPatternBarColour(5));
    expectHalfOver(231, 90, CameraCapture::testPatternBarColour(7));
    // The white border lightens the black bar's outer edge.
    EXPECT_GE(testsupport::luma(f.pixel(238, 90)), testsupport::luma(f.pixel(231, 90)) + 30);
    // Outside the picture: the screen.
    for (const QPoint& at : {QPoint(100, 90), QPoint(200, 30), QPoint(200, 160)})
        EXPECT_TRUE(testsupport::colourNear(f, at.x(), at.y(), kBackground)) << at.x() << "," << at.y();
}
