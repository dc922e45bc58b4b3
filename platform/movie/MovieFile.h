#pragma once
// A QuickTime movie file (.mov), read and written by our own code.
//
// A movie created for writing stays readable while it grows: samples are appended to an open
// 'mdat' at the end of the file, and every header write (updateMovieInStorage) closes that
// 'mdat', appends a new 'moov' that indexes every sample so far, syncs, turns the previous 'moov'
// into 'free' and syncs again. The file is always
//     ftyp | moov(0) | wide mdat(1) | moov(1) | wide mdat(2) | moov(2) ... | wide mdat(open, size 0)
// with one live 'moov' (older ones are 'free'). A crash between a header write and the retiring
// of the one before leaves two: open() takes the last one that reads, the newest, and a
// read-write open frees the others, so that readers that take the first one find it as well.
// flatten() writes a new self-contained file with 'moov' before one 'mdat'.
//
// A recording (setRecordsSamples) also puts a small record in front of each sample it appends:
// the sample's track, number, size, duration, display offset, flags and description. open()
// indexes the samples after the last header from their records, so that a recording cut off at
// any instant keeps every sample that reached the file, not only those up to its last header:
// the records of the samples after it are in the file with them, written by the same append, and
// the header that knows their tracks and descriptions is written before the first sample of
// each. No sample table points at a record, so readers never see them.
//
// Ownership: the MovieFile owns its tracks, a track owns its medium; pointers stay valid until
// the track is disposed or the movie destroyed. Thread-safety: every method of MovieFile, Track
// and Media takes the movie's one recursive lock, so writers on several threads may append to
// different media while another thread writes the header.
//
// Failures: operations on the file, the samples and the edits answer a MovieStatus (code and
// message, codes from MovieErr); create/open and invalid arguments to property setters throw
// VMRException(kMovieExceptionName) carrying the code under kMovieErrorCodeKey.

#include "Media.h"
#include "MovieTypes.h"
#include "SampleDescription.h"
#include "Track.h"

#include <QHash>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AtomWriter;
class MovieFragments;
struct AtomRef;

class MovieFile {
public:
    enum class OpenMode { ReadOnly, ReadWrite };

    // Creates a new movie file (ftyp and an empty header, synced) at the path. Throws when the
    // file exists (dupFNErr) unless replaceExisting, or cannot be written.
    static std::unique_ptr<MovieFile> create(const QString& path, int32_t timeScale = 600, bool replaceExisting = false);
    // New: the path must be free (dupFNErr otherwise). Replace: whatever is there is replaced.
    // OverReservation: the path holds the empty file that reserved the name (made exclusively
    // by a name finder), and the movie is made in that very file; a file that is not empty, or
    // no file, is dupFNErr or fnfErr.
    enum class CreateMode { New, Replace, OverReservation };
    static std::unique_ptr<MovieFile> create(const QString& path, int32_t timeScale, CreateMode mode);
    // Opens a movie file: its newest 'moov' that reads (the last in the file) and the samples it
    // indexes, and those after it that carry their records (a recording cut off, see above).
    // ReadWrite also makes a file left by a crash appendable (the other headers freed, an open
    // 'mdat' sized, a torn tail covered by 'free'). A fragmented movie (MovieFragments.h) is
    // read with the samples of its fragments, and only read: ReadWrite throws featureUnsupported.
    // Throws fnfErr, noMovieFound, invalidMovie/invalidSampleTable with the reason.
    static std::unique_ptr<MovieFile> open(const QString& path, OpenMode mode = OpenMode::ReadOnly);
    // True when open() would succeed read-only (the records are not read).
    static bool canOpen(const QString& path);

    // The top-level atoms of a file, in order (for checks and diagnostics).
    struct FileAtom {
        FourCC type = 0;
        int64_t offset = 0;
        int64_t size = 0; // as it extends; a size-0 atom extends to the end of the file
    };
    static QList<FileAtom> scanAtoms(const QString& path);

    ~MovieFile(); // close(), errors ignored: call close() to see them
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;

    QString path() const { return path_; }
    bool isWritable() const { return writable_; }

    // --- Movie properties
    int32_t timeScale() const;
    // Rescales every edit list to the new scale. Throws paramErr for a scale <= 0.
    void setTimeScale(int32_t scale);
    // Longest track, movie time scale.
    int64_t duration() const;
    // Bounding box of the enabled video tracks after their matrices.
    QSizeF naturalSize() const;
    double preferredRate() const;
    void setPreferredRate(double rate);
    double preferredVolume() const;
    void setPreferredVolume(double volume);
    MovieMatrix matrix() const;
    void setMatrix(const MovieMatrix& m);
    int64_t posterTime() const;
    void setPosterTime(int64_t t);
    // User data: keys are four-character types. Keys starting with '©' ("©nam", "©cmt", ...)
    // hold texts (QString); other keys hold raw payloads (QByteArray).
    QVariantMap metadata() const;
    void setMetadata(const QVariantMap& metadata);

    // --- Tracks
    // A new track with its medium. Video tracks need positive dimensions. Throws paramErr.
    Track* newTrack(MediaType type, int32_t mediaTimeScale, const QSizeF& dimensions = {}, double volume = 0.0);
    MovieStatus disposeTrack(Track* track);
    QList<Track*> tracks() const;
    Track* trackByID(uint32_t id) const;
    // The first track of a type, or nullptr.
    Track* firstTrack(MediaType type) const;

    // --- Samples
    MovieStatus beginEdits(Media* media);
    MovieStatus endEdits(Media* media);
    // Appends numberOfSamples samples of size ÷ numberOfSamples bytes each (PCM: frames), with a
    // decode duration each, to the open media data; the medium's edits must be begun. A size or
    // count of 0 adds nothing. *sampleDecodeTime (optional) gets the first one's decode time.
    MovieStatus addMediaSample(Media* media, const void* data, int64_t size, int64_t decodeDurationPerSample,
                               int64_t displayOffset, int descriptionIndex, int64_t numberOfSamples,
                               uint32_t sampleFlags, int64_t* sampleDecodeTime = nullptr);

    // --- Edits (track times in the movie's time scale, media times in the medium's)
    // Shows mediaDuration of the medium from mediaTime at trackStart (-1: the end of the track),
    // moving later segments back; past the end an empty segment fills the gap. invalidDuration
    // when the range is not inside the medium, invalidTime for a negative time.
    MovieStatus insertMediaIntoTrack(Track* track, int64_t trackStart, int64_t mediaTime, int64_t mediaDuration,
                                     double rate = 1.0);
    MovieStatus insertEmptyTrackSegment(Track* track, int64_t trackStart, int64_t duration);
    // Removes a range of the track; later segments move forward. A range past the end is cut.
    MovieStatus deleteTrackSegment(Track* track, int64_t start, int64_t duration);
    // Plays a range of the track over a new length (changes the segments' rates).
    MovieStatus scaleTrackSegment(Track* track, int64_t start, int64_t oldDuration, int64_t newDuration);
    // Empty time at the start of the track (replaces the leading empty segments).
    MovieStatus setTrackOffset(Track* track, int64_t offset);
    // deleteTrackSegment on every track (trim).
    MovieStatus deleteMovieSegment(int64_t start, int64_t duration);

    // Next interesting time over the enabled tracks of the given types (all types when empty):
    // the nearest one forward (rate > 0) or backward (rate < 0); -1 when there is none.
    int64_t nextInterestingTime(uint32_t flags, const QList<MediaType>& types, int64_t time, double rate,
                                int64_t* duration = nullptr) const;

    // --- Storage
    // Writes the header for everything added so far (the crash-safe sequence above); does
    // nothing when nothing changed since the last write.
    MovieStatus updateMovieInStorage();
    // Syncs the samples appended so far without holding the movie's lock, so that appends go on
    // meanwhile and the sync of a header write that follows covers little more than the header.
    // Answers the sync's failure; a closed or read-only movie has nothing to sync.
    MovieStatus syncMediaData();
    // Number of completed header writes since open or create.
    int64_t headerWriteCount() const;
    // From here on each sample appended is preceded by its record, and a header is written
    // before the first sample of a track, or of a sample description, that the last header does
    // not hold (see the top of this file).
    void setRecordsSamples(bool on);
    // Samples that open() indexed from their records: those appended after the last header.
    int64_t recoveredSamples() const;
    // Writes a self-contained copy (moov before one mdat) to destination, through a temporary
    // file beside it that is checked (it opens; same tracks, durations and sample counts) before
    // it is renamed into place. The copy holds only the samples the edits show (what a trim cut
    // is left behind), with what decoding them needs: a video track from the sync sample before
    // the first frame shown, compressed sound from two packets before the first one shown. A track
    // without edits shows, and keeps, its whole medium. progress gets 0..1 and answers false to cancel
    // (userCanceledErr). On any failure nothing is left behind. The destination must not be this
    // movie's own file.
    MovieStatus flatten(const QString& destination, const std::function<bool(double)>& progress = {});
    // Puts the file at `replacement` in the place of `path`, keeping the file that was there as
    // `backup` (a free name, or one that holds the empty file that reserved it). At every instant `path` names a complete file, the old
    // or the new: a hard link of the original becomes the backup, then one rename puts the
    // replacement over the original (where the file system has no hard links, one exchange rename,
    // then the old file moves to the backup name). On failure `path` is as it was.
    static MovieStatus replaceKeepingBackup(const QString& path, const QString& replacement, const QString& backup);
    // Writes the header when something changed and closes the file (a movie opened read-only
    // keeps its edits in memory only). Later calls do nothing.
    MovieStatus close();
    bool isClosed() const;

    QString description() const;

private:
    friend class Track;
    friend class Media;
    friend struct MovieFileTestAccess; // lets tests leave a hole in the media data (files past 4 GiB)
    MovieFile() = default;
    static std::unique_ptr<MovieFile> open(const QString& path, OpenMode mode, bool recover);

    MovieStatus checkTrack(const Track* track) const;
    MovieStatus checkMedia(const Media* media) const;
    void markDirty() { dirty_ = true; }

    // The samples [first, end) (decode order) that a flattened copy of the track keeps.
    static std::pair<uint64_t, uint64_t> samplesShown(const Track& track);

    // What addMediaSample refuses and the recovery does not take: durations, display offsets,
    // descriptions and PCM frame sizes a medium cannot hold.
    static MovieStatus checkSamples(const Media& media, int64_t size, int64_t count, int64_t duration, int64_t displayOffset,
                                    int64_t descriptionIndex);

    // Recovery of the samples after the last header
    bool headerLacks(const Media* media, int descriptionIndex) const;
    void rememberWhatTheHeaderHolds();
    void recoverRecordedSamples(int64_t fileSize);
    void showWholeMedium(Track* track);

    // Header
    QByteArray buildMoov(const std::function<uint64_t(uint64_t)>& mapOffset) const;
    void writeTrack(AtomWriter& w, const Track& t, const std::function<uint64_t(uint64_t)>& mapOffset) const;
    MovieStatus parseMoov(const QByteArray& moov, int64_t fileSize);
    MovieStatus parseTrack(const QByteArray& data, qsizetype begin, qsizetype end, const MovieFragments* fragments);
    MovieStatus readFragments(const QByteArray& moov, const AtomRef& mvex, int64_t fileSize, MovieFragments* out) const;

    // File
    MovieStatus writeAt(int64_t offset, const void* data, int64_t size);
    // head (headSize bytes, none when 0) and data after it, in one write.
    MovieStatus writeAt(int64_t offset, const void* head, int64_t headSize, const void* data, int64_t size);
    MovieStatus syncFile(const char* step);
    MovieStatus openMediaData();
    MovieStatus closeMediaData();
    MovieStatus prepareForAppending(int64_t fileSize);
    // Keeps room past the end of the file for `append` more bytes and the header after them;
    // dskFulErr when the disk has no room for both.
    MovieStatus reserveRoom(int64_t append);
    // Gives the room kept past the end of the file back.
    void releaseRoom();
    MovieStatus readAt(int64_t offset, void* data, int64_t size) const;
    MovieStatus closeLocked();
    void closeDescriptor();

    mutable std::recursive_mutex mutex_;
    QString path_;
    int fd_ = -1;
    bool writable_ = false;
    bool dirty_ = false;
    int64_t fileEnd_ = 0;        // where the next append goes
    int64_t mdatHeader_ = -1;    // 'wide' atom before the open 'mdat', -1 when none is open
    int64_t liveMoov_ = -1;      // the header readers take
    QList<int64_t> staleMoovs_;  // other complete headers still live, freed with the next write
    int64_t headerWrites_ = 0;
    bool recordsSamples_ = false;
    bool fragmented_ = false; // its samples came from movie fragments
    int64_t recoveredSamples_ = 0;
    // Per track ID, the sample descriptions the live header holds.
    QHash<uint32_t, int> inHeader_;
    // Room for the header is kept from the start: the file's blocks are allocated past its end
    // (not counted in its size) for the media data about to be appended and a header that
    // indexes it, so that a disk that fills refuses the next samples while the header that
    // indexes the ones before still has its room.
    int64_t reservedEnd_ = 0;   // blocks allocated up to here
    int64_t headerRoom_ = 0;    // at most what the next header takes
    bool reserving_ = true;     // false on a file system that cannot allocate ahead

    int32_t timeScale_ = 600;
    double preferredRate_ = 1.0;
    double preferredVolume_ = 1.0;
    MovieMatrix matrix_;
    int64_t creationTime_ = 0;
    int64_t modificationTime_ = 0;
    int64_t previewTime_ = 0, previewDuration_ = 0, posterTime_ = 0, selectionTime_ = 0, selectionDuration_ = 0,
            currentTime_ = 0;
    uint32_t nextTrackID_ = 1;
    QVariantMap metadata_;
    std::vector<std::unique_ptr<Track>> tracks_;
};
