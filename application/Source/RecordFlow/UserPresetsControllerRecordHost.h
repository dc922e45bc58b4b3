#pragma once
// The record flow of the main window controller, installed on it: the controller's record,
// stop and pause actions and its recording sessions' countdown preroll go to the flow, which
// reaches the controller's window, state and sessions through this host. offerScripting() puts
// the flow on the session bus for scripts (glimtra-ctl).
//
// Main thread. The controller must outlive this object.

#include "RecordFlowHost.h"
#include "UserPresetsController.h"

#include <QPointer>

#include <memory>

class GlimtraScripting;
class MainWindowRecordFlow;
class PerformanceMonitor;
class RecordingsController;
class ScriptingService;

class UserPresetsControllerRecordHost : public RecordFlowHost, public RecordFlow {
public:
    explicit UserPresetsControllerRecordHost(UserPresetsController& controller);
    ~UserPresetsControllerRecordHost() override;

    MainWindowRecordFlow& flow() { return *flow_; }
    // Offers the scripting interface on the session bus; false (logged) when it cannot. activate:
    // what a second start of the program in this session asks for (bring the window forward).
    bool offerScripting(std::function<void()> activate = {});
    // The recordings bar's controller: its work pauses while a recording runs and it selects
    // each new recording. Not owned; may be null.
    void setRecordingsController(RecordingsController* recordings) { recordings_ = recordings; }
    // The performance window, which follows each stopped recording while it finishes. May be null.
    void setPerformanceMonitor(PerformanceMonitor* monitor);

    // RecordFlow (the controller's actions)
    void record() override;
    void stop() override;
    void stopAutomatically(const QString& why) override;
    void pause() override;
    std::shared_ptr<MediaCheckpointOperations> checkpointParticipant() override;

    // RecordFlowHost
    bool makeMainWindowFirstResponder() override;
    QWidget* mainWindow() override;
    void bringMainWindowToFront() override;
    void whenWindowSystemAnswers(std::function<void()> then) override;
    void activateApplication() override;
    void setRecordLabelToStop(bool stop) override;
    void setLightsOnToolbarButtons() override;
    // The hot keys' rebind (set by them; unset: nothing to rebind).
    void setRebindMenuShortcuts(std::function<void()> rebind) { rebind_ = std::move(rebind); }
    void rebindMenuShortcuts() override
    {
        if (rebind_)
            rebind_();
    }
    void setPreviewRecording(bool recording) override;
    void showFeedback(const QString& text) override;
    Preset* currentPreset() override;
    void setRecording(bool recording) override;
    void setPaused(bool paused) override;
    void setRecordButtonEnabled(bool enabled) override;
    void setCaptureIsThrottled(bool throttled) override;
    bool hasSession() override;
    void stopSessionAsync(std::function<void(Recording*)> success, std::function<void(const VMRError&)> failure) override;
    bool startRecordingSession(const QString& finalName, bool useRecordingSummaryForName) override;
    QString startFailure() const override;
    void showStartFailure() override;
    void releaseSession() override;
    void restartPreview() override;
    bool sessionPaused() override;
    bool sessionPrerollCompleted() override;
    void pauseSession() override;
    void setSessionAbortOnly() override;
    void setSessionEndOfRecordingTimeToNow() override;
    void resetMasterClock() override;
    void pauseExistingWork() override;
    void resumeExistingWork() override;
    void recordingArrived(Recording* recording) override;

private:
    UserPresetsController& controller_;
    RecordingsController* recordings_ = nullptr;
    QPointer<PerformanceMonitor> performanceMonitor_;
    std::unique_ptr<MainWindowRecordFlow> flow_;
    std::unique_ptr<GlimtraScripting> scripting_;
    std::unique_ptr<ScriptingService> scriptingService_;
    std::function<void()> rebind_;
    // Of the last recording session that could not be built.
    QString startFailure_;
    std::function<void()> startFailureAlert_;
};
