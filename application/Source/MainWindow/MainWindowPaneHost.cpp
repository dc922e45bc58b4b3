/*
 * Answers the settings panes from whichever session the controller holds at the moment of the
 * call, keeping no session itself. Without one, the recorder is null and a restart does nothing.
 * Observers are registered with the controller, not with a session.
 */
#include "MainWindowPaneHost.h"

#include "UserPresetsController.h"

bool MainWindowPaneHost::hasCaptureSession() { return controller_.capture() != nullptr; }

VMRAudioRecorder* MainWindowPaneHost::audioRecorderWithTryLockCouldReturnNil()
{
    MainWindowSession* session = controller_.capture();
    return session ? session->audioRecorderWithTryLockCouldReturnNil() : nullptr;
}

void MainWindowPaneHost::restartAudioRecorder()
{
    if (MainWindowSession* session = controller_.capture())
        session->restartAudioRecorder();
}

quint64 MainWindowPaneHost::addCaptureObserver(std::function<void()> callback)
{
    return controller_.addCaptureObserver(std::move(callback));
}

void MainWindowPaneHost::removeCaptureObserver(quint64 token) { controller_.removeCaptureObserver(token); }
