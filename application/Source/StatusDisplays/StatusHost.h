#pragma once
// What the status displays (status item, timer window) read of the main window controller and
// of its current capture session, and the record actions they trigger. The application binds it
// to UserPresetsController (MainWindowStatusHost); tests give their own. Main thread.
//
// Key-value observable keys the displays follow: "recording", "paused", "captureIsThrottled".

#include <QString>

#include <memory>

class CapturePipelineController;
class Observable;
class Preset;

// The readings of a capture session that the displays show; the session keeps them ready.
class SessionReadings {
public:
    virtual ~SessionReadings() = default;
    virtual QString recordingTime() const = 0;
    // The pipeline's load factor and the loudest audio channel, both 0 to 1.
    virtual double load() const = 0;
    virtual float globalAudioLevel() const = 0;
    virtual bool diskStageOn() const = 0;
    // The session's movie; empty without one (a preview).
    virtual QString recordingFilename() const = 0;
    // The session's capture pipeline (null while it has none) and the camera's frame rate.
    virtual std::shared_ptr<CapturePipelineController> pipeline() const { return nullptr; }
    virtual double cameraFPS() const { return 0; }
    // Frames the session's pipeline has captured so far.
    virtual qint64 totalUsedFrames() const { return 0; }
};

class StatusHost {
public:
    virtual ~StatusHost() = default;
    // Tells about "recording", "paused" and "captureIsThrottled".
    virtual Observable& observable() = 0;
    virtual bool recording() const = 0;
    virtual bool paused() const = 0;
    virtual bool captureIsThrottled() const = 0;
    // Before the first frame of a recording (the countdown).
    virtual bool prerolling() const = 0;
    virtual bool cameraAvailableAndOn() const = 0;
    // The current session's readings; null without a session.
    virtual SessionReadings* session() const = 0;
    // The selected preset; null without one.
    virtual Preset* currentPreset() const { return nullptr; }

    // Starts a recording, or stops the running one.
    virtual void record() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Stops the running recording of the program's own accord (low space), and why.
    virtual void stopAutomatically(const QString& why)
    {
        (void)why;
        stop();
    }
    virtual void abort() = 0;
};
