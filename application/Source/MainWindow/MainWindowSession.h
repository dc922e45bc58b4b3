#pragma once
// What the main window controller asks of its capture session (the live preview, or the
// recording): the calls it makes while the preset changes, the window hides or the application
// quits. The controller holds at most one at a time and makes each through its session factory,
// which binds the capture session; tests give sessions whose stops they decide.
//
// Main thread, except where a call says otherwise.

#include "VMRException.h"

#include <functional>
#include <memory>

class Recording;
class VMRAudioRecorder;

class MainWindowSession {
public:
    virtual ~MainWindowSession() = default;

    // Rebuilds the pipeline a little later, so that several changes in a row cause one rebuild.
    virtual void schedulePipelineRebuildInFuture() = 0;
    virtual void cancelPipelineRebuild() = 0;
    virtual void doingShutdown() = 0;
    // A thread of the stopped session is still at work (inside a tick waiting on the X server,
    // say, or closing its connection to it): destroying the session now would wait for it.
    virtual bool busyElsewhere() const { return false; }
    // Begins no tick any more and lets the ticking thread end; answers busyElsewhere(), and
    // while it is so, calls `done` on that thread once it no longer is.
    virtual bool stopTicking(std::function<void()> done)
    {
        (void)done;
        return busyElsewhere();
    }
    // Stops on a thread of the session's own; exactly one of the two calls follows on the main
    // thread: the success call with the new recording (none for a preview), or the error call.
    virtual void stopAsync(std::function<void(Recording* recording)> success,
                           std::function<void(const VMRError& error)> failure) = 0;

    // pause() toggles.
    virtual bool paused() const = 0;
    virtual void pause() = 0;

    // The rate the session would like to preview at, and the grab rate it is told to keep.
    virtual float idealPreviewRate() const = 0;
    virtual void setDesiredCaptureRate(double rate) = 0;

    virtual void setObserversEnabled(bool enabled) = 0;
    virtual void setupCamera() = 0;
    virtual void restartAudioRecorder() = 0;
    virtual void synchronizeWatermarkCompositorsWithPreset() = 0;
    virtual void forceCaptureAreaRecalculation() = 0;
    virtual void preventSleepChanged() = 0;
    // Null while the recorder is busy or being replaced; valid until control returns to the
    // main event loop.
    virtual VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() { return nullptr; }
    // The same recorder as the session holds it, for those that must notice when it goes.
    virtual std::shared_ptr<VMRAudioRecorder> sharedAudioRecorderWithTryLock() { return nullptr; }

    // The session's pipeline runs (a start is asynchronous).
    virtual bool started() const { return true; }
    // Why a recording session could not be built (empty: it was); such a session is stopped
    // with nothing on disk, and its maker tells the user with the alert startFailureAlert()
    // shows (which may outlive the session).
    virtual QString startFailure() const { return {}; }
    virtual std::function<void()> startFailureAlert() const { return {}; }

    // ---- a recording session (the record flow)
    // The media have begun: the countdown and every other preroll are over. A session that
    // does not preroll answers true.
    virtual bool prerollCompleted() const { return true; }
    // The next stop discards the take.
    virtual void setAbortOnly() {}
    // The finished movie ends here (a retake).
    virtual void setEndOfRecordingTimeToNow() {}
    // At the stop the movie is named after the window most worked in.
    virtual void setUseRecordingSummaryForName(bool on) { (void)on; }
};
