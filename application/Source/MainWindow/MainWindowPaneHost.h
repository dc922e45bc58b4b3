#pragma once
// The main window controller as the settings panes see it: its current capture session and
// that session's audio recorder. Main thread.

#include "SettingsPaneHost.h"

class UserPresetsController;

class MainWindowPaneHost : public SettingsPaneHost {
public:
    explicit MainWindowPaneHost(UserPresetsController& controller) : controller_(controller) {}

    bool hasCaptureSession() override;
    VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() override;
    void restartAudioRecorder() override;
    quint64 addCaptureObserver(std::function<void()> callback) override;
    void removeCaptureObserver(quint64 token) override;

private:
    UserPresetsController& controller_;
};
