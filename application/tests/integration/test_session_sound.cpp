// A session's sound as the user meets it on the test session's X server and sound server: the
// timer window's audio meter moves while a tone plays into the simulated microphone (a null sink
// whose monitor is the microphone), and the channel volumes set with the microphone pane's sliders
// are the ones a session records with after the presets store was closed and opened again by a
// fresh start of the sound devices.

#include "../test_session_support.h"

#include "Capture.h"
#include "MicrophoneSettingsController.h"
#include "Preset.h"
#include "Recording.h"
#include "SettingsPaneHost.h"
#include "SettingsPanes.h"
#include "StatusHost.h"
#include "TimeController.h"
#include "VMRAudioRecorder.h"
#include "VerticalProgress.h"

#include "AudioBackend.h"
#include "AudioDevice.h"
#include "BundleResources.h"
#include "GLRenderers.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "Observable.h"
#include "PresetServices.h"
#include "PulseAudioBackend.h"
#include "SavedSettings.h"
#include "ScreenShmGrabber.h"
#include "StoreCoordinator.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "support/AudioTestSignals.h"
#include "support/PulseTestSupport.h"
#include "support/RecorderTakes.h"
#include "support/XTestClient.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using pulsetest::loadStereoNullSink;
using pulsetest::pactl;

namespace {

// The sink names double as device identifiers: startSound looks the devices up by them, play sends
// tones to them, and the preset's saved channel state is asked for under kMicSink.
const QString kMicSink = QStringLiteral("glimtra_sound_mic");
const QString kOutSink = QStringLiteral("glimtra_sound_out");
const QString kPresetName = QStringLiteral("Sound");

using sessiontest::Presets;
using sessiontest::View;

// The main window controller as far as the microphone pane needs it: the session's recorder.
struct RecorderHost : SettingsPaneHost {
    // Not owned. Null means no session, and both session methods below answer for that case.
    // PreviewWithPane sets it before it builds the pane on this host.
    Capture* session = nullptr;
    bool hasCaptureSession() override { return session != nullptr; }
    VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() override
    {
        // The caller gets a plain pointer that keeps nothing alive, so it is good only while the
        // session holds on to its recorder.
        return session ? session->audioRecorderWithTryLockCouldReturnNil().get() : nullptr;
    }
    void restartAudioRecorder() override {}
    // The callback is dropped and the id is always 1, so a pane on this host is never told of
    // capture changes.
    quint64 addCaptureObserver(std::function<void()>) override { return 1; }
    void removeCaptureObserver(quint64) override {}
};

// The timer window's view of the main window controller: a preview session's readings.
class SessionHost : public Observable, public StatusHost, public SessionReadings {
public:
    explicit SessionHost(Capture& session) : session_(session) {}
    Observable& observable() override { return *this; }
    bool recording() const override { return false; }
    bool paused() const override { return false; }
    bool captureIsThrottled() const override { return false; }
    bool prerolling() const override { return false; }
    bool cameraAvailableAndOn() const override { return false; }
    // This object is its own SessionReadings. The cast is needed because the method is const while
    // the pointer it returns is not.
    SessionReadings* session() const override { return const_cast<SessionHost*>(this); }
    void record() override {}
    void pause() override {}
    void stop() override {}
    void abort() override {}
    QString recordingTime() const override { return {}; }
    double load() const override { return 0; }
    // The one live reading, passed through from the session on each call. The others are fixed
    // values of an idle session, so a moving meter can only come from here.
    float globalAudioLevel() const override { return session_.globalAudioLevel(); }
    bool diskStageOn() const override { return false; }
    QString recordingFilename() const override { return {}; }

private:
    // Not owned: the Capture has to be declared before its SessionHost so that it is destroyed
    // after it.
    Capture& session_;
};

// A preview session of a preset, with the microphone pane on its recorder as the main window
// has it (the pane's timer has the levels measured).
struct PreviewWithPane {
    PreviewWithPane(Preset* preset, ObjectContext* recordings)
    {
        // The order matters: the preset is in place before the session gets the address of
        // presets, and the host has its session before the pane is built on the host.
        presets.preset = preset;
        session = std::make_unique<Capture>(&presets, recordings, &view, true, QString());
        host.session = session.get();
        pane = std::make_unique<MicrophoneSettingsController>(&host);
    }
    std::shared_ptr<VMRAudioRecorder> recorder() const { return session->audioRecorder(); }
    // Members are destroyed from the last to the first, so the pane goes before the host it points
    // to, and the session before the view and presets whose addresses it was given.
    Presets presets;
    View view;
    std::unique_ptr<Capture> session;
    RecorderHost host;
    std::unique_ptr<MicrophoneSettingsController> pane;
};

} // namespace

class SessionSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The platform name is tested first, so the X and OpenGL checks are not reached on another
        // platform. A skip leaves SetUp here, before a lock is taken or a sink loaded.
        if (QGuiApplication::platformName() != QLatin1String("xcb") || !ScreenShmGrabber::available() || !GLRenderers::available()
            || pactl({"info"}).code != 0)
            GTEST_SKIP() << "needs an X server with OpenGL and a sound server (run under scripts/with-session)";
        // Both locks are held until the fixture object is destroyed, which is after TearDown has
        // unloaded the sinks.
        xlock = std::make_unique<XSessionLock>();
        soundLock = std::make_unique<pulsetest::ServerLock>();
        for (const QString& name : {kMicSink, kOutSink}) {
            const auto r = loadStereoNullSink(name);
            ASSERT_EQ(r.code, 0) << r.out.toStdString();
            // The output of the load is what TearDown passes to unload-module. It is stored sink
            // by sink, so the first is still unloaded when loading the second fails.
            modules.append(r.out);
        }
        // With the other sink as default, sound played without a named device does not end up in
        // the simulated microphone.
        ASSERT_EQ(pactl({"set-default-sink", kOutSink}).code, 0);
        Preset::registerClasses();
        Recording::registerClasses();
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), dir.filePath(QStringLiteral("temporary")));
        VMRAlert::setPresenter(&alerts);
    }
    // GoogleTest calls this after a skipped or failed SetUp too, so each step has to cope with
    // empty lists and null pointers.
    void TearDown() override
    {
        for (QProcess* p : players) {
            // A tone of 20 seconds can outlast its test. The player is stopped and waited for
            // before its QProcess is deleted, and before the sink it plays to is unloaded.
            p->kill();
            p->waitForFinished();
            delete p;
        }
        // The presenter is a member of this fixture, so the global pointer to it is cleared before
        // the fixture goes.
        VMRAlert::setPresenter(nullptr);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("temporaryStoragePath"));
        closeStores();
        stopSound();
        for (const QString& m : modules)
            pactl({"unload-module", m});
    }

    // A start of the sound devices as the application's start makes them: fresh device objects.
    void startSound()
    {
        AudioBackend::setShared(std::make_shared<PulseAudioBackend>());
        // The devices may not be there as soon as the backend is, so the lookup is repeated until
        // both sinks are found. The last lookup leaves the microphone in mic.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            mic = AudioDevice::deviceForCoreAudioUID(kMicSink);
            return mic && AudioDevice::deviceForCoreAudioUID(kOutSink);
        }));
    }
    void stopSound()
    {
        // The fixture's own reference goes as well as the backend, so that the next startSound
        // does not meet the old device object here.
        mic.reset();
        AudioBackend::setShared(nullptr);
    }
    std::unique_ptr<ObjectContext> open(const QString& model, const QString& file)
    {
        VMRError e;
        auto m = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + u'/' + model, &e);
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros work only in functions that
        // return void.
        EXPECT_TRUE(m) << e.description().toStdString();
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(m));
        // The file lies in the fixture's directory, which outlives closeStores, so opening the
        // same name again finds what was saved before.
        EXPECT_TRUE(coordinator->addStore(dir.filePath(file), {}, &e)) << e.description().toStdString();
        return std::make_unique<ObjectContext>(coordinator);
    }
    void openStores()
    {
        presetsContext = open(QStringLiteral("DataModel.momd"), QStringLiteral("GlimtraHD.xml"));
        recordingsContext = open(QStringLiteral("Recordings.momd"), QStringLiteral("GlimtraRecordings.xml"));
    }
    void closeStores()
    {
        // Resetting an empty pointer does nothing, so TearDown may call this after a test that has
        // already closed the stores.
        recordingsContext.reset();
        presetsContext.reset();
    }
    // Needs startSound and openStores first, as it uses mic and presetsContext. On failure it
    // returns null, and the caller's ASSERT_TRUE ends the test.
    Preset* newMicrophonePreset()
    {
        Preset* p = Preset::createNew(kPresetName, QStringLiteral("H264"), false, presetsContext.get());
        EXPECT_TRUE(p);
        if (!p)
            return nullptr;
        p->setVideoSize(QSizeF(320, 240));
        p->setCaptureArea(QRectF(0, 0, 320, 240));
        p->setMicrophoneAudioFormatSettings(
            std::dynamic_pointer_cast<SavedSettings>(PresetServices::current()->outputs.loadSettings(QStringLiteral("PCM48"), false)));
        p->setMicrophoneDevice(mic);
        p->setCaptureMicEnabled(true);
        return p;
    }
    Preset* storedPreset()
    {
        FetchRequest request;
        request.entityName = QStringLiteral("Preset");
        // The fetch asks for the entity only, so the preset is picked out by name here. Null means
        // that no such preset was stored.
        for (ManagedObject* o : presetsContext->fetch(request))
            if (auto* p = dynamic_cast<Preset*>(o); p && p->name() == kPresetName)
                return p;
        return nullptr;
    }
    void play(const QString& sink, double frequency, double seconds)
    {
        auto* p = new QProcess;
        // Raw data has no header, so format, rate and channel count are given here and have to
        // match what toneFile writes. The call returns once the player has started; callers wait
        // for the level to rise.
        p->start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--device=") + sink,
                                           QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                                           testsupport::toneFile(dir, frequency, seconds)});
        ASSERT_TRUE(p->waitForStarted());
        players.append(p);
    }

    QTemporaryDir dir;
    std::unique_ptr<XSessionLock> xlock;
    std::unique_ptr<pulsetest::ServerLock> soundLock;
    QStringList modules;
    QList<QProcess*> players;
    AudioDevice::Ptr mic;
    std::unique_ptr<ObjectContext> presetsContext, recordingsContext;
    ScriptedAlertPresenter alerts;
};

TEST_F(SessionSound, TheTimerWindowsAudioMeterMovesWithTheMicrophonesTone)
{
    startSound();
    openStores();
    Preset* p = newMicrophonePreset();
    ASSERT_TRUE(p);
    PreviewWithPane preview(p, recordingsContext.get());
    // Without a microphone pipe or the pane's running timer the meter would rest at 0, and the
    // silence check below would pass for the wrong reason.
    ASSERT_TRUE(preview.recorder() && preview.recorder()->micPipe());
    ASSERT_TRUE(preview.pane->timerRunning());
    Capture& session = *preview.session;

    UserDefaults::standard().setBool(QStringLiteral("timerPanelVisible"), true);
    SessionHost host(session);
    TimeController timer(&host);
    // Being visible is not enough: the meter also needs more than 20 pixels of height, so that a
    // change of level can show in the picture.
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer.isVisible() && timer.audioLevel()->height() > 20; }, 10000));
    VerticalProgress* meter = timer.audioLevel();
    auto shot = [&] {
        const QPoint at = meter->mapToGlobal(QPoint(0, 0));
        // Window 0 means the whole screen, hence the global coordinates. The picture shows what
        // the X server displays, not what the widget would paint.
        return timer.screen()->grabWindow(0, at.x(), at.y(), meter->width(), meter->height()).toImage();
    };
    // Silence: the level stays at 0.
    EXPECT_TRUE(testsupport::waitUntil([&] { return meter->percentage() == 0.0f; }, 5000)) << meter->percentage();
    EXPECT_EQ(session.globalAudioLevel(), 0.0f);
    // The reference picture has to be taken before the tone starts.
    const QImage silent = shot();

    play(kMicSink, 440, 20);
    EXPECT_TRUE(testsupport::waitUntil([&] { return meter->percentage() > 0.3f; }, 20000)) << meter->percentage();
    EXPECT_GT(session.globalAudioLevel(), 0.0f);
    EXPECT_LE(session.globalAudioLevel(), 1.0f);
    // The value can change before the window is repainted, so the picture is polled too. One
    // differing pixel is enough.
    EXPECT_TRUE(testsupport::waitUntil([&] { return shot() != silent; }, 5000)) << "the meter is drawn higher";
    UserDefaults::standard().removeObjectForKey(QStringLiteral("timerPanelVisible"));
}

TEST_F(SessionSound, ChannelVolumesSetInThePaneAreRecordedWithAfterTheNextStart)
{
    constexpr int kVolume = 25; // of 100
    // The first start: the user turns both channels down with the pane's sliders.
    startSound();
    openStores();
    {
        // This block ends the window, the pane and the session before closeStores takes away the
        // contexts they work on.
        Preset* p = newMicrophonePreset();
        ASSERT_TRUE(p);
        PreviewWithPane preview(p, recordingsContext.get());
        ASSERT_TRUE(preview.recorder());
        std::unique_ptr<QWidget> window(SettingsPanes::windowForPane(preview.pane.get(), p, QStringLiteral("Microphone")));
        window->show();
        ASSERT_EQ(preview.pane->volumeSliders().size(), 2);
        for (QSlider* slider : preview.pane->volumeSliders()) {
            // A drag: pressed, moved, released.
            slider->setSliderDown(true);
            slider->setValue(kVolume);
            // With setSliderDown Qt emits the pressed and released signals as for a mouse, so
            // handlers that wait for the release run too.
            slider->setSliderDown(false);
        }
        ASSERT_FALSE(p->stateForAudioDeviceWithID(kMicSink).isEmpty()) << "saved into the preset";
        ASSERT_TRUE(presetsContext->save());
    }
    closeStores();
    stopSound();

    // The next start: fresh devices at full volume, the stored preset, a new session.
    startSound();
    // Full volume here shows that the 0.25 found further down comes from the stored preset and not
    // from a device that kept its setting.
    for (const AudioChannel::Ptr& ch : mic->recordChannels())
        ASSERT_FLOAT_EQ(ch->volume(), 1.0f) << "a device object of the new start";
    openStores();
    Presets presets;
    presets.preset = storedPreset();
    ASSERT_TRUE(presets.preset);
    View view;
    Capture session(&presets, recordingsContext.get(), &view, true, QString());
    const std::shared_ptr<VMRAudioRecorder> recorder = session.audioRecorder();
    ASSERT_TRUE(recorder);
    // The volume checks on mic say something about the recording only if the recorder uses this
    // same device object.
    ASSERT_EQ(recorder->fromDevice(), mic);
    for (const AudioChannel::Ptr& ch : mic->recordChannels())
        EXPECT_FLOAT_EQ(ch->volume(), kVolume / 100.0f) << ch->name().toStdString();

    // And heard: the recorded tone has a quarter of the amplitude it has at full volume.
    play(kMicSink, 440, 20);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // This session has no pane and so no timer that measures the levels; they are refreshed by
        // hand on each poll.
        recorder->refreshAudioLevels();
        // The threshold is low because the channels are at a quarter of full volume at this point.
        return recorder->maximumAudioPowerAllChannels() > 0.05f;
    }, 20000));
    auto take = [&](const QString& name) { return testsupport::recordTake(*recorder, *recorder->micPipe(), dir.filePath(name), 440); };
    const double restored = take(QStringLiteral("restored.mov"));
    // The same at full volume, as the pane sets it.
    for (const AudioChannel::Ptr& ch : mic->recordChannels())
        ch->setVolume(1.0f);
    // Called after the volumes are set and before the second take, so that the take is made with
    // the new ones.
    recorder->updatePreviewMixdown();
    const double full = take(QStringLiteral("full.mov"));
    // Guards the division: with a take near silence the ratio would mean nothing.
    ASSERT_GT(full, 0.3);
    // The ratio cancels the tone's own level: takes of 0.2 and 0.8 would give 0.25. With kVolume
    // at 25, results from 0.22 to 0.28 pass.
    EXPECT_NEAR(restored / full, kVolume / 100.0, 0.03) << "restored " << restored << ", full " << full;
}
