// A recording session on the test session's X screen and sound server, built from a preset with
// a watermark, the pointer overlay, a microphone and the computer's sound: it records ten seconds
// with a pause in it and stops on its own thread; the movie it hands over has one picture and two
// sound tracks, the watermark and the pointer in its frames, and each white flash of the screen,
// before and after the pause, within 40 ms of the beep that was played with it.
#include "Capture.h"
#include "CapturePipelineController.h"
#include "MediaCheckpointer.h"
#include "Preset.h"
#include "Recording.h"
#include "VMRMovie.h"
#include "VMRAudioPipe.h"
#include "VMRAudioPump.h"
#include "Watermark.h"

#include "AudioBackend.h"
#include "AudioDevice.h"
#include "AudioStream.h"
#include "BundleResources.h"
#include "HostTime.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "OutputDefaults.h"
#include "PresetServices.h"
#include "QuicktimeCompressor.h"
#include "PulseAudioBackend.h"
#include "SavedSettings.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "GLRenderers.h"
#include "StoreCoordinator.h"
#include "SystemAudioDriver.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "support/AudioTestSignals.h"
#include "support/AudioTrackProbe.h"
#include "support/PulseTestSupport.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

using pulsetest::loadStereoNullSink;
using pulsetest::pactl;

namespace {

const QString kMicSink = QStringLiteral("glimtra_session_mic");
const QString kOutSink = QStringLiteral("glimtra_session_out");
constexpr int kRate = 48000;
constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF, kMagenta = 0xE020E0;
// Where the flashes are, in the captured picture (the screen's top-left 320 x 240).
const QRect kFlash(200, 20, 100, 80);
const QPoint kPointer(80, 60);

class Presets : public CapturePresetSource {
public:
    Preset* currentPreset() override { return preset; }
    Preset* preset = nullptr;
};

class View : public CaptureViewDelegate {
public:
    void recordingFailed(CapturePipelineController&, const QString& message) override { failures.append(message); }
    QStringList failures;
};

// Plays 1 kHz beeps of 100 ms at the stream frames it is given, silence otherwise.
class BeepPlayer : public AudioStreamClient {
public:
    static constexpr int64_t kLength = kRate / 10;
    void streamDidRecord(const float*, uint32_t, const AudioTimeStamp&) override {}
    void streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp& time) override
    {
        const int64_t start = beepAt.load();
        const int64_t first = int64_t(time.sampleTime);
        for (uint32_t f = 0; f < frames; ++f) {
            const int64_t n = first + f - start;
            const float s = start >= 0 && n >= 0 && n < kLength ? float(0.6 * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / kRate)) : 0.0f;
            samples[2 * f] = samples[2 * f + 1] = s;
        }
        written.store(first + frames);
    }
    std::atomic<int64_t> beepAt{-1};
    std::atomic<int64_t> written{0};
};

void runEvents(double seconds)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

double hostSeconds() { return double(vmr_useconds()) / VMR_USECONDS_TIMESCALE; }

// A beep half a second ahead, placed by the output stream's clock, and a white flash of 0.2 s
// drawn when the beep is heard. Answers how late the flash was drawn: on a busy machine this
// thread may wake well after the beep's time, and the flash is expected where it was drawn.
double cue(AudioStream& stream, BeepPlayer& beeps, XTestClientWindow& flash)
{
    const AudioTimeStamp now = stream.currentTime();
    const double nowHost = double(now.hostTime) / VMR_USECONDS_TIMESCALE;
    const int64_t at = std::max<int64_t>(beeps.written.load(), int64_t(now.sampleTime)) + kRate / 2;
    beeps.beepAt.store(at);
    const double playsAt = nowHost + double(at - int64_t(now.sampleTime)) / kRate;
    while (hostSeconds() < playsAt)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    flash.fillRect(QRect(QPoint(0, 0), kFlash.size()), kWhite);
    flash.sync();
    const double late = hostSeconds() - playsAt;
    runEvents(0.2);
    flash.fillRect(QRect(QPoint(0, 0), kFlash.size()), kBlack);
    flash.sync();
    return late;
}

// Movie times of the frames whose flash region is bright after a dark frame.
QList<double> flashTimes(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("info"), QStringLiteral("-i"), path, QStringLiteral("-map"), QStringLiteral("0:v"),
                  QStringLiteral("-vf"),
                  QStringLiteral("crop=%1:%2:%3:%4,showinfo").arg(kFlash.width() - 20).arg(kFlash.height() - 20).arg(kFlash.x() + 10).arg(kFlash.y() + 10),
                  QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    ffmpeg.waitForFinished(60000);
    const QString log = QString::fromUtf8(ffmpeg.readAllStandardError());
    static const QRegularExpression line(QStringLiteral("pts_time:([0-9.]+).*?mean:\\[(\\d+)"));
    QList<double> times;
    bool bright = false;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        const bool now = m.captured(2).toInt() > 128;
        if (now && !bright)
            times.append(m.captured(1).toDouble());
        bright = now;
    }
    return times;
}

// Track times of the beeps' onsets: the first loud sample after a quiet stretch.
QList<double> onsetTimes(const std::vector<float>& mono, int rate)
{
    QList<double> times;
    size_t quiet = 0;
    for (size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) > 0.1f) {
            if (quiet > size_t(rate / 5))
                times.append(double(i) / rate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return times;
}

} // namespace

class SessionRecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenShmGrabber::available() || !GLRenderers::available() || pactl({"info"}).code != 0)
            GTEST_SKIP() << "needs an X server with OpenGL and a sound server (run under scripts/with-session)";
        xlock = std::make_unique<XSessionLock>();
        soundLock = std::make_unique<pulsetest::ServerLock>();
        for (const QString& name : {kMicSink, kOutSink}) {
            const auto r = loadStereoNullSink(name);
            ASSERT_EQ(r.code, 0) << r.out.toStdString();
            modules.append(r.out);
        }
        const auto r = loadStereoNullSink(kSystemAudioSinkName, QStringLiteral("glimtra.device.uid=") + kSystemAudioDeviceUID);
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        modules.append(r.out);
        ASSERT_EQ(pactl({"set-default-sink", kOutSink}).code, 0);
        AudioBackend::setShared(std::make_shared<PulseAudioBackend>());
        ASSERT_TRUE(testsupport::waitUntil([&] {
            mic = AudioDevice::deviceForCoreAudioUID(kMicSink);
            AudioDevice::Ptr out = AudioDevice::deviceForCoreAudioUID(kOutSink);
            AudioDevice::Ptr current = AudioDevice::defaultOutputDevice();
            return mic && out && current && AudioDevice::soundflower2ch() && current->deviceID() == out->deviceID();
        }));

        Preset::registerClasses();
        Recording::registerClasses();
        presetsContext = open(QStringLiteral("DataModel.momd"), QStringLiteral("GlimtraHD.xml"));
        recordingsContext = open(QStringLiteral("Recordings.momd"), QStringLiteral("GlimtraRecordings.xml"));
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), dir.filePath(QStringLiteral("temporary")));
        VMRAlert::setPresenter(&alerts);
    }
    void TearDown() override
    {
        VMRAlert::setPresenter(nullptr);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("temporaryStoragePath"));
        recordingsContext.reset();
        presetsContext.reset();
        mic.reset();
        AudioBackend::setShared(nullptr);
        for (const QString& m : modules)
            pactl({"unload-module", m});
    }
    std::unique_ptr<ObjectContext> open(const QString& model, const QString& file)
    {
        VMRError e;
        auto m = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + u'/' + model, &e);
        EXPECT_TRUE(m) << e.description().toStdString();
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(m));
        EXPECT_TRUE(coordinator->addStore(dir.filePath(file), {}, &e)) << e.description().toStdString();
        return std::make_unique<ObjectContext>(coordinator);
    }

    // The screen's top-left 320 x 240 at 30 frames a second (a flash shows in the first frame
    // grabbed after it, so the picture places it within one frame's time, 33 ms), with the
    // microphone and the computer's sound.
    Preset* bothSoundsPreset()
    {
        Preset* p = Preset::createNew(QStringLiteral("Session"), QStringLiteral("H264"), false, presetsContext.get());
        if (!p)
            return nullptr;
        p->setVideoSize(QSizeF(320, 240));
        p->setCaptureArea(QRectF(0, ScreenDisplays::mainDisplayBounds().height() - 240, 320, 240));
        p->setVideoFrameRate(30);
        p->setUndoable(QStringLiteral("showKeyboardInRecording"), false);
        p->setMicrophoneAudioFormatSettings(
            std::dynamic_pointer_cast<SavedSettings>(PresetServices::current()->outputs.loadSettings(QStringLiteral("PCM48"), false)));
        p->setMicrophoneDevice(mic);
        p->setCaptureMicEnabled(true);
        p->setUndoable(QStringLiteral("recordSystemAudio"), true);
        return p;
    }
    // Stops the session on its own thread, as the program does; answers the recording handed over.
    Recording* stopTake(Capture& session, View& view)
    {
        Recording* recording = nullptr;
        std::atomic<int> answers{0};
        session.initiateAsyncStop(
            [&](Recording* r) {
                recording = r;
                ++answers;
            },
            [&](const VMRError& e) {
                ADD_FAILURE() << e.description().toStdString();
                ++answers;
            });
        EXPECT_TRUE(testsupport::waitUntil([&] {
            QCoreApplication::processEvents();
            return answers.load() == 1 && !session.asyncStopInProgress();
        }, 20000));
        if (recording)
            EXPECT_FALSE(recording->audioCapture()) << "the tracks were finished at the stop";
        EXPECT_TRUE(view.failures.isEmpty()) << view.failures.join(u' ').toStdString();
        return recording;
    }
    // The pipeline drains into the movie; then its header is written as the completion would.
    // Answers the movie's path, empty when the pipeline did not drain.
    QString finishMovie(Recording& recording)
    {
        std::shared_ptr<CapturePipelineController> pipeline = recording.videoCapture();
        EXPECT_TRUE(pipeline);
        if (!pipeline || !testsupport::waitUntil([&] {
                QCoreApplication::processEvents();
                return !pipeline->stopping();
            }, 30000))
            return {};
        pipeline->dispose();
        std::shared_ptr<VMRMovie> movie = recording.movie();
        const QString path = movie->pathToMovie();
        movie->closeMovieStorage();
        return path;
    }
    void playMicTone(QProcess& player, double seconds)
    {
        player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--device=") + kMicSink,
                                               QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                                               QStringLiteral("--channels=2"), testsupport::toneFile(dir, 440, seconds)});
        ASSERT_TRUE(player.waitForStarted());
    }

    QTemporaryDir dir;
    std::unique_ptr<XSessionLock> xlock;
    std::unique_ptr<pulsetest::ServerLock> soundLock;
    QStringList modules;
    AudioDevice::Ptr mic;
    std::unique_ptr<ObjectContext> presetsContext, recordingsContext;
    ScriptedAlertPresenter alerts;
};

TEST_F(SessionRecording, TenSecondsWithWatermarkPointerAndBothSoundsKeepFlashesAndBeepsInStepAcrossAPause)
{
    // The scene: black under the capture area, the flash region, the pointer over the black.
    XTestClientWindow background(QRect(0, 0, 320, 240), QStringLiteral("background"), kBlack);
    XTestClientWindow flash(kFlash, QStringLiteral("flash"), kBlack);
    XFakeInput().moveTo(kPointer.x(), kPointer.y());
    // Something always moves, as on a real desktop: a small window across a band of its own.
    XTestClientWindow mover(QRect(100, 150, 20, 20), QStringLiteral("mover"), 0x30C040);
    std::atomic<bool> moving{true};
    std::thread moverThread([&] {
        for (int x = 100, step = 4; moving.load(); x += step) {
            if (x < 100 || x > 280)
                step = -step;
            mover.moveTo(QPoint(x, 150));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    auto stopMover = qScopeGuard([&] {
        moving = false;
        moverThread.join();
    });

    QImage logo(48, 24, QImage::Format_ARGB32);
    logo.fill(QColor::fromRgb(kMagenta));
    const QString logoPath = dir.filePath(QStringLiteral("logo.png"));
    ASSERT_TRUE(logo.save(logoPath));

    Presets presets;
    Preset* p = bothSoundsPreset();
    ASSERT_TRUE(p);
    presets.preset = p;
    p->setUndoable(QStringLiteral("captureMouseEnabled"), true);
    ASSERT_TRUE(p->addWatermarkWithFile(logoPath, QRectF(0.05, 0.05, 0.15, 0.1)));

    QProcess micTone;
    playMicTone(micTone, 14);

    View view;
    const QString finalName = dir.filePath(QStringLiteral("Movies/Session.mov"));
    Recording* recording = nullptr;
    double sfLag = 0, micLag = 0, offset = 0, firstFrame = 0;
    QList<double> drawnLate; // how long after its beep each flash was on the screen
    {
        Capture session(&presets, recordingsContext.get(), &view, false, finalName);
        ASSERT_TRUE(session.running()) << (alerts.shown().isEmpty() ? std::string() : alerts.shown()[0].informativeText.toStdString());
        ASSERT_TRUE(session.audioRecorder());
        ASSERT_TRUE(session.recordingAudio());
        session.setUseRecordingSummaryForName(false);
        EXPECT_EQ(session.watermarks().size(), 1);

        // Beeps to the default output (now the virtual device), timed by the device's clock.
        BeepPlayer beeps;
        AudioDevice::Ptr out = AudioDevice::defaultOutputDevice();
        ASSERT_TRUE(out);
        ASSERT_EQ(out->deviceID(), AudioDevice::soundflower2ch()->deviceID()) << "applications play into the virtual device";
        std::unique_ptr<AudioStream> stream =
            AudioBackend::shared()->openStream(out->deviceID(), AudioSection::Output, kRate, 2, 256, &beeps);
        stream->start();

        ASSERT_TRUE(testsupport::waitUntil([&] {
            QCoreApplication::processEvents();
            return session.prerollCompleted();
        }, 30000)) << "frames written " << session.pipeline()->compressor()->numberOfFramesWritten() << ", grabbed "
                   << session.pipeline()->lastFrameMicroseconds() << ", audio ready "
                   << session.audioRecorder()->prerollingCompleted(nullptr) << ", pipeline ready "
                   << session.pipeline()->prerollingCompleted(nullptr) << ", low CPU " << session.pipeline()->lowCPUMode() << ", disk "
                   << session.pipeline()->diskStageState() << ", pre-compress " << session.pipeline()->preCompressFrames()
                   << ", pre-disk " << session.pipeline()->preDiskStageFrames() << ", yuv " << session.pipeline()->useYuvPipeline()
                   << ", pooled " << session.pipeline()->glFrames() << " idle " << session.pipeline()->idleFrames();
        runEvents(1.5);
        for (int i = 0; i < 5; ++i) {
            drawnLate << cue(*stream, beeps, flash);
            runEvents(1.0);
            if (i == 1) {
                // A pause leaves its time out of both the picture and the sound.
                session.pause();
                EXPECT_TRUE(session.paused());
                runEvents(0.8);
                session.pause();
                EXPECT_FALSE(session.paused());
            }
        }
        runEvents(1.0);
        stream->stop();

        {
            const double P = double(session.pipeline()->timeWhenPipelineStarted()) / VMR_USECONDS_TIMESCALE;
            offset = double(session.audioRecorder()->startedRecordingAt()) / VMR_USECONDS_TIMESCALE - P;
            if (auto* c = dynamic_cast<QuicktimeCompressor*>(session.pipeline()->compressor()))
                firstFrame = double(c->timeOfFirstCompressedFrame()) / VMR_USECONDS_TIMESCALE - P;
        }
        recording = stopTake(session, view);
        ASSERT_TRUE(recording);
        sfLag = double(recording->sfTrackLag()) / VMR_USECONDS_TIMESCALE;
        micLag = double(recording->micTrackLag()) / VMR_USECONDS_TIMESCALE;
        EXPECT_GT(recording->micTrackID(), 0);
        EXPECT_GT(recording->sysAudioTrackID(), 0);
    }
    micTone.kill();
    micTone.waitForFinished();

    const QString path = finishMovie(*recording);
    ASSERT_FALSE(path.isEmpty());

    const QJsonObject probe = QJsonDocument::fromJson(testsupport::runTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), path})
                                                          .toUtf8())
                                  .object();
    int video = 0, audio = 0;
    double videoSeconds = 0;
    for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray()) {
        const QString type = v.toObject().value(QStringLiteral("codec_type")).toString();
        video += type == QLatin1String("video");
        audio += type == QLatin1String("audio");
        if (type == QLatin1String("video"))
            videoSeconds = v.toObject().value(QStringLiteral("duration")).toString().toDouble();
    }
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 2);
    EXPECT_GT(videoSeconds, 8.5);

    // The watermark (bottom left, y up) and the pointer are drawn into the frames.
    const testsupport::DecodedFrame frame = testsupport::decodedFrameAt(path, 2.0, 320, 240);
    ASSERT_TRUE(frame.complete());
    int magenta = 0;
    for (int y = 120; y < 240; ++y)
        for (int x = 0; x < 160; ++x)
            magenta += testsupport::colourNear(frame, x, y, kMagenta, 40) ? 1 : 0;
    EXPECT_GT(magenta, 48 * 24 / 2) << "the watermark";
    int pointerPixels = 0, elsewhere = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 16; ++x) {
            pointerPixels += testsupport::luma(frame.pixel(kPointer.x() + x, kPointer.y() + y)) > 60;
            elsewhere += testsupport::luma(frame.pixel(kPointer.x() + 60 + x, kPointer.y() + y)) > 60;
        }
    EXPECT_GT(pointerPixels, 10) << "the pointer";
    EXPECT_EQ(elsewhere, 0);

    // The microphone's track holds its tone.
    std::vector<float> micSamples = testsupport::decodeAudioTrack(path, 0, kRate);
    ASSERT_GT(micSamples.size(), size_t(kRate * 5));
    EXPECT_GT(testsupport::toneLevel(std::vector<float>(micSamples.begin() + kRate, micSamples.begin() + 3 * kRate), kRate, 440), 0.1);

    // In step: every flash has its beep within 40 ms, the computer's track shifted by its lag: the
    // frame's 33 ms and a few milliseconds for the sound.
    const QList<double> flashes = flashTimes(path);
    const QList<double> onsets = onsetTimes(testsupport::decodeAudioTrack(path, 1, kRate), kRate);
    ASSERT_EQ(flashes.size(), 5) << QStringList([&] { QStringList l; for (double f : flashes) l << QString::number(f); return l; }()).join(u' ').toStdString();
    ASSERT_EQ(onsets.size(), 5);
    ASSERT_EQ(drawnLate.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const double beep = onsets[i] + sfLag + drawnLate[i];
        RecordProperty(("flash" + std::to_string(i)).c_str(), std::to_string(flashes[i] - beep));
        EXPECT_NEAR(flashes[i], beep, 0.040) << "flash " << flashes[i] << " beep " << onsets[i] << " + lag " << sfLag << " + drawn "
                                            << drawnLate[i] << " late (mic lag " << micLag << ", offset " << offset
                                            << ", first frame after the restart " << firstFrame << ")";
    }
}

// A take that begins as soon as its preroll has ended, as one without a countdown does: the sound
// server's streams and the pipes have only just started, and the first flash, half a second into
// the take, has its beep within a busy machine's 70 ms, as have the two after it.
TEST_F(SessionRecording, ATakeWithoutACountdownHasItsSoundInStepFromItsFirstFlash)
{
    XTestClientWindow background(QRect(0, 0, 320, 240), QStringLiteral("background"), kBlack);
    XTestClientWindow flash(kFlash, QStringLiteral("flash"), kBlack);
    Presets presets;
    presets.preset = bothSoundsPreset();
    ASSERT_TRUE(presets.preset);
    QProcess micTone;
    playMicTone(micTone, 10);

    View view;
    Recording* recording = nullptr;
    QList<double> drawnLate;
    double sfLag = 0;
    {
        Capture session(&presets, recordingsContext.get(), &view, false, dir.filePath(QStringLiteral("Movies/Start.mov")));
        ASSERT_TRUE(session.running()) << (alerts.shown().isEmpty() ? std::string() : alerts.shown()[0].informativeText.toStdString());
        ASSERT_TRUE(session.recordingAudio());
        session.setUseRecordingSummaryForName(false);
        BeepPlayer beeps;
        std::unique_ptr<AudioStream> stream =
            AudioBackend::shared()->openStream(AudioDevice::soundflower2ch()->deviceID(), AudioSection::Output, kRate, 2, 256, &beeps);
        stream->start();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            return session.prerollCompleted();
        }, 30000));
        for (int i = 0; i < 3; ++i) {
            drawnLate << cue(*stream, beeps, flash);
            runEvents(0.6);
        }
        runEvents(0.5);
        stream->stop();
        recording = stopTake(session, view);
        ASSERT_TRUE(recording);
        sfLag = double(recording->sfTrackLag()) / VMR_USECONDS_TIMESCALE;
    }
    micTone.kill();
    micTone.waitForFinished();
    const QString path = finishMovie(*recording);
    ASSERT_FALSE(path.isEmpty());

    const QList<double> flashes = flashTimes(path);
    const QList<double> onsets = onsetTimes(testsupport::decodeAudioTrack(path, 1, kRate), kRate);
    ASSERT_EQ(flashes.size(), 3);
    ASSERT_EQ(onsets.size(), 3) << "a beep cut by the track's start is no onset";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const double beep = onsets[i] + sfLag + drawnLate[i];
        RecordProperty(("flash" + std::to_string(i)).c_str(), std::to_string(flashes[i] - beep));
        EXPECT_NEAR(flashes[i], beep, 0.070) << "flash " << flashes[i] << " beep " << onsets[i] << " + lag " << sfLag << " + drawn "
                                            << drawnLate[i] << " late";
    }
}
