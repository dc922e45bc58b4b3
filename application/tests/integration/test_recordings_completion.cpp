// A recording made through the real pipeline and handed over to a Recording the way the capture
// session hands it over at stop: completed once its compressor has drained, cut at the retake
// mark, its microphone shifted by its lag and moved to a free name in the movies folder.
#include "test_compressor_session.h"
#include "../test_compressor_support.h"
#include "../test_recordings_support.h"

#include "GLRenderers.h"
#include "HostTime.h"
#include "RecordingServices.h"
#include "RecordingsController.h"
#include "ScreenShmGrabber.h"
#include "support/MovieTestSupport.h"
#include "support/XTestClient.h"

#include <QJsonArray>

using namespace recordings_test;

namespace {

bool haveScreen() { return ScreenShmGrabber::available() && GLRenderers::available(); }

// Reads the container's overall duration in seconds. The probe reports numbers as JSON strings,
// hence the string-to-double step. A failed probe is recorded as a test failure but does not stop
// the caller, which then gets 0.
double durationOf(const QString& p)
{
    QString error;
    const QJsonObject probe = movietest::probe(p, &error, false);
    EXPECT_FALSE(probe.isEmpty()) << error.toStdString();
    return probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
}

} // namespace

using RecordingCompletion = RecordingsStoreTest;

// Runs a real capture into a temporary movie, hands it to a Recording while frames may still be
// queued, lets the controller's progress tick complete it, then probes the resulting file.
TEST_F(RecordingCompletion, AStoppedCaptureIsCutAtItsRetakeMarkShiftedByItsLagAndMovedBesideAnOlderTake)
{
    if (!haveScreen())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    QString error;
    RecordingServices quiet = RecordingServices::system();
    // An empty function replaces only the sound player; the other services stay the system's. The
    // installed set is shared beyond this test, so the last line uninstalls it.
    quiet.playSound = {};
    RecordingServices::install(std::make_shared<const RecordingServices>(quiet));

    // Occupies the wanted name, so that completion has to pick another one.
    writeFile(path("Movies/Take.mov"), "an older take");
    QDir().mkpath(path("tmp"));
    const QString temporary = path("tmp/Take.mov_1");
    compressortest::RecordingSession session(temporary, compressortest::topLeftArea(320, 240), 30.0, compressortest::h264Settings());
    ASSERT_TRUE(session.pipeline);
    // A microphone track as the audio recorder leaves it: three seconds of sound from the start.
    int micTrack = -1;
    {
        constexpr int kRate = 8000;
        MovieFile* file = session.movie->qtEditableMovie();
        Track* t = file->newTrack(MediaType::Sound, kRate, {}, 1.0);
        const int desc = t->media()->addSampleDescription(SampleDescription::linearPCM(kRate, 1, 16, false, false));
        // 8000 samples a second for 3 seconds at two bytes each gives 48000 bytes, added below as
        // 24000 samples of duration 1.
        const QByteArray tone(3 * kRate * 2, '\x10');
        ASSERT_TRUE(file->beginEdits(t->media()).ok());
        ASSERT_TRUE(file->addMediaSample(t->media(), tone.constData(), tone.size(), 1, 0, desc, 3 * kRate, 0).ok());
        ASSERT_TRUE(file->endEdits(t->media()).ok());
        ASSERT_TRUE(file->insertMediaIntoTrack(t, 0, 0, 3 * kRate, 1.0).ok());
        micTrack = int(t->trackID());
    }
    session.start(0);
    compressortest::RecordingSession::runFor(30, [&] {
        // Zero means no frame has been compressed yet, so it must be ruled out before subtracting.
        // Counting from the first compressed frame keeps start-up delay out of the three seconds.
        const uint64_t first = session.stages.made->timeOfFirstCompressedFrame();
        return first != 0 && double(vmr_useconds() - first) / VMR_USECONDS_TIMESCALE >= 3.0;
    });
    session.pipeline->stop();

    // The session's stop: the recording takes the movie and the still-draining pipeline.
    Recording* r = Recording::createNew(session.movie, path("Movies/Take.mov"), session.pipeline, nullptr, context_.get(), false);
    ASSERT_NE(r, nullptr);
    const double cutAt = 1.5;
    // The mark and the lag are passed in microseconds and must be set before completion, which
    // applies them.
    r->setUSecondsToTrimFromEnd(int64_t(cutAt * VMR_USECONDS_TIMESCALE));
    const double micLag = 0.25;
    r->setMicTrackID(micTrack);
    r->setMicTrackLag(int64_t(micLag * VMR_USECONDS_TIMESCALE));
    // Completing while the compressor still drains must throw. If it has already finished, the
    // block throws the same type itself, so the check does not depend on timing.
    EXPECT_THROW(
        {
            if (r->hasCompressorAndHasFinished())
                throw VMRException(QStringLiteral("Recording"), QStringLiteral("drained already"));
            r->completeVideoRecording();
        },
        VMRException);

    RecordingsController controller(context_.get());
    compressortest::RecordingSession::runFor(60, [&] {
        // No timer runs the controller here, so the wait condition itself drives each tick.
        controller.updateCompressionProgress();
        return !r->hasCompressorStage();
    });
    ASSERT_FALSE(r->hasCompressorStage()) << "completed by the progress tick";
    EXPECT_FALSE(controller.workGoingOn());

    EXPECT_EQ(r->filename(), path("Movies/Take-2.mov"));
    EXPECT_FALSE(QFile::exists(temporary));
    // The older take's text is 13 bytes long, so this size shows it was not overwritten.
    EXPECT_EQ(QFile(path("Movies/Take.mov")).size(), qint64(13));
    const QJsonObject probe = movietest::probe(path("Movies/Take-2.mov"), &error, false);
    // Negative starting values make the checks below fail if a stream is missing.
    double videoEnd = -1, audioStart = -1;
    for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject st = v.toObject();
        const double start = st.value(QStringLiteral("start_time")).toString().toDouble();
        const double length = st.value(QStringLiteral("duration")).toString().toDouble();
        if (st.value(QStringLiteral("codec_type")).toString() == QLatin1String("video"))
            videoEnd = start + length;
        else if (st.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio"))
            audioStart = start;
    }
    // The tolerance is one frame at 30 per second plus 10 ms, about 0.043 s.
    EXPECT_NEAR(videoEnd, cutAt, 1.0 / 30 + 0.01) << "cut at the retake mark";
    EXPECT_NEAR(audioStart, micLag, 0.01) << "the microphone delayed by its lag";
    // Three seconds of sound delayed by 0.25 s would run to 3.25 s, so a 1.5 s file leaves 1.25 s
    // of it.
    EXPECT_NEAR(durationOf(path("Movies/Take-2.mov")), cutAt, 0.01) << "the sound cut where it plays, at the picture's end";
    EXPECT_TRUE(movietest::decodesCleanly(path("Movies/Take-2.mov"), &error)) << error.toStdString();
    RecordingServices::install(nullptr);
}
