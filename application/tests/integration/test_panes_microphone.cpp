// The microphone pane on the test session's X server and sound server: its meters move while a
// tone plays into a simulated microphone (a null sink whose monitor is the microphone), and the
// microphone chosen in the pane is the one a recording made from the preset then records.

#include "support/PresetFixture.h"
#include "support/AudioTrackProbe.h"
#include "support/AudioTestSignals.h"
#include "support/PulseTestSupport.h"

#include "ASBDAndCookie.h"
#include "AudioSettings_Leopard.h"
#include "LevelMeter.h"
#include "Media.h"
#include "MicrophoneSettingsController.h"
#include "PulseAudioBackend.h"
#include "SampleDescription.h"
#include "SettingsPaneHost.h"
#include "SettingsPanes.h"
#include "TestSupport.h"
#include "VMRAudioRecorder.h"
#include "VMRMovie.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <numbers>
#include <thread>

using pulsetest::loadStereoNullSink;
using pulsetest::pactl;
using namespace preset_test;

namespace {

// Plays tones into null sinks and checks the pane's meters and the recorded sound against them.
// The fixture loads the sinks, waits until the audio backend lists them, and only then sets up the
// preset store. recorderFor turns a preset into a started recorder, so what the pane writes into
// the preset decides what is captured. TearDown undoes the steps of SetUp in reverse order.
const QString kMicA = QStringLiteral("glimtra_panes_mic_a");
const QString kMicB = QStringLiteral("glimtra_panes_mic_b");
const QString kOut = QStringLiteral("glimtra_panes_out");

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// The main window controller as far as the pane needs it: a running audio recorder.
struct RecorderHost : SettingsPaneHost {
    // Not owned: the test keeps the recorder alive while the pane uses it. As long as this is null
    // the host reports no capture session.
    VMRAudioRecorder* recorder = nullptr;
    bool hasCaptureSession() override { return recorder != nullptr; }
    VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() override { return recorder; }
    void restartAudioRecorder() override {}
    // The callback is dropped, so a recorder set later would not be announced to the pane; the
    // meter test sets it before building the pane.
    quint64 addCaptureObserver(std::function<void()>) override { return 1; }
    void removeCaptureObserver(quint64) override {}
};

class MicrophonePanePulse : public PresetStoreTest {
protected:
    void SetUp() override
    {
        // gtest still calls TearDown after a skip here, which then finds no players and no modules
        // to end.
        if (QGuiApplication::platformName() != QLatin1String("xcb") || pactl({"info"}).code != 0)
            GTEST_SKIP() << "needs an X display and a sound server (run under scripts/with-session)";
        // Taken before the first sink is loaded, because sink names and the default sink belong to
        // the whole server. It is held until the fixture is destroyed, after TearDown has unloaded
        // the modules.
        lock_ = std::make_unique<pulsetest::ServerLock>();
        for (const QString& name : {kMicA, kMicB, kOut}) {
            const auto r = loadStereoNullSink(name);
            ASSERT_EQ(r.code, 0) << r.out.toStdString();
            // Noted as soon as each sink is loaded, so a failure on a later one still leaves the
            // earlier ones for TearDown to unload.
            modules_.append(r.out);
        }
        ASSERT_EQ(pactl({"set-default-sink", kOut}).code, 0);
        AudioBackend::setShared(std::make_shared<PulseAudioBackend>());
        // A loaded module need not be known to the backend yet, hence the wait. The sink's name
        // serves as the device UID for the microphones too.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return AudioDevice::deviceForCoreAudioUID(kMicA) && AudioDevice::deviceForCoreAudioUID(kMicB)
                   && AudioDevice::deviceForCoreAudioUID(kOut);
        }));
        PresetStoreTest::SetUp();
    }
    void TearDown() override
    {
        // The players end before the sinks they play into are unloaded, and each process is waited
        // for before its QProcess is deleted.
        for (QProcess* p : players_) {
            p->kill();
            p->waitForFinished();
            delete p;
        }
        PresetStoreTest::TearDown();
        AudioBackend::setShared(nullptr);
        for (const QString& m : modules_)
            pactl({"unload-module", m});
    }
    // Returns once pacat runs, which does not mean that sound has arrived, so callers poll or
    // sleep. A raw file has no header: the format, rate and channels given here have to match what
    // toneFile writes.
    void play(const QString& sink, double frequency)
    {
        auto* p = new QProcess;
        p->start("pacat", {"--playback", "--raw", QStringLiteral("--device=") + sink, "--format=float32le", "--rate=48000",
                           "--channels=2", testsupport::toneFile(dir_, frequency, 20)});
        ASSERT_TRUE(p->waitForStarted());
        players_.append(p);
    }
    // Reads the preset at the time of the call, so a choice made in the pane counts for recorders
    // built afterwards. The microphone switch and the format are set before start().
    std::unique_ptr<VMRAudioRecorder> recorderFor(Preset* p)
    {
        auto r = std::make_unique<VMRAudioRecorder>(p->microphoneDevice(), AudioDevice::deviceForCoreAudioUID(kOut));
        r->setCaptureMicrophoneAudio(p->captureMicEnabled());
        r->setRecordingFormat(testsupport::pcmRecordingFormat(), nullptr);
        r->start();
        return r;
    }

    std::unique_ptr<pulsetest::ServerLock> lock_;
    QStringList modules_;
    QList<QProcess*> players_;
    // Holds the tone files and the recorded movie, and outlives the players, which TearDown has
    // ended by the time it is removed.
    QTemporaryDir dir_;
};

TEST_F(MicrophonePanePulse, MetersMoveWhileAToneReachesTheMicrophone)
{
    Preset* p = newPreset();
    p->setValueForKey(QStringLiteral("microphoneDeviceID"), kMicA);
    p->setValueForKey(QStringLiteral("captureMicEnabled"), true);
    RecorderHost host;
    auto recorder = recorderFor(p);
    ASSERT_NE(recorder->micPipe(), nullptr);
    host.recorder = recorder.get();

    MicrophoneSettingsController pane(&host);
    std::unique_ptr<QWidget> window(SettingsPanes::windowForPane(&pane, p, QStringLiteral("Microphone and Computer audio")));
    window->setGeometry(80, 80, 420, 200);
    window->show();
    // The list of meters may still be empty when the window is first shown, and first() must not
    // be called on an empty list.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->isVisible() && !pane.meters().isEmpty(); }));
    LevelMeterView* meter = pane.meters().first();
    testsupport::spin(500);
    // Window 0 means the whole screen, so the meter's corner is given in global coordinates. The
    // picture is what the screen shows, which catches a meter whose value moves without being
    // redrawn.
    auto shot = [&] {
        const QPoint at = meter->mapToGlobal(QPoint(0, 0));
        return window->screen()->grabWindow(0, at.x(), at.y(), meter->width(), meter->height()).toImage();
    };
    const QImage silent = shot();
    EXPECT_LT(meter->cell().floatValue(), 5);

    play(kMicA, 440);
    // Silence has to stay below 5 and the tone has to exceed 20; the gap keeps a little noise from
    // passing as a tone.
    EXPECT_TRUE(testsupport::waitUntil([&] { return meter->cell().floatValue() > 20; }, 10000))
        << meter->cell().floatValue();
    // The value can change before the widget is painted again, so the second picture waits a
    // moment.
    testsupport::spin(200);
    const QImage loud = shot();
    EXPECT_NE(silent, loud);
    const QImage whole = window->screen()->grabWindow(0, window->x(), window->y(), window->width(), window->height()).toImage();
    EXPECT_TRUE(whole.save(artifactDir() + QStringLiteral("/microphone-pane.png")));
    recorder->stop();
}

TEST_F(MicrophonePanePulse, TheMicrophoneChosenInThePaneIsTheOneTheNextRecordingRecords)
{
    Preset* p = newPreset();
    p->setValueForKey(QStringLiteral("microphoneDeviceID"), kMicA);
    p->setValueForKey(QStringLiteral("captureMicEnabled"), true);
    RecorderHost host;
    MicrophoneSettingsController pane(&host);
    std::unique_ptr<QWidget> window(SettingsPanes::windowForPane(&pane, p, QStringLiteral("Microphone")));
    window->show();
    QComboBox* popUp = pane.devicePopUp();
    const int b = popUp->findData(kMicB);
    ASSERT_GE(b, 0);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // emits it itself.
    popUp->setCurrentIndex(b);
    emit popUp->activated(b);
    EXPECT_EQ(p->valueForKey(QStringLiteral("microphoneDeviceID")).toString(), kMicB);
    ASSERT_TRUE(p->microphoneDevice());
    EXPECT_EQ(p->microphoneDevice()->deviceUID(), kMicB);

    // Both microphones carry sound, 440 Hz in the first and 1000 Hz in the second, so the
    // frequency in the movie tells which one was recorded.
    play(kMicA, 440);
    play(kMicB, 1000);
    const QString path = dir_.filePath(QStringLiteral("next.mov"));
    auto movie = VMRMovie::createNewMovie(path, 25);
    {
        auto recorder = recorderFor(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        recorder->recordAudioToMovie(movie.get());
        // Two seconds leave ample room for the 48000 samples wanted below, which are one second.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        recorder->stop();
    }
    movie->closeMovieStorage();
    movie.reset();
    std::vector<float> s = testsupport::decodeAudioTrack(path, 0, 48000);
    ASSERT_GT(s.size(), 48000u);
    // Skips the first quarter second (12000 samples) and takes the next half second (24000). That
    // needs 36000 samples, which the size check covers.
    const std::vector<float> part(s.begin() + 12000, s.begin() + 12000 + 24000);
    EXPECT_GT(testsupport::toneLevel(part, 48000, 1000), 0.1);
    EXPECT_LT(testsupport::toneLevel(part, 48000, 440), 0.01);

    // The microphone switched off in the pane: the next recording has no microphone track.
    pane.micCheckBox()->click();
    EXPECT_FALSE(p->captureMicEnabled());
    auto recorder = recorderFor(p);
    // A recorder without microphone capture makes no microphone pipe at all, where the meter test
    // expects one.
    EXPECT_EQ(recorder->micPipe(), nullptr);
    recorder->stop();
}

} // namespace
