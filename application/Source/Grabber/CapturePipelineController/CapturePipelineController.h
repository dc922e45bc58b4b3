#pragma once
// The spine of the capture engine: one per capture session, for the live preview as well as for
// a recording. It owns the three stages (grabber, disk stage and, for a recording, compressor),
// the pool of reusable OpenGL frames (the idle pile) and the two queues between the stages
// (pre-disk and pre-compress), routes every grabbed frame, and takes part in the movie's
// checkpoints and preroll.
//
// Threads that call in: the capture thread (frame pool, capture rectangle, routing), the
// disk-stage thread (DiskStageCallbacks), the compressor thread (QuicktimeCompressorCallbacks),
// the checkpointer's thread (MediaCheckpointOperations) and the session's thread (construction,
// start, pause, stop, abort, dispose and the queries). The counts and flags that several threads
// read are atomic; the pool has its recursive lock, each queue its own lock, the grabber's
// teardown the grabber lock (which the grabber() accessor waits for at most 1/60 s).
//
// Ownership: made by create() and held in a std::shared_ptr. The owner stops the pipeline, waits
// for the drain (or aborts it) and calls dispose() before it lets the last reference go;
// dispose() refuses a pipeline that still runs or drains. A pipeline destroyed without
// dispose() is aborted with its disk files kept, so that no thread outlives it and nothing
// stored is lost.

#include "CapturePipelineDelegate.h"
#include "CaptureRateControl.h"
#include "CaptureRectProvider.h"
#include "CompositionManagement.h"
#include "DiskStageCallbacks.h"
#include "FrameQueue.h"
#include "MediaCheckpointer.h"
#include "PipelineStages.h"
#include "QuicktimeCompressorCallbacks.h"

#include <QRectF>
#include <QSizeF>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CompositorRegistry;
class CompositorRegistryHost;
class DBStateStore;
class ProxyRawFrame;
class GLCapturedRawFrame;
class RawFrame;
class SavedSettings;
class Statistics;
class VMRMovie;
class KeyedArchiver;
class KeyedUnarchiver;
struct QTTime;

// Posted when the checkpointer's preroll begins and when it completes (sender: the controller).
inline const QString kPrerollingStartedNotification = QStringLiteral("prerollingStartedNotification");
inline const QString kPrerollingEndingNotification = QStringLiteral("prerollingEndingNotification");
// The pipeline's state rows in the frame database (its momento and its compressor's).
inline const QString kCapturePipelineControllerState = QStringLiteral("cpcState");
inline const QString kCompressorState = QStringLiteral("compressorState");

// What the stop of a take measured that its completion applies to the movie: how far each sound
// track is moved against the picture (host ticks; a track ID of -1 names no track) and where the
// take ends (host ticks after its first picture; 0: where its picture ends). The frame database
// keeps it beside the stored frames, so that a take whose completion was cut off is completed at
// the next start as its stop would have completed it.
struct TakeCompletion {
    int32_t micTrackID = -1;
    int64_t micLag = 0;
    int32_t systemTrackID = -1;
    int64_t systemLag = 0;
    int64_t end = 0;
};
inline const QString kTakeCompletionState = QStringLiteral("takeCompletion");

class CapturePipelineController : public DiskStageCallbacks,
                                  public QuicktimeCompressorCallbacks,
                                  public MediaCheckpointOperations,
                                  public CompositionManagement,
                                  public std::enable_shared_from_this<CapturePipelineController> {
public:
    // Disk-stage switch states.
    enum DiskStageState : int32_t { kDiskStageOff = 0, kDiskStageWaitingForKeyframe = 1, kDiskStageOn = 2 };
    // Low-CPU modes of the preset.
    enum LowCPUMode : int32_t { kDiskStageDisabled = 0, kDiskStageAuto = 1, kDiskStageAlwaysOn = 2 };

    // Pooled frames in existence above which frame requests are refused.
    static constexpr int kMaximumPooledFrames = 19;
    // Frames waiting for the disk stage above which requests are refused.
    static constexpr int kMaximumPreDiskFrames = 29;
    // Frames waiting for the compressor (with the disk stage disabled) above which requests are refused.
    static constexpr int kMaximumPreCompressFrames = 49;
    // A compressor backlog above this switches the disk stage on (automatic mode).
    static constexpr int kDiskStageSwitchOnBacklog = 14;
    // Frames waiting for the disk stage above which the compressor stops taking proxy frames
    // until the disk stage has emptied its queue.
    static constexpr int kCompressorHoldOffPreDiskFrames = 5;

    // A preview pipeline when movie or videoSettings is null, a recording pipeline otherwise.
    // Null when the grabber cannot be made. The provider and the factory must outlive the
    // pipeline.
    static std::shared_ptr<CapturePipelineController> create(const QSizeF& outputSize, bool useYUV, double captureRate,
                                                             CaptureRectProvider* rectProvider, int32_t diskMode,
                                                             bool variableFrameDurations, int32_t lowCPUMode,
                                                             std::shared_ptr<VMRMovie> movie,
                                                             std::shared_ptr<SavedSettings> videoSettings,
                                                             PipelineStageFactory& stages);
    // A pipeline without grabber that completes the interrupted recording of movie (the
    // temporary movie, readable up to its last checkpoint) from the frame database db: its
    // configuration and its compressor's timing come from db's state rows, its compressor
    // appends to the movie. bulkFile is not used here (reconstructFramesFromDB takes it).
    // The disk mode is 2, so the disk-stage files stay until the caller has the finished movie
    // and calls removeSupportingFiles. Raises "Resume" for missing state rows and a stored rate
    // of 0 or less, and passes on the archive's and the stages' exceptions. The factory must
    // outlive the pipeline; its grabber is not asked for.
    // Call order: start (or resumeCompression), reconstructFramesFromDB, stop, wait until
    // stopping() is false, dispose; on a failure abortButKeepFiles.
    static std::shared_ptr<CapturePipelineController> initForResumeWithMovie(std::shared_ptr<VMRMovie> movie,
                                                                             std::shared_ptr<DBStateStore> db,
                                                                             const QString& bulkFile,
                                                                             PipelineStageFactory& stages);
    ~CapturePipelineController() override;
    CapturePipelineController(const CapturePipelineController&) = delete;
    CapturePipelineController& operator=(const CapturePipelineController&) = delete;

    // --- configuration and queries ---
    QSizeF outputSize() const override { return outputSize_; }
    QSizeF roundedOutputSize() const override { return roundedOutputSize_; }
    QSizeF maxCaptureSize() const { return maxCaptureSize_; }
    bool useYuvPipeline() const { return useYuvPipeline_; }
    bool variableFrameDurations() const { return variableFrameDurations_; }
    int32_t diskMode() const override { return disk_stage_mode_; }
    int32_t lowCPUMode() const { return lowCPUMode_; }
    bool diskStageDisabled() const { return lowCPUMode_ == kDiskStageDisabled; }
    bool diskStageAuto() const { return lowCPUMode_ == kDiskStageAuto; }
    bool diskStageAlwaysOn() const { return lowCPUMode_ == kDiskStageAlwaysOn; }
    int32_t diskStageState() const { return disk_stage_state_.load(); }
    bool diskStageOn() const { return disk_stage_state_.load() == kDiskStageOn; }
    // After stop(): returns once the disk stage has stored the frames it was given and made them
    // durable (at once without a disk stage).
    void waitForTheDiskStageToStore();
    bool diskStageOnWithWorkRemaining() const override { return diskStageOn(); }
    uint32_t maxDiskStageFrames() const override { return 30; }
    // The grabber exists and start() was called.
    bool running() override;
    bool stopping() const override { return stopping_.load(); }
    uint64_t endOfRecordingTimestamp() const override { return endOfRecordingTimestamp_.load(); }
    bool paused() const { return paused_.load(); }
    void setPaused(bool paused)
    {
        paused_.store(paused);
        pauseChanges_.fetch_add(1);
    }
    uint32_t pauseChanges() const override { return pauseChanges_.load(); }
    bool pipelinePaused() const override { return paused_.load(); }
    // Counts, read without the locks.
    int32_t preCompressFrames() const { return preCompressCount_.load(); }
    uint32_t preDiskStageFrames() const override { return uint32_t(preDiskCount_.load()); }
    int32_t glFrames() const { return glFramesCount_.load(); }
    int32_t idleFrames() const { return idleCount_.load(); }
    // Pooled frames made so far (frames retired by ageing and made again count each time).
    int32_t framesMade() const { return framesMade_.load(); }
    // Times the heap was asked to give a drained backlog's memory back to the system.
    int32_t heapGiveBacks() const { return heapGiveBacks_.load(); }
    int32_t framesRemainingToBeCompressed() const override { return preCompressCount_.load() + preDiskCount_.load(); }
    bool usingDMA();
    uint32_t rendererID();
    int32_t totalUsedFrames();
    QRectF captureBounds();
    void setCheckForCaptureGuideDuringUpdates(bool check);
    bool checkForCaptureGuideDuringUpdates() const { return checkForCaptureGuideDuringUpdates_.load(); }
    // The movie's path; raises "Pipeline" "Movie exists, but it has no name." without one.
    QString filename() const override;
    std::shared_ptr<VMRMovie> movie() const;
    void setMovie(std::shared_ptr<VMRMovie> movie);
    std::shared_ptr<SavedSettings> videoSettings() const override;
    void setVideoSettings(std::shared_ptr<SavedSettings> settings);
    CapturePipelineDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(CapturePipelineDelegate* delegate) { delegate_.store(delegate); }
    CaptureRectProvider* rectProvider() const { return rectProvider_; }
    // Both recursive; take them with a deadline through tryLockFor.
    std::recursive_timed_mutex& captureGuideLock() { return captureGuideLock_; }
    std::recursive_timed_mutex& grabberLock() { return grabberLock_; }
    // Waits for the lock until it is got or the time is up; true: the caller holds it (and unlocks).
    static bool tryLockFor(std::recursive_timed_mutex& lock, std::chrono::microseconds timeout);
    std::recursive_mutex& framePoolLock() { return framePoolLock_; }
    // The grabber, or null when it is gone or its lock was not got within 1/60 s (while stop
    // tears it down).
    std::shared_ptr<PipelineGrabber> grabber();
    bool hasCompressor() const { return compressor_ != nullptr; }
    PipelineDiskStage* diskStage() const { return disk_.get(); }
    PipelineCompressor* compressor() const { return compressor_.get(); }

    bool gammaCorrection() const override { return gammaCorrection_.load(); }
    void setGammaCorrection(bool on) { gammaCorrection_.store(on); }
    bool colourCorrection() const override { return colourCorrection_.load(); }
    void setColourCorrection(bool on) { colourCorrection_.store(on); }
    bool useRec709() const override { return useRec709_.load(); }
    bool yuvFrames() const override { return useYuvPipeline_; }
    void setUseRec709(bool on) { useRec709_.store(on); }
    bool pauseFinalCompressor() const { return pauseFinalCompressor_.load(); }
    void setPauseFinalCompressor(bool hold) { pauseFinalCompressor_.store(hold); }
    bool compressorIsPaused() const override { return pauseFinalCompressor(); }

    // --- rates ---
    // The effective rate: max(1, min(refresh rate, back-pressure limit, the session's rate)).
    float desiredCaptureRate() const override;
    void setDesiredCaptureRate(double rate) { desiredCaptureRate_.store(rate); }
    float actualCaptureRate() const override { return float(actualCaptureRate_.load()); }
    float originalRequestedRate() const override { return float(originalRequestedRate_); }
    double loadFactor() const { return loadFactor_.load(); }
    // The display's refresh rate, asked of the grabber once (60 for one that says 0.1 Hz or less).
    double screenRefreshRate();

    // --- rate control, statistics, keep-awake ---
    // One rate update (the grabber's rate timer).
    void updateCaptureRateLimits();
    CaptureRateControl& rateControl() { return *rateControl_; }
    float idealPreviewRate() const { return rateControl_->idealPreviewRate(); }
    double idealNoDiskStageRate() const { return rateControl_->idealNoDiskStageRate(); }
    double compressorRate() const;
    double diskStageRate() const { return rateControl_->diskStageRate(); }
    bool collectStatistics() const { return collectStatistics_.load(); }
    // On: a table limited to 60 s of rows (made once, kept when switched off).
    void setCollectStatistics(bool on);
    std::shared_ptr<Statistics> stats() const;
    void setStats(std::shared_ptr<Statistics> stats);
    // Where the table is saved when a recording is disposed: "~/Desktop/<movie name> stats.csv".
    QString statisticsExportPath() const;
    bool preventSleepWhileCompressing() const { return rateControl_->preventSleepWhileCompressing(); }
    void setPreventSleepWhileCompressing(bool on) { rateControl_->setPreventSleepWhileCompressing(on); }
    // Tells the system of user activity at most every 15 s (the keep-awake interval) while
    // recording: forced for every frame the grabber asks for, and for every frame the compressor
    // takes when preventSleepWhileCompressing is on, so a backlog encoded after the stop keeps
    // the desktop awake until its last frame.
    void dontGoToSleep(bool force);
    void setKeepAwakeInterval(double seconds) { rateControl_->setKeepAwakeInterval(seconds); }
    // Times the system was told (for the diagnostics).
    int systemPokes() const { return systemPokes_.load(); }
    void frameSkipNotification(const std::shared_ptr<RawFrame>& frame, int32_t numSkipped, int32_t icmFrameNum) override;

    // --- capture rectangle (capture thread) ---
    // The provider's rectangle, no larger than the largest texture and pushed back inside the
    // union of the displays.
    QRectF captureRect();
    QRectF willCaptureFrom(const IntRect& area);
    void textureGrabCompleted();
    QRectF ownPreviewOnScreen();

    // --- frame pool and routing ---
    // A frame to fill, or null while the pipeline throttles.
    std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle();
    // Any thread. Frames that are not pooled frames (proxies) are left alone; after stop the
    // frame is released instead of pooled.
    void returnFrameToIdlePile(const std::shared_ptr<RawFrame>& frame) override;
    // Ages the idle frames; retires those idle for more than 20 passes.
    void deleteTexturesForIdleGLFrames();
    // The grabber rebuilt its contexts: every pooled frame's and overlay's texture is gone.
    void openGLHasChanged();

    // --- overlays ---
    // Ignored for none and after stop; "Compositing" exceptions for a missing or taken name.
    void addCompositor(const std::shared_ptr<Compositor>& compositor) override;
    void removeCompositor(const std::shared_ptr<Compositor>& compositor) override;
    // The registry of the overlays and their composited images (the grabber's compositing).
    CompositorRegistry& compositors() { return *compositors_; }
    // The grabber hands over every filled frame (capture thread).
    void doWhateverWithGrabbedFrame(const std::shared_ptr<RawFrame>& frame);
    void pushFrameOntoPreCompressQueue(const std::shared_ptr<RawFrame>& frame) override;
    std::shared_ptr<RawFrame> getFrameForDiskStage() override;
    void askForKeyframe() override;
    // The pipeline's part of the state rows a resume reads back (CapturePipelineState.cpp).
    void storeMomento(KeyedArchiver& coder) const;
    void restoreMomento(KeyedUnarchiver& coder);
    bool isFrameForCompressor() override;
    std::shared_ptr<RawFrame> getFrameForCompressor() override;
    bool shouldThrottle();
    void sendThrottleSignal();

    // --- lifecycle ---
    void start();
    // Toggles the grabber's pause; answers the new state (false without a grabber).
    bool pause();
    float elapsedPauseTime();
    // What the grabber's finished pauses left out (PipelineGrabber::pausedTicksLeftOut); after
    // stop(), what they had left out by then; -1 when the pipeline never had a grabber to ask.
    int64_t pausedTicksLeftOut();
    // Host time at which the movie's picture ends: the moment of stop(), or the start of the
    // pause it stopped in; 0 before stop() or without a grabber.
    uint64_t pictureEndHostTime() const { return pictureEndHostTime_.load(); }
    // stop() came while the grabber was paused.
    bool stoppedWhilePaused() const { return stoppedWhilePaused_.load(); }
    QTTime recordingTime();
    uint64_t timeWhenPipelineStarted() const { return timeWhenPipelineStarted_.load(); }
    // Host times of the first and the latest grabbed frame (0 until then).
    int64_t firstFrameMicroseconds() const { return firstFrameMicroseconds_.load(); }
    int64_t lastFrameMicroseconds() const { return lastFrameMicroseconds_.load(); }
    void stop();
    void finalCompressorHasCompleted() override;
    // Logged and kept as writeFailure(); the first failure of a recording is passed to the
    // delegate's recordingFailed (the count of lost frames follows once the writer has stopped).
    void videoWriteFailed(int status, int framesLost) override;
    // The disk stage's volume is full: told like a failed video write (once), and the take
    // cannot go on (takeCannotGoOn).
    void diskStageCannotStore(const QString& folder) override;
    // The recording's storage failed while it recorded: its session is to end the take.
    bool takeCannotGoOn() const { return takeCannotGoOn_.load(); }
    // The grabber's screen source ended for good: the take cannot go on either, and the user is
    // told once, with why (any thread).
    void screenSourceFailed(const QString& why);
    // The movie lacks frames that only the disk stage's files hold (its video writes failed
    // after the stage had stored frames): those files are the take's picture and must be kept.
    bool diskStageHoldsFramesTheMovieLacks() const;
    // What the user is told of the recording's failed video writes: how much was lost and why
    // (a full disk with its folder and free space); empty while every frame was written.
    QString writeFailure() const;
    // The account of a failed write (status from the movie layer) of the movie at moviePath.
    static QString writeFailureMessage(int status, int framesLost, const QString& moviePath);
    // Why nothing more can be written in the folder: its disk is full, with its free space.
    static QString diskFullReason(const QString& folder);
    // Stops (unless stopping) and disposes of the stages; queued frames are discarded.
    void abort();
    // The same, keeping the disk stage's files for a later resume.
    void abortButKeepFiles();
    void removeSupportingFiles();
    // The disk stage's files stay when the stages go, for a later resume.
    void keepSupportingFiles();
    void disposeChildObjects();
    // The owner's last call before it lets the pipeline go. Raises "PipelineController" while
    // the grabber exists or the compressor drains; the pipeline is unchanged then.
    void dispose();
    bool disposed() const { return disposed_.load(); }
    void pauseAndPrepareForResume();
    // Stores the pipeline's state rows in the disk stage's database.
    void storeState();
    void storeStateRows();
    // After stop(): keeps what the completion of the take applies in the disk stage's database,
    // made durable at once (nothing without a disk stage; a failure is logged).
    void keepForTheCompletion(const TakeCompletion& completion);
    // What a take's stop kept for its completion; none in a database without it (one left by a
    // take that never stopped, or by an older version).
    static std::optional<TakeCompletion> storedTakeCompletion(DBStateStore& db);

    // --- resume (CapturePipelineResume.cpp) ---
    // Rebuilds the frames the movie is missing from the disk-stage files and queues them for
    // the compressor, oldest first. Raises "Resume" when the bulk file does not exist and passes
    // on the reader's exceptions; the frames queued before stay queued.
    void reconstructFramesFromDB(const QString& bulkFile, const std::shared_ptr<DBStateStore>& db);
    // Each rebuilt frame's number (the resuming thread); read by the progress poller.
    void reconstructionProgress(int32_t frameNo) { currentResumeFrame_.store(frameNo); }
    // The first and last frame numbers stored in the frame database, and the frame being
    // rebuilt: a resume's progress is (current - first) / (last - first).
    int32_t firstResumeFrame() const { return firstResumeFrame_.load(); }
    int32_t lastResumeFrame() const { return lastResumeFrame_.load(); }
    int32_t currentResumeFrame() const { return currentResumeFrame_.load(); }
    // Host ticks of the compressor's first compressed frame (0 before one, or without compressor).
    uint64_t timeOfFirstCompressedFrame() const;
    // The movie's last two seconds read back as frames stamped from firstTimeStamp on, one frame
    // duration of host time apart. A picture that cannot be read is logged and left out.
    std::vector<std::shared_ptr<ProxyRawFrame>> constructSomeFramesFromMovie(uint64_t firstTimeStamp);
    // Starts the compressor of a resumed pipeline (started is set); nothing while the disk stage
    // is disabled.
    void resumeCompression();

    // --- checkpoints and preroll (MediaCheckpointOperations) ---
    void acceptCheckpointer(MediaCheckpointer* checkpointer) override;
    void releaseCheckpointer() override;
    int checkpointStarting() override;
    void checkpointYourMediaPlease() override;
    void checkpointEnded() override {}
    void checkpointAndEndEditing();
    void prerollRequired() override;
    bool prerollingCompleted(MediaCheckpointer* checkpointer) override;
    void prerollCompleted() override;
    bool expectPreroll() const { return expectPreroll_.load(); }
    void setExpectPreroll(bool expect) { expectPreroll_.store(expect); }
    bool ourPrerollComplete() const { return ourPrerollComplete_.load(); }
    // A preroll was asked for, and no picture of the recording proper (timed after its end) has
    // been handed on yet: a still screen then gives its picture at every tick, so that the
    // recording has one however long the screen keeps still.
    bool awaitingPictureAfterPreroll() const
    {
        return expectPreroll_.load() && (!ourPrerollComplete_.load() || !pictureSincePreroll_.load());
    }
    void setOurPrerollComplete(bool complete) { ourPrerollComplete_.store(complete); }
    QString description() const override { return QStringLiteral("<CapturePipelineController>"); }

private:
    CapturePipelineController(PipelineStageFactory& stages);
    void commonInit();
    void makeCompositorRegistry();
    std::shared_ptr<PipelineGrabber> grabberField() const;
    bool prerollPending() const { return expectPreroll_.load() && !ourPrerollComplete_.load(); }
    void removeFromPool(const std::shared_ptr<GLCapturedRawFrame>& frame);
    // Runs send with the delegate that is set when the main thread gets to it (none: nothing).
    void postToDelegate(std::function<void(CapturePipelineDelegate&, CapturePipelineController&)> send);
    // Keeps the account of a failed write (replacing an earlier one when asked) and passes the
    // recording's first to the delegate.
    void noteWriteFailure(const QString& message, bool replaceEarlier);
    void abortKeeping(bool keepFiles);
    void storeStateAndCheckpointDiskStage();

    PipelineStageFactory& stages_;

    // Configuration.
    QSizeF outputSize_;
    QSizeF roundedOutputSize_;
    QSizeF maxCaptureSize_;
    bool useYuvPipeline_ = false;
    int32_t disk_stage_mode_ = 0;
    int32_t lowCPUMode_ = 0;
    bool variableFrameDurations_ = false;
    CaptureRectProvider* rectProvider_ = nullptr;
    std::atomic<CapturePipelineDelegate*> delegate_{nullptr};
    mutable std::mutex movieLock_; // movie_, videoSettings_ and writeFailure_
    QString writeFailure_;
    std::atomic<bool> videoWritesFailed_{false};
    std::atomic<bool> takeCannotGoOn_{false};
    std::atomic<bool> screenSourceFailed_{false};
    std::shared_ptr<VMRMovie> movie_;
    std::shared_ptr<SavedSettings> videoSettings_;
    int32_t minX_ = 0, maxX_ = 0, minY_ = 0, maxY_ = 0;

    // Rates and times.
    std::atomic<double> desiredCaptureRate_{0};
    std::atomic<double> actualCaptureRate_{0};
    double originalRequestedRate_ = 0;
    std::atomic<double> loadFactor_{0.5};
    std::atomic<double> screenRefreshRate_{-1};
    std::atomic<int64_t> firstFrameMicroseconds_{0}; // written on the capture thread
    std::atomic<int64_t> lastFrameMicroseconds_{0};
    std::atomic<uint64_t> timeWhenPipelineStarted_{0};
    std::atomic<uint64_t> endOfRecordingTimestamp_{0}; // set by stop()
    std::atomic<uint64_t> pictureEndHostTime_{0};      // set by stop()
    std::atomic<int64_t> pausedTicksAtStop_{-1};       // set by stop(): the grabber goes with it
    std::atomic<bool> stoppedWhilePaused_{false};

    // Stages.
    mutable std::mutex grabberFieldLock_; // the grabber_ pointer itself, for the pool's direct use
    std::shared_ptr<PipelineGrabber> grabber_;
    std::unique_ptr<PipelineDiskStage> disk_;
    std::unique_ptr<PipelineCompressor> compressor_;
    bool throttleRule(bool reduceLoad);
    bool shouldThrottleQuietly();
    void saveStatistics();
    std::unique_ptr<CaptureRateControl> rateControl_;
    mutable std::mutex statsLock_;
    std::shared_ptr<Statistics> stats_;
    std::atomic<bool> collectStatistics_{false};
    std::atomic<int> systemPokes_{0};

    // Pool and queues.
    std::recursive_mutex framePoolLock_;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> idle_;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> allGLFrames_;
    int32_t nextFrameUid_ = 0;
    std::atomic<int32_t> framesMade_{0};
    // A backlog's memory (compressor thread): once a queue held more than kBacklogFrames and
    // no more than kShortQueue frames wait again, the heap gives its free pages back
    // kFramesAfterBacklog frames later, when the pool has retired the frames the backlog made
    // (21 ageing passes, two a frame) and the encoder has let go of the last of them.
    static constexpr int32_t kBacklogFrames = 14;
    static constexpr int32_t kShortQueue = 2;
    static constexpr int32_t kFramesAfterBacklog = 30;
    int32_t deepestBacklog_ = 0;
    int32_t framesSinceBacklogDrained_ = 0;
    std::atomic<int32_t> heapGiveBacks_{0};
    void giveBackMemoryAfterBacklog(int32_t waiting);
    std::mutex preDiskLock_;
    FrameQueue preDisk_{64};
    std::mutex preCompressLock_;
    FrameQueue preCompress_{256};
    std::atomic<int32_t> idleCount_{0};
    std::atomic<int32_t> glFramesCount_{0};
    std::atomic<int32_t> preDiskCount_{0};
    std::atomic<int32_t> preCompressCount_{0};
    std::atomic<int32_t> disk_stage_state_{kDiskStageOff};
    std::atomic<bool> compressorTemporarilyDisabled_{false};

    // Flags.
    std::atomic<bool> started_{false};
    std::atomic<bool> stopCalled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<uint32_t> pauseChanges_{0};
    std::atomic<bool> expectPreroll_{false};
    std::atomic<bool> ourPrerollComplete_{true};
    std::atomic<bool> pictureSincePreroll_{false};
    std::atomic<bool> diskStateStoredInDB_{false};
    std::atomic<bool> pauseFinalCompressor_{false};
    std::atomic<bool> gammaCorrection_{false};
    std::atomic<bool> colourCorrection_{false};
    std::atomic<bool> useRec709_{false};
    std::atomic<bool> checkForCaptureGuideDuringUpdates_{false};
    std::atomic<bool> disposed_{false};

    // Resume progress.
    std::atomic<int32_t> firstResumeFrame_{0};
    std::atomic<int32_t> lastResumeFrame_{0};
    std::atomic<int32_t> currentResumeFrame_{0};
    // Movie time of the resumed movie's last whole frame (below -1: not resumed).
    int64_t resumeMovieLastFrame_ = -2;

    // Locks.
    std::recursive_timed_mutex grabberLock_;
    std::recursive_timed_mutex captureGuideLock_;
    // The controller's own monitor: checkpoints and the checkpointer.
    mutable std::recursive_mutex monitor_;
    MediaCheckpointer* checkpointer_ = nullptr;

    // Overlays (the host before the registry that uses it).
    std::unique_ptr<CompositorRegistryHost> compositorHost_;
    std::unique_ptr<CompositorRegistry> compositors_;
};
