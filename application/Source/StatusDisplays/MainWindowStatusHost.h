#pragma once
// The status displays' host in the application: the main window controller's state, its
// session's readings (sessions that offer them: the capture sessions of the session factory), and
// the record flow's actions. Main thread.

#include "StatusHost.h"

#include <functional>

class RecordFlow;
class UserPresetsController;

class MainWindowStatusHost : public StatusHost {
public:
    // flow may be null until the record flow exists (setRecordFlow); then the actions do nothing.
    MainWindowStatusHost(UserPresetsController* controller, RecordFlow* flow = nullptr);

    void setRecordFlow(RecordFlow* flow) { flow_ = flow; }
    // Abort is not among the record flow's actions; the flow gives it here.
    void setAbortAction(std::function<void()> abort) { abort_ = std::move(abort); }

    Observable& observable() override;
    bool recording() const override;
    bool paused() const override;
    bool captureIsThrottled() const override;
    bool prerolling() const override;
    bool cameraAvailableAndOn() const override;
    SessionReadings* session() const override;
    Preset* currentPreset() const override;
    void record() override;
    void pause() override;
    void stop() override;
    void stopAutomatically(const QString& why) override;
    void abort() override;

private:
    UserPresetsController* controller_;
    RecordFlow* flow_;
    std::function<void()> abort_;
};
