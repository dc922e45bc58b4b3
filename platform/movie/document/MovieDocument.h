#pragma once
// A movie as an application works with it: opened from a file or new and empty, its tracks as
// segments of open movie files, a current time, frame images, interesting times, a visual
// context that renders the frame at the current time, and writing to a new file (a flattened
// copy, or an export through the movie exporters).
//
// Documents have no thread affinity: the thread calls (detach, attach, enter/exit) exist for
// callers written against a thread-bound movie and always succeed. A document is used by one
// thread at a time; the source files underneath are thread-safe (MovieFile's own lock).
//
// Times are values in the document's time scale (timeScale()).
//
// Ownership: the document owns its DocumentTracks; each segment keeps its source MovieFile open.
// The delegate and the visual context are not owned.

#include "SampleDescription.h"
#include "TrackSegment.h"
#include "VMRException.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include <memory>

class MovieDocument;
class MovieVisualContext;

// Attribute keys of open() and writeToFile() (the values are QVariants).
namespace MovieAttribute {
inline const QString FileName = QStringLiteral("QTMovieFileNameAttribute");                        // QString
inline const QString AskUnresolvedDataRefs = QStringLiteral("QTMovieAskUnresolvedDataRefsAttribute"); // bool
inline const QString OpenAsyncOK = QStringLiteral("QTMovieOpenAsyncOKAttribute");                 // bool
inline const QString Editable = QStringLiteral("QTMovieEditableAttribute");                       // bool
// writeToFile
inline const QString Flatten = QStringLiteral("QTMovieFlatten");                       // bool
inline const QString Export = QStringLiteral("QTMovieExport");                         // bool
inline const QString ExportType = QStringLiteral("QTMovieExportType");                 // qlonglong four-char code
inline const QString ExportManufacturer = QStringLiteral("QTMovieExportManufacturer"); // qlonglong four-char code
inline const QString ExportSettings = QStringLiteral("QTMovieExportSettings");         // QByteArray: atom container bytes
} // namespace MovieAttribute

// Phases of the progress calls during writeToFile.
namespace MovieOperationPhase {
constexpr int Begin = 0;
constexpr int Update = 1;
constexpr int End = 2;
} // namespace MovieOperationPhase

// kMovieLoadStateComplete: documents are always fully loaded.
constexpr long kMovieLoadStateComplete = 100000;

class MovieDocumentDelegate {
public:
    virtual ~MovieDocumentDelegate() = default;
    // Called on the writing thread during writeToFile: Begin (percent 0), Update (0..1) as the
    // write goes on, End (1). Answering false cancels the write, which then fails with
    // userCanceledErr (-128) and leaves no file at the destination.
    virtual bool movieShouldContinueOperation(MovieDocument* movie, const QString& operation, int phase,
                                              double percent, const QVariantMap& attributes) = 0;
};

// One track of a document.
class DocumentTrack {
public:
    MediaType mediaType() const { return type_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // The segments in timeline order.
    const SegmentList& segments() const { return segments_; }
    // First segment start to last segment end, in the document's time scale; {0, 0} when empty.
    int64_t rangeStart() const;
    int64_t rangeDuration() const;
    // The sample description of the first segment's medium (index 1); an empty description
    // without segments.
    SampleDescription sampleDescription() const;
    // Sound: the channel count of that description; 0 for other media.
    int channelCount() const;
    // Video: the first segment's track dimensions.
    QSizeF dimensions() const;
    // "<DocumentTrack type=vide id=1 range=0~6000>" style text for log lines.
    QString description() const;

private:
    friend class MovieDocument;
    MovieDocument* document_ = nullptr;
    MediaType type_ = MediaType::Video;
    bool enabled_ = true;
    uint32_t sourceTrackID_ = 0;
    SegmentList segments_;
};

class MovieDocument {
public:
    // Opens a movie file read-only. On failure answers null and fills `error` (when given) with
    // the OSStatus-domain error of the movie layer (fnfErr -43, noMovieFound -2048,
    // invalidMovie -2010, ...) whose description names the file.
    static std::unique_ptr<MovieDocument> open(const QString& path, VMRError* error = nullptr);
    // open() with the attributes of QuickTime's movie opening (FileName required; the others are
    // accepted and have no effect here).
    static std::unique_ptr<MovieDocument> openWithAttributes(const QVariantMap& attributes, VMRError* error = nullptr);
    // A new empty movie, not editable until setEditable(true).
    static std::unique_ptr<MovieDocument> empty(int32_t timeScale = 600);

    ~MovieDocument();
    MovieDocument(const MovieDocument&) = delete;
    MovieDocument& operator=(const MovieDocument&) = delete;

    QString fileName() const; // empty for a new movie
    // The file the document was opened from; null for a new movie.
    std::shared_ptr<MovieFile> file() const;
    int32_t timeScale() const;
    int64_t duration() const; // end of the longest track
    QSizeF naturalSize() const; // bounds of the enabled video tracks
    long loadState() const { return kMovieLoadStateComplete; }

    bool isEditable() const;
    void setEditable(bool editable);
    // setAttribute with MovieAttribute::Editable; other keys are ignored (false).
    bool setAttribute(const QString& key, const QVariant& value);

    QList<DocumentTrack*> tracks() const;
    QList<DocumentTrack*> tracksOfMediaType(MediaType type) const;

    // Copies `range` (in the source document's time) of a track of another document into this
    // one as a new track, starting at `at` (this document's time) and keeping its length.
    // Raises VMRException(kMovieExceptionName) with invalidEditState when this document is not
    // editable, paramErr for a range outside the track. Answers the new track.
    DocumentTrack* insertSegmentOfTrack(const DocumentTrack* source, int64_t rangeStart, int64_t rangeDuration,
                                        int32_t rangeTimeScale, int64_t at);

    // --- Time
    int64_t currentTime() const;
    // Clamped to 0..duration. The visual context renders the new frame at the next task().
    void setCurrentTime(int64_t time);
    // Next interesting time of the visual media (video tracks): flags of NextTime, forward for
    // rate > 0, backward for rate < 0; -1 when there is none. `duration` (may be null) gets the
    // length of the sample found.
    int64_t nextInterestingTime(uint32_t flags, int64_t time, double rate, int64_t* duration = nullptr) const;

    // --- Frames
    // The video frame shown at `time` (clamped to the movie), scaled to `size` (the natural size
    // when empty). Null with `error` filled when the movie has no video or a frame cannot be decoded.
    QImage frameImageAtTime(int64_t time, const QSize& size = {}, VMRError* error = nullptr);
    // The visual context that task() renders into (null to clear). Not owned; the caller clears
    // it before destroying the context. Answers a movie status code (0).
    int setVisualContext(MovieVisualContext* context);
    MovieVisualContext* visualContext() const;
    // Does pending work: when a visual context is set and the frame shown at the current time is
    // not the one it last got, decodes it and hands it to the context.
    void task();
    // Why the last task() could not hand a frame over; null when it could (or had nothing to do).
    VMRError lastTaskError() const;

    // --- Threads (no affinity; always true)
    bool detachFromCurrentThread() { return true; }
    bool attachToCurrentThread() { return true; }
    void setIdling(bool idling) { idling_ = idling; }
    bool isIdling() const { return idling_; }
    static void enterOnThread() {}
    static void enterOnThreadDisablingThreadSafetyProtection() {}
    static void exitOnThread() {}

    // --- Writing
    void setDelegate(MovieDocumentDelegate* delegate);
    MovieDocumentDelegate* delegate() const;
    // Writes the movie to a new file at `path` (an existing file is replaced; a symlink at the
    // destination is replaced, never followed):
    //   Flatten true: a self-contained copy of every track's samples (no re-encoding).
    //   Export true, ExportType 'MooV' / 'M4VP' / 'M4VH' (ExportSettings optional): re-encoded by
    //   the movie exporter of that type (MovieExport).
    // Progress goes to the delegate. Answers false with `error` filled on failure or
    // cancellation; no file is left at `path` then.
    bool writeToFile(const QString& path, const QVariantMap& attributes, VMRError* error = nullptr);

    QString description() const;

private:
    MovieDocument();
    struct Private;
    std::unique_ptr<Private> d;
    bool idling_ = true;
};
