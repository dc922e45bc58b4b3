/*
 * Holds a movie as tracks of segments that point into source files, so that editing rearranges
 * references and copies no samples. Opening a file gives each of its tracks one segment; inserting
 * cuts another track's segments to a range and appends them as a new track. The still image and
 * the visual context both go through the same small set of frame readers, and searches for
 * interesting times use per-track tables built on first use. Those tables stay valid because a
 * track's segments do not change once it is in the document. Writing hands the whole document to
 * the flattener or the exporter and passes their progress to the delegate, which can cancel.
 */
#include "MovieDocument.h"

#include "DocumentWriter.h"
#include "Format.h"
#include "MovieExport.h"
#include "MovieFile.h"
#include "MovieVisualContext.h"
#include "ProgressPace.h"
#include "SegmentPieces.h"
#include "VideoFrameReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The delegate gets one of these two texts as the operation's name, the same one in every phase of
// a write.
const QString kFlattenOperation = QStringLiteral("Flattening movie");
const QString kExportOperation = QStringLiteral("Exporting movie");

// Frame readers kept per document: one per video track and size asked for (thumbnails at one
// size, the visual context at another) keep their decoders warm.
constexpr size_t kMaxReaders = 4;

// QImage's 32-bit formats hold B, G, R, A bytes on little-endian machines.
constexpr codec::PixelFormat kImageFormat =
    Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? codec::PixelFormat::BGRA : codec::PixelFormat::ARGB;

// a × b compared with c × d without overflow.
int compareProducts(int64_t a, int64_t b, int64_t c, int64_t d)
{
    // Each product of two 64-bit values fits in 128 bits. Times in different scales compare by
    // cross-multiplying: 24000 at scale 48000 against 300 at scale 600 gives 24000 × 600 = 300 ×
    // 48000, so the answer is 0 with no rounding.
    const __int128 l = __int128(a) * b;
    const __int128 r = __int128(c) * d;
    return l < r ? -1 : (l > r ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DocumentTrack

int64_t DocumentTrack::rangeStart() const
{
    // A track without segments has the empty range 0~0, which duration() skips.
    if (segments_.isEmpty())
        return 0;
    // Segments are kept in timeline order, so the first one holds the earliest time.
    return segments_.front().destinationStart;
}

// Measured from the first segment's start to the last one's end, with gaps between segments
// counted in. A segment that starts at 300 and lasts 1200 gives 300~1200, and the track ends at
// 1500.
int64_t DocumentTrack::rangeDuration() const
{
    if (segments_.isEmpty())
        return 0;
    // The unit is the owning document's; a track that belongs to no document falls back on the
    // time scale of its last segment's file.
    const int32_t scale = document_ ? document_->timeScale() : segments_.back().sourceTimeScale();
    const TrackSegment& last = segments_.back();
    return last.destinationStart + last.destinationDuration(scale) - rangeStart();
}

// The first description of the first segment's medium stands for the whole track, even when later
// segments come from other files. A default-constructed description means that there was none to
// read.
SampleDescription DocumentTrack::sampleDescription() const
{
    if (segments_.isEmpty() || !segments_.front().track)
        return {};
    Media* media = segments_.front().track->media();
    if (!media || media->sampleDescriptionCount() < 1)
        return {};
    return media->sampleDescription(1);
}

// Zero for a track that is not sound, and also for a sound track with no description to read.
int DocumentTrack::channelCount() const
{
    if (type_ != MediaType::Sound)
        return 0;
    return int(sampleDescription().channels);
}

// The source track's own size, before its matrix is applied; naturalSize() is where scaling and
// position count.
QSizeF DocumentTrack::dimensions() const
{
    if (segments_.isEmpty() || !segments_.front().track)
        return {};
    return segments_.front().track->dimensions();
}

QString DocumentTrack::description() const
{
    return stringWithFormat("<DocumentTrack type=%@ id=%u range=%lld~%lld>", fourCCString(FourCC(type_)),
                            sourceTrackID_, (long long)rangeStart(), (long long)rangeDuration());
}

// ---------------------------------------------------------------------------------------------
// MovieDocument

struct MovieDocument::Private {
    QString fileName;
    // Null for a document made by empty(). Segments name their own file, so inserted tracks do not
    // depend on this one.
    std::shared_ptr<MovieFile> file;
    // Units per second of every time and duration on this document's timeline.
    int32_t timeScale = 600;
    bool editable = false;
    // Held by pointer so that the addresses given out by tracks() and insertSegmentOfTrack(),
    // which also serve as keys below, survive growth of the vector.
    std::vector<std::unique_ptr<DocumentTrack>> tracks;
    int64_t currentTime = 0;
    // Neither the delegate nor the visual context below is owned: both must stay alive while set
    // here, or be reset to null first.
    MovieDocumentDelegate* delegate = nullptr;
    MovieVisualContext* visualContext = nullptr;

    // Track, size and pixel format together form the key; a request that differs in one of them
    // gets a reader of its own.
    struct Reader {
        const DocumentTrack* track;
        QSize size;
        codec::PixelFormat format;
        std::unique_ptr<VideoFrameReader> reader;
    };
    std::vector<Reader> readers; // most recently used last

    // The frames and the segment bounds of a video track on the timeline (tracks never change
    // their segments, so they are worked out once).
    struct Timeline {
        const DocumentTrack* track;
        // In order of time, which the binary searches in nextInterestingTime() rely on.
        std::vector<TimelineFrame> frames;
        std::vector<std::pair<int64_t, int64_t>> bounds; // time, length of what starts there
    };
    // Mutable because const queries fill it on demand. Each entry is held by pointer, so a
    // reference from timelineOf() stays good when another track's entry is added.
    mutable std::vector<std::unique_ptr<Timeline>> timelines;

    // What the visual context was last given: a frame of a track (its start), or black.
    bool handedOver = false;
    // Null while handedOver is true means that black was given last, not that nothing was.
    const DocumentTrack* handedTrack = nullptr;
    int64_t handedTime = 0;
    VMRError taskError;
    // Made the first time black is needed and then given out again.
    ImageBuffer black;

    VideoFrameReader& readerFor(const DocumentTrack* track, const QSize& size, codec::PixelFormat format);
    const Timeline& timelineOf(const DocumentTrack* track) const;
    QList<const DocumentTrack*> visualTracks() const;
};

// Keeps readers in order of use. With A, B, C, D held, asking for B gives A, C, D, B; a new E then
// drops A. The reference returned is good until a later call evicts that reader, so use it before
// asking for others.
VideoFrameReader& MovieDocument::Private::readerFor(const DocumentTrack* track, const QSize& size,
                                                    codec::PixelFormat format)
{
    for (auto it = readers.begin(); it != readers.end(); ++it) {
        if (it->track == track && it->size == size && it->format == format) {
            // Moves the found reader to the end and shifts the later ones down by one, which keeps
            // the order of use among them.
            std::rotate(it, it + 1, readers.end());
            return *readers.back().reader;
        }
    }
    if (readers.size() >= kMaxReaders)
        readers.erase(readers.begin());
    // The reader takes the track's segments as they are now and is never told of changes, another
    // reason why segments must stay fixed.
    readers.push_back(
        Reader{track, size, format, std::make_unique<VideoFrameReader>(track->segments(), timeScale, format, size)});
    return *readers.back().reader;
}

// Builds the track's table on the first call and finds it again by the track's address afterwards.
// If reading the source throws, nothing has been stored yet, so a later call starts afresh.
const MovieDocument::Private::Timeline& MovieDocument::Private::timelineOf(const DocumentTrack* track) const
{
    for (const auto& t : timelines)
        if (t->track == track)
            return *t;
    auto t = std::make_unique<Timeline>();
    t->track = track;
    t->frames = timelineFrames(track->segments(), timeScale);
    std::vector<std::pair<int64_t, int64_t>> pieces;
    for (const TrackSegment& s : track->segments())
        for (const SegmentPiece& p : piecesOfSegment(s, timeScale))
            pieces.emplace_back(p.destinationStart, p.timelineTime(p.mediaEnd, timeScale));
    // Pieces 100 to 300 and 500 to 600 give the bounds (0, 100), (100, 200), (300, 200), (500,
    // 100) and (600, 0): gaps are entries too, so the start of an empty stretch can be found as an
    // edit.
    int64_t at = 0;
    for (const auto& [start, end] : pieces) {
        if (start > at)
            t->bounds.emplace_back(at, start - at); // the empty time before
        if (end > start)
            t->bounds.emplace_back(start, end - start);
        // The maximum keeps a piece that ends before an earlier one from moving the position back
        // and reporting a gap that is covered.
        at = std::max(at, end);
    }
    // The end of the track is an edit of length 0. A track that yields no pieces gets no bounds at
    // all.
    if (!pieces.empty())
        t->bounds.emplace_back(at, 0);
    timelines.push_back(std::move(t));
    return *timelines.back();
}

// Document order matters here: frameImageAtTime() and task() show the first of these tracks that
// has a frame at the time asked for.
QList<const DocumentTrack*> MovieDocument::Private::visualTracks() const
{
    QList<const DocumentTrack*> list;
    for (const auto& t : tracks)
        if (t->mediaType() == MediaType::Video && t->isEnabled() && !t->segments().isEmpty())
            list.append(t.get());
    return list;
}

MovieDocument::MovieDocument() : d(std::make_unique<Private>()) {}

MovieDocument::~MovieDocument() = default;

// Failures come back as null with the error filled in when the caller passed one; exceptions from
// opening the file do not leave this function.
std::unique_ptr<MovieDocument> MovieDocument::open(const QString& path, VMRError* error)
{
    std::shared_ptr<MovieFile> file;
    try {
        file = MovieFile::open(path, MovieFile::OpenMode::ReadOnly);
    } catch (const VMRException& e) {
        // This exception carries its own code and reason, which are kept; other exceptions below
        // are reported as invalidMovie.
        if (error)
            *error = MovieStatus::failure(movieErrorCode(e), e.reason()).toError();
        return nullptr;
    } catch (const std::exception& e) {
        if (error)
            *error = MovieStatus::failure(MovieErr::invalidMovie,
                                          stringWithFormat("Cannot open the movie %@: %s", path, e.what()))
                         .toError();
        return nullptr;
    }
    std::unique_ptr<MovieDocument> doc(new MovieDocument);
    doc->d->fileName = path;
    doc->d->file = file;
    doc->d->timeScale = file->timeScale();
    for (Track* t : file->tracks()) {
        auto track = std::make_unique<DocumentTrack>();
        // A plain back pointer, needed for the time scale. It holds because the document owns the
        // track and stays at one address while its unique_ptr is moved.
        track->document_ = doc.get();
        track->type_ = t->mediaType();
        track->enabled_ = t->isEnabled();
        track->sourceTrackID_ = t->trackID();
        // The segment begins where the track's media begins, so that its range says where the
        // track starts (a shifted sound track keeps its offset when copied by its range).
        const int64_t offset = std::min(t->offset(), t->duration());
        // For an offset of 300 and a duration of 1500 the segment reads source times 300 to 1500
        // and sits at 300 on the timeline. An offset past the duration is cut to it above, which
        // leaves a length of 0 rather than a negative one.
        TrackSegment s;
        s.file = file;
        s.track = t;
        s.sourceStart = offset;
        s.sourceDuration = t->duration() - offset;
        s.destinationStart = offset;
        track->segments_.append(s);
        doc->d->tracks.push_back(std::move(track));
    }
    return doc;
}

// Reads the file name and, when present, the editable flag. Without that flag the document stays
// read-only, as after open().
std::unique_ptr<MovieDocument> MovieDocument::openWithAttributes(const QVariantMap& attributes, VMRError* error)
{
    const QString path = attributes.value(MovieAttribute::FileName).toString();
    if (path.isEmpty()) {
        if (error)
            *error = MovieStatus::failure(MovieErr::paramErr, QStringLiteral("No movie file name was given")).toError();
        return nullptr;
    }
    // When this fails, open() has already filled in the error.
    std::unique_ptr<MovieDocument> doc = open(path, error);
    if (doc && attributes.contains(MovieAttribute::Editable))
        doc->setEditable(attributes.value(MovieAttribute::Editable).toBool());
    return doc;
}

// A scale of zero or less becomes 600, since times are divided by it when they are rescaled.
std::unique_ptr<MovieDocument> MovieDocument::empty(int32_t timeScale)
{
    std::unique_ptr<MovieDocument> doc(new MovieDocument);
    doc->d->timeScale = timeScale > 0 ? timeScale : 600;
    return doc;
}

QString MovieDocument::fileName() const
{
    return d->fileName;
}

std::shared_ptr<MovieFile> MovieDocument::file() const
{
    return d->file;
}

int32_t MovieDocument::timeScale() const
{
    return d->timeScale;
}

// The end of the track that ends last, counted from time 0, so an empty start is included.
// Disabled tracks count as well.
int64_t MovieDocument::duration() const
{
    int64_t end = 0;
    for (const auto& t : d->tracks)
        if (!t->segments_.isEmpty())
            end = std::max(end, t->rangeStart() + t->rangeDuration());
    return end;
}

// The right and bottom edges reached by the enabled video tracks, measured from the origin.
// Without such a track the size is 0 × 0.
QSizeF MovieDocument::naturalSize() const
{
    double w = 0, h = 0;
    for (const auto& t : d->tracks) {
        if (t->type_ != MediaType::Video || !t->enabled_ || t->segments_.isEmpty() || !t->segments_.front().track)
            continue;
        const Track* source = t->segments_.front().track;
        const QSizeF dim = source->dimensions();
        const MovieMatrix m = source->matrix();
        // The matrix scales the size and then shifts it: 720 × 480 with a and d at 0.5 and x at
        // 100 reaches 100 + 360 = 460 across and 240 down.
        w = std::max(w, m.x + dim.width() * std::abs(m.a) + dim.height() * std::abs(m.c));
        h = std::max(h, m.y + dim.width() * std::abs(m.b) + dim.height() * std::abs(m.d));
    }
    return QSizeF(w, h);
}

bool MovieDocument::isEditable() const
{
    return d->editable;
}

void MovieDocument::setEditable(bool editable)
{
    d->editable = editable;
}

// Editable is the one attribute that can be changed; another key answers false and changes
// nothing.
bool MovieDocument::setAttribute(const QString& key, const QVariant& value)
{
    if (key != MovieAttribute::Editable)
        return false;
    setEditable(value.toBool());
    return true;
}

QList<DocumentTrack*> MovieDocument::tracks() const
{
    QList<DocumentTrack*> list;
    for (const auto& t : d->tracks)
        list.append(t.get());
    return list;
}

QList<DocumentTrack*> MovieDocument::tracksOfMediaType(MediaType type) const
{
    QList<DocumentTrack*> list;
    for (const auto& t : d->tracks)
        if (t->type_ == type)
            list.append(t.get());
    return list;
}

// Cuts the range out of the source track, which may belong to another document, and places it at
// `at` in a new track of this one. Existing tracks are not touched. The arguments are checked
// before anything is built, so a throw leaves the document as it was.
DocumentTrack* MovieDocument::insertSegmentOfTrack(const DocumentTrack* source, int64_t rangeStart,
                                                   int64_t rangeDuration, int32_t rangeTimeScale, int64_t at)
{
    if (!d->editable)
        throwMovieError(MovieErr::invalidEditState,
                        stringWithFormat("Cannot insert a track into %@: the movie is not editable", description()));
    if (!source)
        throwMovieError(MovieErr::paramErr, QStringLiteral("Cannot insert a segment of no track"));
    if (rangeTimeScale <= 0 || rangeStart < 0 || rangeDuration < 0 || at < 0)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("Cannot insert %lld~%lld (scale %d) of %@ at %lld", (long long)rangeStart,
                                         (long long)rangeDuration, rangeTimeScale, source->description(),
                                         (long long)at));
    const int32_t sourceScale = source->document_ ? source->document_->timeScale() : d->timeScale;
    const int64_t trackEnd = source->rangeStart() + source->rangeDuration();
    // The range must lie inside the track (its leading empty time included); compared exactly, as
    // the range may come in another time scale.
    if (compareProducts(rangeStart + rangeDuration, sourceScale, trackEnd, rangeTimeScale) > 0)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("The range %lld~%lld (scale %d) is outside %@", (long long)rangeStart,
                                         (long long)rangeDuration, rangeTimeScale, source->description()));

    // Both ends are rescaled as points in time, not as a start and a length, so that two ranges
    // that meet in the caller's scale round to the same point and still meet.
    const int64_t from = rescaleTime(rangeStart, rangeTimeScale, sourceScale);
    const int64_t to = rescaleTime(rangeStart + rangeDuration, rangeTimeScale, sourceScale);

    auto track = std::make_unique<DocumentTrack>();
    track->document_ = this;
    track->type_ = source->type_;
    track->enabled_ = source->enabled_;
    track->sourceTrackID_ = source->sourceTrackID_;
    for (const TrackSegment& s : source->segments_) {
        const int32_t fileScale = s.sourceTimeScale();
        const int64_t segStart = s.destinationStart;
        const int64_t segEnd = segStart + s.destinationDuration(sourceScale);
        // The part of the segment inside the range, in the source document's scale. Ends are
        // exclusive, so a segment that merely touches the range is left out.
        const int64_t a = std::max(from, segStart);
        const int64_t b = std::min(to, segEnd);
        if (a >= b)
            continue;
        TrackSegment n = s;
        // Three scales meet here: the overlap is in the source document's, the position read in
        // the file's, the place on the timeline in this document's. A segment at 300 reading from
        // 300, all at scale 600, cut from 600 and inserted at 1200, reads from 600 and lands at
        // 1200.
        n.sourceStart = s.sourceStart + rescaleTime(a - segStart, sourceScale, fileScale);
        // Rounding up could run past the segment's own end, so the cut stops there.
        const int64_t sourceEnd = std::min(s.sourceStart + s.sourceDuration,
                                           s.sourceStart + rescaleTime(b - segStart, sourceScale, fileScale));
        n.sourceDuration = sourceEnd - n.sourceStart;
        // Measured from the start of the range, not of the segment, so empty time at its beginning
        // is kept: a range from 0 over a segment at 300 lands at `at` + 300.
        n.destinationStart = at + rescaleTime(a - from, sourceScale, d->timeScale);
        // A sliver shorter than one unit of the file's scale rounds to nothing and is dropped.
        if (n.sourceDuration <= 0)
            continue;
        if (!track->segments_.isEmpty()) {
            // Rounding must not make neighbours overlap.
            const TrackSegment& prev = track->segments_.back();
            n.destinationStart = std::max(n.destinationStart, prev.destinationStart + prev.destinationDuration(d->timeScale));
        }
        track->segments_.append(n);
    }
    // Taken before the move below, which leaves `track` null. The document stays the owner.
    DocumentTrack* result = track.get();
    d->tracks.push_back(std::move(track));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Time

int64_t MovieDocument::currentTime() const
{
    return d->currentTime;
}

// The end itself is allowed; frame lookups step back from it to the last frame. An empty document
// keeps the time at 0.
void MovieDocument::setCurrentTime(int64_t time)
{
    d->currentTime = std::clamp<int64_t>(time, 0, duration());
}

// Finds the nearest frame or edit from `time` in the direction of the rate's sign; its size has no
// influence. Enabled video tracks are searched, and -1 means nothing was found.
int64_t MovieDocument::nextInterestingTime(uint32_t flags, int64_t time, double rate, int64_t* duration) const
{
    if (rate == 0)
        return -1;
    const bool forward = rate > 0;
    const bool edge = flags & NextTime::EdgeOK;
    const bool samples = flags & (NextTime::MediaSample | NextTime::SyncSample | NextTime::Step);
    const bool syncOnly = flags & NextTime::SyncSample;
    const bool edits = flags & (NextTime::TrackEdit | NextTime::MediaEdit);
    // The time asked about counts as an answer just when EdgeOK is set; otherwise the result must
    // lie strictly beyond it.
    auto accept = [&](int64_t t) { return forward ? (t > time || (edge && t == time)) : (t < time || (edge && t == time)); };
    int64_t best = -1, bestDuration = 0;
    // Keeps the candidate closest to `time` over all tracks and kinds; on a tie the first one
    // offered keeps its duration. Timeline times are not negative, so -1 can stand for none yet.
    auto offer = [&](int64_t t, int64_t length) {
        if (best < 0 || (forward ? t < best : t > best)) {
            best = t;
            bestDuration = length;
        }
    };
    try {
        for (const DocumentTrack* track : d->visualTracks()) {
            const Private::Timeline& tl = d->timelineOf(track);
            if (samples) {
                const auto& f = tl.frames;
                if (forward) {
                    // Starts at the first frame at or after `time`. With frames at 0, 20 and 40
                    // and time 20, that is 20, which is refused without EdgeOK, so 40 is offered.
                    auto it = std::lower_bound(f.begin(), f.end(), time,
                                               [](const TimelineFrame& x, int64_t v) { return x.time < v; });
                    for (; it != f.end(); ++it)
                        if (accept(it->time) && (!syncOnly || it->sync)) {
                            offer(it->time, it->duration);
                            break;
                        }
                } else {
                    // Starts just past the last frame at or before `time` and walks back. With the
                    // same frames and time 25 the answer is 20; from 20 without EdgeOK it is 0.
                    auto it = std::upper_bound(f.begin(), f.end(), time,
                                               [](int64_t v, const TimelineFrame& x) { return v < x.time; });
                    while (it != f.begin()) {
                        --it;
                        if (accept(it->time) && (!syncOnly || it->sync)) {
                            offer(it->time, it->duration);
                            break;
                        }
                    }
                }
            }
            if (edits)
                for (const auto& [t, length] : tl.bounds)
                    if (accept(t))
                        offer(t, length);
        }
    } catch (const VMRException&) {
        return -1; // a source whose sample table cannot be read has nothing interesting
    }
    // The caller's duration is left untouched when nothing was found.
    if (best >= 0 && duration)
        *duration = bestDuration;
    return best;
}

// ---------------------------------------------------------------------------------------------
// Frames

QImage MovieDocument::frameImageAtTime(int64_t time, const QSize& size, VMRError* error)
{
    const QList<const DocumentTrack*> videos = d->visualTracks();
    if (videos.isEmpty()) {
        if (error)
            *error = MovieStatus::failure(MovieErr::invalidTrack, stringWithFormat("The movie %@ has no video", description()))
                         .toError();
        return {};
    }
    // An empty size asks for the movie's natural size, rounded and at least 1 × 1 so that the
    // reader and the image get a usable one.
    QSize want = size;
    if (want.isEmpty()) {
        const QSizeF natural = naturalSize();
        want = QSize(std::max(1, int(std::lround(natural.width()))), std::max(1, int(std::lround(natural.height()))));
    }
    // The end of the movie shows its last frame.
    const int64_t end = duration();
    // In a movie of 600 units, time 600 becomes 599. The inner maximum keeps the upper bound from
    // falling below the lower one when the movie is empty, which std::clamp does not allow.
    const int64_t t = std::clamp<int64_t>(time, 0, std::max<int64_t>(0, end - 1));
    try {
        // Tracks are not composited: the first one with a frame at this time supplies the whole
        // image.
        for (const DocumentTrack* track : videos) {
            VideoFrameReader::Frame frame;
            if (!d->readerFor(track, want, kImageFormat).frameAt(t, &frame))
                continue;
            // A depth of 32 marks video with an alpha channel; for others the fourth byte is
            // ignored through the RGB32 format.
            const bool alpha = track->sampleDescription().depth == 32;
            QImage image(frame.image->width(), frame.image->height(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            // Copied row by row because the frame's stride may be longer than its pixels and
            // differ from the image's.
            const qsizetype rowBytes = qsizetype(frame.image->width()) * 4;
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(image.scanLine(y), frame.image->data() + qsizetype(y) * frame.image->stride(), size_t(rowBytes));
            return image;
        }
    } catch (const VMRException& e) {
        if (error)
            *error = MovieStatus::failure(movieErrorCode(e), e.reason()).toError();
        return {};
    }
    // No video is shown then (before a track starts, after it ends): what the movie shows is black.
    QImage black(want, QImage::Format_RGB32);
    // Black is a normal result, so the error is not set; a null image is what tells failure.
    black.fill(Qt::black);
    return black;
}

// A new context has been given nothing, so the record of the last hand-over is dropped and the
// next task() sends it a frame even if the time has not moved. Null makes task() do nothing.
int MovieDocument::setVisualContext(MovieVisualContext* context)
{
    if (context != d->visualContext)
        d->handedOver = false;
    d->visualContext = context;
    return MovieErr::noErr;
}

MovieVisualContext* MovieDocument::visualContext() const
{
    return d->visualContext;
}

// Gives the context what the current time shows. It does not advance the time; the caller moves it
// with setCurrentTime() and calls this again.
void MovieDocument::task()
{
    MovieVisualContext* context = d->visualContext;
    if (!context)
        return;
    const QSize size = context->size();
    const int64_t end = duration();
    const int64_t t = std::clamp<int64_t>(d->currentTime, 0, std::max<int64_t>(0, end - 1));
    try {
        for (const DocumentTrack* track : d->visualTracks()) {
            VideoFrameReader& reader = d->readerFor(track, size, codec::PixelFormat::ARGB);
            VideoFrameReader::Frame frame;
            if (!reader.frameAt(t, &frame))
                continue;
            // Compares the frame's start, not the current time: for a frame from 100 to 120, calls
            // at 105 and 110 both find 100, and the second sends nothing.
            if (!(d->handedOver && d->handedTrack == track && d->handedTime == frame.time)) {
                context->receiveFrame(*frame.image);
                d->handedOver = true;
                d->handedTrack = track;
                d->handedTime = frame.time;
            }
            d->taskError = {};
            return;
        }
        // Nothing is shown then: the context gets what the movie shows, black.
        if (!(d->handedOver && !d->handedTrack)) {
            // Reached when no track has a frame now. As with frames, black is sent once and not
            // again until something else has been shown.
            if (d->black.isNull()) {
                d->black = ImageBuffer(codec::PixelFormat::ARGB, size.width(), size.height());
                for (int y = 0; y < size.height(); ++y) {
                    uint8_t* row = d->black.data() + qsizetype(y) * d->black.stride();
                    for (int x = 0; x < size.width(); ++x) {
                        // The ARGB buffer has alpha as its first byte: 0xFF makes the pixel
                        // opaque, and the three zeros make it black.
                        row[4 * x] = 0xFF;
                        row[4 * x + 1] = row[4 * x + 2] = row[4 * x + 3] = 0;
                    }
                }
            }
            context->receiveFrame(d->black);
            d->handedOver = true;
            d->handedTrack = nullptr;
        }
        d->taskError = {};
    } catch (const VMRException& e) {
        // The record of the last hand-over stays as it was, so the next call tries the frame
        // again.
        d->taskError = MovieStatus::failure(movieErrorCode(e), e.reason()).toError();
    }
}

// The outcome of the last task() that had a context; a later success clears it, and a call without
// a context leaves it alone.
VMRError MovieDocument::lastTaskError() const
{
    return d->taskError;
}

// ---------------------------------------------------------------------------------------------
// Writing

void MovieDocument::setDelegate(MovieDocumentDelegate* delegate)
{
    d->delegate = delegate;
}

MovieDocumentDelegate* MovieDocument::delegate() const
{
    return d->delegate;
}

// Chooses the writer from the attributes, exporting when both are asked for, and tells the
// delegate Begin, paced updates and End. The writer runs inside this call, and the answer comes
// after it has finished.
bool MovieDocument::writeToFile(const QString& path, const QVariantMap& attributes, VMRError* error)
{
    const bool exporting = attributes.value(MovieAttribute::Export).toBool();
    const bool flattening = attributes.value(MovieAttribute::Flatten).toBool();
    const QString operation = exporting ? kExportOperation : kFlattenOperation;

    // Updates are paced: the converters spin their run loop on every one, and a delegate that
    // wants to stop is still asked often when the movie is long.
    ProgressPace pace;
    double begun = 0.0;
    pace.due(begun, true); // the Begin phase below tells 0
    bool cancelled = false;
    auto update = [&](double fraction) {
        // Once refused, later updates answer false without asking the delegate again, however
        // often the writer still calls.
        if (cancelled)
            return false;
        fraction = std::clamp(fraction, 0.0, 1.0);
        // Without a delegate, or between paced updates, the work goes on. A fraction of 1 is
        // forced through so that the delegate sees completion.
        if (!d->delegate || !pace.due(fraction, fraction >= 1.0))
            return true;
        if (!d->delegate->movieShouldContinueOperation(this, operation, MovieOperationPhase::Update, fraction,
                                                       attributes))
            cancelled = true;
        return !cancelled;
    };
    // Used both when the delegate refuses at Begin and when it stops an update, so the two give
    // the caller the same error.
    const MovieStatus cancel =
        MovieStatus::failure(MovieErr::userCanceledErr, stringWithFormat("Writing %@ was cancelled", path));

    MovieStatus status;
    if (!exporting && !flattening) {
        status = MovieStatus::failure(MovieErr::paramErr,
                                      stringWithFormat("Cannot write %@: the attributes ask neither for a flattened "
                                                       "copy nor for an export",
                                                       path));
    } else if (d->delegate && !d->delegate->movieShouldContinueOperation(this, operation, MovieOperationPhase::Begin,
                                                                          0.0, attributes)) {
        // Refused before the start: no writer is called, so the destination is not touched.
        status = cancel;
    } else if (exporting) {
        const QVariant type = attributes.value(MovieAttribute::ExportType);
        if (!type.isValid())
            status = MovieStatus::failure(MovieErr::paramErr,
                                          stringWithFormat("Cannot export %@: no exporter type was given", path));
        else
            status = MovieExport::exportMovie(*this, path, FourCC(type.toLongLong()),
                                              attributes.value(MovieAttribute::ExportSettings).toByteArray(), update);
    } else {
        status = writeFlattenedDocument(*this, path, update);
    }
    // The writer's own failure text gives way to the common one when the delegate caused the stop.
    // A writer that still finished successfully keeps its success.
    if (!status.ok() && cancelled)
        status = cancel;
    // End is told after success alone, and its answer is ignored because the file is already
    // written. A delegate that saw Begin must learn of failure or cancellation from the caller's
    // result.
    if (status.ok() && d->delegate)
        d->delegate->movieShouldContinueOperation(this, operation, MovieOperationPhase::End, 1.0, attributes);
    if (!status.ok()) {
        if (error)
            *error = status.toError();
        return false;
    }
    return true;
}

QString MovieDocument::description() const
{
    return stringWithFormat("<MovieDocument %@ scale %d duration %lld, %ld tracks>",
                            d->fileName.isEmpty() ? QStringLiteral("(new)") : d->fileName, d->timeScale,
                            (long long)duration(), long(d->tracks.size()));
}
