#pragma once
// Record, stop, pause, abort and retake for the main window, from its button and menu, hot
// keys and scripts. A start names the movie (from the recording prefix, sequentially, or by
// asking), takes the name on disk at once with an empty placeholder that never replaces a file,
// stops the live preview, fades the main window out, makes the recording session and counts
// down while the session prerolls: the recording's media start when the countdown is over. A
// stop hands the recording to the recordings bar and starts the preview again; a retake marks
// the end of the take, keeps or discards it, and starts the next one.
//
// The flow is owned by the main window controller and talks to it through RecordFlowHost.
// Main thread, except prerollingCompleted() of the checkpoint participant (any thread).

#include "CountdownTimer.h"
#include "ScriptingTarget.h"
#include "VMRException.h"

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class MediaCheckpointOperations;
class Recording;
class RecordFlowHost;
class UserDefaults;
class VMRAlert;

class MainWindowRecordFlow : public ScriptingTarget, public CountdownTimerDelegate {
public:
    explicit MainWindowRecordFlow(RecordFlowHost& host);
    ~MainWindowRecordFlow() override;
    MainWindowRecordFlow(const MainWindowRecordFlow&) = delete;
    MainWindowRecordFlow& operator=(const MainWindowRecordFlow&) = delete;

    // ---- commands
    // Stops a running recording, else starts one (asking what the settings say to ask).
    void record() override;
    // Starts a recording into a movie file a script names: no naming, no prompt, no renaming
    // after a window title. Answers why not (empty: started).
    QString recordDirectlyToFile(const QString& path) override;
    void whenStartSettles(std::function<void(const QString& why)> done) override;
    // The stop command: stops a running recording; nothing otherwise.
    void stop();
    // A stop the program makes of itself (low space, storage that takes no more, the screen
    // gone): as stop(), and scripts hear why the take ended.
    void stopAutomatically(const QString& why);
    bool stopOnceStarted() override;
    void pause();
    // Asks (unless Shift is held), then discards the running recording. Without an argument
    // Shift is read from the input event being handled (a menu item's click or shortcut).
    void abort();
    void abort(bool shiftHeld);
    // Retake hot key: cut the take here, keep or discard it, and record the next one.
    void beginRetake();

    // ---- state
    // A recording session is held (from its creation until its stop has been handled).
    bool recording() const override { return recordingSession_; }
    bool recordingHasBegun() const override;
    QString lastTakeEnding() const override;
    bool paused() const;
    bool starting() const override { return starting_; }
    bool countdownCompleted() const { return countdownCompleted_; }
    bool prerollUICompleted() const { return prerollUICompleted_.load(); }
    QString finalMovieName() const { return finalMovieName_; }
    CountdownTimer* countdown() const { return timer_.get(); }

    // The recording session's first checkpoint participant: its preroll lasts until the
    // countdown is over. The controller hands it to each recording session it makes.
    std::shared_ptr<MediaCheckpointOperations> checkpointParticipant() const;

    // ---- what the settings decide
    // The countdown's length: "countdownUsingSeconds" on: "countdownTimer", at least 2;
    // off: 2 ("Starting...").
    static int countdownLength(UserDefaults& defaults);
    // The movie of the next recording: the first free "<prefix>.mov", "<prefix>2.mov", ... in
    // "movieDestination" (tilde expanded), taken with an empty file; an empty prefix is "GLMHD".
    static QString nextMovieName(UserDefaults& defaults);
    // Takes the name on disk with an empty file that is made only when nothing is there (an
    // empty file left for us counts as free when emptyFileIsFree). Answers why not; created
    // tells whether the file was made here.
    static QString createPlaceholder(const QString& path, bool emptyFileIsFree, bool* created = nullptr);
    // Why a start now would be stopped at once for low space on the temporary folder; empty when not.
    static QString lowSpaceRefusal();
    // The alert of a refused start, with the reason.
    static void tellStartRefused(const QString& refusal);

    // CountdownTimerDelegate
    void timerFinished(CountdownTimer* timer) override;

private:
    class Participant;

    void startAfterPromptingForName();
    void savePromptEnded(bool ok, const QString& path);
    // Tells the user why the recording does not start and puts the record button back.
    void refuseStart(const QString& refusal);
    // scriptFile: the name came from a script (never renamed after a window title).
    void continueStartingAfterGettingName(bool scriptFile);
    void fadeOutAndBegin();
    void incrementFadeCount();
    void countdownTimer();
    void showCountdownTimer();
    void stopCountdownTimer();
    void releaseCountdownTimer();
    void stopRecording();
    void stopRecordingAndCall(void (MainWindowRecordFlow::*success)(Recording*));
    // The stopped recording session goes; its recording (if any) goes to the recordings bar.
    void letGoOfStoppedSession(Recording* recording);
    // The abort and retake questions about the take that is ending close.
    void withdrawQuestions();
    // The question, answered now, was about the running take, and the take goes on.
    bool stillAbout(unsigned take, const VMRAlert& question) const;
    void captureStoppedWith(Recording* recording);
    void restartCaptureAfterStoppedOK(Recording* recording);
    void dumpCaptureStopError(const VMRError& error);
    void showCaptureStopError(const VMRError& error);
    // A start that did not get as far as a recording session: the window and the label are as
    // before, and the empty placeholder is gone; the preview follows with
    // restartPreviewAfterAFailedStart().
    void abandonStart();
    void restartPreviewAfterAFailedStart();
    // The start under way has ended: why not (empty: its recording session runs) goes to those
    // waiting for it.
    void settleStart(const QString& why);
    // A start that failed: the flow is idle before the user is told (from the event loop, so
    // that no command under way waits on the alert).
    void failStart(const QString& why, std::function<void()> tell);
    void removePlaceholder();
    // Runs fn on the main thread after ms milliseconds unless the flow has gone.
    void later(int ms, std::function<void()> fn);
    bool hideWindow() const;

    RecordFlowHost& host_;
    std::shared_ptr<Participant> participant_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<CountdownTimer> timer_;
    QString finalMovieName_;
    QString placeholder_; // the empty file this flow made for the recording starting now (removed if it does not start)
    bool scriptFile_ = false;
    bool starting_ = false;         // from the name until the recording session exists
    bool recordingSession_ = false; // the host holds the recording session
    unsigned take_ = 0;             // counts the recording sessions made: the take a question asks about
    bool stopping_ = false;
    bool stopOnceStarted_ = false; // asked while starting: the new session stops at once
    bool countdownCompleted_ = false;
    std::atomic<bool> prerollUICompleted_{false};
    int fadeCompletionCount_ = 0;
    int fadeCompletionTarget_ = 1;
    bool tdpWindowShowingWhenRecording_ = false;
    QString startRefusal_; // why the last start did not get its recording session
    QString automaticStop_;  // why the program is stopping the running take of itself
    QString lastTakeEnding_; // how the last take ended, where a script must hear it (lastTakeEnding())
    std::vector<std::function<void(const QString&)>> startWaiters_;
};
