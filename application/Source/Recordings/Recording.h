#pragma once
// One movie known to the recordings bar (entity "Recording" of the recordings store
// "GlimtraRecordings.xml"): a movie a capture session has just stopped whose last frames are still
// being compressed, a movie rebuilt after a crash, a finished movie in the movies folder, or one the
// user dragged in. Until its movie is complete it holds the pipeline and audio recorder it took
// over from the capture session.
//
// The movie file is followed through its alias (path + device + inode), so a movie the user
// renames or moves on its volume is still found. A movie that cannot be found (deleted, or on a
// volume that is not mounted) is reported missing; its record is kept.
//
// Threads: main thread, unless a method says otherwise. The transient state (pipeline, recorder,
// movie, caches, stage flags) has its own lock, so the creators and the capture session's
// setters may run on the session's stop thread.

#include "ManagedObject.h"

#include "Threads.h"
#include "VMROperationBase.h"

#include <QDateTime>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class CapturePipelineController;
class DBStateStore;
class ObjectContext;
class VMRAudioRecorder;
class VMRMovie;
struct TakeCompletion;
class VMRError;
class MovieFile;
class HostedMediaService;
class UploadJob;

// The mixdown request that crosses to the mixdown thread: the movie and the path of its copy.
struct MuxRequest {
    QString source;
    QString copy;
};

class Recording : public ManagedObject, public OperationProgress {
public:
    Recording(const EntityDescription& entity, ObjectContext* context);
    ~Recording() override;

    // Makes Recording the class of its entity; once per process, any thread.
    static void registerClasses();

    // ---- creation
    // The new recording of a just-stopped capture, or nullptr when the movie is null. Any thread:
    // the capture session calls it from its stop, holding its own locks.
    static Recording* createNew(std::shared_ptr<VMRMovie> movie, const QString& finalName,
                                std::shared_ptr<CapturePipelineController> videoCapture,
                                std::shared_ptr<VMRAudioRecorder> audioCapture, ObjectContext* context,
                                bool mixAudioTracksTogether);
    // A recording of a movie that needs no work (dragged into the bar, or resumed and moved
    // unchanged); nullptr for an empty path. Any thread.
    static Recording* createWithMovie(const QString& path, ObjectContext* context);
    // The recording of a temporary movie whose frames are being rebuilt after a crash; nullptr
    // when the movie is null. Its sound ends with its picture. Any thread.
    static Recording* createByResumingWith(std::shared_ptr<VMRMovie> movie, const QString& finalName,
                                           std::shared_ptr<CapturePipelineController> videoCapture,
                                           ObjectContext* context);
    // The first recording of the list whose movie is at path and that is neither a fault nor
    // deleted; nullptr when none.
    static Recording* recordingWithName(const QString& path, const QList<Recording*>& within);
    static bool recordingExistsWithName(const QString& path, const QList<Recording*>& within);

    // ---- timing facts the capture session hands over right after creating the recording
    // (host-clock ticks, VMR_USECONDS_TIMESCALE per second; a cut position counts from the start
    // of the capture pipeline; 0 = no cut / no shift).
    void setUSecondsToTrimFromEnd(int64_t ticks);
    void setMicTrackLag(int64_t ticks);
    void setSfTrackLag(int64_t ticks);
    void setMicTrackID(int trackID);
    void setSysAudioTrackID(int trackID);

    int64_t uSecondsToTrimFromEnd() const;
    int64_t micTrackLag() const;
    int64_t sfTrackLag() const;
    int micTrackID() const;
    int sysAudioTrackID() const;

    // ---- stored attributes
    QString finalName() const;
    void setFinalName(const QString& path);
    QString uploadURL() const;
    void setUploadURL(const QString& url);
    bool hasBeenUploaded() const;
    void setHasBeenUploaded(bool uploaded);
    QString lastErrorMessage() const;
    void setLastErrorMessage(const QString& message);
    int64_t lastErrorCode() const;
    void setLastErrorCode(int64_t code);
    QString lastUploadLog() const;
    void setLastUploadLog(const QString& log);
    QString lastErrorAction() const;
    void setLastErrorAction(const QString& action);
    // The stored form of the movie's alias (empty: none).
    QByteArray alias() const;

    // ---- the movie file
    // Where the movie file is now (through the cache, then the alias); empty when it cannot be
    // found.
    QString filename() const;
    // Points the recording at a file (a new alias of it).
    void setFilename(const QString& path);
    // The record has an alias but the file cannot be found: the tile shows a missing movie.
    bool movieIsMissing() const;
    // No file at the alias's paths nor found by a search, on a volume that is there.
    bool movieIsGoneForGood() const;
    void recacheMovieProperties();
    QDateTime creationDate() const;
    // Ascending order of the movies' creation dates (-1, 0, 1).
    int compareByCreationDate(const Recording* other) const;
    // True when the movie's file name is the temporary file named by path or one of the disk
    // stage's companions of it (<name>-db, <name>-bulk).
    bool ownsTemporaryFile(const QString& path) const;
    bool isMovieValid() const;
    // A newly opened read-only movie of the file; raises "CannotOpenMovie".
    std::unique_ptr<MovieFile> nonAutoreleasedImmutableQTMovie() const;
    // Seconds; 0 when the movie cannot be read.
    double duration() const;
    // Raise "CannotOpenMovie" when the movie cannot be opened.
    bool hasMultipleAudioTracks() const;
    bool anyTrackHasOverTwoChannels() const;
    bool exists() const;
    bool existsAndHasLengthGreaterThanZero() const;

    // ---- transient state
    std::shared_ptr<VMRMovie> movie() const;
    void setMovie(std::shared_ptr<VMRMovie> movie);
    std::shared_ptr<CapturePipelineController> videoCapture() const;
    void setVideoCapture(std::shared_ptr<CapturePipelineController> pipeline);
    std::shared_ptr<VMRAudioRecorder> audioCapture() const;
    void setAudioCapture(std::shared_ptr<VMRAudioRecorder> recorder);
    bool mixAudioTo2ch() const;
    void setMixAudioTo2ch(bool mix);
    bool aborted() const { return aborted_.load(); }
    void setAborted(bool aborted) { aborted_.store(aborted); }
    bool resuming() const { return resuming_.load(); }
    void setResuming(bool resuming);
    // How far the rebuild of a resuming recording's frames has got, 0 to 1: from the resume
    // pipeline's frame numbers while it has one, else the value set last.
    float resumeProgress() const;
    void setResumeProgress(float progress) { resumeProgress_.store(progress); }
    // (current - first) / (last - first); 0 when first == last or nothing was rebuilt yet.
    static float resumeProgressFor(int32_t first, int32_t last, int32_t current);
    int framesInQueueWhenCreated() const { return framesInQueueWhenCreated_.load(); }
    void setFramesInQueueWhenCreated(int frames) { framesInQueueWhenCreated_.store(frames); }
    QSizeF cleanApertureSize() const;
    void setCleanApertureSize(const QSizeF& size);
    float muxerProgress() const { return muxerProgress_.load(); }
    void setMuxerProgress(float progress);
    bool hasMuxerStage() const { return hasMuxerStage_.load(); }
    void setHasMuxerStage(bool running);
    // Cached facts about the movie file ("filename", "movieIsValid", "movieDuration").
    QVariantMap propertiesCache() const;

    // ---- stages
    bool hasCompressorStage() const;
    bool hasUploaderStage() const;
    bool creatingThumbnails() const;
    // Announces creatingThumbnails again (the argument is not used: the cache knows).
    void setCreatingThumbnails(bool creating);
    bool doingVisualTandrelWork() const;
    bool isPerformingWork() const;

    // ---- status of the tile (asked on every progress tick while the recording works)
    float workProgress();
    QString progressDescription() const;
    // What progressDescription() names each stage of the work, in the order it checks them.
    static QStringList stageDescriptions();
    // Whether the stage of that index (of stageDescriptions) has gone kWorkerSilence without an
    // answer of the worker's: the mixdown, or the thumbnails. Its tile says so.
    bool waitsForTheWorker(int stage) const;
    QString workIconPath() const;
    // A thumbnail near the position (0 to 1 of the duration) or a placeholder; a null image while
    // none can be given yet. A resuming movie answers the resuming picture and, through error,
    // "Resuming..." (domain "Recording", code 1).
    QImage frameForTimeInPercent(float position, VMRError* error = nullptr);

    // ---- the compressor stage
    void pauseCompressor();
    void resumeCompressor();
    void abortCompressionStage();

    // ---- finishing (main thread unless said)
    // A compressor stage whose pipeline has stopped stopping, and not resuming.
    bool hasCompressorAndHasFinished() const;
    float compressorProgress();
    // Closes, cleans up, cuts, shifts, moves and (when asked) mixes down the movie; raises
    // "Recording" when the compression still runs or there is no movie. When the move to the
    // final name fails, the movie stays where it was, the recording keeps pointing at it and
    // lastErrorMessage says why (no mixdown is started then); the answer is that reason (empty
    // when the movie reached its final name), for the user to be told.
    // A recording whose video could not all be written shows that on its tile ("Failed to
    // record" and the pipeline's account), and its sound ends with its last picture.
    QString completeVideoRecording();
    // The same, with the work on the disks on a thread of its own (the movie's disks may stall):
    // the main thread records the outcome afterwards and hands done the answer above. Raises as
    // completeVideoRecording() does, before anything has changed.
    void completeVideoRecordingInTheBackground(std::function<void(const QString& moveFailure)> done);
    // Hands the memory the finished take freed back to the system (logged with the amount).
    void giveBackTheTakesMemory();
    // Completion of a take whose frames only its disk stage holds: the temporary movie and the
    // disk stage's files stay for the next start's resume, which this recording names.
    void keepTheTakeForTheNextStart(VMRMovie& movie);
    // The take's video could not all be written (its tile says so); its sound is then cut where
    // its picture ends.
    bool failedToWriteItsTake() const;
    // A recording resumed from the files of a take that failed so: it shows that failure, and
    // is finished like that take.
    void takeOverTheFailureOf(const Recording& take);
    // A recording resumed from the files of a take that was stopped: its movie is completed
    // with what that stop measured (the sound tracks moved into step, the end), as the stop's
    // own completion would have.
    void takeOverTheStopOf(const TakeCompletion& stop);
    void trimFinalVideo();
    static void trimFinalVideo(VMRMovie& movie, int64_t uSecondsToTrimFromEnd);
    // Cuts off what the movie holds after its last picture (the sound that came in while a stop
    // wound down, or that outlasted a failed picture).
    void cutAtTheLastPicture();
    static void cutAtTheLastPicture(VMRMovie& movie);
    // Writes the movie with its edits as one new file at the final name (or a free name beside
    // it) and points the recording at it; false (logged) when that cannot be written either.
    bool writeFinishedMovieToItsFinalLocation(VMRMovie& movie);
    // Any thread: the finished movie written whole at a free name beside finalName; that name,
    // or empty when it could not be written.
    static QString writeFinishedMovieTo(VMRMovie& movie, const QString& finalName);
    // Raises "Recording" when there is nothing to move or the move failed (the movie is kept).
    void moveMovieToItsFinalLocation();
    // Any thread: the movie file moved (or copied) to finalName or a free name beside it, which
    // the movie is pointed at and which is answered; raises "Recording" when it cannot be.
    static QString moveToTheFinalName(VMRMovie& movie, const QString& finalName, bool hasFilename);
    // Moves or copies the movie file to target (a full path), never over a non-empty file (a free
    // "<name>-N.<ext>" beside it is used then); answers the path used. Empty when neither move
    // nor copy worked (the source is kept and *error says why). Any thread.
    static QString moveOrCopyMovie(const QString& source, const QString& target, VMRError* error = nullptr);
    // The requested path, or the free "<name>-N.<ext>" beside it when a non-empty file is there
    // (an empty one, the placeholder of a recording, is removed). Any thread.
    static QString freeNameFor(const QString& requested);
    // Starts the two-channel mixdown when the movie has several sound tracks or one with more
    // than two channels; raises "CannotOpenMovie" when the movie cannot be read.
    void startAudioMuxer();
    // "<folder>/<name without \".premux.\">.muxed.<ext>". Any thread.
    QString temporaryMuxingName() const;
    static QString temporaryMuxingName(const QString& moviePath);
    // The mixdown thread's progress callback.
    bool operation(VMROperationBase& operation, float progress) override;
    void cleanupMuxingOperation(const MuxRequest& request);
    // Saves the store the recording is in (errors are logged).
    void saveStore();
    void finishedWithExtractor();
    // The "Glass" sound when the user asked for it.
    void ping();
    // Waits for the mixdown and upload-watch threads (the recording is about to go).
    void joinThreads();

    // ---- upload state
    std::shared_ptr<UploadJob> uploader() const;
    void setUploader(std::shared_ptr<UploadJob> job);
    bool uploaderHasFinished() const;
    // The job's progress while it runs; once it has ended, stores its result, detaches it and
    // answers 0.
    float uploaderProgress();
    float lastUploaderProgress() const { return lastUploaderProgress_.load(); }
    // The hosting library's media item of this recording, held once found.
    std::shared_ptr<HostedMediaService> vmrMedia();
    void removeVMRMediaReference();
    void updateUploadURLFromMedia(const std::shared_ptr<HostedMediaService>& media);
    bool publishedViaTandrel() const;
    // The link action: the last error when there is one, else the published page (http and https
    // only).
    void showOnWebOrShowError();
    void clearUploadInformation();

    // ---- resuming an interrupted recording (Recording+Resume.cpp)
    // Outcomes of the failed-resume alert.
    enum ResumeErrorOutcome : int {
        kResumeErrorSafety = -1,          // every related file moved into the Safety folder
        kResumeErrorTrashed = 0,          // every related file moved to the Trash
        kResumeErrorLeftAlone = 1,        // all files stay where they are
        kResumeErrorTrashedKeptMovie = 2, // the disk-stage files trashed, the movie kept
    };
    // The resume thread: starts the pipeline, saves the store, then rebuilds the frames.
    void resumeCompressionUsingBulkFile(const QString& bulkPath, const std::shared_ptr<DBStateStore>& db);
    // The resume thread: rebuilds the frames the movie lacks and stops the pipeline. A failure
    // keeps the disk-stage files, asks the user on the main thread (waiting for the answer) and
    // deletes the recording. resuming() is false afterwards in every case.
    void startLoadingFramesFromBulk(const QString& bulkPath, const std::shared_ptr<DBStateStore>& db);
    // Tells the user, without waiting, of the stored frames the rebuild left out (damaged ones among them).
    void tellFramesLeftOut(int skipped, int damaged) const;
    // Main thread: the failure of this recording's resume; asks, acts on the answer, deletes
    // the recording.
    void showResumeError(const QString& reason, const QString& movieFile);
    // Main thread (other threads wait for it): the "Movie recovery failed" alert and the file
    // actions of the answer. movie may be null.
    static int showResumeError(const QString& reason, const QString& movieFile, bool haveRecoverableMovie,
                               const std::shared_ptr<VMRMovie>& movie);
    // The temporary movie and its disk-stage files that exist: exactly m, m-db (with its journal
    // m-db-journal or its log m-db-wal, m-db-shm) and m-bulk, never another recording's files that merely begin with the same
    // name. Empty for an empty path.
    static QStringList relatedFiles(const QString& moviePath);
    // What follows a temporary movie's path in the names of the files that go with it (its frame
    // database, the database's journal, its bulk file of frames).
    static QStringList companionSuffixes();
    // The movie path of a bulk file: the path without its "-bulk" ending; empty when it does
    // not end so or is nothing but the ending.
    static QString movieFileForBulkFile(const QString& bulkPath);
    // The movie of a bulk file, for reading and writing; null (logged) when the movie file is
    // missing; raises "Recording" when the bulk path names no movie.
    static std::shared_ptr<VMRMovie> canOpenMovieForBulkFile(const QString& bulkPath);
    // "~/Movies/Glimtra HD/Safety", expanded (the user's videos folder).
    static QString safetyFolder();

    // Derived keys (filename, hasCompressorStage, ...) as well as the stored ones.
    QVariant valueForKey(const QString& key) const override;

    QString description() const;

    // Stops the notices, joins the threads and lets go of the movie, pipeline, job and media.
    void cleanupTransients();

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;

private:
    void commonAwake();
    void runMuxer(MuxRequest request);
    void updateUploader();
    // Runs fn on the main thread while this recording lives; without waiting.
    void onMainThread(std::function<void()> fn);
    struct Completion;
    // Completion in three steps: what it needs read (main thread), the work on the disks (any
    // thread, nothing of the recording touched), the outcome recorded (main thread).
    Completion beginCompletion();
    static void completeOnDisk(Completion& c);
    QString endCompletion(Completion& c);
    static Recording* insertInto(ObjectContext* context);
    QString filenameFromCache() const;
    QString pathFromAlias() const;
    void cacheValue(const QString& key, const QVariant& value) const;
    QVariant cachedValue(const QString& key) const;
    void announce(const QString& key);

    mutable std::mutex stateLock_;
    std::shared_ptr<VMRMovie> movie_;
    std::shared_ptr<CapturePipelineController> videoCapture_;
    std::shared_ptr<VMRAudioRecorder> audioCapture_;
    mutable QVariantMap propertiesCache_;
    // When the alias of a movie that is gone may be searched for again, and the wait after that.
    mutable std::chrono::steady_clock::time_point nextAliasSearch_{};
    mutable std::chrono::milliseconds aliasSearchWait_{0};
    mutable QDateTime creationDate_;
    // The list is sorted by creation date at every progress tick: a movie without one is told once.
    mutable bool creationDateMissingTold_ = false;
    QSizeF cleanApertureSize_;
    std::atomic<int> micTrackID_{-1};
    std::atomic<int> sysAudioTrackID_{-1};
    std::atomic<int> framesInQueueWhenCreated_{0};
    std::atomic<float> muxerProgress_{0};
    // When the mixdown began, or the worker last answered for it (steady clock, nanoseconds).
    std::atomic<int64_t> muxerHeardAt_{0};
    std::atomic<float> resumeProgress_{0};
    std::atomic<bool> mixAudioTo2ch_{false};
    std::atomic<bool> aborted_{false};
    std::atomic<bool> resuming_{false};
    std::atomic<bool> pictureEndsTheTake_{false}; // handed over by a stop: its picture ends where the take was stopped
    std::atomic<bool> hasMuxerStage_{false};
    std::atomic<float> lastUploaderProgress_{0};
    std::shared_ptr<UploadJob> uploader_;
    std::shared_ptr<HostedMediaService> media_;
    quint64 urlChangedToken_ = 0;
    quint64 cleanedUpToken_ = 0;
    NamedThread muxerThread_;
    NamedThread completionThread_;
    std::atomic<bool> completing_{false}; // the completion's work on the disks is under way
    NamedThread uploadWatchThread_;
    // Expires when the recording goes: work queued to the main thread then does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
