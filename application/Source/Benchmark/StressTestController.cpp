/*
 * Wears the application down with two repeating cycles and can also report on the compressors. One
 * cycle stops and restarts the capture session, the other makes short recordings and deletes its
 * older ones. Both are chains of small steps that poll the host and schedule the next step through
 * later(), so the main thread is never blocked by a wait. Replacing the generation token cancels
 * the scheduled steps, while clearing the recording flag lets the current recording finish first.
 */
#include "StressTestController.h"

#include "Compressor2.h"
#include "Format.h"
#include "Log.h"
#include "NSWorkspace+VMR_Additions.h"

#include <QRandomGenerator>
#include <QTimer>

namespace {

// Gaps that give the engine's threads a moment without leaving the machine idle for long.
constexpr double kRestartDelay = 0.02;
// In seconds, like the other delays here: at a time scale of 1, 0.2 becomes a 200 ms timer.
constexpr double kRetryDelay = 0.2;
constexpr double kRecordingStartCheck = 0.3;
constexpr double kCompletionCheck = 0.4;
constexpr double kCompletionSettle = 0.1;
constexpr double kBetweenCycles = 2.0;

} // namespace

// The upper bound is exclusive and fits an int, so the numbers are never negative and neither are
// the remainders taken from them below.
StressTestController::StressTestController(StressTestHost& host)
    : host_(host), random_([] { return int(QRandomGenerator::global()->bounded(1 << 30)); })
{
}

StressTestController::~StressTestController() = default;

// The step runs only if the generation it was scheduled under still exists. That covers both
// stopThePain() and the destruction of this object, whose pointer the steps capture.
void StressTestController::later(double seconds, std::function<void()> fn)
{
    const std::weak_ptr<int> generation = generation_;
    QTimer::singleShot(int(seconds * timeScale_ * 1000), [generation, fn = std::move(fn)] {
        if (!generation.expired())
            fn();
    });
}

// ---------------------------------------------------------------------------------------------
// The pipeline cycle

void StressTestController::tryToKillUs()
{
    // A second chain of steps would stop and start the same session out of turn.
    if (pipelineCycle_)
        return;
    pipelineCycle_ = true;
    startStopCapturePipeline();
}

// The cycle begins with a stop and returns here from waitForSessionToBegin() after a short run.
void StressTestController::startStopCapturePipeline()
{
    VMR_LOG_WARN(Application, " *** BEGIN SHUTDOWN ***");
    // Set before the request, so that a callback arriving during the call itself still finds it
    // set and clears it.
    stopInFlight_ = true;
    // Two tokens, because an expired generation alone can't tell a cancelled test, which still
    // needs its preview back, from a destroyed controller, which must not be touched.
    const std::weak_ptr<int> alive = alive_;
    const std::weak_ptr<int> generation = generation_;
    // A stopThePain() while the stop is under way: the stop lets its session go, so the preview
    // is started once it has.
    auto stoppedOrFailed = [this, alive, generation](const VMRError* error) {
        if (alive.expired())
            return;
        stopInFlight_ = false;
        // Tested before the error: once the test is cancelled, a failed stop shows no alert and
        // the preview is started anyway.
        if (generation.expired()) {
            host_.startOrReinitializeCaptureSession();
        } else if (error) {
            // An error ends the cycle, and clearing the flag lets tryToKillUs() start a new one.
            pipelineCycle_ = false;
            host_.showCaptureStopError(*error);
        } else {
            restartAfterSmallDelay();
        }
    };
    host_.stopSession([stoppedOrFailed] { stoppedOrFailed(nullptr); },
                      [stoppedOrFailed](const VMRError& error) { stoppedOrFailed(&error); });
}

void StressTestController::restartAfterSmallDelay()
{
    VMR_LOG_WARN(Application, " *** TEST ENDED ***");
    VMR_LOG_WARN(Application, "Restarting in %2.2f", kRestartDelay);
    later(kRestartDelay, [this] { startNextSession(); });
}

// Retries without limit until the old pipeline is gone and a new session starts; only cancelling
// ends it.
void StressTestController::startNextSession()
{
    VMR_LOG_WARN(Application, " *** TEST START ***");
    if (!host_.capturePipelineShutdownCompleted()) {
        VMR_LOG_WARN(Application, " ***  CANT START - the previous pipeline isn't dealloced yet");
        later(kRetryDelay, [this] { startNextSession(); });
        return;
    }
    if (!host_.startOrReinitializeCaptureSession()) {
        VMR_LOG_ERROR(Application, " ***  ERROR STARTING CAPTURE - trying agin");
        later(kRetryDelay, [this] { startNextSession(); });
        return;
    }
    waitForSessionToBegin();
}

void StressTestController::waitForSessionToBegin()
{
    if (!host_.sessionStarted()) {
        VMR_LOG_WARN(Application, "Waiting for it to begin ...");
        later(kRetryDelay, [this] { waitForSessionToBegin(); });
        return;
    }
    // Between 0 and 0.333 s: a random 750 gives 0.25 s.
    const double runTime = double(random_() % 1000) / 3000.0;
    VMR_LOG_WARN(Application, " *** RUNNING FOR SHORT TIME (%2.2fs)***", runTime);
    later(runTime, [this] { startStopCapturePipeline(); });
}

// The new generation drops the pending steps of both cycles.
void StressTestController::stopThePain()
{
    generation_ = std::make_shared<int>(0);
    pipelineCycle_ = false;
    performingContinuosCaptureTest_ = false;
    // With a stop under way, its callback starts the preview instead; starting it here would
    // overlap with the session being shut down.
    if (!stopInFlight_)
        host_.startOrReinitializeCaptureSession();
}

// ---------------------------------------------------------------------------------------------
// The recording cycle

void StressTestController::tryToKillViaContinuosRecording()
{
    if (host_.recording())
        return;
    performingContinuosCaptureTest_ = true;
    // Read before recording starts: a different newest recording is later the sign that this one
    // is complete.
    latestRecordingForCompletionTest_ = host_.latestCompletedRecording();
    host_.record();
    later(0, [this] { waitForRecordingToStart(); });
}

void StressTestController::waitForRecordingToStart()
{
    if (host_.recording() && host_.sessionStarted() && host_.prerollUICompleted()) {
        later(0, [this] { stopRecordingAndBeginWaitingForCompletion(); });
        return;
    }
    // A start that was refused or cancelled (no name given) leaves nothing to wait for once the
    // user has ended the test.
    if (!performingContinuosCaptureTest_ && !host_.recording())
        return;
    VMR_LOG_INFO(Application, "Waiting for recording to begin in earnest");
    later(kRecordingStartCheck, [this] { waitForRecordingToStart(); });
}

void StressTestController::stopRecordingAndBeginWaitingForCompletion()
{
    // From 0.5 to 9.5 s: a random 37 gives 7.5 s.
    const double recordingTime = double(random_() % 10) + 0.5;
    VMR_LOG_VERBOSE(Application, "Waiting %2.4fs before stopping recording", recordingTime);
    later(recordingTime, [this] {
        // The same call starts and stops a recording, so without this check one that had already
        // ended would be followed by a new one.
        if (host_.recording())
            host_.record();
        later(kCompletionSettle, [this] { waitForRecordingToComplete(); });
    });
}

void StressTestController::waitForRecordingToComplete()
{
    Recording* latest = host_.latestCompletedRecording();
    // Compared by pointer: as long as the newest completed recording is the one from before the
    // start, the new one isn't finished.
    if (latestRecordingForCompletionTest_ && latest == latestRecordingForCompletionTest_) {
        VMR_LOG_INFO(Application, "Waiting for recording to stop / complete ... ");
        later(kCompletionCheck, [this] { waitForRecordingToComplete(); });
        return;
    }
    if (!latestRecordingForCompletionTest_ && !latest) {
        VMR_LOG_INFO(Application, "Waiting for a recording (any recording!) to show up");
        later(kCompletionCheck, [this] { waitForRecordingToComplete(); });
        return;
    }
    // An ended test stops before the clean-up, so its recordings stay.
    if (!performingContinuosCaptureTest_)
        return;
    later(kBetweenCycles, [this, latest] {
        // Only what this test recorded goes, and the newest of it stays for a look.
        if (madeByPreviousCycle_ && madeByPreviousCycle_ != latest)
            host_.deleteRecording(madeByPreviousCycle_);
        // If the cycles make A, B and C, A is deleted after B completes and B after C.
        madeByPreviousCycle_ = latest;
        later(kBetweenCycles, [this] {
            if (performingContinuosCaptureTest_)
                tryToKillViaContinuosRecording();
        });
    });
}

// Pending steps still run, so a recording under way is stopped and completed normally before the
// cycle ends.
void StressTestController::stopContinuosCaptureTest() { performingContinuosCaptureTest_ = false; }

// ---------------------------------------------------------------------------------------------
// The compressor report

bool StressTestController::canDriveCompressionSession(const Device& compressor)
{
    Compressor2 c;
    try {
        // Through the base: the session of explicit parameters, not of a preset's settings.
        static_cast<Compressor&>(c).createCompressionSession(QSizeF(1280, 720), 250, 25.0f, OSType(compressor.rawType()), 512,
                                                             600, nullptr, {}, false);
        return true;
    } catch (const VMRException& e) {
        // A refusal is an ordinary result here and shows in the report as "Can ICM: 0".
        VMR_LOG_INFO(Application, "%@ cannot open a compression session: %@", compressor.name(), e.description());
        return false;
    }
}

void StressTestController::appendInfoForCompressors(const QList<Device>& compressors, bool withCompressorFlags,
                                                    const std::function<bool(const Device&)>& canDrive, QString& info)
{
    info += QStringLiteral("\r\n");
    info += withCompressorFlags ? QStringLiteral("Listing of all compressors having compressor flags")
                                : QStringLiteral("Listing of all compressors not having compressor flags");
    for (const Device& d : compressors) {
        // The report calls this once for each flag value, so a compressor is listed, and probed,
        // in just one of the two sections.
        if (d.hasCompressFlags() != withCompressorFlags)
            continue;
        info += stringWithFormat("Name: %@, ID: %@, Has Compressor flags: %ld, Can ICM: %d", d.name(), d.identifier(),
                                 long(d.hasCompressFlags()), int(canDrive(d)));
        info += QStringLiteral("\r\n");
    }
    info += QStringLiteral("\r\n");
}

QString StressTestController::compressorReport(const QList<Device>& compressors,
                                               const std::function<bool(const Device&)>& canDrive)
{
    QString info = stringWithFormat("Compressor info. %ld compressors in total.\r\n", long(compressors.size()));
    appendInfoForCompressors(compressors, false, canDrive, info);
    appendInfoForCompressors(compressors, true, canDrive, info);
    return info;
}

void StressTestController::sendInfoReCompressors()
{
    const QString info = compressorReport(Device::compressionFormats(), &StressTestController::canDriveCompressionSession);
    // The log gets the full text, so the report isn't lost when no mail program takes it.
    if (!NSWorkspaceVMRAdditions::prepareEmail(QStringLiteral("Compressor information"), info))
        VMR_LOG_ERROR(Application, "No mail program took the compressor information:\n%@", info);
}
