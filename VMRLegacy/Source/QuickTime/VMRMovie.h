#pragma once
// The recording movie: one movie file on disk, opened once and edited in place while frames and
// audio arrive. The session creates it when a recording starts; the video writer and the audio
// writers add their tracks and append samples on their own threads; the checkpointer makes the
// file readable up to its last checkpoint; the recordings controller reopens it later to finish,
// trim, shift and flatten it.
//
// Tracks and media are the movie file's own objects (Track*, Media*); callers keep the pointers
// while this object's movie is open.
//
// Threads: sample appends, media edits, checkpoints, header writes and disposal hold the
// process-wide QuickTime lock (Device::generalQTLock()) for their whole run. Track and medium
// creation, time-scale setup, frame decoding and the finishing edits (trim, shift, aperture,
// flatten) do not: they run before a recording starts or after it stopped. Failures of track,
// medium and edit calls raise named VMRExceptions; appends answer a status code.

#include "MovieFile.h"
#include "QTTimeAsDuration.h"

#include <QHash>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>
#include <optional>

class PixelBuffer;
class VMRMovie;

// Told the progress of a flatten (0 to 100); answering false stops it.
class VMRMovieProgressDelegate {
public:
    virtual ~VMRMovieProgressDelegate() = default;
    virtual bool movieOperationProgress(VMRMovie* movie, float progress)
    {
        (void)movie;
        (void)progress;
        return true;
    }
};

class VMRMovie {
public:
    // A movie for the path with that frame rate; its time scale follows the rate, which opens
    // the file at once (a file already at the path is opened, not replaced; an empty file, the
    // reservation of a name finder, becomes the movie). An empty path raises "NoMovieFile".
    static std::unique_ptr<VMRMovie> createNewMovie(const QString& path, double frameRate);
    // A movie for a path; nothing is opened until first use.
    static std::unique_ptr<VMRMovie> openMovieForReadWrite(const QString& path);
    // True when the file opens as a movie, looked at under the QuickTime lock. While another
    // thread holds the lock the answer is true at once, without looking at the file.
    static bool canMovieBeOpened(const QString& path);
    static bool canMovieBeOpened(const QUrl& url) { return canMovieBeOpened(url.toLocalFile()); }
    // The same check, with no answer (nullopt) while another thread holds the lock: for a caller
    // that keeps the answer and must not keep a guess.
    static std::optional<bool> canMovieBeOpenedUnlessLockBusy(const QString& path);

    explicit VMRMovie(const QString& path = {});
    ~VMRMovie();
    VMRMovie(const VMRMovie&) = delete;
    VMRMovie& operator=(const VMRMovie&) = delete;

    // ---- The movie
    // The open movie, opened (file present) or created (no file) on first use. Raises "NoMmovie"
    // when neither works.
    MovieFile* qtImmutableMovie();
    MovieFile* qtEditableMovie() { return qtImmutableMovie(); }
    MovieFile* movie() { return qtImmutableMovie(); }
    bool hasMovie() const { return movie_ != nullptr; }

    QString pathToMovie() const;
    void setPathToMovie(const QString& path);

    long timeScale();
    // Measured from the first video track's samples.
    float frameRate();
    QSizeF naturalSize();
    QTTime videoDuration();
    Track* firstVideoTrack();
    Media* firstVideoMedia();
    // Movie time of the first and of the last video sample; -1 without video.
    int64_t firstVideoFrameTime();
    int64_t lastVideoFrameTime();

    // The movie of a recording: each sample appended from here on carries its record, so that
    // a recording cut off between two headers keeps every sample that reached its file
    // (MovieFile::setRecordsSamples); also after the file is opened again.
    void recordSamplesForRecovery();
    float expectedFrameRate() const { return expectedFrameRate_; }
    void setExpectedFrameRate(float rate) { expectedFrameRate_ = rate; }
    int64_t computedFrameDuration() const { return computedFrameDuration_; }
    // Time scale from the expected rate: 100 units a frame (30 -> 3000), except 29.97 ->
    // 30000/1001 and 23.976, 23.98 -> 23976/1000. Sets the movie's time scale (opening it).
    void setupTimeScaleFromExpectedFrameRate();

    // The movie layer is thread-safe, so a movie needs no hand-over between threads.
    bool detachFromCurrentThread() { return true; }
    bool attachToCurrentThread() { return true; }

    // ---- Tracks, media and samples
    // A video track of the size with a medium of the time scale. Raises "Movie" for an empty
    // size, "NoTrack" or "NoTrackMedia" when the movie refuses.
    void newVideoTrack(long timeScale, const QSizeF& size, Track** track, Media** media);
    // A sound track at full volume with a medium whose time scale is the sample rate. Raises
    // "VMRMovie".
    void newAudioTrack(double sampleRate, Track** track, Media** media);
    // The sound medium of an audio track (made with the track). Raises "VMRMovie".
    Media* newTrackAudioMedia(Track* track, double sampleRate);

    // Begin and end media edits under the QuickTime lock, and remember which media are being
    // edited. Raise "VMRMovie".
    void beginEdits(Media* media);
    void endEdits(Media* media);
    bool mediaBeingEdited(Media* media) const;
    QString keyForMedia(Media* media) const;
    // The medium of a key, when it still belongs to the open movie.
    Media* mediaForKey(const QString& key) const;

    // Appends numSamples samples under the QuickTime lock; answers the movie's status code (0 on
    // success, failures are logged). A size or count of 0 adds nothing and answers 0. A null
    // medium or data raises "NoMedia".
    int addMediaSample(Media* media, const void* data, int64_t size, int64_t decodeDurationPerSample,
                       int64_t displayOffset, int sampleDescriptionIndex, int64_t numSamples, uint32_t sampleFlags);

    // The video frame shown at a movie time (past the video's end: the last one), decoded into a new
    // pixel buffer of the format ('2vuy', 'yuvs', 'BGRA', 0x20 ARGB). Raises "Format",
    // "CantFindTime" or "Movie".
    std::shared_ptr<PixelBuffer> cvBufferImageForTime(const QTTime& time, uint32_t pixelFormat);

    // ---- Checkpoints and the header
    // One medium's checkpoint, under the QuickTime lock: ends its edits, makes the track show the
    // whole medium, and begins the edits again unless endEdits. position is the media time the
    // track already shows (0 at first); answers the new one. A failed replacement is logged and
    // keeps the old position (and the track's old segment); failures to end or begin the edits
    // raise "VMRMovie". leadIn: media time at the start of the medium that is never shown (an
    // audio encoder's priming), see replaceMediaOnTrack.
    int64_t checkPointMediaOnTrack(Media* media, Track* track, int64_t position, bool endEdits, int64_t leadIn = 0);
    // Makes the track show the whole medium (from its first frame's display time, past leadIn),
    // answering the media time now shown up to. The segment starts leadIn later in the medium and
    // is that much shorter, so players skip it and the track's duration leaves it out; while the
    // medium holds no more than the lead-in the track keeps what it showed. The new segment is
    // put in place before the old one goes, so the track never stands empty: on failure it keeps
    // what it showed. Raises "Movie" for a null medium or track, "VMRMovie" when the movie refuses.
    int64_t replaceMediaOnTrack(Media* media, Track* track, int64_t lastUpdate, int64_t leadIn = 0);
    // Adds the medium from mediaStart to its end at the end of the track; answers the medium's
    // duration. Raises "VMRMovie".
    int64_t appendMedia(Media* media, Track* track, int64_t mediaStart);
    void deleteTrackSegments(Track* track, Media* media);
    // Under the QuickTime lock: ends every open media edit, writes the header, and with resume
    // begins the same edits again. False (logged) when the header could not be written. The
    // samples appended so far are synced before the lock is taken, so the writers wait only for
    // the header's own sync.
    bool stopEditsAndUpdateStorage(bool resume);
    // Ends the edits of every medium being edited; answers their keys in the order they were
    // first recorded.
    QStringList endAllMediaEdits();
    // Writes the header (the crash-safe sequence of the movie layer).
    MovieStatus addOrUpdateStorage();
    // The same under the QuickTime lock (the samples synced before it); false (logged) on failure.
    bool updateMovieInStorage();
    // Ends every open edit and, when the movie is open, writes the header.
    void closeMovieStorage();

    // ---- Finishing edits (after recording; not under the lock)
    // Deletes everything from the time (movie time) to the end and writes the header. Raises
    // "VMRMovie" for a negative time or a failed write; a time past the end is logged and ignored.
    void trimFrom(const QTTime& time);
    // Delays (positive offset) or advances (negative) the sound track of that ID by an offset in
    // host-clock ticks, then writes the header. Nothing for offset 0, ID -1 or an unknown ID.
    // Raises "VMRMovie" when the edit or the header write fails.
    void shiftAudioTrack(long trackID, int64_t offset);
    // Clean aperture of every video track, then the header; raises "VMRMovie".
    void setCleanApertureSize(const QSizeF& size);
    void extendVideoToEnd();
    // A self-contained copy (header first) takes the movie's name; the old file becomes
    // "<name>-backup.<ext>" beside it (or goes to the Trash with removeBackupIfOK). The copy is
    // checked (it opens with the same duration and tracks) before any file is moved; on failure
    // or cancel nothing moves and "VMRMovie" is raised. This object's movie is closed; the answer
    // is a new object for the flattened file.
    std::unique_ptr<VMRMovie> flatten(VMRMovieProgressDelegate* delegate, bool removeBackupIfOK);

    void setupProgressProc(VMRMovieProgressDelegate* delegate);
    void cleanupProgressProc();
    void cancelOperationInProgress();
    double progress() const;
    void setProgress(double progress);
    // The flatten's progress callback: fraction 0 to 1; false stops the operation.
    bool shouldContinueOperation(double fraction);

    // ---- Ending
    // Forgets the media-edit records and closes the movie under the lock (a later accessor opens
    // the file again).
    void disposeMovie();
    void freeQTMovieInstance();
    void removeMovieFromDisk();

    QString description() const;

private:
    void closeMovieLocked();
    void syncMediaDataBeforeHeader();
    MovieStatus insertWhole(Track* track, int64_t mediaStart, int64_t duration);
    void recordEdits(Media* media, bool editing);

    mutable std::recursive_mutex openLock_; // first use and closing of movie_
    std::unique_ptr<MovieFile> movie_;
    bool recordsSamples_ = false;
    float expectedFrameRate_ = 0;
    int64_t computedFrameDuration_ = 0;
    mutable std::mutex pathLock_;
    QString pathToMovie_;
    QHash<QString, bool> mediaEdits_;
    QStringList mediaEditOrder_; // keys in the order first recorded
    std::atomic<double> progress_{0};
    std::atomic<VMRMovieProgressDelegate*> progressDelegate_{nullptr};
    std::atomic<bool> cancel_{false};
};
