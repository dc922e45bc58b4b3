/*
 * Gives a test one real capture session at a time, with the means to drive it and to look at what
 * it leaves behind. SetUp opens a recordings store beside the presets store, points the temporary
 * path into the same folder and catches alerts; make() then hands the session plain pointers to
 * the fixture's members. A test turns the event loop with runEventsFor and reads the outcome
 * through temporaryFiles() and recordings(). The temporary path, the alert presenter and the
 * shared sound backend are process-wide, so the teardown code clears them for the next test.
 */
#pragma once
// Capture sessions on the stand-in pipeline stages: a presets store and a recordings store of the
// real models in a fresh folder, the temporary folder inside it, a presets source and a view
// delegate that count what the session tells them, and scripted sound devices.

#include "Capture.h"
#include "CapturePipelineController.h"
#include "MovieFile.h"
#include "Recording.h"
#include "VMRMovie.h"
#include "VirtualAudioBackend.h"
#include "support/PipelineTestSupport.h"
#include "support/PresetFixture.h"

#include "AudioBackend.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <functional>

namespace sessiontest {

class Presets : public CapturePresetSource {
public:
    Preset* currentPreset() override { return preset; }
    bool showPreview() override { return previewShown; }
    Preset* preset = nullptr;
    bool previewShown = true;
};

class View : public CaptureViewDelegate {
public:
    void captureSystemRestarted(Capture*) override { ++restarts; }
    // With no function set, events are not ignored; the first check keeps an empty std::function
    // from being called, which would throw.
    bool shouldIgnoreEvent(const TapEvent* event) override { return ignore && ignore(event); }
    std::atomic<int> restarts{0};
    std::function<bool(const TapEvent*)> ignore;
};

// Runs the main thread's events for the seconds, or until done answers true.
inline bool runEventsFor(double seconds, const std::function<bool()>& done = {})
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        // Asked before the events are processed, so a condition that already holds returns at once
        // without running any.
        if (done && done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // One last look, since the final pass may have made the condition true just as the time ran
    // out. Without a condition the answer is false.
    return done && done();
}

// Scripted sound devices for the session's audio recorder; they go with the fixture.
struct ScriptedSound {
    std::shared_ptr<VirtualAudioBackend> backend = std::make_shared<VirtualAudioBackend>();
    ScriptedSound() { AudioBackend::setShared(backend); }
    ~ScriptedSound()
    {
        // The devices go and the notifications are flushed while this backend is still the shared
        // one; only then is it withdrawn.
        backend->removeAllDevices();
        backend->flushNotifications();
        AudioBackend::setShared(nullptr);
    }
    AudioDevice::Ptr add(const QString& uid, bool input, bool output)
    {
        VirtualAudioBackend::DeviceSpec spec;
        spec.uid = uid;
        spec.name = uid;
        if (input)
            spec.inputStreams = {2};
        if (output)
            spec.outputStreams = {2};
        spec.maxVariableBufferFrameSize = spec.bufferFrameSize;
        return AudioDevice::deviceForCoreAudioID(backend->addDevice(spec));
    }
};

class SessionTest : public preset_test::PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        Recording::registerClasses();
        VMRError e;
        auto model = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + QStringLiteral("/Recordings.momd"), &e);
        // A failed assertion leaves SetUp at once and the test body is skipped, but TearDown still
        // runs, so it has to cope with a null recordings_ and session_.
        ASSERT_TRUE(model) << e.description().toStdString();
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
        ASSERT_TRUE(coordinator->addStore(dir_.path() + QStringLiteral("/GlimtraRecordings.xml"), {}, &e));
        recordings_ = std::make_unique<ObjectContext>(coordinator);
        temporary_ = dir_.path() + QStringLiteral("/temporary");
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), temporary_);
        VMRAlert::setPresenter(&alerts_);
        presets_.preset = newPreset();
        presets_.preset->setVideoSize(QSizeF(320, 240));
    }
    void TearDown() override
    {
        // The session goes first: it was given plain pointers to the presets source, the
        // recordings context and the view, and an alert raised while it ends still reaches
        // alerts_.
        session_.reset();
        VMRAlert::setPresenter(nullptr);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("temporaryStoragePath"));
        recordings_.reset();
        PresetStoreTest::TearDown();
    }
    Preset* preset() { return presets_.preset; }
    QString finalName() const { return dir_.path() + QStringLiteral("/Movies/Demo.mov"); }
    Capture& make(bool preview)
    {
        // A preview session gets an empty file name. On a second call the new session is built
        // before the old one is destroyed, and references to the old one are then invalid.
        session_ = std::make_unique<Capture>(&presets_, recordings_.get(), &view_, preview, preview ? QString() : finalName(),
                                             &stages_);
        return *session_;
    }
    // One picture in the session's movie, as its encoder's first frame puts it there.
    static void recordAPicture(Capture& session)
    {
        MovieFile* movie = session.movie()->qtEditableMovie();
        Track* v = movie->newTrack(MediaType::Video, 600, QSizeF(16, 16));
        const int desc = v->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 16));
        // Two bytes for each pixel of the 2vuy format: 16 * 16 * 2 = 512 bytes.
        const QByteArray frame(16 * 16 * 2, '\x80');
        ASSERT_TRUE(movie->beginEdits(v->media()).ok());
        ASSERT_TRUE(movie->addMediaSample(v->media(), frame.constData(), frame.size(), 20, 0, desc, 1, 0).ok());
        ASSERT_TRUE(movie->endEdits(v->media()).ok());
        // The sample sits only in the media until this maps its 20 time units onto the start of
        // the track. A failed assertion here ends just this helper, not the test that called it.
        ASSERT_TRUE(movie->insertMediaIntoTrack(v, 0, 0, 20, 1.0).ok());
    }
    // A folder that does not exist gives an empty list too, so an empty result does not prove that
    // the folder was made.
    QStringList temporaryFiles() const { return QDir(temporary_).entryList(QDir::Files); }
    QList<Recording*> recordings()
    {
        FetchRequest r;
        r.entityName = QStringLiteral("Recording");
        QList<Recording*> out;
        for (ManagedObject* o : recordings_->fetch(r))
            out.append(dynamic_cast<Recording*>(o));
        return out;
    }

    Presets presets_;
    View view_;
    pipelinetest::FakeStageFactory stages_;
    ScriptedAlertPresenter alerts_;
    std::unique_ptr<ObjectContext> recordings_;
    QString temporary_;
    std::unique_ptr<Capture> session_;
};

} // namespace sessiontest
