// A recording through the capture session (the user default "useScreenCaptureSession" on): the
// session's frames go through the real compressor stage into the movie, and the decoded movie
// shows the test client's picture at its place with the cursor the session draws in.
#include "test_compressor_session.h"
#include "../test_compressor_support.h"

#include "GLRenderers.h"
#include "ScreenCursor.h"
#include "ScreenShmGrabber.h"
#include "UserDefaults.h"
#include "VMRAVFoundationCapturedFrame.h"
#include "VMRAVFoundationLoader.h"
#include "support/RecordingScene.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testsupport::RecordingScene;

TEST(SckitRecording, TheMovieShowsThePictureInPlaceAndTheCursorDrawnIn)
{
    if (!ScreenShmGrabber::available() || !GLRenderers::available())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    UserDefaults::standard().setBool(VMRAVFoundationLoader::kUseScreenCaptureSession, true);
    auto reset = qScopeGuard([] { UserDefaults::standard().removeObjectForKey(VMRAVFoundationLoader::kUseScreenCaptureSession); });

    RecordingScene scene;
    // Tells top from bottom: a flipped frame puts it in the bottom-left corner.
    constexpr uint32_t kYellow = 0xE0D030;
    XTestClientWindow marker(QRect(16, 16, 48, 32), QStringLiteral("marker"), kYellow);
    // The pointer rests over the red half, below the moving window's band.
    const QPoint pointer(220, 180);
    XFakeInput().moveTo(pointer.x(), pointer.y());
    CursorImage cursor;
    ASSERT_TRUE(ScreenCursor::currentCursor(cursor));
    ASSERT_FALSE(cursor.image.isNull());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.mov"));
    {
        compressortest::RecordingSession session(path, compressortest::topLeftArea(320, 240), 30.0, compressortest::h264Settings());
        ASSERT_TRUE(session.pipeline);
        auto frame = session.pipeline->getFrameFromIdle();
        ASSERT_TRUE(std::dynamic_pointer_cast<VMRAVFoundationCapturedFrame>(frame)) << "the pipeline runs on the session";
        session.pipeline->returnFrameToIdlePile(frame);
        ASSERT_TRUE(session.recordFor(3.0)) << "the pipeline stops";
        EXPECT_TRUE(session.failures.empty());
    }

    EXPECT_TRUE(testsupport::playsAsH264(path, QStringLiteral("30/1"), 90, 3));

    for (double t : {1.0, 2.5}) {
        SCOPED_TRACE(t);
        const testsupport::DecodedFrame f = testsupport::decodedFrameAt(path, t, 320, 240);
        ASSERT_TRUE(f.complete()) << f.rgb.size();
        EXPECT_TRUE(testsupport::colourNear(f, 40, 32, kYellow));
        EXPECT_TRUE(testsupport::colourNear(f, 40, 208, RecordingScene::kBlue));
        EXPECT_TRUE(testsupport::colourNear(f, 120, 40, RecordingScene::kBlue));
        EXPECT_TRUE(testsupport::colourNear(f, 280, 20, RecordingScene::kRed));
        EXPECT_TRUE(testsupport::colourNear(f, 280, 220, RecordingScene::kRed));
        int green = 0;
        for (int x = 0; x < 320; x += 2)
            green += testsupport::colourNear(f, x, 120, RecordingScene::kGreen);
        EXPECT_GT(green, 10) << "the moving window is in its band";

        // The cursor's opaque pixels where the session drew them. The movie is lossy, so they are
        // compared by brightness, in which the cursor differs from the red below by far more
        // than the tolerance.
        const QPoint topLeft = pointer - cursor.hotSpot;
        int opaque = 0, drawn = 0, unlikeRed = 0;
        for (int y = 0; y < cursor.image.height(); ++y)
            for (int x = 0; x < cursor.image.width(); ++x) {
                const QRgb c = cursor.image.pixel(x, y);
                const QPoint p = topLeft + QPoint(x, y);
                if (qAlpha(c) != 255 || p.x() < 0 || p.y() < 0 || p.x() >= f.width || p.y() >= f.height)
                    continue;
                ++opaque;
                const int want = testsupport::luma(c & 0xffffff);
                unlikeRed += std::abs(want - testsupport::luma(RecordingScene::kRed)) > 40;
                drawn += std::abs(testsupport::luma(f.pixel(p.x(), p.y())) - want) <= 40;
            }
        ASSERT_GT(opaque, 20);
        ASSERT_GT(unlikeRed, opaque * 9 / 10) << "the cursor stands out from the red";
        EXPECT_GE(drawn, opaque * 9 / 10) << drawn << " of " << opaque << " cursor pixels";
    }
}
