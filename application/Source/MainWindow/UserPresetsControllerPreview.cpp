// The live preview session, the capture pipeline's calls, the window's visibility and the
// switch between the preview and the advanced controls.
#include "UserPresetsController.h"

#include "CapturePipelineController.h"
#include "Log.h"
#include "MainWindow.h"
#include "NSWorkspace+VMR_Additions.h"
#include "Preset.h"
#include "PresetServices.h"
#include "PreviewView.h"
#include "RawFrame.h"
#include "TransparentTrackingWindow.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "LocalizedText.h"

#include <QCoreApplication>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {
} // namespace

// Two separate settings are read here and below: showCapturePreview says whether the picture is
// shown, capturePreview whether a preview session runs at all. With the first off and the second
// on, a session still runs, but showPreviewFrame does not hand its frames to the view.
bool UserPresetsController::showPreview() { return UserDefaults::standard().boolForKey(QStringLiteral("showCapturePreview")); }

bool UserPresetsController::previewingEnabled() const { return UserDefaults::standard().boolForKey(QStringLiteral("capturePreview")); }

// The one place in these methods where capture_ is replaced. The new session is in place before
// the old one is let go and before the observers are called, so a callback that reads capture_
// finds the new value, or null.
void UserPresetsController::setCapture(std::unique_ptr<MainWindowSession> session)
{
    // A session that stopped for a request made before the quit's (a stop or retake already
    // under way, into which the quit's own stop request was folded) is let go of here.
    if (quitWaitsForStop_ && capture_ && !session)
        QMetaObject::invokeMethod(this, [this] { continueTermination(nullptr); }, Qt::QueuedConnection);
    std::unique_ptr<MainWindowSession> leaving = std::exchange(capture_, std::move(session));
    letSessionGo(std::move(leaving));
    // The list is copied first, so a callback may add or remove observers without disturbing this
    // loop.
    const auto observers = captureObservers_;
    for (const auto& callback : observers)
        callback();
}

// Gives up a session that may still be at work on its ticking thread. If stopTicking returns false
// the session is destroyed at the end of this method; if true, it is kept in sessionsLeaving_
// until it is no longer busy.
void UserPresetsController::letSessionGo(std::unique_ptr<MainWindowSession> session)
{
    if (!session)
        return;
    // Told on the ticking thread; the sessions kept are destroyed here, on this one.
    const auto done = [this, alive = std::weak_ptr<int>(alive_)] {
        // Queued, so the sweep runs once this thread is back in its event loop. Even if the
        // ticking thread reports at once, the session has then already been added to the list
        // below, and the sweep can find it.
        QMetaObject::invokeMethod(
            this,
            [this, alive] {
                if (!alive.expired())
                    std::erase_if(sessionsLeaving_, [](const auto& s) { return !s->busyElsewhere(); });
            },
            Qt::QueuedConnection);
    };
    if (session->stopTicking(done))
        sessionsLeaving_.push_back(std::move(session));
}

// Tries the start again after previewRetryDelay_, given in seconds: 0.5 becomes 500 ms. Calling it
// while a retry is pending restarts the wait, so at most one retry is outstanding.
void UserPresetsController::startSessionRetryLater()
{
    if (!previewRetryTimer_) {
        previewRetryTimer_ = new QTimer(this);
        previewRetryTimer_->setSingleShot(true);
        connect(previewRetryTimer_, &QTimer::timeout, this, [this] { startOrReinitializeCaptureSession(); });
    }
    previewRetryTimer_->start(int(previewRetryDelay_ * 1000));
}

// Starts a preview session, or schedules a rebuild of the present one. True means a session is
// there or a recording is running. False can mean that startup is not complete, that previews are
// off, that there is no preset, that no session could be made, or that the start was put off to
// the retry timer.
bool UserPresetsController::startOrReinitializeCaptureSession()
{
    if (!startupCompleted_)
        return false;
    if (!previewingEnabled())
        return false;
    const bool visible = window_ && window_->isVisible();
    const auto machine = PresetServices::current();
    // The displayCaptured function may be unset, so it is tested before it is called; unset counts
    // as not captured.
    const bool displayCaptured = machine->displayCaptured && machine->displayCaptured();
    if (visible && capturePipelineShutdownCompleted_.load() && !displayCaptured) {
        if (!currentPreset() && !getLastUsedPreset()) {
            VMRAlert::alertWithMessageText(
                text("Serious error"), text("OK"), QString(), QString(),
                stringWithFormat(text("Serious error encountered.  No preset is selected, therefore capture cannot be "
                                      "restarted.\r\n\r\nPlease contact %@ for help."),
                                 NSWorkspaceVMRAdditions::kSupportEmailAddress))
                ->runModal();
            return false;
        }
        // A running recording is left untouched, but the answer is still true because its session
        // is in use.
        if (recording_)
            return true;
        if (capture_) {
            capture_->schedulePipelineRebuildInFuture();
            return true;
        }
        if (!sessionFactory_)
            return false;
        auto session = sessionFactory_(*this, true, QString());
        if (!session)
            return false;
        // Building a session may wait for the desktop's screen-capture service, running this
        // thread's events meanwhile: a recording that began then keeps its session, and this
        // preview goes.
        if (capture_ || recording_)
            return true;
        // A session made during a bulk operation has to start with its observers off like the
        // others; endBulkOperation then switches them on.
        if (!observersEnabled())
            session->setObserversEnabled(false);
        setCapture(std::move(session));
        emit previewSessionStarted();
        return true;
    }
    VMR_LOG_VERBOSE(Application, "Delaying start of capture pipeline, either the UI isn't visible, the previous isn't "
                                 "shut down yet or the display is still captured.");
    // The retry comes back through this same method, so it repeats until the window is visible,
    // the old pipeline has stopped and the display is free, or until previews are switched off.
    startSessionRetryLater();
    return false;
}

void UserPresetsController::continueStopCapturePreviewSession()
{
    setCapture(nullptr);
    if (PreviewView* v = previewView())
        v->stop();
}

// Stops the session and calls exactly one of the two callbacks, if given, once the stop has ended.
// With no session, stopped runs at once, before this method returns, so a caller must be ready for
// both orders.
void UserPresetsController::stopCapturePreviewSession(std::function<void()> stopped,
                                                      std::function<void(const VMRError&)> failed)
{
    if (!capture_) {
        capturePipelineShutdownCompleted_ = true;
        if (PreviewView* v = previewView())
            v->stop();
        if (stopped)
            stopped();
        return;
    }
    // Cleared before the stop is requested. Until pipelineStopped sets it again,
    // startOrReinitializeCaptureSession puts off a new session, so that two pipelines do not
    // overlap.
    capturePipelineShutdownCompleted_ = false;
    // The callbacks hold a plain this, so each first checks the token, which expires with the
    // controller, and touches no member if it has gone.
    const std::weak_ptr<int> alive = alive_;
    capture_->stopAsync(
        [this, alive, stopped](Recording*) {
            if (alive.expired())
                return;
            continueStopCapturePreviewSession();
            if (stopped)
                stopped();
        },
        [this, alive, failed](const VMRError& error) {
            if (alive.expired())
                return;
            VMR_LOG_ERROR(Application, "Error stopping the capture session: %@", error);
            setRecordButtonEnabled(true);
            if (failed)
                failed(error);
        });
}

// Stops the present session and starts a new one when the stop succeeds. With no session it just
// marks the pipeline as shut down and stops the view, without starting anything;
// forceAPipelineRebuild covers that case itself.
void UserPresetsController::restartCapturePreviewSesssion()
{
    if (!capture_) {
        VMR_LOG_INFO(Application, "Restarting capture system (it's done)");
        capturePipelineShutdownCompleted_ = true;
        if (PreviewView* v = previewView())
            v->stop();
        return;
    }
    VMR_LOG_INFO(Application, "Async restarting existing capture session %@", quintptr(capture_.get()));
    capturePipelineShutdownCompleted_ = false;
    const std::weak_ptr<int> alive = alive_;
    capture_->stopAsync(
        [this, alive](Recording*) {
            if (!alive.expired())
                continueStopCapturePreviewSessionAndScheduleRestart();
        },
        [alive](const VMRError& error) {
            if (alive.expired())
                return;
            VMR_LOG_ERROR(Application, "Restart failed with error %@", error);
            VMRAlert::alertWithError(error)->runModal();
        });
}

// capture_ must be null before the start below; otherwise that call would schedule a rebuild of
// the old session and not make a new one. If the pipeline has not yet reported its stop, the start
// falls back to the retry timer.
void UserPresetsController::continueStopCapturePreviewSessionAndScheduleRestart()
{
    setCapture(nullptr);
    if (PreviewView* v = previewView())
        v->stop();
    VMR_LOG_INFO(Application, "Restart completed OK. Calling restart again to mark pipeline as shut down");
    startOrReinitializeCaptureSession();
}

// With a session, the restart has to wait for its stop. Without one there is nothing to wait for,
// so the step that follows a stop is run directly.
void UserPresetsController::forceAPipelineRebuild()
{
    if (capture_)
        restartCapturePreviewSesssion();
    else
        continueStopCapturePreviewSessionAndScheduleRestart();
}

void UserPresetsController::tearDownPipeline()
{
    stopCapturePreviewSession();
    // The view is cleared one second later and may be destroyed in that time, in which case the
    // QPointer becomes null. The timer is tied to this controller, so it does not fire once the
    // controller is gone.
    QPointer<PreviewView> view = previewView();
    QTimer::singleShot(1000, this, [view] {
        if (view)
            view->clear();
    });
}

void UserPresetsController::previewFrame(const std::shared_ptr<RawFrame>& frame) { showPreviewFrame(frame); }

// Hands a frame to the view and feeds the rate it answers back to the session, so that capture
// keeps to what the view can use. Frames that arrive after the session was let go are dropped.
void UserPresetsController::showPreviewFrame(const std::shared_ptr<RawFrame>& frame)
{
    PreviewView* view = previewView();
    if (!capture_ || !view || !frame)
        return;
    if (!recording_ && !showPreview()) {
        // A hidden preview captures at 1 frame a second (its session was built so); unlimited,
        // it captures as fast as a shown one would, though nothing shows its frames.
        if (!limitPreviewRate_) {
            previewFrameRate_ = PreviewView::previewRateFor(capture_->idealPreviewRate());
            capture_->setDesiredCaptureRate(previewFrameRate_);
        }
        return;
    }
    // While recording the view only keeps the picture in place and answers 0.
    const float rate = view->presentPreviewFrame(*frame, capture_->idealPreviewRate());
    // An answer of 0 leaves both the stored rate and the session's rate unchanged, which is how a
    // recording keeps its own rate.
    if (rate > 0) {
        previewFrameRate_ = rate;
        capture_->setDesiredCaptureRate(rate);
    }
}

void UserPresetsController::setLimitPreviewRate(bool limit)
{
    if (limit == limitPreviewRate_)
        return;
    limitPreviewRate_ = limit;
    // A hidden preview's session is built for its rate.
    if (capture_ && !recording_ && !showPreview())
        capture_->schedulePipelineRebuildInFuture();
}

void UserPresetsController::timingInformation(CapturePipelineController& controller)
{
    if (PreviewView* view = previewView())
        view->setRefreshRate(float(controller.actualCaptureRate()));
}

// Raises the throttled flag and lowers it after 3 seconds without a further report. With reports
// at 0 and 2 seconds the flag stays up until about 5 seconds.
void UserPresetsController::grabberIsBeingThrottled(CapturePipelineController&)
{
    if (!throttleCheckTimer_) {
        throttleCheckTimer_ = new QTimer(this);
        throttleCheckTimer_->setSingleShot(true);
        throttleCheckTimer_->setInterval(3000);
        connect(throttleCheckTimer_, &QTimer::timeout, this, [this] { turnOffThrottleFlag(); });
    }
    throttleCheckTimer_->stop();
    setCaptureIsThrottled(true);
    throttleCheckTimer_->start();
}

void UserPresetsController::turnOffThrottleFlag() { setCaptureIsThrottled(false); }

// Opens the way for startOrReinitializeCaptureSession, which waits for this flag before it makes a
// new session.
void UserPresetsController::pipelineStopped(CapturePipelineController&) { capturePipelineShutdownCompleted_ = true; }

// Tells the user that writing failed. The take is ended just when the controller says it cannot go
// on; after other failures the recording continues behind the alert.
void UserPresetsController::recordingFailed(CapturePipelineController& controller, const QString& message)
{
    VMR_LOG_ERROR(Application, "Telling the user: %@", message);
    // Storage that takes no more frames ends the take now, not at the user's stop: what was
    // stored until then is kept, and nothing more would be.
    if (controller.takeCannotGoOn() && recording_ && recordFlow_) {
        VMR_LOG_ERROR(Application, "Ending the take: its storage is full");
        // Done before the alert, because a modal alert holds this method until the user answers,
        // and the take should not run on during that wait.
        recordFlow_->stopAutomatically(message);
    }
    VMRAlert::alertWithMessageText(QCoreApplication::translate("text", "The recording could not be written"),
                                   QCoreApplication::translate("text", "OK"), QString(), QString(), message)
        ->setKind(QStringLiteral("recordingNotWritten"))
        .runModal();
}

// Unlike recordingFailed, this asks for no confirmation that the take is beyond saving: a lost
// source ends a running take. In a plain preview there is no take to end, and the alert alone
// appears.
void UserPresetsController::screenSourceFailed(CapturePipelineController&, const QString& message)
{
    VMR_LOG_ERROR(Application, "Telling the user: %@", message);
    // No frame comes any more: the take ends here, with what it has, rather than at the user's stop.
    if (recording_ && recordFlow_) {
        VMR_LOG_ERROR(Application, "Ending the take: its screen is gone");
        recordFlow_->stopAutomatically(message);
    }
    VMRAlert::alertWithMessageText(QCoreApplication::translate("text", "The screen could not be recorded"),
                                   QCoreApplication::translate("text", "OK"), QString(), QString(), message)
        ->runModal();
}

void UserPresetsController::pipelineIsBeingDeallocated(CapturePipelineController&)
{
    VMR_LOG_VERBOSE(Application, "Pipeline gone");
}

// An empty rectangle stands for a preview that is not on screen. It relies on windowVisible_,
// which windowBeingHidden and windowBeingShown keep up to date, and not on asking the window
// itself.
QRectF UserPresetsController::getPreviewLocationInScreenCoords()
{
    PreviewView* view = previewView();
    return view && windowVisible_.load() ? view->previewLocationInScreenCoords() : QRectF();
}

// Without a view there is nothing to limit the size by, so it is returned unchanged.
QSizeF UserPresetsController::limitPreviewOutputSize(const QSizeF& size)
{
    PreviewView* view = previewView();
    return view ? view->limitPreviewOutputSize(size) : size;
}

void UserPresetsController::userFeedback(const QString& feedback, double seconds)
{
    if (PreviewView* view = previewView())
        view->setFeedbackString(feedback, seconds);
}

// Pauses a preview while the window is away. A recording goes on, since it does not depend on the
// window, and a session already paused is not sent a second pause().
void UserPresetsController::windowBeingHidden()
{
    windowVisible_ = false;
    if (capture_ && !capture_->paused() && !recording_)
        capture_->pause();
}

void UserPresetsController::windowBeingShown()
{
    windowVisible_ = window_ && window_->isVisible();
    if (capture_ && capture_->paused() && !recording_)
        capture_->pause();
}

// The setting is stored before the layout changes and the rebuild is scheduled, because
// showPreview() reads it back and the rebuilt session depends on whether the preview is hidden.
// During a recording the layout changes, but the pipeline is left as it is.
void UserPresetsController::setShowPreview(bool show)
{
    if (show == showPreview())
        return;
    UserDefaults::standard().setBool(QStringLiteral("showCapturePreview"), show);
    if (show)
        changeFromAdvancedControlsToPreview();
    else
        changeFromPreviewToAdvancedControls();
    if (!recording_ && capture_)
        capture_->schedulePipelineRebuildInFuture();
}

void UserPresetsController::changeFromAdvancedControlsToPreview()
{
    if (!window_)
        return;
    // Once startup is complete, a preview already in front needs no work. Before that the steps
    // below run even at index 0, so that the buttons, size policy and tracking window get their
    // first state.
    if (window_->mainTabView->currentIndex() == 0 && startupCompleted_)
        return;
    window_->previewOffButton->show();
    window_->previewOnButton->hide();
    window_->mainTabView->setCurrentIndex(0);
    // The hidden controls' minimum no longer widens the window.
    window_->propertiesView->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    window_->transparentTrackingWindow->setTrackedView(window_->previewView);
    window_->previewView->setShowing(true);
}

// The mirror of changeFromAdvancedControlsToPreview: a setting changed in one has to be changed
// back in the other. There is no early return for controls already in front, so repeated calls
// simply set the same state again.
void UserPresetsController::changeFromPreviewToAdvancedControls()
{
    if (!window_)
        return;
    window_->previewOnButton->show();
    window_->previewOffButton->hide();
    window_->mainTabView->setCurrentIndex(1);
    // The window widens to give every column of controls its room.
    window_->propertiesView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    window_->transparentTrackingWindow->setTrackedView(window_->mainTabView);
    // The preview may have set a cursor of its own on the window, which would otherwise stay in
    // force over the controls.
    window_->unsetCursor();
    window_->previewView->setShowing(false);
}
