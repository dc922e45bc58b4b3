/*
 * Carries out the stress tests' requests on the running application and answers their questions
 * about its state. Session requests go to the presets controller, recording to the record flow,
 * and finished recordings come from a controller that is set later. The first two are held by
 * reference and must outlive this host.
 */
#include "MainWindowStressTestHost.h"

#include "CountdownTimer.h"
#include "Log.h"
#include "MainWindowRecordFlow.h"
#include "RecordingsController.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"

MainWindowStressTestHost::MainWindowStressTestHost(UserPresetsController& controller, MainWindowRecordFlow& flow)
    : controller_(controller), flow_(flow)
{
}

// Defined here because destroying the countdown's unique_ptr needs the complete CountdownTimer
// type, which the header only declares.
MainWindowStressTestHost::~MainWindowStressTestHost() = default;

bool MainWindowStressTestHost::capturePipelineShutdownCompleted() { return controller_.capturePipelineShutdownCompleted(); }

bool MainWindowStressTestHost::startOrReinitializeCaptureSession() { return controller_.startOrReinitializeCaptureSession(); }

bool MainWindowStressTestHost::sessionStarted()
{
    // No session at all counts as not started, so a polling test simply keeps waiting.
    const MainWindowSession* session = controller_.capture();
    return session && session->started();
}

void MainWindowStressTestHost::stopSession(std::function<void()> stopped, std::function<void(const VMRError&)> failed)
{
    controller_.stopCapturePreviewSession(std::move(stopped), std::move(failed));
}

void MainWindowStressTestHost::showCaptureStopError(const VMRError& error)
{
    VMR_LOG_ERROR(Application, "Restart failed with error %@", error);
    VMRAlert::alertWithError(error)->runModal();
}

bool MainWindowStressTestHost::recording() { return flow_.recording(); }
bool MainWindowStressTestHost::prerollUICompleted() { return flow_.prerollUICompleted(); }
void MainWindowStressTestHost::record() { flow_.record(); }

Recording* MainWindowStressTestHost::latestCompletedRecording()
{
    // Null until the recordings controller is set.
    return recordings_ ? recordings_->latestCompletedRecordingByDate() : nullptr;
}

void MainWindowStressTestHost::deleteRecording(Recording* recording)
{
    // The user may have deleted it meanwhile; the pointer is then stale and is not followed.
    if (recordings_ && recordings_->copyOfArrangedObjects().contains(recording))
        recordings_->remove(recording, true);
}

void MainWindowStressTestHost::showCountdownTimer()
{
    UserDefaults& defaults = UserDefaults::standard();
    // The old countdown is stopped before its replacement is made.
    if (countdown_)
        countdown_->stop();
    // Making or starting the countdown may throw; the reset then drops one that was made but
    // didn't start.
    try {
        countdown_ = std::make_unique<CountdownTimer>(MainWindowRecordFlow::countdownLength(defaults),
                                                      defaults.boolForKey(QStringLiteral("countdownUsingSeconds")), nullptr);
        countdown_->go();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "No countdown: %@", e.description());
        countdown_.reset();
    }
}
