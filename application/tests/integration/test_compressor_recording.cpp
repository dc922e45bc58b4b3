// Recordings of the test display through the real pipeline (screen grabber, compressor stage,
// video writer, movie, checkpointer): the movie plays as H.264 at the requested rate with the
// screen's colours at their places, and a recorder killed while it records leaves a movie that
// reads at least up to its last checkpoint.
#include "test_compressor_session.h"
#include "../test_compressor_support.h"

#include "GLRenderers.h"
#include "ScreenShmGrabber.h"
#include "support/RecordingScene.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"

#include <QProcess>
#include <QTemporaryDir>

#include <cmath>

#include <gtest/gtest.h>

namespace {

bool haveScreen()
{
    return ScreenShmGrabber::available() && GLRenderers::available();
}

using testsupport::RecordingScene;

} // namespace

TEST(CompressorRecording, TenSecondsOfTheScreenPlayAsH264WithTheirColoursInPlace)
{
    if (!haveScreen())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    RecordingScene scene;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ten.mov"));
    {
        compressortest::RecordingSession session(path, compressortest::topLeftArea(320, 240), 30.0, compressortest::h264Settings());
        ASSERT_TRUE(session.pipeline);
        ASSERT_TRUE(session.recordFor(10.0)) << "the pipeline stops";
        EXPECT_TRUE(session.failures.empty());
    }
    EXPECT_TRUE(testsupport::playsAsH264(path, QStringLiteral("30/1"), 300, 3));
    for (double t : {1.0, 5.0, 9.0}) {
        SCOPED_TRACE(t);
        const testsupport::DecodedFrame rgb = testsupport::decodedFrameAt(path, t, 320, 240);
        ASSERT_EQ(rgb.rgb.size(), 320 * 240 * 3);
        // Clear of the moving window's band, whichever way up.
        for (int y : {20, 220}) {
            EXPECT_TRUE(testsupport::colourNear(rgb, 40, y, RecordingScene::kBlue));
            EXPECT_TRUE(testsupport::colourNear(rgb, 280, y, RecordingScene::kRed));
        }
        int green = 0;
        for (int x = 0; x < 320; x += 2)
            green += testsupport::colourNear(rgb, x, 120, RecordingScene::kGreen);
        EXPECT_GT(green, 10) << "the moving window is in its band";
    }
}

TEST(CompressorRecording, AKilledRecorderLeavesAMovieUpToItsLastCheckpoint)
{
    if (!haveScreen())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    RecordingScene scene;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("killed.mov"));
    QProcess child;
    child.start(QStringLiteral(COMPRESSOR_RECORDER), {path, QStringLiteral("1.5")});
    ASSERT_TRUE(child.waitForStarted());
    double checkpointed = 0;
    int rounds = 0;
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (rounds < 2 && t.elapsed() < 60000) {
        child.waitForReadyRead(200);
        out += child.readAllStandardOutput();
        int nl;
        while ((nl = out.indexOf('\n')) >= 0) {
            const QByteArray line = out.left(nl);
            out.remove(0, nl + 1);
            if (line.startsWith("checkpoint ")) {
                const double s = line.mid(11).toDouble();
                if (s > 0) {
                    checkpointed = s;
                    ++rounds;
                }
            }
        }
    }
    child.kill(); // SIGKILL
    child.waitForFinished();
    ASSERT_EQ(rounds, 2) << QString::fromUtf8(child.readAllStandardError()).toStdString();
    const QString duration = testsupport::runTool(QStringLiteral("ffprobe"),
                                                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                                   QStringLiteral("format=duration"), QStringLiteral("-of"),
                                                   QStringLiteral("csv=p=0"), path});
    EXPECT_GE(duration.toDouble(), checkpointed - 0.05) << duration.toStdString();
    const QString errors = testsupport::decodeErrors(path, false);
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
}

// Frames come only when the screen changes, so a screen that stays as it is sends the first
// frame and nothing after it (unless every frame is a keyframe, low-CPU mode 0). The movie's
// picture still lasts until the stop, straight from the compressor (the factory presets'
// automatic mode) and through the disk stage: it does not end at the last change.
TEST(CompressorRecording, AStillScreenLastsInTheMovieUntilTheStop)
{
    if (!haveScreen())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock; // nothing else draws in the corner recorded
    for (const int lowCPUMode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "low-CPU mode " << lowCPUMode);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("still.mov"));
        uint64_t first = 0, stopped = 0;
        {
            compressortest::RecordingSession session(path, compressortest::topLeftArea(320, 240), 30.0,
                                                     compressortest::h264Settings(), lowCPUMode);
            ASSERT_TRUE(session.pipeline);
            session.start(0);
            // Two seconds after the first picture (which the disk stage compresses only later).
            compressortest::RecordingSession::runFor(30, [&] {
                first = uint64_t(std::max<int64_t>(0, session.pipeline->firstFrameMicroseconds()));
                return first != 0 && double(vmr_useconds() - first) / VMR_USECONDS_TIMESCALE >= 2.0;
            });
            ASSERT_NE(first, 0u) << "no first frame";
            stopped = vmr_useconds();
            ASSERT_TRUE(session.stop()) << "the pipeline stops";
            EXPECT_TRUE(session.failures.empty());
        }
        const int frames = int(std::lround(double(stopped - first) / VMR_USECONDS_TIMESCALE * 30.0));
        EXPECT_TRUE(testsupport::playsAsH264(path, QStringLiteral("30/1"), frames, 2));
    }
}
