/*
 * Puts one Capture behind the two interfaces the main window uses: the session its controller
 * drives and the readings the status displays take. The factory makes a fresh Capture per call and
 * hands it to a wrapper that owns it, so a session and its Capture live and die together. Most
 * calls pass straight through. The ones that do more bridge a pipeline or timer that may be null,
 * or choose between a raw and a shared pointer to the audio recorder.
 */
#include "CaptureSessionAdapter.h"

#include "Capture.h"
#include "CapturePipelineController.h"
#include "GlimtraAppDelegate.h"
#include "StatusHost.h"

namespace {

class CaptureSession : public MainWindowSession, public SessionReadings {
public:
    explicit CaptureSession(std::unique_ptr<Capture> capture) : capture_(std::move(capture)) {}

    // What the status displays show.
    QString recordingTime() const override { return capture_->recordingTime(); }
    double load() const override { return capture_->load(); }
    float globalAudioLevel() const override { return capture_->globalAudioLevel(); }
    bool diskStageOn() const override { return capture_->diskStageOn(); }
    QString recordingFilename() const override { return capture_->recordingFilename(); }
    std::shared_ptr<CapturePipelineController> pipeline() const override { return capture_->pipeline(); }
    double cameraFPS() const override { return capture_->cameraFPS(); }
    // The local shared pointer keeps the pipeline alive between the null check and the read.
    // Without a pipeline the count is 0.
    qint64 totalUsedFrames() const override
    {
        const std::shared_ptr<CapturePipelineController> p = capture_->pipeline();
        return p ? p->totalUsedFrames() : 0;
    }
    bool started() const override { return capture_->started(); }
    QString startFailure() const override { return capture_->startFailure(); }
    std::function<void()> startFailureAlert() const override { return capture_->startFailureAlert(); }
    bool prerollCompleted() const override { return capture_->prerollCompleted(); }

    void schedulePipelineRebuildInFuture() override { capture_->schedulePipelineRebuildInFuture(); }
    void cancelPipelineRebuild() override { capture_->cancelPipelineRebuild(); }
    void doingShutdown() override { capture_->doingShutdown(); }
    // A Capture without a timer has no ticking thread to wait for, so it counts as not busy.
    bool busyElsewhere() const override { return capture_->timer() && capture_->timer()->busy(); }
    // The timer is fetched before the stop, so letGo() goes to the one that was ticking;
    // stopPeriodicTimer() must therefore leave that object alive. With no timer the answer is
    // false and `done` is dropped uncalled, as the interface promises when nothing is still at
    // work.
    bool stopTicking(std::function<void()> done) override
    {
        VMRTimer* timer = capture_->timer();
        capture_->stopPeriodicTimer();
        return timer && timer->letGo(std::move(done));
    }
    void stopAsync(std::function<void(Recording*)> success, std::function<void(const VMRError&)> failure) override
    {
        capture_->initiateAsyncStop(std::move(success), std::move(failure));
    }
    bool paused() const override { return capture_->paused(); }
    void pause() override { capture_->pause(); }
    float idealPreviewRate() const override { return capture_->idealPreviewRate(); }
    void setDesiredCaptureRate(double rate) override { capture_->setDesiredCaptureRate(rate); }
    void setObserversEnabled(bool enabled) override { capture_->setObserversEnabled(enabled); }
    void setupCamera() override { capture_->setupCamera(); }
    void restartAudioRecorder() override { capture_->restartAudioRecorder(); }
    void synchronizeWatermarkCompositorsWithPreset() override { capture_->synchronizeWatermarkCompositorsWithPreset(); }
    void forceCaptureAreaRecalculation() override { capture_->forceCaptureAreaRecalculation(); }
    void preventSleepChanged() override { capture_->preventSleepChanged(); }
    VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() override
    {
        // The session keeps its recorder alive until it replaces it on the main thread.
        return capture_->audioRecorderWithTryLockCouldReturnNil().get();
    }
    // Unlike the raw pointer above, the result shares ownership: a caller that keeps it keeps the
    // recorder alive, while one that keeps a weak pointer made from it can notice when it goes.
    std::shared_ptr<VMRAudioRecorder> sharedAudioRecorderWithTryLock() override
    {
        return capture_->audioRecorderWithTryLockCouldReturnNil();
    }
    void setAbortOnly() override { capture_->setAbortOnly(); }
    void setEndOfRecordingTimeToNow() override { capture_->setEndOfRecordingTimeToNow(); }
    void setUseRecordingSummaryForName(bool on) override { capture_->setUseRecordingSummaryForName(on); }

private:
    std::unique_ptr<Capture> capture_;
};

} // namespace

namespace CaptureSessionAdapter {

UserPresetsController::SessionFactory factory()
{
    // Captures nothing, so the factory can be copied and kept freely; the application delegate is
    // looked up at each call, not when factory() runs. A preview reports a failed first build by
    // Alert, whereas a recording uses KeptForMaker and leaves the reason to be read through
    // startFailure().
    return [](UserPresetsController& controller, bool previewMode,
              const QString& finalName) -> std::unique_ptr<MainWindowSession> {
        GlimtraAppDelegate* delegate = GlimtraAppDelegate::asApplicationDelegate();
        // Without a delegate the Capture is still made, with a null recordings store.
        ObjectContext* recordings = delegate ? delegate->recordingsManagedObjectContext() : nullptr;
        // A recording that cannot start is told by the record flow, once it has put the window
        // and the preview back.
        return std::make_unique<CaptureSession>(std::make_unique<Capture>(
            &controller, recordings, &controller, previewMode, finalName, nullptr,
            previewMode ? Capture::FirstBuildFailure::Alert : Capture::FirstBuildFailure::KeptForMaker));
    };
}

} // namespace CaptureSessionAdapter
