// The two-channel mixdown of a recording through the real worker: the client starts the worker
// program beside the test binary, the worker writes the mixed copy, and the copy takes the
// movie's place.
#include "../test_recordings_support.h"

#include "RecordingServices.h"
#include "VMRQuicktimeProcessClient.h"
#include "support/MovieTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

using namespace recordings_test;

using RecordingMixdown = RecordingsStoreTest;

TEST_F(RecordingMixdown, TwoMicrophoneTracksBecomeOneStereoAACTrackInTheMoviesPlace)
{
    RecordingServices services = RecordingServices::system();
    services.playSound = {};
    RecordingServices::install(std::make_shared<const RecordingServices>(services));
    // No worker client is made here: starting the mixdown makes it, on the main thread, before the
    // mixdown's own thread asks for it.
    VMRQuicktimeProcessClient::destroySingleton();

    QDir().mkpath(path("Movies"));
    makeSoundMovie(path("Movies/Take.mov"), {1, 1}, 2.0);
    Recording* r = Recording::createWithMovie(path("Movies/Take.mov"), context_.get());
    ASSERT_TRUE(r->hasMultipleAudioTracks());
    r->startAudioMuxer();
    ASSERT_TRUE(r->hasMuxerStage());
    QElapsedTimer t;
    t.start();
    while (r->hasMuxerStage() && t.elapsed() < 90000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    ASSERT_FALSE(r->hasMuxerStage());
    EXPECT_TRUE(r->lastErrorMessage().isEmpty()) << r->lastErrorMessage().toStdString();
    EXPECT_EQ(r->filename(), path("Movies/Take.mov"));
    EXPECT_FALSE(QFile::exists(path("Movies/Take.muxed.mov")));

    QString error;
    const QJsonObject probe = movietest::probe(path("Movies/Take.mov"), &error, false);
    int audio = 0;
    for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject st = v.toObject();
        if (st.value(QStringLiteral("codec_type")).toString() != QLatin1String("audio"))
            continue;
        ++audio;
        EXPECT_EQ(st.value(QStringLiteral("codec_name")).toString(), QStringLiteral("aac"));
        EXPECT_EQ(st.value(QStringLiteral("channels")).toInt(), 2);
    }
    EXPECT_EQ(audio, 1) << error.toStdString();
    r->joinThreads();
    VMRQuicktimeProcessClient::destroySingleton();
    RecordingServices::install(nullptr);
}
