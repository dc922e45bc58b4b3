#pragma once
// The stress tests' host in the application: the main window controller's preview session, the
// record flow and the recordings bar's controller. Main thread.

#include "StressTestController.h"

#include <memory>

class CountdownTimer;
class MainWindowRecordFlow;
class RecordingsController;
class UserPresetsController;

class MainWindowStressTestHost : public StressTestHost {
public:
    MainWindowStressTestHost(UserPresetsController& controller, MainWindowRecordFlow& flow);
    ~MainWindowStressTestHost() override;

    // Made once the stores are read; until then there are no recordings to wait for.
    void setRecordingsController(RecordingsController* recordings) { recordings_ = recordings; }

    bool capturePipelineShutdownCompleted() override;
    bool startOrReinitializeCaptureSession() override;
    bool sessionStarted() override;
    void stopSession(std::function<void()> stopped, std::function<void(const VMRError&)> failed) override;
    void showCaptureStopError(const VMRError& error) override;
    bool recording() override;
    bool prerollUICompleted() override;
    void record() override;
    Recording* latestCompletedRecording() override;
    void deleteRecording(Recording* recording) override;
    void showCountdownTimer() override;

private:
    UserPresetsController& controller_;
    MainWindowRecordFlow& flow_;
    RecordingsController* recordings_ = nullptr;
    std::unique_ptr<CountdownTimer> countdown_;
};
