// The end of a session: stop in place (handing the movie over as a new Recording, or deleting it
// for an abort), and the asynchronous stop that runs the stop on a thread of its own and answers
// on the main thread.
#include "Capture.h"

#include "CaptureHooks.h"

#include "CaptureGuide.h"
#include "CapturePipelineController.h"
#include "Format.h"
#include "HostTime.h"
#include "KeyboardCompositor.h"
#include "Log.h"
#include "MediaCheckpointer.h"
#include "MouseCompositor.h"
#include "NSError+Additions.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSString+Additions.h"
#include "ObjectContext.h"
#include "Recording.h"
#include "RecordingSummary.h"
#include "TakePlaceholders.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAudioPipe.h"
#include "VMRAudioPump.h"
#include "VMRAudioRecorder.h"
#include "CAQTRecorder.h"
#include "VMRAlert.h"
#include "VMRMovie.h"
#include "WIndowOverlayCompositor.h"
#include "CameraCompositor.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <thread>


namespace {
// How long after it was heard a track's first sound was taken, as a time: measured on the input
// device's clock when it could be read (heardAt), else the pipe's estimate in frames of its input's
// rate.
QTTime latencyOf(VMRAudioPipe* pipe, uint64_t heardAt, uint64_t audioStart)
{
    QTTime t;
    if (heardAt != 0 && audioStart != 0) {
        t.timeValue = int64_t(audioStart) - int64_t(heardAt);
        t.timeScale = long(VMR_USECONDS_TIMESCALE);
    } else if (pipe && pipe->audioPump()) {
        t.timeValue = pipe->deliveryLatencyFrames();
        t.timeScale = long(pipe->inputDeviceSampleRate());
    }
    return t;
}

int64_t inHostTicks(const QTTime& t)
{
    if (t.timeScale <= 0)
        return 0;
    return int64_t(double(t.timeValue) * VMR_USECONDS_TIMESCALE / double(t.timeScale));
}

// Waits until each track holds the sound heard up to `end`, read on its input's clock; a track
// whose clock cannot be read is given its latency after `end` instead. Never more than a second
// past `end`.
void waitForTheSoundUpTo(VMRAudioRecorder& recorder, uint64_t end, int64_t micLag, int64_t systemLag)
{
    const int64_t second = int64_t(VMR_USECONDS_TIMESCALE);
    auto arrived = [end, second](const std::shared_ptr<CAQTRecorder>& writer, uint64_t heardUpTo, int64_t lag, uint64_t now) {
        if (!writer)
            return true;
        if (heardUpTo != 0)
            return heardUpTo >= end;
        return int64_t(now) >= int64_t(end) + std::clamp<int64_t>(lag, 0, second);
    };
    for (;;) {
        const uint64_t now = vmr_useconds();
        if (int64_t(now) >= int64_t(end) + second)
            return;
        const uint64_t mic = recorder.micTrackHeardUpTo(), system = recorder.sysAudioTrackHeardUpTo();
        if (arrived(recorder.audioRecorder(), mic, micLag, now) && arrived(recorder.systemAudioRecorder(), system, systemLag, now)) {
            VMR_LOG_INFO(Application, "The sound has reached the take's end: heard up to %.3f s (microphone), %.3f s (computer), %.3f s after it",
                         mic ? (double(int64_t(mic) - int64_t(end)) / second) : 0.0,
                         system ? (double(int64_t(system) - int64_t(end)) / second) : 0.0, double(int64_t(now) - int64_t(end)) / second);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

double seconds(int64_t ticks)
{
    return double(ticks) / VMR_USECONDS_TIMESCALE;
}

// A drain that has made no progress for this long is taken as stuck: the header is written with
// what has reached the movie, and the stop goes on.
constexpr double kDrainStallSeconds = 10.0;

void waitForTheEncoderToDrain(CapturePipelineController& pipeline)
{
    int remaining = pipeline.preCompressFrames();
    uint64_t lastProgress = vmr_useconds();
    while (pipeline.stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = pipeline.preCompressFrames();
        if (now != remaining) {
            remaining = now;
            lastProgress = vmr_useconds();
        } else if (seconds(int64_t(vmr_useconds() - lastProgress)) > kDrainStallSeconds) {
            VMR_LOG_ERROR(Application, "The encoder has not finished the movie; %d frame(s) are still queued", now);
            return;
        }
    }
}

void tellNothingWasRecorded(const QString& failure)
{
    QString informative = QCoreApplication::translate(
        "Capture", "The recording was stopped before its first picture was recorded, so no movie was made.");
    if (!failure.isEmpty())
        informative += QStringLiteral("\r\n\r\n") + failure;
    VMR_LOG_ERROR(Application, "Telling the user: Nothing was recorded. %@", informative);
    const std::unique_ptr<VMRAlert> alert = VMRAlert::alertWithMessageText(
        QCoreApplication::translate("Capture", "Nothing was recorded"), QCoreApplication::translate("Capture", "OK"), QString(),
        QString(), informative);
    // One per stop in a countdown would pile up: the newest tells it in the last one's place.
    alert->setKind(QStringLiteral("nothingRecorded"));
    alert->runModal();
}
} // namespace

bool Capture::holdsAPicture(VMRMovie& movie)
{
    try {
        return movie.lastVideoFrameTime() >= 0;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Could not read the picture of %@ at the stop: %@", movie.pathToMovie(), e.description());
        return true; // kept for the completion to report
    }
}

bool Capture::secureTheTake(CapturePipelineController* pipeline, VMRMovie& movie)
{
    // Frames the disk stage holds are safe there: a resume puts those the header misses into
    // the movie. Others are only in memory until the encoder has written them.
    const bool diskStageKeepsFrames = pipeline && pipeline->diskStageOn();
    if (pipeline && !diskStageKeepsFrames)
        waitForTheEncoderToDrain(*pipeline);
    // The header written below holds the sound up to the stop; the picture's end is in the disk
    // stage until the encoder has written it, so it is made durable first: a crash between the
    // two must not leave a movie whose sound outlasts its picture.
    if (pipeline && diskStageKeepsFrames)
        pipeline->waitForTheDiskStageToStore();
    try {
        if (!movie.stopEditsAndUpdateStorage(true))
            VMR_LOG_ERROR(Application, "The header of %@ could not be written at the stop", movie.pathToMovie());
        return diskStageKeepsFrames || (pipeline && pipeline->stopping()) || movie.lastVideoFrameTime() >= 0;
    } catch (const VMRException& e) {
        // A movie that cannot be read now is kept for the completion to report.
        VMR_LOG_ERROR(Application, "Could not write the header of %@ at the stop: %@", movie.pathToMovie(), e.description());
        return true;
    }
}

void Capture::discardTake(const std::shared_ptr<CapturePipelineController>& pipeline, const std::shared_ptr<VMRMovie>& movie)
{
    if (pipeline) {
        if (pipeline->stopping())
            pipeline->abort();
        else
            pipeline->removeSupportingFiles();
    }
    movie->closeMovieStorage();
    movie->removeMovieFromDisk();
    TakeDestinations::forget(movie->pathToMovie());
    {
        std::lock_guard guard(fieldsLock_);
        movie_.reset();
    }
    // Only the empty file that kept the name; anything written there since is not ours.
    TakePlaceholders::release(finalMovieName());
}

Capture::TrackLags Capture::trackLags(uint64_t pipelineStart, uint64_t audioStart, const QTTime& micLatency,
                                      const QTTime& systemAudioLatency)
{
    // Signed 64-bit throughout: host ticks are nanoseconds, and a late audio start is a positive
    // offset (the sound is delayed to meet the picture, never cut). A pipe hands its sound on a
    // latency after it was heard, so each track is moved earlier by its pipe's latency.
    TrackLags lags;
    lags.offset = int64_t(audioStart) - int64_t(pipelineStart);
    lags.mic = lags.offset - inHostTicks(micLatency);
    lags.systemAudio = lags.offset - inHostTicks(systemAudioLatency);
    return lags;
}

Recording* Capture::stop(bool closeAudioRecorder)
{
    running_.store(false);
    std::lock_guard stopping(stopLock_);

    if (checkpointer_) {
        // The checkpointer's timers belong to the main thread.
        MediaCheckpointer* checkpointer = checkpointer_.get();
        performOnMainThread([checkpointer] { checkpointer->stopCheckpointTimer(); }, true);
    }
    // With the checkpointer stopped the preroll can no longer end: a recording whose preroll
    // has not ended (stopped during its countdown) has not begun, and unless its movie holds a
    // picture nothing of it is kept, whatever its pipeline or its disk stage holds of the preroll.
    const bool prerolling = !previewMode_ && checkpointer_ && !prerollCompleted_.load();
    removeSleepObservers();
    removePresetObservers();
    stopPeriodicTimer();

    QTTime micLatency, systemLatency;
    int32_t micTrack = -1, systemTrack = -1;
    uint64_t audioStart = 0;
    if (std::shared_ptr<VMRAudioRecorder> recorder = audioRecorder()) {
        micTrack = recorder->micTrackID();
        systemTrack = recorder->sysAudioTrackID();
        audioStart = uint64_t(recorder->startedRecordingAt());
        micLatency = latencyOf(recorder->micPipe(), recorder->micTrackHeardAt(), audioStart);
        systemLatency = latencyOf(recorder->systemAudioPipe(), recorder->sysAudioTrackHeardAt(), audioStart);
    }

    // The picture ends first, here (or where the pause it stopped in began). The sound of the
    // take's last moments is still on its way through the sound server and the pipes: the
    // tracks are closed once it has arrived (at most a second), so that they reach the end of
    // the picture, or the retake's mark, too.
    std::shared_ptr<CapturePipelineController> pipeline = this->pipeline();
    if (pipeline) {
        VMR_LOG_AREA_INFO(Application, kLoggingCapture, "Shut down capture");
        pipeline->stop();
    }
    const uint64_t pictureEnd = pipeline ? pipeline->pictureEndHostTime() : 0;
    uint64_t soundEnd = timeToFinishRecording_.load();
    if (soundEnd == 0 || (pictureEnd != 0 && pictureEnd < soundEnd))
        soundEnd = pictureEnd;
    if (soundEnd != 0 && audioStart != 0 && !prerolling && !shouldAbort_.load()) {
        if (std::shared_ptr<VMRAudioRecorder> recorder = audioRecorder())
            waitForTheSoundUpTo(*recorder, soundEnd, inHostTicks(micLatency), inHostTicks(systemLatency));
    }
    if (closeAudioRecorder) {
        closeTheAudioTracks();
        // The recorder leaves the session on the main thread; its pipes are closed here, so that a
        // sound server that does not answer holds up this stop, never the main loop.
        std::shared_ptr<VMRAudioRecorder> closing;
        performOnMainThread([this, &closing] { closing = takeOutAudioRecorder(); }, true);
        // The take is the movie's by now: a sound server that fails its pipes' ending must not
        // keep the take from ending.
        try {
            if (closing)
                closing->stop();
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "The sound of the take did not end cleanly: %@", QString::fromUtf8(e.what()));
        }
    }
    if (std::shared_ptr<MouseCompositor> m = mouse())
        m->cleanUpResources();

    Recording* recording = nullptr;
    std::shared_ptr<VMRMovie> movie = this->movie();
    if (movie) {
        const bool abort = shouldAbort_.load();
        const bool nothingRecorded = !abort && ((prerolling && !holdsAPicture(*movie)) || !secureTheTake(pipeline.get(), *movie));
        if (abort || nothingRecorded) {
            VMR_LOG_INFO(Application, abort ? "Aborting recording" : "Nothing was recorded: removing the take");
            const QString failure = pipeline ? pipeline->writeFailure() : QString();
            discardTake(pipeline, movie);
            if (nothingRecorded)
                performOnMainThread([failure] { tellNothingWasRecorded(failure); }, false);
        } else {
            std::lock_guard recorderGuard(audioRecorderLock_);
            if (useRecordingSummaryForName_.load()) {
                const QString old = finalMovieName();
                const QString folder = QFileInfo(old).absolutePath();
                QString title;
                try {
                    // A long title is cut to what the movies folder takes, with room for the
                    // numbering and the names made from the movie later.
                    title = NSFileManagerNameForTempFile::movieBaseName(
                        folder, NSStringAdditions::stripForUsageAsFile(recordingSummary_->mostHoveredOverWindow()));
                    if (!title.isEmpty()) {
                        QFile::remove(old);
                        TakePlaceholders::release(old);
                        // The window title's name is taken with an empty file of its own, which the
                        // finished movie replaces. It is reserved before the file is made, so that
                        // a crash in between leaves no empty file that the next start would not
                        // know for ours.
                        const QString name = NSFileManagerNameForTempFile::fileOn(
                            folder, title, QStringLiteral("mov"), [](const QString& path) { TakePlaceholders::reserve(path); },
                            [](const QString& path) { TakePlaceholders::withdraw(path); });
                        if (!name.isEmpty())
                            setFinalMovieName(name);
                    }
                } catch (const VMRException& e) {
                    VMR_LOG_ERROR(Application, "Error constructing new name from base: %@, newName: %@. %@", folder, title,
                                  e.description());
                }
            }
            recording = Recording::createNew(movie, finalMovieName(), pipeline, audioRecorder_, recordings_,
                                             mixAudioTracksTogether_.load());
            hooks_->pipelineHandedOver.store(recording != nullptr);
            if (recording) {
                uint64_t end = timeToFinishRecording_.load();
                // A stop asked by a key combination ends where the combination began.
                if (const uint64_t keys = stoppingKeysBegan_.load(); keys != 0)
                    end = end == 0 ? keys : std::min(end, keys);
                const uint64_t pipelineStart = pipeline ? pipeline->timeWhenPipelineStarted() : 0;
                // The movie's picture starts with its first frame, a little after the pipeline's
                // start; the sound is set against that frame.
                const uint64_t firstFrame = pipeline && pipeline->compressor() ? pipeline->compressor()->timeOfFirstCompressedFrame() : 0;
                const uint64_t videoStart = firstFrame != 0 ? firstFrame : pipelineStart;
                // The end on the movie's time line: from its first frame, less the pauses (the
                // frames' times leave them out). A mark made in the pause the take stopped in
                // is where that pause began.
                const int64_t paused = pipeline ? std::max<int64_t>(0, pipeline->pausedTicksLeftOut()) : 0;
                if (end != 0 && pipeline && pipeline->stoppedWhilePaused() && pictureEnd != 0)
                    end = std::min(end, pictureEnd);
                if (end != 0) {
                    recording->setUSecondsToTrimFromEnd(int64_t(end) - paused - int64_t(videoStart));
                    VMR_LOG_INFO(Application, "The take ends %.3f s after its first picture (%.3f s paused)",
                                 seconds(int64_t(end) - paused - int64_t(videoStart)), seconds(paused));
                }
                TrackLags lags;
                if (audioStart != 0 && videoStart != 0) {
                    VMR_LOG_INFO(Application, "%@ started before %@",
                                 audioStart < videoStart ? QStringLiteral("Audio") : QStringLiteral("Video"),
                                 audioStart < videoStart ? QStringLiteral("Video") : QStringLiteral("Audio"));
                    lags = trackLags(videoStart, audioStart, micLatency, systemLatency);
                }
                VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Audio/Video lag is %2.4f", seconds(lags.offset));
                VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Total mic lag: %2.4f, sys audio lag: %2.4f", seconds(lags.mic),
                                  seconds(lags.systemAudio));
                recording->setMicTrackLag(lags.mic);
                recording->setSfTrackLag(lags.systemAudio);
                recording->setMicTrackID(micTrack);
                recording->setSysAudioTrackID(systemTrack);
                // Until its movie is complete the take is its stored frames too: a completion cut
                // off is done again at the next start, with the same lags and end.
                if (pipeline)
                    pipeline->keepForTheCompletion({micTrack, lags.mic, systemTrack, lags.systemAudio, recording->uSecondsToTrimFromEnd()});
            }
        }
        if (recording) {
            saveManagedObjectContext();
            tellTheSoundFaults();
        }
    }

    if (std::shared_ptr<MouseCompositor> m = mouse())
        m->setEnabled(false);
    if (std::shared_ptr<KeyboardCompositor> k = keyboard())
        k->setEnabled(false);
    if (std::shared_ptr<WIndowOverlayCompositor> w = windowOverlay())
        w->setEnabled(false);
    if (std::shared_ptr<CameraCompositor> c = camera()) {
        VMR_LOG_INFO(Application, "Shut down camera");
        c->setEnabled(false);
    }
    setAllWatermarksEnabled(false);
    {
        std::lock_guard guard(fieldsLock_);
        if (mouse_)
            mouse_->setDelegate(nullptr);
        mouse_.reset();
        keyboard_.reset();
    }
    return recording;
}

void Capture::setEndOfRecordingTimeToNow()
{
    const uint64_t now = vmr_useconds();
    timeToFinishRecording_.store(now);
    // A retake's mark ends the take's sound as well: the question that follows may stay up.
    if (std::shared_ptr<VMRAudioRecorder> recorder = audioRecorderWithTryLockCouldReturnNil())
        recorder->endSoundAt(now);
}

void Capture::tellTheSoundFaults()
{
    QStringList faults;
    QString notice;
    {
        std::lock_guard guard(soundFaultsLock_);
        for (const auto& [source, reason] : soundFaults_)
            faults.append(reason);
        soundFaults_.clear();
        notice = std::exchange(soundNotices_, QString());
    }
    if (faults.isEmpty() && notice.isEmpty())
        return;
    QString informative;
    if (!faults.isEmpty())
        informative = QCoreApplication::translate("Capture", "Some of the sound could not be recorded; the movie has silence in its place, "
                                                             "so that the rest stays in step with the picture.")
                      + QStringLiteral("\r\n\r\n") + faults.join(QStringLiteral("\r\n"));
    if (!notice.isEmpty())
        informative += (informative.isEmpty() ? QString() : QStringLiteral("\r\n\r\n")) + notice;
    const QString title = faults.isEmpty() ? QCoreApplication::translate("Capture", "The sound output changed during the recording")
                                           : QCoreApplication::translate("Capture", "Sound missing from the recording");
    VMR_LOG_ERROR(Application, "Telling the user: %@. %@", title, informative);
    performOnMainThread(
        [title, informative] {
            VMRAlert::alertWithMessageText(title, QCoreApplication::translate("Capture", "OK"), QString(), QString(), informative)
                ->runModal();
        },
        false);
}

bool Capture::asyncStopInProgress() const
{
    std::lock_guard guard(monitor_);
    return asyncStopInProgress_;
}

void Capture::initiateAsyncStop(StopSuccess onSuccess, StopError onError)
{
    if (!onSuccess)
        throw VMRException(QStringLiteral("NoArg"), QStringLiteral("You must supply a successInvoke"));
    if (!onError)
        throw VMRException(QStringLiteral("NoArg"), QStringLiteral("You must supply a errorInvoke"));
    {
        std::lock_guard guard(monitor_);
        if (asyncStopInProgress_)
            return;
        asyncStopInProgress_ = true;
    }
    // A hot key's modifiers are still held as it asks for the stop; a stop asked otherwise (a
    // button, a script) keeps everything recorded up to the request.
    std::shared_ptr<KeyboardCompositor> keys = keyboard();
    stoppingKeysBegan_.store(keys && keys->enabled() ? keys->startOfHeldKeySequence() : 0);
    // The sound ends with the request: the stop thread may be held up before it ends the tracks.
    if (std::shared_ptr<VMRAudioRecorder> recorder = audioRecorderWithTryLockCouldReturnNil())
        recorder->endSoundAt(vmr_useconds());
    std::shared_ptr<CaptureGuide> guide;
    {
        std::lock_guard guard(fieldsLock_);
        guide = std::move(captureGuide_);
    }
    if (guide)
        guide->prepareForClose();
    // Joined by the next request or by the destructor (which keeps the main thread's events
    // going meanwhile: the stop closes the audio recorder there).
    if (stopThread_.joinable())
        stopThread_.join();
    stopThread_ = NamedThread(QStringLiteral("Capture stop"), [this, onSuccess = std::move(onSuccess), onError = std::move(onError)] {
        asyncStop(onSuccess, onError);
    });
}

void Capture::asyncStop(StopSuccess onSuccess, StopError onError)
{
    try {
        Recording* result = nullptr;
        bool stopped = false;
        VMRError failure;
        try {
            result = stop(true);
            stopped = true;
        } catch (const VMRException& e) {
            failure = VMRError{QStringLiteral("Capture"), 1,
                               {{kErrorDescriptionKey, QCoreApplication::translate("Capture", "Failed to stop capture")},
                                {kErrorFailureReasonKey, e.reason()}}};
        } catch (const std::exception& e) {
            failure = VMRError{QStringLiteral("Capture"), 1,
                               {{kErrorDescriptionKey, QCoreApplication::translate("Capture", "Failed to stop capture")},
                                {kErrorFailureReasonKey, QString::fromUtf8(e.what())}}};
        }
        if (stopped) {
            performOnMainThread(
                [onSuccess, result] {
                    try {
                        onSuccess(result);
                    } catch (const VMRException& e) {
                        VMR_LOG_ERROR(Application, "Error while sending success message for %@, %@",
                                      result ? result->finalName() : QStringLiteral("(null)"), e.description());
                        recordStopFault(e);
                    } catch (const std::exception& e) {
                        const VMRException wrapped(QStringLiteral("Capture"), QString::fromUtf8(e.what()));
                        VMR_LOG_ERROR(Application, "Error while sending success message for %@, %@",
                                      result ? result->finalName() : QStringLiteral("(null)"), wrapped.description());
                        recordStopFault(wrapped);
                    }
                },
                false);
        } else {
            performOnMainThread(
                [onError, failure] {
                    try {
                        onError(failure);
                    } catch (const std::exception& e) {
                        VMR_LOG_ERROR(Application, "Error notifying delegate of capture stop error: %@", QString::fromUtf8(e.what()));
                    }
                },
                false);
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error during _asyncStop: %@. Will try to call failure method.", QString::fromUtf8(e.what()));
        const VMRError failure{QStringLiteral("Capture"), 1,
                               {{kErrorDescriptionKey, QCoreApplication::translate("Capture", "Failed to stop the capture")},
                                {kErrorFailureReasonKey, QString::fromUtf8(e.what())}}};
        performOnMainThread(
            [onError, failure] {
                try {
                    onError(failure);
                } catch (const std::exception& e2) {
                    VMR_LOG_ERROR(Application, "Unable to call failure method on main. Error: %@. Original error was: %@",
                                  QString::fromUtf8(e2.what()), failure.description());
                }
            },
            false);
    }
    std::lock_guard guard(monitor_);
    asyncStopInProgress_ = false;
}

void Capture::recordStopFault(const VMRException& exception)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setObject(kAsyncStopFault,
                       stringWithFormat("%@\r\n%@", exception.reason(), NSExceptionStackTrace::stackTraceForException(exception)));
    // Written and forced to disk before the stop thread goes on: a crash that follows keeps it.
    defaults.synchronize();
}

QString Capture::stopFault() { return UserDefaults::standard().stringForKey(kAsyncStopFault); }

void Capture::clearStopFault()
{
    UserDefaults::standard().removeObjectForKey(kAsyncStopFault);
    UserDefaults::standard().synchronize();
}
