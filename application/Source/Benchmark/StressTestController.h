#pragma once
// The hidden stress tests of the capture engine and the compressor report for support.
//
// The pipeline cycle stops the preview session and starts it again after a short while, runs it
// for up to a third of a second and stops it again, without end until stopThePain(). The
// recording cycle makes one short recording after another (0.5 to 9.5 s each, with the normal
// naming and countdown) and deletes the recording of the cycle before, never one that existed
// before the test. The menu offers both only while the user default "killMenu" exists.
//
// Main thread. The waits are timers, so the interface and the engine go on meanwhile.

#include "Device.h"
#include "VMRException.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class Recording;

// What the stress tests drive: the main window controller's preview session, the record flow and
// the recordings list. The application binds it (MainWindowStressTestHost); tests give their own.
class StressTestHost {
public:
    virtual ~StressTestHost() = default;
    // ---- the preview session
    virtual bool capturePipelineShutdownCompleted() = 0;
    // False when no session could be started now.
    virtual bool startOrReinitializeCaptureSession() = 0;
    // The current session's pipeline runs.
    virtual bool sessionStarted() = 0;
    // Stops the current session and lets it go; exactly one of the two calls follows.
    virtual void stopSession(std::function<void()> stopped, std::function<void(const VMRError&)> failed) = 0;
    virtual void showCaptureStopError(const VMRError& error) = 0;
    // ---- recordings
    virtual bool recording() = 0;
    // The countdown of the running recording is over.
    virtual bool prerollUICompleted() = 0;
    // Starts a recording, or stops the running one.
    virtual void record() = 0;
    // The newest recording that has finished its work; null when none.
    virtual Recording* latestCompletedRecording() = 0;
    // Removes a recording without asking; one that is no longer listed is left alone.
    virtual void deleteRecording(Recording* recording) = 0;
    // Shows the countdown alone, for a look at it.
    virtual void showCountdownTimer() {}
};

class StressTestController {
public:
    // Answers a number of 0 or more for the run times; the default is a random source.
    using Random = std::function<int()>;

    explicit StressTestController(StressTestHost& host);
    ~StressTestController();
    StressTestController(const StressTestController&) = delete;
    StressTestController& operator=(const StressTestController&) = delete;

    // ---- the pipeline cycle
    void tryToKillUs();
    // Cancels whatever the pipeline cycle waits for, ends the recording cycle and leaves a
    // running preview session.
    void stopThePain();
    bool pipelineCycleRunning() const { return pipelineCycle_; }

    // ---- the recording cycle
    void tryToKillViaContinuosRecording();
    // The cycle ends after its current recording.
    void stopContinuosCaptureTest();
    bool performingContinuosCaptureTest() const { return performingContinuosCaptureTest_; }
    void countdownTimerTest() { host_.showCountdownTimer(); }

    // ---- the compressor report
    // The report of the installed compressors, to support by mail ("Compressor information").
    void sendInfoReCompressors();
    // "Compressor info. %ld compressors in total.\r\n" and the two listings, those without
    // compressor flags first. canDrive tells whether a compressor opens a compression session.
    static QString compressorReport(const QList<Device>& compressors, const std::function<bool(const Device&)>& canDrive);
    static void appendInfoForCompressors(const QList<Device>& compressors, bool withCompressorFlags,
                                         const std::function<bool(const Device&)>& canDrive, QString& info);
    // Whether a compression session of 1280 x 720 at 25 frames per second opens with that codec.
    static bool canDriveCompressionSession(const Device& compressor);

    // Tests: the run-time source, and a factor on every wait.
    void setRandom(Random random) { random_ = std::move(random); }
    void setTimeScale(double scale) { timeScale_ = scale; }

private:
    void startStopCapturePipeline();
    void restartAfterSmallDelay();
    void startNextSession();
    void waitForSessionToBegin();
    void waitForRecordingToStart();
    void stopRecordingAndBeginWaitingForCompletion();
    void waitForRecordingToComplete();
    // Runs fn after that many seconds (scaled) unless stopThePain() or the controller's end
    // came first.
    void later(double seconds, std::function<void()> fn);

    StressTestHost& host_;
    Random random_;
    double timeScale_ = 1.0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
    bool pipelineCycle_ = false;
    bool stopInFlight_ = false;
    bool performingContinuosCaptureTest_ = false;
    Recording* latestRecordingForCompletionTest_ = nullptr;
    Recording* madeByPreviousCycle_ = nullptr;
};
