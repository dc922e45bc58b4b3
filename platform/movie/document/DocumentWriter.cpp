#include "DocumentWriter.h"

#include "DestinationFile.h"
#include "Format.h"
#include "MovieDocument.h"
#include "MovieFile.h"
#include "SegmentPieces.h"
#include "VMRException.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace {

// Samples are copied in rounds of this much timeline, track after track, so that the copy's
// media data is interleaved like a recording's: players read it without seeking back and forth.
constexpr double kInterleaveSeconds = 0.5;
// Bytes read from a source in one go (many PCM frames, one or two uncompressed video frames).
constexpr int64_t kCopyBatchBytes = 1 << 20;
// The sample copy is the first half of the work, the final flatten (moov before mdat) the second.
constexpr double kCopyShare = 0.5;

// One stretch of a source medium shown on the document's timeline.
struct Piece {
    Media* media = nullptr;
    int64_t destinationStart = 0; // document time
    int64_t mediaStart = 0;       // source media time (display time) of the first instant shown
    int64_t mediaEnd = 0;
    double rate = 1.0;
    int64_t first = 0, last = 0;  // samples (1-based, inclusive) that must be copied to show it
    int64_t firstDecodeTime = 0;  // decode time of `first` in the source
    int64_t newMediaTime = -1;    // where mediaStart lands in the copy's medium
};

// A copied run of one source medium's samples in the output medium.
struct CopiedSpan {
    Media* media = nullptr;
    int64_t first = 0, last = 0;
    int64_t firstDecodeTime = 0;
    int64_t base = 0; // output media time of `first`
};

struct OutputTrack {
    const Track* model = nullptr; // the source track whose properties the copy takes
    MediaType type = MediaType::Video;
    bool enabled = true;
    int32_t mediaScale = 0;
    QList<Piece> pieces;
    Track* out = nullptr;
    // Copy cursor
    qsizetype piece = 0;
    int64_t next = 0; // next source sample of the current piece
    bool started = false;
    QList<CopiedSpan> spans;
};

struct CopyError {
    MovieStatus status;
};

void check(const MovieStatus& s)
{
    if (!s.ok())
        throw CopyError{s};
}

MediaSample info(Media* media, int64_t number)
{
    MediaSample s;
    check(media->sample(number, &s, 1, false));
    return s;
}

bool isCompressedSound(Media* media, int descriptionIndex)
{
    if (media->type() != MediaType::Sound || descriptionIndex < 1 || descriptionIndex > media->sampleDescriptionCount())
        return false;
    return !media->sampleDescription(descriptionIndex).isLinearPCM();
}

// The samples needed to show media times [p.mediaStart, p.mediaEnd): from the sync sample the
// first shown frame depends on to the last sample decoded before the end. False when the
// medium has nothing there.
bool findSamples(Piece& p)
{
    Media* media = p.media;
    const int64_t count = media->sampleCount();
    if (count <= 0 || p.mediaEnd <= p.mediaStart)
        return false;
    int64_t first = 0;
    if (media->type() == MediaType::Video) {
        first = media->sampleNumberAtDisplayTime(p.mediaStart);
        if (first <= 0) {
            MediaSample s;
            first = media->sampleAtTime(p.mediaStart, &s, 1, false).ok() ? s.sampleNumber : 1;
        }
        auto syncAtOrBefore = [&](int64_t n) {
            while (n > 1 && !info(media, n).isSync())
                --n;
            return n;
        };
        const int64_t shown = first;
        first = syncAtOrBefore(first);
        // A leading frame of an open group is shown before its sync sample and refers to the
        // group before.
        if (first > 1) {
            const MediaSample s = info(media, first);
            if (s.decodeTime + s.displayOffset > p.mediaStart)
                first = syncAtOrBefore(first - 1);
        }
        p.last = shown;
    } else {
        MediaSample s;
        if (!media->sampleAtTime(p.mediaStart, &s, 1, false).ok())
            return false;
        first = s.sampleNumber;
        // A compressed sound decoder needs the packet before to produce the first one right.
        if (first > 1 && isCompressedSound(media, s.descriptionIndex))
            --first;
        p.last = first;
    }
    MediaSample endSample;
    const int64_t last = media->sampleAtTime(p.mediaEnd - 1, &endSample, 1, false).ok() ? endSample.sampleNumber : count;
    p.last = std::max(p.last, last);
    if (media->type() == MediaType::Video) {
        // Frames decoded after the end but shown before it (negative display offsets).
        while (p.last < count) {
            const MediaSample s = info(media, p.last + 1);
            if (s.decodeTime + s.displayOffset >= p.mediaEnd)
                break;
            ++p.last;
        }
    }
    p.first = first;
    p.firstDecodeTime = info(media, first).decodeTime;
    return true;
}

class Writer {
public:
    Writer(const MovieDocument& document, const std::function<bool(double)>& progress)
        : doc_(document), progress_(progress)
    {
    }

    void plan();
    void copy(MovieFile& out);

private:
    int descriptionIndex(Media* source, int index, Track* out);
    void startPiece(OutputTrack& t, Piece& p);
    // Copies the current track's samples whose timeline time is before `limit`; false when done.
    bool copyUntil(MovieFile& out, OutputTrack& t, int64_t limit);
    void report(double seconds);

    const MovieDocument& doc_;
    const std::function<bool(double)>& progress_;
    std::vector<OutputTrack> tracks_;
    QHash<QPair<Media*, int>, int> descriptions_;
    double total_ = 0;
    double done_ = 0;
};

void Writer::plan()
{
    const int32_t scale = doc_.timeScale();
    for (const DocumentTrack* dt : doc_.tracks()) {
        // Segments whose media share a time scale go into one track; others get their own, so
        // that no sample time has to be rounded.
        std::vector<OutputTrack> group;
        for (const TrackSegment& seg : dt->segments()) {
            QList<Piece> pieces;
            for (const SegmentPiece& sp : piecesOfSegment(seg, scale)) {
                Piece p;
                p.media = sp.media;
                p.destinationStart = sp.destinationStart;
                p.mediaStart = sp.mediaStart;
                p.mediaEnd = sp.mediaEnd;
                p.rate = sp.rate;
                if (findSamples(p))
                    pieces.append(p);
            }
            if (pieces.isEmpty())
                continue;
            const int32_t mediaScale = seg.track->media()->timeScale();
            auto it = std::find_if(group.begin(), group.end(), [&](const OutputTrack& t) { return t.mediaScale == mediaScale; });
            if (it == group.end()) {
                OutputTrack t;
                t.model = seg.track;
                t.type = dt->mediaType();
                t.enabled = dt->isEnabled();
                t.mediaScale = mediaScale;
                group.push_back(t);
                it = group.end() - 1;
            }
            it->pieces += pieces;
        }
        for (OutputTrack& t : group) {
            for (const Piece& p : t.pieces)
                total_ += double(p.mediaEnd - p.mediaStart) / t.mediaScale;
            tracks_.push_back(std::move(t));
        }
    }
}

int Writer::descriptionIndex(Media* source, int index, Track* out)
{
    const auto key = qMakePair(source, index);
    if (auto it = descriptions_.constFind(key); it != descriptions_.cend())
        return it.value();
    const int n = out->media()->addSampleDescription(source->sampleDescription(index));
    descriptions_.insert(key, n);
    return n;
}

void Writer::startPiece(OutputTrack& t, Piece& p)
{
    Media* media = t.out->media();
    // Pieces that show overlapping or following samples of the span copied last share it.
    if (!t.spans.isEmpty()) {
        CopiedSpan& s = t.spans.back();
        if (s.media == p.media && p.first >= s.first && p.first <= s.last + 1) {
            p.newMediaTime = s.base + (p.mediaStart - s.firstDecodeTime);
            t.next = std::max(p.first, s.last + 1);
            s.last = std::max(s.last, p.last);
            return;
        }
    }
    const int64_t base = media->duration();
    t.spans.append(CopiedSpan{p.media, p.first, p.last, p.firstDecodeTime, base});
    p.newMediaTime = base + (p.mediaStart - p.firstDecodeTime);
    t.next = p.first;
}

void Writer::report(double seconds)
{
    done_ += seconds;
    if (progress_ && !progress_(kCopyShare * (total_ > 0 ? std::min(1.0, done_ / total_) : 1.0)))
        throw CopyError{MovieStatus::failure(MovieErr::userCanceledErr, QStringLiteral("cancelled"))};
}

bool Writer::copyUntil(MovieFile& out, OutputTrack& t, int64_t limit)
{
    const int32_t scale = doc_.timeScale();
    while (t.piece < t.pieces.size()) {
        Piece& p = t.pieces[t.piece];
        if (!t.started) {
            startPiece(t, p);
            t.started = true;
        }
        if (t.next > p.last) {
            ++t.piece;
            t.started = false;
            continue;
        }
        // Timeline time of the next sample (at the piece's rate; only for interleaving).
        const MediaSample head = info(p.media, t.next);
        const int64_t at = p.destinationStart + rescaleTime(head.decodeTime - p.mediaStart, t.mediaScale, scale);
        if (at >= limit)
            return true;
        int64_t count = p.last - t.next + 1;
        const int64_t perSample = std::max<int64_t>(1, head.size);
        count = std::min(count, std::max<int64_t>(1, kCopyBatchBytes / perSample));
        if (head.duration > 0) {
            // Alike samples (PCM frames) stop at the round's end too.
            const int64_t untilLimit =
                (p.mediaStart + rescaleTime(limit - p.destinationStart, scale, t.mediaScale) - head.decodeTime + head.duration - 1) /
                head.duration;
            count = std::min(count, std::max<int64_t>(1, untilLimit));
        }
        MediaSample s;
        check(p.media->sample(t.next, &s, count, true));
        const int desc = descriptionIndex(p.media, s.descriptionIndex, t.out);
        // A sample without duration (some writers end a track with one) cannot be stored as such.
        check(out.addMediaSample(t.out->media(), s.data.constData(), s.size, std::max<int64_t>(1, s.duration),
                                 s.displayOffset, desc, s.numberOfSamples, s.flags));
        t.next += s.numberOfSamples;
        const int64_t shownFrom = std::max(s.decodeTime, p.mediaStart);
        const int64_t shownTo = std::min(s.decodeTime + s.duration * s.numberOfSamples, p.mediaEnd);
        report(shownTo > shownFrom ? double(shownTo - shownFrom) / t.mediaScale : 0.0);
    }
    return false;
}

void Writer::copy(MovieFile& out)
{
    const int32_t scale = doc_.timeScale();
    for (OutputTrack& t : tracks_) {
        QSizeF size;
        double volume = 0;
        if (t.type == MediaType::Video) {
            size = t.model->dimensions();
            if (size.width() <= 0 || size.height() <= 0) {
                const SampleDescription d = t.model->media()->sampleDescription(1);
                size = QSizeF(d.width, d.height);
            }
        } else if (t.type == MediaType::Sound) {
            volume = t.model->volume();
        }
        t.out = out.newTrack(t.type, t.mediaScale, size, volume);
        t.out->setEnabled(t.enabled);
        t.out->setLayer(t.model->layer());
        t.out->setAlternateGroup(t.model->alternateGroup());
        t.out->setMatrix(t.model->matrix());
        if (t.model->hasApertureDimensions())
            for (auto mode : {Track::ApertureMode::Clean, Track::ApertureMode::Production, Track::ApertureMode::Encoded})
                t.out->setApertureDimensions(mode, t.model->apertureDimensions(mode));
        Media* m = t.out->media();
        const Media* source = t.model->media();
        m->setLanguage(source->language());
        m->setQuality(source->quality());
        m->setHandlerName(source->handlerName());
        check(out.beginEdits(m));
    }

    const int64_t step = std::max<int64_t>(1, int64_t(std::llround(kInterleaveSeconds * scale)));
    for (int64_t limit = step;; limit += step) {
        bool more = false;
        for (OutputTrack& t : tracks_)
            more = copyUntil(out, t, limit) || more;
        if (!more)
            break;
    }

    for (OutputTrack& t : tracks_) {
        check(out.endEdits(t.out->media()));
        for (const Piece& p : t.pieces) {
            if (p.newMediaTime < 0)
                continue;
            const int64_t mediaDuration = p.mediaEnd - p.mediaStart;
            // Pieces shorter than one unit of the timeline have no place on it.
            if (std::llround(double(mediaDuration) * scale / t.mediaScale / p.rate) <= 0)
                continue;
            const int64_t end = t.out->duration();
            check(out.insertMediaIntoTrack(t.out, p.destinationStart > end ? p.destinationStart : -1, p.newMediaTime,
                                           mediaDuration, p.rate));
        }
    }

    // Time code references between tracks that were copied together.
    for (OutputTrack& t : tracks_) {
        for (uint32_t id : t.model->references(fourCC("tmcd"))) {
            const Track* target = t.model->movie()->trackByID(id);
            for (const OutputTrack& o : tracks_)
                if (o.model == target) {
                    t.out->addReference(fourCC("tmcd"), o.out);
                    break;
                }
        }
    }
}

MovieStatus annotate(MovieStatus s, const QString& path)
{
    if (s.code != MovieErr::userCanceledErr)
        s.message = stringWithFormat("Cannot write the movie %@: %@", path, s.message);
    else
        s.message = stringWithFormat("Writing the movie %@ was cancelled", path);
    return s;
}

} // namespace

MovieStatus writeFlattenedDocument(const MovieDocument& document, const QString& path,
                                   const std::function<bool(double)>& progress)
{
    DestinationFile destination(path);
    if (MovieStatus s = destination.prepare(); !s.ok())
        return s;
    // The samples are gathered in a scratch file beside the destination, which is then
    // flattened into the destination's temporary file with its header first.
    DestinationFile scratch(path);
    if (MovieStatus s = scratch.prepare(); !s.ok())
        return s;

    struct stat prepared {};
    const mode_t mode =
        ::stat(QFile::encodeName(destination.temporaryPath()).constData(), &prepared) == 0 ? (prepared.st_mode & 07777) : 0;

    try {
        Writer writer(document, progress);
        writer.plan();
        std::unique_ptr<MovieFile> out = MovieFile::create(scratch.temporaryPath(), document.timeScale(), true);
        if (const std::shared_ptr<MovieFile> source = document.file()) {
            out->setPreferredRate(source->preferredRate());
            out->setPreferredVolume(source->preferredVolume());
            out->setMatrix(source->matrix());
            out->setPosterTime(source->posterTime());
            out->setMetadata(source->metadata());
        }
        writer.copy(*out);
        // Tracks that show nothing (a header whose samples are not in the file) make no movie;
        // a movie without tracks is written as one.
        int64_t samples = 0;
        for (Track* t : out->tracks())
            samples += t->media()->sampleCount();
        if (samples == 0 && !document.tracks().isEmpty())
            return annotate(MovieStatus::failure(MovieErr::invalidMovie, QStringLiteral("its tracks hold no samples")), path);
        check(out->updateMovieInStorage());
        if (progress && !progress(kCopyShare))
            return annotate(MovieStatus::failure(MovieErr::userCanceledErr, {}), path);
        std::function<bool(double)> flattenProgress;
        if (progress)
            flattenProgress = [&](double f) { return progress(kCopyShare + (1.0 - kCopyShare) * f); };
        check(out->flatten(destination.temporaryPath(), flattenProgress));
        check(out->close());
    } catch (const CopyError& e) {
        return annotate(e.status, path);
    } catch (const std::exception& e) {
        const auto* v = dynamic_cast<const VMRException*>(&e);
        return annotate(MovieStatus::failure(movieErrorCode(e), v ? v->reason() : QString::fromUtf8(e.what())), path);
    }
    // The flatten replaced the prepared file with a private one (mkstemp); the saved movie gets
    // the mode the prepared file was given.
    if (mode != 0)
        ::chmod(QFile::encodeName(destination.temporaryPath()).constData(), mode);
    return destination.commit();
}
