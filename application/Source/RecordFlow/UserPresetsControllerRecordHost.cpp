/*
 * Joins the record flow to the main window controller in both directions: the controller's
 * commands are passed to the flow, and the flow's requests come back as calls on the controller's
 * window, state and capture session. The session belongs to the controller and is fetched afresh
 * for each request, so without one the queries answer false and the commands do nothing, except
 * that a stop reports success with no recording. A failed start leaves its reason and alert here
 * until the next start clears them.
 */
#include "UserPresetsControllerRecordHost.h"

#include "DisplaysProvider.h"
#include "GlimtraScripting.h"
#include "MainWindow.h"
#include "MainWindowRecordFlow.h"
#include "MasterClock.h"
#include "NotificationCenter.h"
#include "PerformanceMonitor.h"
#include "PreviewView.h"
#include "Recording.h"
#include "RecordingsController.h"
#include "ScriptingService.h"
#include "UserDefaults.h"
#include "VMRNSViewController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QToolButton>

// The flow receives this host while the host is still being built. The controller is told of the
// host only in the body, once flow_ exists, because the forwarded commands use flow_ unchecked.
UserPresetsControllerRecordHost::UserPresetsControllerRecordHost(UserPresetsController& controller)
    : controller_(controller), flow_(std::make_unique<MainWindowRecordFlow>(*this))
{
    controller_.setRecordFlow(this);
}

UserPresetsControllerRecordHost::~UserPresetsControllerRecordHost()
{
    // The service works on scripting_, whose target lookup reads flow_, so it goes before either
    // of them.
    scriptingService_.reset();
    // Another host may have been installed since; its registration must stay.
    if (controller_.recordFlow() == this)
        controller_.setRecordFlow(nullptr);
}

bool UserPresetsControllerRecordHost::offerScripting(std::function<void()> activate)
{
    // The target is looked up at each request instead of being stored. Calling offerScripting()
    // again keeps both objects, replaces the activation handler and registers once more.
    if (!scripting_)
        scripting_ = std::make_unique<GlimtraScripting>(UserDefaults::standard(), [this]() -> ScriptingTarget* { return flow_.get(); });
    if (!scriptingService_)
        scriptingService_ = std::make_unique<ScriptingService>(*scripting_);
    // The handler is in place before the name is on the bus, so an activation that arrives at once
    // finds it.
    scriptingService_->setActivationHandler(std::move(activate));
    return scriptingService_->registerOnSessionBus();
}

void UserPresetsControllerRecordHost::record() { flow_->record(); }
void UserPresetsControllerRecordHost::stop() { flow_->stop(); }
void UserPresetsControllerRecordHost::stopAutomatically(const QString& why) { flow_->stopAutomatically(why); }
void UserPresetsControllerRecordHost::pause() { flow_->pause(); }

std::shared_ptr<MediaCheckpointOperations> UserPresetsControllerRecordHost::checkpointParticipant()
{
    return flow_->checkpointParticipant();
}

bool UserPresetsControllerRecordHost::makeMainWindowFirstResponder()
{
    MainWindow* window = controller_.mainWindow();
    // Without a window no field can be in the middle of an edit, so the command may go on.
    if (!window)
        return true;
    QWidget* editor = window->focusWidget();
    // A field whose text cannot be taken keeps the focus, and the command waits for the user.
    if (auto* field = qobject_cast<QLineEdit*>(editor); field && !field->hasAcceptableInput())
        return false;
    // Losing the focus makes a line edit report that its editing is finished, so the typed value
    // is taken before the recording reads its settings. A field with an integer validator that was
    // left empty has been refused above; one without validator or mask passes.
    if (editor)
        editor->clearFocus();
    return true;
}

QWidget* UserPresetsControllerRecordHost::mainWindow() { return controller_.mainWindow(); }

void UserPresetsControllerRecordHost::bringMainWindowToFront() { controller_.showMainWindow(); }

void UserPresetsControllerRecordHost::whenWindowSystemAnswers(std::function<void()> then)
{
    DisplaysProvider::defaultProvider()->whenServerAnswers(std::move(then));
}

void UserPresetsControllerRecordHost::activateApplication()
{
    if (MainWindow* window = controller_.mainWindow())
        QApplication::setActiveWindow(window);
}

void UserPresetsControllerRecordHost::setRecordLabelToStop(bool stop)
{
    if (MainWindow* window = controller_.mainWindow())
        window->recordButton->setText(QCoreApplication::translate("text", stop ? "Stop" : "Record"));
}

void UserPresetsControllerRecordHost::setLightsOnToolbarButtons() { controller_.setLightsOnToolbarButtons(); }

void UserPresetsControllerRecordHost::setPreviewRecording(bool recording)
{
    // The selection layer is only hidden here; the end of a recording does not bring it back
    // through this call.
    if (PreviewView* view = controller_.previewView()) {
        if (recording)
            view->hideSelectLayer();
        view->setRecording(recording);
    }
}

void UserPresetsControllerRecordHost::showFeedback(const QString& text) { controller_.userFeedback(text, 2.0); }

Preset* UserPresetsControllerRecordHost::currentPreset() { return controller_.currentPreset(); }

void UserPresetsControllerRecordHost::setRecording(bool recording)
{
    // The controller changes first, so an observer of the notification that asks it finds the new
    // state.
    controller_.setRecording(recording);
    NotificationCenter::defaultCenter().postNotification(kRecordingStateChanged, &controller_, {}, QVariant(recording));
}

void UserPresetsControllerRecordHost::setPaused(bool paused) { controller_.setPaused(paused); }
void UserPresetsControllerRecordHost::setRecordButtonEnabled(bool enabled) { controller_.setRecordButtonEnabled(enabled); }
void UserPresetsControllerRecordHost::setCaptureIsThrottled(bool throttled) { controller_.setCaptureIsThrottled(throttled); }

bool UserPresetsControllerRecordHost::hasSession() { return controller_.capture() != nullptr; }

void UserPresetsControllerRecordHost::stopSessionAsync(std::function<void(Recording*)> success,
                                                       std::function<void(const VMRError&)> failure)
{
    // Without a session the success callback runs inside this call with null, so the caller must
    // accept both an immediate answer and a missing recording.
    if (MainWindowSession* session = controller_.capture())
        session->stopAsync(std::move(success), std::move(failure));
    else
        success(nullptr);
}

bool UserPresetsControllerRecordHost::startRecordingSession(const QString& finalName, bool useRecordingSummaryForName)
{
    // Cleared before anything can fail: a start that ends without a reason, for want of a factory
    // or a session, must not show the reason and alert of an earlier one.
    startFailure_.clear();
    startFailureAlert_ = nullptr;
    const UserPresetsController::SessionFactory& factory = controller_.sessionFactory();
    // This return leaves the current session in place; after the later ones the controller holds
    // none, and the preview has to be started again.
    if (!factory)
        return false;
    // The stopped preview goes first: the controller never holds two sessions.
    controller_.setCapture(nullptr);
    std::unique_ptr<MainWindowSession> session = factory(controller_, false, finalName);
    if (!session)
        return false;
    // A session can exist and still have failed. It is destroyed on return, so its reason and
    // alert are copied out first.
    startFailure_ = session->startFailure();
    if (!startFailure_.isEmpty()) {
        // Stopped already, with nothing on disk: only its alert is kept.
        startFailureAlert_ = session->startFailureAlert();
        return false;
    }
    // The naming choice is made while the session is still owned here, since the next line moves
    // it away and leaves the local pointer null.
    session->setUseRecordingSummaryForName(useRecordingSummaryForName);
    controller_.setCapture(std::move(session));
    return true;
}

QString UserPresetsControllerRecordHost::startFailure() const { return startFailure_; }

void UserPresetsControllerRecordHost::showStartFailure()
{
    // The alert is taken out before it runs, so it shows at most once, even if this method is
    // entered again while it is open.
    if (std::function<void()> alert = std::exchange(startFailureAlert_, nullptr))
        alert();
}

void UserPresetsControllerRecordHost::releaseSession() { controller_.setCapture(nullptr); }

void UserPresetsControllerRecordHost::restartPreview() { controller_.startOrReinitializeCaptureSession(); }

bool UserPresetsControllerRecordHost::sessionPrerollCompleted()
{
    MainWindowSession* session = controller_.capture();
    // No session counts as preroll not over, unlike the interface's default, which answers true.
    return session && session->prerollCompleted();
}

bool UserPresetsControllerRecordHost::sessionPaused()
{
    MainWindowSession* session = controller_.capture();
    return session && session->paused();
}

void UserPresetsControllerRecordHost::pauseSession()
{
    if (MainWindowSession* session = controller_.capture())
        session->pause();
}

void UserPresetsControllerRecordHost::setSessionAbortOnly()
{
    if (MainWindowSession* session = controller_.capture())
        session->setAbortOnly();
}

void UserPresetsControllerRecordHost::setSessionEndOfRecordingTimeToNow()
{
    if (MainWindowSession* session = controller_.capture())
        session->setEndOfRecordingTimeToNow();
}

void UserPresetsControllerRecordHost::resetMasterClock() { MasterClock::defaultClock().reset(); }

void UserPresetsControllerRecordHost::pauseExistingWork()
{
    // A plain pointer, unlike the monitor's QPointer: whoever destroys the recordings controller
    // first must set it to null here.
    if (recordings_)
        recordings_->pauseExistingWork();
}

void UserPresetsControllerRecordHost::resumeExistingWork()
{
    if (recordings_)
        recordings_->resumeExistingWork();
}

void UserPresetsControllerRecordHost::setPerformanceMonitor(PerformanceMonitor* monitor) { performanceMonitor_ = monitor; }

void UserPresetsControllerRecordHost::recordingArrived(Recording* recording)
{
    // An aborted take has nothing left to finish; the monitor stays with the session.
    if (performanceMonitor_)
        performanceMonitor_->switchToRecording(recording && !recording->aborted() ? recording : nullptr);
    // The selection takes no argument and is made even when the recording is null or aborted, so
    // it falls on whatever the bar holds last.
    if (recordings_)
        recordings_->selectLastRecording();
}
