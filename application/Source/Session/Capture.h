#pragma once
// One capture session: the live preview (previewMode) or one recording. It builds from the
// current preset everything a capture needs (the capture pipeline, the overlays, the audio
// recorder and, when it records, the temporary movie "<final name>_N" in the temporary folder
// and the 60 s checkpointer), keeps the capture area and the overlays in step with the preset,
// pauses (also while the computer sleeps), and stops in place or on a thread of its own, handing
// its movie over to a new Recording.
//
// Threads: construction, builds, overlay and audio changes, pause, sleep handling and the
// asynchronous stop's request and answer on the main thread. The session timer ticks on its own
// thread; the pipeline asks for the capture rectangle on the capture thread; stop() runs on any
// thread (it closes the audio recorder on the main thread and waits for it, so the main thread
// must never wait for a stopping thread). Lock order: stopLock, then audioRecorderLock.
//
// Ownership: the session owns its pipeline, compositors, audio recorder, movie and checkpointer;
// at a stop the new Recording takes over the movie and the pipeline. The presets source and the
// view delegate are not owned.

#include "SessionNotifications.h"
#include "CameraCompositor.h"
#include "CaptureParticipants.h"
#include "CaptureRectProvider.h"
#include "MouseCompositorDelegate.h"
#include "QTTimeAsDuration.h"
#include "Threads.h"
#include "VMRAudioRecorder.h"
#include "VMRException.h"
#include "VMRTimer.h"

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class CaptureGuide;
class CapturePipelineController;
class KeyboardCompositor;
class MediaCheckpointer;
class MouseClickAnimation;
class MouseCompositor;
class ObjectContext;
class PipelineStageFactory;
class QTimer;
class Recording;
class RecordingSummary;
class SleepWatch;
class VMRMovie;
class WIndowOverlayCompositor;
class Watermark;
class WatermarkCompositor;
struct TapEvent;
class SimpleEventTap;

// The stop fault: what went wrong while a finished stop was being reported.
inline const QString kAsyncStopFault = QStringLiteral("_asyncStopFault");

class Capture : public VMRTimerDelegate,
                public CaptureRectProvider,
                public MouseCompositorDelegate,
                public VMRAudioRecorderDelegate,
                public CameraCompositorCapture {
public:
    // The answers of an asynchronous stop, run on the main thread: the new recording (null for
    // a preview, an abort or a session without a movie), or the error of domain "Capture".
    using StopSuccess = std::function<void(Recording*)>;
    using StopError = std::function<void(const VMRError&)>;

    // Who tells the user of a failed first build: the session itself, with the "Unable to start
    // recording" alert during the construction, or its maker, once it has put everything back
    // (startFailure() and showStartFailure()).
    enum class FirstBuildFailure { Alert, KeptForMaker };

    // Builds at once (a failed build leaves the session abort-only and stopped, with nothing on
    // disk, and told as firstBuildFailure says). finalName: the full path the finished movie gets
    // (empty for the preview). recordings: the recordings store (may be null: a stop then makes
    // no Recording). stages: the pipeline's stages (null: the screen's real ones); it must
    // outlive every pipeline the session makes.
    Capture(CapturePresetSource* presets, ObjectContext* recordings, CaptureViewDelegate* viewDelegate, bool previewMode,
            const QString& finalName, PipelineStageFactory* stages = nullptr,
            FirstBuildFailure firstBuildFailure = FirstBuildFailure::Alert);
    // Why the first build failed (KeptForMaker); empty when it did not.
    QString startFailure() const { return startFailure_; }
    // Shows the alert of that failure; it may outlive the session.
    std::function<void()> startFailureAlert() const;
    ~Capture() override;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // ---- building
    void rebuildEntirePipeline(bool resetAudio);
    // One build 0.1 s after the last of a burst of requests (main thread's event loop).
    void schedulePipelineRebuildInFuture();
    void cancelPipelineRebuild();
    bool rebuildScheduled() const;
    bool newCaptureSessionRequired(const QSizeF& size, double rate);

    // ---- state and accessors
    Preset* preset() override;
    std::shared_ptr<CapturePipelineController> pipeline() const;
    void setPipeline(std::shared_ptr<CapturePipelineController> pipeline);
    std::shared_ptr<VMRMovie> movie() const;
    MediaCheckpointer* checkpointer() const { return checkpointer_.get(); }
    CaptureGuide* captureGuide() const { return captureGuide_.get(); }
    CapturePresetSource* userController() const { return presets_; }
    ObjectContext* recordingsController() const { return recordings_; }
    RecordingSummary* recordingSummary() const { return recordingSummary_.get(); }
    VMRTimer* timer() const { return timer_.get(); }
    QString recordingFilename() const;
    QString temporaryMovieName() const;
    QString finalMovieName() const;
    void setFinalMovieName(const QString& name);
    bool started() const { return started_.load(); }
    bool running() const { return running_.load(); }
    bool previewMode() const { return previewMode_; }
    bool prerollCompleted() const { return prerollCompleted_.load(); }
    double requestedFrameRate() override { return requestedFrameRate_.load(); }
    bool observersEnabled() const { return observersEnabled_.load(); }
    void setObserversEnabled(bool on) { observersEnabled_.store(on); }
    bool useRecordingSummaryForName() const { return useRecordingSummaryForName_.load(); }
    void setUseRecordingSummaryForName(bool on) { useRecordingSummaryForName_.store(on); }
    void setAbortOnly() { shouldAbort_.store(true); }
    bool shouldAbort() const { return shouldAbort_.load(); }
    // The application quits: later builds do nothing, recorder changes are not announced.
    void doingShutdown() { doingShutdown_.store(true); }
    bool isDoingShutdown() const { return doingShutdown_.load(); }
    bool mixAudioTracksTogether() const { return mixAudioTracksTogether_.load(); }
    uint64_t timeToFinishRecording() const { return timeToFinishRecording_.load(); }
    QSizeF lastOutputSize() const;
    bool paused() const;
    bool diskStageOn() const;
    float load() const;
    double loadFactor() const;
    double desiredCaptureRate() const;
    void setDesiredCaptureRate(double rate);
    float idealPreviewRate() const;
    // The pipeline keeps the desktop awake while it encodes, or not, as the user default
    // "preventSleepWhileCompressing" says now.
    void preventSleepChanged();
    double actualCaptureRate() const;
    QString recordingTime() const;
    // "%02d:%02d:%02d" of the whole seconds; null for a time scale of 0.
    static QString formatQTTimeAsHMS(const QTTime& time);
    double cameraFPS() const;
    bool showCaptureGuide() const;
    void defaultsChanged();

    // ---- timer and checkpoints
    void vmrTimerCallback(VMRTimer* timer) override;
    void startPeriodicTimer();
    void stopPeriodicTimer();
    void checkpointCompleted(bool mediaChanged);
    void prerollingCompleted();

    // ---- capture area (CaptureRectProvider: capture thread)
    QRectF captureRect(CapturePipelineController& controller) override;
    QRectF willCaptureFrom(const IntRect& area) override;
    void textureGrabCompleted() override;
    QRectF ownPreviewOnScreen() override;
    std::recursive_timed_mutex& movementGuideLock();
    QRectF setDisplayIDBasedOnCaptureRect();
    void calculateCaptureArea();
    void forceCaptureAreaRecalculation();
    static bool snapToSingleScreen();
    QRectF lastCaptureArea() const;
    uint32_t displayOfInitialCaptureRect() const { return displayOfInitialCaptureRect_.load(); }
    // The 1:1 widening of an area whose output width the grabber rounds up: centred on the area.
    static QRectF roundedCaptureArea(const QRectF& area, const QSizeF& outputSize, int step,
                                     const std::function<int(int)>& roundedWidth);

    // ---- overlays
    void createCaptureCompositors();
    void setupCamera();
    void synchronizeWatermarkCompositorsWithPreset();
    std::shared_ptr<WatermarkCompositor> watermarkCompositorFor(const QString& url) const;
    void setAllWatermarksEnabled(bool enabled);
    void watermarkBeingDeleted(Watermark* watermark);
    QList<std::shared_ptr<WatermarkCompositor>> watermarks() const;
    std::shared_ptr<MouseCompositor> mouse() const;
    std::shared_ptr<KeyboardCompositor> keyboard() const;
    std::shared_ptr<CameraCompositor> camera() const;
    std::shared_ptr<WIndowOverlayCompositor> windowOverlay() const;
    QRectF relativeCameraPosition() override;
    void animationCreated(const std::shared_ptr<MouseClickAnimation>& animation) override;
    void animationFinished(const std::shared_ptr<MouseClickAnimation>& animation) override;
    const TapEvent* eventTapController(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType);
    bool shouldIgnoreEvent(const TapEvent* event);
    static bool describeClicksInKeyboardOverlay();
    void addPresetObservers();
    void removePresetObservers();

    // ---- audio recorder, pause and sleep
    std::shared_ptr<VMRAudioRecorder> audioRecorder() const;
    void setAudioRecorder(std::shared_ptr<VMRAudioRecorder> recorder);
    // Null when the lock was not free within 1/60 s.
    std::shared_ptr<VMRAudioRecorder> audioRecorderWithTryLockCouldReturnNil() const;
    float globalAudioLevel() const;
    void resetAudioRecorder();
    void restartAudioRecorder();
    void stopAndCloseAudioRecorder();
    // The recorder leaves the session (which then has none): the owner's (main) thread, where the
    // session's users and the devices' notices reach it. Its pipes are left running, for the
    // caller to stop (VMRAudioRecorder::stop) on any thread.
    std::shared_ptr<VMRAudioRecorder> takeOutAudioRecorder();
    // The stop's own thread: the audio tracks written to the end and closed (once).
    void closeTheAudioTracks();
    void sendRecorderChangedNotification();
    QString audioRecorderStateMomento() const;
    bool recordingAudio() const { return recordingAudio_.load(); }
    void pause();
    void addSleepObservers();
    void removeSleepObservers();
    bool sleepObserversAttached() const { return sleepObserversAttached_.load(); }
    void goingToSleep();
    void wakingUp();
    void installedFinished(bool installMode, bool succeeded);
    void audioRecorderFailed(VMRAudioRecorder* recorder, const VMRException& error) override;
    // After the stop: one alert with what the sound lost during the take, if it lost anything.
    void tellTheSoundFaults();
    // The lock that guards the recorder (tests hold it to show the try-lock giving up).
    std::recursive_timed_mutex& audioRecorderLock() const { return audioRecorderLock_; }

    // ---- stop
    Recording* stop(bool closeAudioRecorder);
    Recording* stop() { return stop(true); }
    void setEndOfRecordingTimeToNow();
    // The end stamp itself (host ticks; 0: none), as a retake at a known time leaves it.
    void setTimeToFinishRecording(uint64_t hostTicks) { timeToFinishRecording_.store(hostTicks); }
    // Raises "NoArg" for a missing answer; a second request while one runs is ignored.
    void initiateAsyncStop(StopSuccess onSuccess, StopError onError);
    bool asyncStopInProgress() const;
    static void recordStopFault(const VMRException& exception);
    static QString stopFault();
    static void clearStopFault();

    // The lags of the two sound tracks against the video, in host ticks: the offset A - P of the
    // audio start A and the pipeline's start P (negative when the audio started first, positive
    // when it started late), less each track's pipe latency.
    struct TrackLags {
        int64_t offset = 0;
        int64_t mic = 0;
        int64_t systemAudio = 0;
    };
    static TrackLags trackLags(uint64_t pipelineStart, uint64_t audioStart, const QTTime& micLatency,
                               const QTTime& systemAudioLatency);

private:
    class Hooks;
    void build(bool resetAudio);
    void buildFailed(const QString& reason, const QString& stack);
    static void showErrorMessage(const QString& reason, const QString& stack);
    void setupMovie();
    // The recordings list's entry of the final name goes, its movie to the Trash.
    void replaceRecordingWithTheFinalName();
    void saveManagedObjectContext();
    void retirePipeline(const std::shared_ptr<CapturePipelineController>& old);
    // The end of a stopped take before its stop is reported: the frames still on their way to
    // the movie are written (unless the disk stage keeps them for a resume) and the movie's
    // header then covers every sample, so that nothing is lost to a crash after the stop.
    // Answers false when the movie holds no picture and never will (nothing was recorded).
    static bool secureTheTake(CapturePipelineController* pipeline, VMRMovie& movie);
    // The movie holds a frame (one that cannot be read counts as one: the completion reports it).
    static bool holdsAPicture(VMRMovie& movie);
    // Removes the take: its disk-stage files, its temporary movie and the empty file that kept
    // its final name.
    void discardTake(const std::shared_ptr<CapturePipelineController>& pipeline, const std::shared_ptr<VMRMovie>& movie);
    void clickHandling(const TapEvent* event, bool left);
    void asyncStop(StopSuccess onSuccess, StopError onError);
    void startCheckpoints();
    // The last stop gave the pipeline (and the movie) to a Recording, which now disposes of it.
    bool pipelineHandedOver() const;

    CapturePresetSource* presets_;
    ObjectContext* recordings_;
    CaptureViewDelegate* viewDelegate_;
    PipelineStageFactory* stages_;
    const bool previewMode_;
    std::shared_ptr<Hooks> hooks_;

    std::atomic<bool> recordingAudio_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> shouldAbort_{false};
    std::atomic<bool> useRecordingSummaryForName_{true};
    std::atomic<bool> started_{false};
    std::atomic<bool> observersEnabled_{true};
    std::atomic<bool> prerollCompleted_{false};
    bool asyncStopInProgress_ = false; // under monitor_
    NamedThread stopThread_;
    mutable std::mutex monitor_;
    std::atomic<bool> ignoreKeyboardEvent_{false};
    std::atomic<bool> doingShutdown_{false};
    bool keepBuildFailure_ = false; // the first build runs and its failure is the maker's to tell
    QString startFailure_, startFailureStack_;
    std::atomic<bool> mixAudioTracksTogether_{false};
    std::atomic<bool> sleepObserversAttached_{false};
    std::atomic<bool> shouldUnPauseUponWaking_{false};
    std::atomic<double> requestedFrameRate_{0};
    double pipelineRate_ = 0; // the rate the session last asked of its pipeline (main thread)
    std::atomic<uint64_t> timeToFinishRecording_{0};
    std::atomic<uint64_t> stoppingKeysBegan_{0}; // the key combination that asked for the stop began then; 0: none
    std::atomic<uint32_t> displayOfInitialCaptureRect_{0};

    mutable std::recursive_mutex captureAreaCalculationLock_;
    QRectF lastCaptureArea_;
    QRectF displayFrameOfInitialCaptureRect_; // y up; empty when no screen has that display
    std::mutex stopLock_;
    std::mutex soundFaultsLock_;
    std::map<QString, QString> soundFaults_; // by source (the reason's first part)
    QString soundNotices_;                   // what changed about the sound without losing any
    mutable std::recursive_timed_mutex audioRecorderLock_;
    std::shared_ptr<VMRAudioRecorder> audioRecorder_;
    QString audioRecorderStateMomento_;
    bool recorderPending_ = false; // a retry of resetAudioRecorder is queued
    std::atomic<bool> soundAwaitsPreroll_{false}; // build: the recorder made now waits for the preroll

    std::unique_ptr<VMRTimer> timer_;
    std::unique_ptr<RecordingSummary> recordingSummary_;
    double lastRecordingSummaryPoll_ = 0; // host seconds; 0: never
    std::shared_ptr<CaptureGuide> captureGuide_;
    std::unique_ptr<SleepWatch> sleepWatch_;
    std::unique_ptr<QTimer> rebuildTimer_;
    quint64 defaultsObserver_ = 0;
    quint64 installerObserver_ = 0;

    mutable std::mutex fieldsLock_; // the object fields below
    std::shared_ptr<CapturePipelineController> capture_;
    std::unique_ptr<MediaCheckpointer> checkpointer_;
    std::shared_ptr<MouseCompositor> mouse_;
    std::shared_ptr<WIndowOverlayCompositor> windowOverlay_;
    std::shared_ptr<CameraCompositor> camera_;
    std::shared_ptr<KeyboardCompositor> keyboard_;
    QList<std::shared_ptr<WatermarkCompositor>> watermarks_;
    QString finalMovieName_;
    std::shared_ptr<VMRMovie> movie_;
    QString temporaryMovieName_;
    QSizeF lastOutputSize_;
};
