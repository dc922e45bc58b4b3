// The quit sequence: questions about running work, the final stop of the capture session and
// the answer to the pending terminate request.
#include "UserPresetsController.h"

#include "MainWindowSettingsPanel.h"

#include "CapturePipelineController.h"
#include "GlimtraAppDelegate.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "Log.h"
#include "Recording.h"
#include "RecordingsBarServices.h"
#include "TakePlaceholders.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "LocalizedText.h"

#include <QCoreApplication>

namespace {
} // namespace

bool UserPresetsController::askReallyQuit(const QString& informative)
{
    // The session's request is not the user's to refuse, also when it came while this was open.
    if (delegate_ && delegate_->quitFromSession())
        return true;
    auto alert = VMRAlert::alertWithMessageText(text("Really quit?"), text("Don't quit"), text("Terminate"), QString(), informative);
    return alert->runModal() == VMRAlert::kAlertAlternateReturn || (delegate_ && delegate_->quitFromSession());
}

TerminateReply UserPresetsController::initiateApplicationTermination()
{
    VMR_LOG_INFO(Application, "Checking for actions in progress...");
    if (recording_ && !askReallyQuit(text("A recording is currently in progress. Quitting the application will terminate "
                                          "this recording and it will be lost")))
        return TerminateReply::Cancel;
    if (recordingsWorkGoingOn_ && recordingsWorkGoingOn_() &&
        !askReallyQuit(text("Compression and/or upload jobs are currently in progress. Quitting the application will "
                            "terminate these (they won't complete properly)")))
        return TerminateReply::Cancel;
    if (uploaderClient_ && uploaderClient_->isCurrentlyDoingWork() &&
        !askReallyQuit(text("Tandrel Publishing is currently in progress. If you quit now, current operations will not "
                            "be completed.")))
        return TerminateReply::Cancel;

    beginBulkOperation();
    if (presetsEditorSavedAll_ && !presetsEditorSavedAll_() && !(delegate_ && delegate_->quitFromSession())) {
        endBulkOperation();
        return TerminateReply::Cancel;
    }
    if (capture_) {
        capture_->doingShutdown();
        capture_->cancelPipelineRebuild();
    }
    if (thumbnailCache_)
        thumbnailCache_->stop();
    if (saveRecordings_)
        saveRecordings_();
    if (!capture_) {
        if (uploaderClient_)
            uploaderClient_->cancelAllOperations();
        return TerminateReply::Now;
    }
    VMR_LOG_INFO(Application, "Begin shutdown of capture engine ... ");
    capturePipelineShutdownCompleted_ = false;
    quitWaitsForStop_ = true;
    const std::weak_ptr<int> alive = alive_;
    capture_->stopAsync(
        [this, alive](Recording* recording) {
            if (alive.expired())
                return;
            completeTakeStoppedByTheQuit(recording);
            continueTermination(nullptr);
        },
        [this, alive](const VMRError& error) {
            if (!alive.expired())
                continueTermination(&error);
        });
    return TerminateReply::Later;
}

void UserPresetsController::completeTakeStoppedByTheQuit(Recording* recording)
{
    if (!recording || recording->mixAudioTo2ch())
        return;
    // The disk stage keeps its frames for the next start, which completes the take from them.
    if (const auto pipeline = recording->videoCapture(); pipeline && pipeline->diskStageOn())
        return;
    if (!recording->hasCompressorAndHasFinished())
        return;
    VMR_LOG_INFO(Application, "Recording %@ is now complete", recording->filename());
    try {
        recording->completeVideoRecording();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "%@", e.description());
    }
    if (saveRecordings_)
        saveRecordings_();
}

void UserPresetsController::continueTermination(const VMRError* error)
{
    if (!quitWaitsForStop_)
        return;
    quitWaitsForStop_ = false;
    if (uploaderClient_)
        uploaderClient_->cancelAllOperations();
    if (error && delegate_ && delegate_->quitFromSession()) {
        // The session ends the application anyway: what the stop kept is completed at the next start.
        VMR_LOG_ERROR(Application, "Error shutting down: %@. The session ends the application all the same.", *error);
        error = nullptr;
    }
    if (error) {
        VMR_LOG_ERROR(Application, "Error shutting down: %@. Aborting shutdown.", *error);
        VMRAlert::alertWithError(*error)->runModal();
        // The session that failed to stop is of no further use: it was told it shuts down. The
        // window goes back to work with the observers on and a new preview session.
        setCapture(nullptr);
        capturePipelineShutdownCompleted_ = true;
        if (delegate_)
            delegate_->replyToApplicationShouldTerminate(false);
        endBulkOperation();
        return;
    }
    VMR_LOG_INFO(Application, "Capture now shut down. Continuing termination");
    setCapture(nullptr);
    if (delegate_)
        delegate_->replyToApplicationShouldTerminate(true);
}

void UserPresetsController::aboutToQuit()
{
    if (aboutToQuitDone_)
        return;
    aboutToQuitDone_ = true;
    save();
    // A take that ends with the application is completed at the next start, under the name of
    // its temporary movie: the name it reserved is given back now.
    TakePlaceholders::releaseAll();
    UserDefaults::standard().synchronize();
    stopCapturePreviewSession();
    tracker_->sendAppTerminating();
    tracker_->unbindProperties();
    if (settingsPanel_)
        settingsPanel_->appTerminating();
    presets_.removeObservers();
}
