/*
 * Passes state queries to the controller and actions to the record flow, holding no recording
 * state of its own. Abort runs through a separately supplied function, so it works without a flow.
 */
#include "MainWindowStatusHost.h"

#include "UserPresetsController.h"

MainWindowStatusHost::MainWindowStatusHost(UserPresetsController* controller, RecordFlow* flow)
    : controller_(controller), flow_(flow)
{
}

Observable& MainWindowStatusHost::observable() { return *controller_; }
bool MainWindowStatusHost::recording() const { return controller_->recording(); }
bool MainWindowStatusHost::paused() const { return controller_->paused(); }
bool MainWindowStatusHost::captureIsThrottled() const { return controller_->captureIsThrottled(); }
bool MainWindowStatusHost::prerolling() const { return controller_->prerolling(); }
bool MainWindowStatusHost::cameraAvailableAndOn() const { return controller_->cameraAvailableAndOn(); }

SessionReadings* MainWindowStatusHost::session() const
{
    // Null when there is no session or it offers no readings; the displays test for that.
    return dynamic_cast<SessionReadings*>(controller_->capture());
}

Preset* MainWindowStatusHost::currentPreset() const { return controller_->currentPreset(); }

void MainWindowStatusHost::record()
{
    // Acts as a toggle: called during a recording, it stops it. The tray menu's start item
    // therefore checks recording() first.
    if (flow_)
        controller_->recording() ? flow_->stop() : flow_->record();
}

void MainWindowStatusHost::pause()
{
    if (flow_)
        flow_->pause();
}

void MainWindowStatusHost::stopAutomatically(const QString& why)
{
    if (flow_ && controller_->recording())
        flow_->stopAutomatically(why);
}

void MainWindowStatusHost::stop()
{
    if (flow_ && controller_->recording())
        flow_->stop();
}

void MainWindowStatusHost::abort()
{
    // Calling an empty std::function would throw.
    if (abort_)
        abort_();
}
