// The audio recorder on the test session's sound server: a 440 Hz tone played into a simulated
// microphone (a null sink whose monitor is the microphone) and a 1 kHz tone played to the default
// output while the recorder captures the computer's sound through the virtual device, recorded
// into one movie with a small video track; each track is decoded and its tones measured. The
// user's default output is checked after a normal stop and after a recorder process is killed.
// The computer sound's volume, set and undone, is measured in its tracks; the meter's loudest
// level follows the microphone's tone; the devices' volume and mute notices reach observers.
#include "ASBDAndCookie.h"
#include "ApplicationServices.h"
#include "UndoManager.h"
#include "AudioDevice.h"
#include "AudioSettings_Leopard.h"
#include "AudioStreamFormat.h"
#include "MasterClock.h"
#include "PulseAudioBackend.h"
#include "Statistics.h"
#include "SystemAudioDriver.h"
#include "TestSupport.h"
#include "VMRAudioLogging.h"
#include "VMRAudioPump.h"
#include "VMRAudioRecorder.h"
#include "VMRMovie.h"
#include "support/AudioTrackProbe.h"
#include "support/AudioTestSignals.h"
#include "support/MovieTestSupport.h"
#include "support/RecorderTakes.h"
#include "support/PulseTestSupport.h"

#include "Media.h"
#include "SampleDescription.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

using pulsetest::Pactl;
using pulsetest::loadStereoNullSink;
using pulsetest::pactl;
using pulsetest::ServerLock;

namespace {

const QString kMicSink = QStringLiteral("glimtra_rec_mic");
const QString kOutSink = QStringLiteral("glimtra_rec_out");

QString defaultSink()
{
    return pactl({"get-default-sink"}).out;
}

// Five seconds of a small picture track, as the video writer would add it.
void addVideoTrack(VMRMovie& movie, double seconds)
{
    Track* track = nullptr;
    Media* media = nullptr;
    movie.newVideoTrack(2500, QSizeF(64, 48), &track, &media);
    const int description = media->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 64, 48));
    movie.beginEdits(media);
    for (int n = 0; n < int(seconds * 25); ++n) {
        const QByteArray frame = movietest::uyvyFrame(64, 48, n);
        ASSERT_EQ(movie.addMediaSample(media, frame.constData(), frame.size(), 100, 0, description, 1, n ? 0 : 0), 0);
    }
    movie.checkPointMediaOnTrack(media, track, 0, true);
}

struct UndoingApp : ApplicationServices {
    UndoManager* windowWillReturnUndoManager(QWidget*) override { return &undo; }
    UndoManager undo;
};

// Counts the changes told to observers of one key.
struct ChangeCounter {
    ChangeCounter(Observable& o, const QString& key) : observed(o)
    {
        id = o.addObserver(key, [this](const Observable::Change&) { ++count; });
    }
    ~ChangeCounter() { observed.removeObserver(id); }
    Observable& observed;
    Observable::ObserverId id = 0;
    std::atomic<int> count{0};
};

bool isChild(const char* role)
{
    return qEnvironmentVariable("GLIMTRA_AUDIOREC_CHILD") == QLatin1String(role);
}

} // namespace

class AudioRecorderPulse : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pactl({"info"}).code != 0)
            GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
        child = !qEnvironmentVariableIsEmpty("GLIMTRA_AUDIOREC_CHILD");
        if (!child) {
            for (const QString& name : {kMicSink, kOutSink}) {
                const Pactl r = loadStereoNullSink(name);
                ASSERT_EQ(r.code, 0) << r.out.toStdString();
                modules.append(r.out);
            }
            // The virtual device, made as installing the driver makes it.
            const Pactl r = loadStereoNullSink(kSystemAudioSinkName, QStringLiteral("glimtra.device.uid=") + kSystemAudioDeviceUID);
            ASSERT_EQ(r.code, 0) << r.out.toStdString();
            modules.append(r.out);
            ASSERT_EQ(pactl({"set-default-sink", kOutSink}).code, 0);
        }
        AudioBackend::setShared(std::make_shared<PulseAudioBackend>());
        testsupport::waitUntil([&] {
            mic = AudioDevice::deviceForCoreAudioUID(kMicSink);
            out = AudioDevice::deviceForCoreAudioUID(kOutSink);
            return mic && out && AudioDevice::soundflower2ch();
        });
        ASSERT_TRUE(mic && out && AudioDevice::soundflower2ch());
    }
    void TearDown() override
    {
        mic.reset();
        out.reset();
        AudioBackend::setShared(nullptr);
        for (const QString& m : modules)
            pactl({"unload-module", m});
    }
    std::unique_ptr<ServerLock> lock = qEnvironmentVariableIsEmpty("GLIMTRA_AUDIOREC_CHILD") ? std::make_unique<ServerLock>() : nullptr;
    bool child = false;
    QStringList modules;
    AudioDevice::Ptr mic, out;
};

TEST_F(AudioRecorderPulse, MicrophoneAndSystemSoundBecomeTwoTracksOfTheirOwnTones)
{
    if (child)
        GTEST_SKIP();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rec.mov"));
    auto movie = VMRMovie::createNewMovie(path, 25);
    QProcess micPlayer, systemPlayer;
    int32_t micTrack = -1, sysTrack = -1;
    double playedSeconds = 0, wallSeconds = 0;
    {
        VMRAudioRecorder recorder(mic, out);
        recorder.setCaptureSystemAudio(true);
        recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), testsupport::pcmRecordingFormat());
        recorder.start();
        ASSERT_NE(recorder.systemAudioPipe(), nullptr);
        EXPECT_EQ(defaultSink(), kSystemAudioSinkName); // applications now play into the virtual device
        micPlayer.start("pacat", {"--playback", "--raw", QStringLiteral("--device=") + kMicSink, "--format=float32le",
                                  "--rate=48000", "--channels=2", testsupport::toneFile(dir, 440, 10)});
        systemPlayer.start("pacat", {"--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                     testsupport::toneFile(dir, 1000, 10)}); // to the default output
        ASSERT_TRUE(micPlayer.waitForStarted() && systemPlayer.waitForStarted());
        std::this_thread::sleep_for(std::chrono::milliseconds(700)); // both tones are flowing
        const uint64_t pulls0 = recorder.micPipe()->audioPump()->outputIOProcCounter();
        QElapsedTimer wall;
        wall.start();
        recorder.recordAudioToMovie(movie.get());
        micTrack = recorder.micTrackID();
        sysTrack = recorder.sysAudioTrackID();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // What the output device consumed meanwhile: the varispeed pulls 256 input frames a time.
        playedSeconds = double(recorder.micPipe()->audioPump()->outputIOProcCounter() - pulls0) * 256 / 48000;
        // The time that went by on the wall (on a busy machine the sleep lasts longer).
        wallSeconds = double(wall.nsecsElapsed()) / 1e9;
        recorder.stop();
        EXPECT_EQ(defaultSink(), kOutSink); // put back at a normal stop
    }
    micPlayer.kill();
    systemPlayer.kill();
    micPlayer.waitForFinished();
    systemPlayer.waitForFinished();
    EXPECT_GT(micTrack, 0);
    EXPECT_GT(sysTrack, 0);
    EXPECT_NE(micTrack, sysTrack);
    addVideoTrack(*movie, 5);
    movie->closeMovieStorage();
    movie.reset();

    const QJsonObject probe = movietest::probe(path, nullptr, false);
    QList<double> audio;
    int video = 0;
    for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject s = v.toObject();
        if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio"))
            audio.append(s.value(QStringLiteral("duration")).toString().toDouble());
        else if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("video"))
            ++video;
    }
    EXPECT_EQ(video, 1);
    ASSERT_EQ(audio.size(), 2);
    // The output device's clock drives both pipes: both tracks have the length of what it
    // played while recording, which is the time that went by on the wall.
    EXPECT_NEAR(audio[0], audio[1], 0.05);
    EXPECT_NEAR(playedSeconds, wallSeconds, 0.1);
    for (double d : audio) {
        EXPECT_NEAR(d, playedSeconds, 0.1);
        EXPECT_NEAR(d, wallSeconds, 0.1);
    }
    // Tracks in the order they were made: the microphone's first.
    struct Expect {
        int index;
        double tone, other;
    };
    for (const Expect e : {Expect{0, 440, 1000}, Expect{1, 1000, 440}}) {
        std::vector<float> s = testsupport::decodeAudioTrack(path, e.index, 48000);
        ASSERT_GT(s.size(), 48000u * 5 / 2) << e.index;
        const std::vector<float> part(s.begin() + 24000, s.begin() + 24000 + 48000 * 2);
        EXPECT_GT(testsupport::toneLevel(part, 48000, e.tone), 0.1) << e.index;
        EXPECT_LT(testsupport::toneLevel(part, 48000, e.other), 0.01) << e.index;
        // Unbroken: no hole of silence once the tones play (a sine of 0.5 is near zero for a
        // sample or two at a time, never for a millisecond). The computer's tone starts about
        // 1.1 s in: the player's stream prebuffers before the device plays it.
        int holes = 0, run = 0;
        std::string where;
        for (size_t i = 72000; i < s.size() - 4800; ++i) {
            run = std::abs(s[i]) < 1e-4f ? run + 1 : 0;
            if (run == 48) {
                ++holes;
                where += " " + std::to_string(double(i) / 48000);
            }
        }
        EXPECT_EQ(holes, 0) << e.index << " holes at" << where << " of " << double(s.size()) / 48000 << " s";
    }
}

// What the sound statistics window charts of a recording: the names the recorder gives for each
// of its pipes are those under which the pipes' figures reach the master clock's table while
// statistics are collected.
TEST_F(AudioRecorderPulse, TheChartNamesOfBothPipesAreColumnsOfTheMasterClocksTable)
{
    if (child)
        GTEST_SKIP();
    QTemporaryDir dir;
    VMRAudioLogging::setCollectStatistics(true);
    const auto collecting = qScopeGuard([] { VMRAudioLogging::setCollectStatistics(false); });
    MasterClock& clock = MasterClock::defaultClock();
    VMRAudioRecorder recorder(mic, out);
    // The recorder's reset of the clock, made on the main thread, gives the table.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.stats() != nullptr; }));
    recorder.setCaptureSystemAudio(true);
    recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), testsupport::pcmRecordingFormat());
    const GraphableSoundRecorder& graphable = recorder;
    recorder.start();
    ASSERT_NE(recorder.systemAudioPipe(), nullptr);
    QProcess micPlayer;
    micPlayer.start("pacat", {"--playback", "--raw", QStringLiteral("--device=") + kMicSink, "--format=float32le", "--rate=48000",
                              "--channels=2", testsupport::toneFile(dir, 440, 30)});
    ASSERT_TRUE(micPlayer.waitForStarted());
    const auto stopPlayer = qScopeGuard([&] {
        micPlayer.kill();
        micPlayer.waitForFinished();
    });
    EXPECT_EQ(graphable.microphoneDeviceName(), mic->deviceName());
    const QStringList micNames = graphable.micSampleChartNames() + graphable.micQueueChartNames();
    const QStringList sysNames = graphable.systemSampleChartNames() + graphable.systemQueueChartNames();
    ASSERT_EQ(graphable.micSampleChartNames().size(), 4);
    ASSERT_EQ(graphable.micQueueChartNames().size(), 3);
    ASSERT_EQ(sysNames.size(), 7);

    // The table's rows, one at each refresh of the window (the clock's rows among them): until
    // every name has had a number.
    QHash<QString, QSet<double>> seen;
    QStringList still = micNames + sysNames;
    const bool moved = testsupport::waitUntil([&] {
        clock.asTable();
        const std::shared_ptr<Statistics> table = clock.stats();
        if (!table)
            return false;
        for (int r = 0; r < table->numberOfRows(); ++r) {
            const QVariantMap row = table->rowAtIndex(r);
            for (const QString& n : micNames + sysNames)
                if (row.contains(n))
                    seen[n].insert(row.value(n).toDouble());
        }
        still.clear();
        for (const QString& n : micNames + sysNames)
            if (seen.value(n).isEmpty())
                still << n;
        return still.isEmpty();
    }, 60000);
    EXPECT_TRUE(moved) << "never stored: " << still.join(", ").toStdString() << "\ncolumns: "
                       << (clock.stats() ? clock.stats()->columnNames().join(", ").toStdString() : std::string());
    recorder.stop();
}

// Child roles of the crash test: a recorder that records until it is killed, and a fresh
// start of the application after it.
TEST_F(AudioRecorderPulse, ChildRole)
{
    if (!child)
        GTEST_SKIP() << "run by KilledRecorderLeavesTheDefaultOutputRepairedAtTheNextStart";
    if (isChild("record")) {
        VMRAudioRecorder recorder(mic, out);
        recorder.setCaptureSystemAudio(true);
        recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), testsupport::pcmRecordingFormat());
        recorder.start();
        printf("RECORDING\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (isChild("restart")) {
        EXPECT_TRUE(VMRAudioRecorder::repairDefaultOutputAfterCrash());
    }
}

TEST_F(AudioRecorderPulse, KilledRecorderLeavesTheDefaultOutputRepairedAtTheNextStart)
{
    if (child)
        GTEST_SKIP();
    auto runChild = [](QProcess& p, const char* role) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GLIMTRA_AUDIOREC_CHILD"), QString::fromLatin1(role));
        env.insert(QStringLiteral("GLIMTRA_TEST_KEEP_ENV"), QStringLiteral("1")); // the same settings folder
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=AudioRecorderPulse.ChildRole")});
    };
    QProcess recorder;
    runChild(recorder, "record");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        recorder.waitForReadyRead(100);
        return recorder.readAllStandardOutput().contains("RECORDING") || recorder.state() == QProcess::NotRunning;
    }, 20000));
    EXPECT_EQ(defaultSink(), kSystemAudioSinkName);
    recorder.kill(); // SIGKILL: nothing is put back
    recorder.waitForFinished();
    EXPECT_EQ(defaultSink(), kSystemAudioSinkName);
    QProcess restart;
    runChild(restart, "restart");
    ASSERT_TRUE(restart.waitForFinished(30000));
    EXPECT_EQ(restart.exitCode(), 0) << restart.readAll().toStdString();
    EXPECT_EQ(defaultSink(), kOutSink);
}

// Three takes of the computer's 1 kHz tone: at full volume, at half volume, and after the half
// volume was undone. The second is much quieter, the third as loud as the first.
TEST_F(AudioRecorderPulse, TheComputerSoundsVolumeIsHeardInItsTrackAndItsUndoBringsTheLevelBack)
{
    if (child)
        GTEST_SKIP();
    UndoingApp app;
    ApplicationServices::setShared(&app);
    auto clearApp = qScopeGuard([] { ApplicationServices::setShared(nullptr); });
    QTemporaryDir dir;
    QProcess player;
    QList<double> levels;
    {
        VMRAudioRecorder recorder(nullptr, out); // the computer's sound only: one track
        recorder.setCaptureSystemAudio(true);
        recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), testsupport::pcmRecordingFormat());
        recorder.start();
        ASSERT_NE(recorder.systemAudioPipe(), nullptr);
        recorder.setSysAudioVolume(1.0f);
        EXPECT_NEAR(recorder.sysAudioVolume(), 1.0f, 0.01f);
        player.start("pacat", {"--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                               testsupport::toneFile(dir, 1000, 60)}); // to the default output, the virtual device
        ASSERT_TRUE(player.waitForStarted());
        ChangeCounter told(recorder, QStringLiteral("sysAudioVolume"));
        auto take = [&](const QString& name) {
            return testsupport::recordTake(recorder, *recorder.systemAudioPipe(), dir.filePath(name), 1000);
        };
        // The tone has reached the virtual device before the first take.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            recorder.refreshAudioLevels();
            return recorder.sysAudioLeftPower() > 20;
        }, 20000));
        levels.append(take(QStringLiteral("full.mov")));

        recorder.setSysAudioVolume(0.5f);
        EXPECT_NEAR(recorder.sysAudioVolume(), 0.5f, 0.01f);
        EXPECT_GE(told.count.load(), 1) << "observers of the volume are told";
        ASSERT_TRUE(app.undo.canUndo());
        levels.append(take(QStringLiteral("half.mov")));

        app.undo.undo();
        EXPECT_NEAR(recorder.sysAudioVolume(), 1.0f, 0.01f);
        levels.append(take(QStringLiteral("undone.mov")));
        recorder.stop();
    }
    player.kill();
    player.waitForFinished();
    ASSERT_EQ(levels.size(), 3);
    EXPECT_GT(levels[0], 0.3) << "the tone of amplitude 0.5 at full volume";
    EXPECT_LT(levels[1], levels[0] * 0.6) << "half volume: " << levels[1] << " of " << levels[0];
    EXPECT_GT(levels[1], 0.0) << "half volume is not silence";
    EXPECT_NEAR(levels[2], levels[0], levels[0] * 0.1) << "undone";
}

// A volume of 0 leaves a muted device muted; a volume above 0 unmutes it. The device's own mute
// and volume changes, made by another program, are told to the recorder's observers.
TEST_F(AudioRecorderPulse, ComputerSoundMuteFollowsTheVolumeAndTheDevicesNoticesAreTold)
{
    if (child)
        GTEST_SKIP();
    VMRAudioRecorder recorder(mic, out);
    recorder.setCaptureSystemAudio(true);
    recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), testsupport::pcmRecordingFormat());
    recorder.start();
    auto muted = [] { return pactl({"get-sink-mute", kSystemAudioSinkName}).out.contains(QStringLiteral("yes")); };
    ChangeCounter told(recorder, QStringLiteral("sysAudioVolume"));
    ASSERT_EQ(pactl({"set-sink-mute", kSystemAudioSinkName, "1"}).code, 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return told.count.load() >= 1; }, 10000)) << "mute notice";
    recorder.setSysAudioVolume(0.0f);
    EXPECT_TRUE(muted());
    recorder.setSysAudioVolume(0.8f);
    EXPECT_FALSE(muted());
    EXPECT_NEAR(recorder.sysAudioVolume(), 0.8f, 0.01f);
    const int before = told.count.load();
    ASSERT_EQ(pactl({"set-sink-volume", kSystemAudioSinkName, "30%"}).code, 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return told.count.load() > before; }, 10000)) << "volume notice";
    EXPECT_NEAR(recorder.sysAudioVolume(), 0.3f, 0.01f);

    // The microphone's channels are told of its volume and mute changes.
    const QList<AudioChannel::Ptr> channels = mic->recordChannels();
    ASSERT_EQ(channels.size(), 2);
    ChangeCounter left(*channels[0], QStringLiteral("volume")), right(*channels[1], QStringLiteral("volume"));
    const QString source = kMicSink + QStringLiteral(".monitor");
    ASSERT_EQ(pactl({"set-source-volume", source, "50%", "70%"}).code, 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return left.count.load() >= 1 && right.count.load() >= 1; }, 10000));
    const int leftBefore = left.count.load(), rightBefore = right.count.load();
    ASSERT_EQ(pactl({"set-source-mute", source, "1"}).code, 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return left.count.load() > leftBefore && right.count.load() > rightBefore; }, 10000))
        << "a mute of the whole device concerns every channel";
    pactl({"set-source-mute", source, "0"});
    pactl({"set-source-volume", source, "100%"});
    recorder.stop();
}

// The one-figure meter of the session: silence reads 0, the microphone's tone raises it.
TEST_F(AudioRecorderPulse, TheLoudestLevelFollowsTheMicrophonesTone)
{
    if (child)
        GTEST_SKIP();
    QTemporaryDir dir;
    VMRAudioRecorder recorder(mic, out);
    recorder.setRecordingFormat(testsupport::pcmRecordingFormat(), nullptr);
    recorder.start();
    ASSERT_NE(recorder.micPipe(), nullptr);
    // Measured at the next buffer after each refresh, as the panes' timers ask for it.
    auto loudest = [&] {
        recorder.refreshAudioLevels();
        testsupport::spin(20);
        return recorder.maximumAudioPowerAllChannels();
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_LT(loudest(), 0.05f) << "silence";
    QProcess player;
    player.start("pacat", {"--playback", "--raw", QStringLiteral("--device=") + kMicSink, "--format=float32le", "--rate=48000",
                           "--channels=2", testsupport::toneFile(dir, 440, 20)});
    ASSERT_TRUE(player.waitForStarted());
    float level = 0;
    EXPECT_TRUE(testsupport::waitUntil([&] { return (level = loudest()) > 0.3f; }, 20000)) << level;
    EXPECT_LE(level, 1.0f);
    player.kill();
    player.waitForFinished();
    recorder.stop();
}
