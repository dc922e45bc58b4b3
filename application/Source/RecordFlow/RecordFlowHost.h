#pragma once
// What the record flow asks of the main window controller: its window and toolbar, the preset,
// the capture session it holds (the live preview or the recording), and the recordings bar.
// The controller implements it (UserPresetsControllerRecordHost); tests give hosts whose
// sessions they drive.
//
// Main thread.

#include "VMRException.h"

#include <QString>

#include <functional>

class Preset;
class QWidget;
class Recording;

class RecordFlowHost {
public:
    virtual ~RecordFlowHost() = default;

    // ---- the main window
    // Ends any field editing; false when an editor refuses (the record command then does nothing).
    virtual bool makeMainWindowFirstResponder() = 0;
    // The window the flow fades and puts the save panel on; null without one.
    virtual QWidget* mainWindow() = 0;
    // The hosting library's window, when it is shown; null otherwise.
    virtual QWidget* hostingWindow() { return nullptr; }
    virtual void bringMainWindowToFront() = 0;
    // Calls `then` on the main thread once the window system answers (showing a window waits on
    // it); at once by default.
    virtual void whenWindowSystemAnswers(std::function<void()> then) { then(); }
    virtual void activateApplication() {}
    // The record toolbar item's label: "Stop" (true) or "Record".
    virtual void setRecordLabelToStop(bool stop) = 0;
    virtual void setLightsOnToolbarButtons() = 0;
    virtual void rebindMenuShortcuts() = 0;
    // The preview view while a recording starts (selection layer hidden, media browser closed,
    // dimmed) or after it ended.
    virtual void setPreviewRecording(bool recording) = 0;
    virtual void showFeedback(const QString& text) = 0;
    // Whether a software update is being installed (the user is asked before recording).
    virtual bool updateInProgress() { return false; }

    // ---- the controller's observable state
    virtual Preset* currentPreset() = 0;
    // The recording state: announced ("recording") and posted as kRecordingStateChanged.
    virtual void setRecording(bool recording) = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void setRecordButtonEnabled(bool enabled) = 0;
    virtual void setCaptureIsThrottled(bool throttled) = 0;

    // ---- the capture session the controller holds
    virtual bool hasSession() = 0;
    // Stops the current session on its own thread; exactly one answer follows on the main thread.
    virtual void stopSessionAsync(std::function<void(Recording*)> success, std::function<void(const VMRError&)> failure) = 0;
    // Replaces the current session by a recording into finalName; false when none could be made.
    virtual bool startRecordingSession(const QString& finalName, bool useRecordingSummaryForName) = 0;
    // After startRecordingSession() answered false: why (empty when not known), and the alert
    // that tells the user (shown when the flow has put everything back).
    virtual QString startFailure() const { return {}; }
    virtual void showStartFailure() {}
    // Lets go of the current session (the stopped recording).
    virtual void releaseSession() = 0;
    // Starts the live preview again.
    virtual void restartPreview() = 0;
    virtual bool sessionPaused() = 0;
    // The session's preroll is over: it keeps the frames it grabs.
    virtual bool sessionPrerollCompleted() { return true; }
    virtual void pauseSession() = 0; // toggles
    virtual void setSessionAbortOnly() = 0;
    virtual void setSessionEndOfRecordingTimeToNow() = 0;
    // The shared master clock of the audio tracks starts afresh for the next recording.
    virtual void resetMasterClock() {}

    // ---- the recordings
    virtual void pauseExistingWork() {}
    virtual void resumeExistingWork() {}
    // A stopped recording arrived: the performance monitor follows it (unless aborted) and the
    // recordings bar selects it.
    virtual void recordingArrived(Recording* recording) { (void)recording; }
};
