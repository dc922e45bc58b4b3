#pragma once
// What the settings panes ask of the main window controller, which implements this interface:
// its current capture session (the live preview or the recording) and that session's audio
// recorder. Main thread.

#include "SessionNotifications.h"

#include <functional>

class VMRAudioRecorder;

class SettingsPaneHost {
public:
    virtual ~SettingsPaneHost() = default;

    // A capture session exists now.
    virtual bool hasCaptureSession() = 0;
    // The session's audio recorder through its try-lock accessor: null when there is no
    // session, or when its recorder is busy or being replaced (the caller tries again later).
    // Valid until control returns to the main event loop.
    virtual VMRAudioRecorder* audioRecorderWithTryLockCouldReturnNil() = 0;
    // The session makes its audio recorder afresh from the current preset.
    virtual void restartAudioRecorder() = 0;

    // Calls back whenever the session is replaced (the controller's key "capture"); answers a
    // token for removeCaptureObserver (0 is never one).
    virtual quint64 addCaptureObserver(std::function<void()> callback) = 0;
    virtual void removeCaptureObserver(quint64 token) = 0;
};
