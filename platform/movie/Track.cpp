/*
 * Keeps a track's header fields and edit list, and translates between movie time and media time.
 * No edit stores its own start, so lookups add up durations from the front of the list. Range
 * changes follow one pattern: splitAt puts boundaries at the ends of the range, whole edits are
 * inserted, dropped or rescaled, and mergeEdits joins what still continues. The public methods
 * defined here take the movie's recursive mutex; the private helpers take none and rely on their
 * caller to hold it.
 */
#include "Track.h"

#include "Format.h"
#include "Media.h"
#include "MovieFile.h"

#include <cmath>

using Lock = std::lock_guard<std::recursive_mutex>;

// media_ is still null after construction. mediaScale and nextSampleTimeLocked dereference it
// unchecked, so the creator has to attach the medium before the track is used.
Track::Track(MovieFile* movie, uint32_t id, MediaType type) : movie_(movie), trackID_(id), type_(type) {}

// Defined here because the header only forward-declares Media, and destroying a unique_ptr needs
// the complete type.
Track::~Track() = default;

bool Track::isEnabled() const
{
    Lock l(movie_->mutex_);
    return enabled_;
}

void Track::setEnabled(bool enabled)
{
    Lock l(movie_->mutex_);
    enabled_ = enabled;
    movie_->markDirty();
}

QSizeF Track::dimensions() const
{
    Lock l(movie_->mutex_);
    return dimensions_;
}

void Track::setDimensions(const QSizeF& size)
{
    if (size.width() < 0 || size.height() < 0 || size.width() >= 32768 || size.height() >= 32768)
        throwMovieError(MovieErr::paramErr, stringWithFormat("Track dimensions %g x %g are out of range",
                                                             size.width(), size.height()));
    Lock l(movie_->mutex_);
    dimensions_ = size;
    movie_->markDirty();
}

int16_t Track::layer() const
{
    Lock l(movie_->mutex_);
    return layer_;
}

void Track::setLayer(int16_t layer)
{
    Lock l(movie_->mutex_);
    layer_ = layer;
    movie_->markDirty();
}

int16_t Track::alternateGroup() const
{
    Lock l(movie_->mutex_);
    return alternateGroup_;
}

void Track::setAlternateGroup(int16_t group)
{
    Lock l(movie_->mutex_);
    alternateGroup_ = group;
    movie_->markDirty();
}

double Track::volume() const
{
    Lock l(movie_->mutex_);
    return volume_;
}

void Track::setVolume(double volume)
{
    if (volume < -128 || volume >= 128)
        throwMovieError(MovieErr::paramErr, stringWithFormat("Track volume %g is out of range", volume));
    Lock l(movie_->mutex_);
    volume_ = volume;
    movie_->markDirty();
}

MovieMatrix Track::matrix() const
{
    Lock l(movie_->mutex_);
    return matrix_;
}

void Track::setMatrix(const MovieMatrix& m)
{
    Lock l(movie_->mutex_);
    matrix_ = m;
    movie_->markDirty();
}

bool Track::hasApertureDimensions() const
{
    Lock l(movie_->mutex_);
    return hasAperture_;
}

QSizeF Track::apertureDimensions(ApertureMode mode) const
{
    Lock l(movie_->mutex_);
    if (!hasAperture_)
        return dimensions_;
    switch (mode) {
    case ApertureMode::Clean: return clean_;
    case ApertureMode::Production: return production_;
    case ApertureMode::Encoded: return encoded_;
    }
    return dimensions_;
}

void Track::setApertureDimensions(ApertureMode mode, const QSizeF& size)
{
    if (size.width() < 0 || size.height() < 0 || size.width() >= 32768 || size.height() >= 32768)
        throwMovieError(MovieErr::paramErr, stringWithFormat("Aperture dimensions %g x %g are out of range",
                                                             size.width(), size.height()));
    Lock l(movie_->mutex_);
    // The first size set seeds all three from the track dimensions, so the two modes not being set
    // go on answering what they answered before.
    if (!hasAperture_) {
        clean_ = production_ = encoded_ = dimensions_;
        hasAperture_ = true;
    }
    switch (mode) {
    case ApertureMode::Clean: clean_ = size; break;
    case ApertureMode::Production: production_ = size; break;
    case ApertureMode::Encoded: encoded_ = size; break;
    }
    movie_->markDirty();
}

void Track::removeApertureDimensions()
{
    Lock l(movie_->mutex_);
    hasAperture_ = false;
    movie_->markDirty();
}

void Track::generateApertureModeDimensions()
{
    Lock l(movie_->mutex_);
    if (type_ != MediaType::Video || media_->descriptions_.isEmpty()) {
        hasAperture_ = true;
        clean_ = production_ = encoded_ = dimensions_;
        movie_->markDirty();
        return;
    }
    const SampleDescription& d = media_->descriptions_.front();
    uint32_t hs = 1, vs = 1;
    d.pixelAspect(&hs, &vs);
    // Only widths are corrected, heights stay as they are: a 1440 x 1080 picture with pixel aspect
    // 4:3 gets a production size of 1920 x 1080.
    const double aspect = double(hs) / vs;
    encoded_ = QSizeF(d.width, d.height);
    production_ = QSizeF(d.width * aspect, d.height);
    double cw = 0, ch = 0;
    if (d.cleanApertureSize(&cw, &ch))
        clean_ = QSizeF(cw * aspect, ch);
    else
        clean_ = production_;
    hasAperture_ = true;
    movie_->markDirty();
}

int32_t Track::movieScale() const
{
    return movie_->timeScale_;
}

int32_t Track::mediaScale() const
{
    return media_->timeScale_;
}

// Movie units that a media span fills at the given rate: 48000 units of a 48000 scale at rate 2,
// in a movie scale of 600, give 48000 * 600 / 48000 / 2 = 300.
int64_t Track::mediaSpanToMovie(int64_t mediaDuration, double rate) const
{
    if (rate == 1.0)
        return rescaleTime(mediaDuration, mediaScale(), movieScale());
    return std::llround(double(mediaDuration) * movieScale() / mediaScale() / rate);
}

// Inverse of mediaSpanToMovie up to rounding. Because a span may come back a unit off, callers
// clamp the result to the edit's media range.
int64_t Track::movieSpanToMedia(int64_t movieDuration, double rate) const
{
    if (rate == 1.0)
        return rescaleTime(movieDuration, movieScale(), mediaScale());
    return std::llround(double(movieDuration) * rate * mediaScale() / movieScale());
}

int64_t Track::durationLocked() const
{
    int64_t d = 0;
    for (const Edit& e : edits_)
        d += e.duration;
    return d;
}

int64_t Track::duration() const
{
    Lock l(movie_->mutex_);
    return durationLocked();
}

int64_t Track::offset() const
{
    Lock l(movie_->mutex_);
    int64_t o = 0;
    for (const Edit& e : edits_) {
        if (e.mediaTime >= 0)
            break;
        o += e.duration;
    }
    return o;
}

QList<EditSegment> Track::edits() const
{
    Lock l(movie_->mutex_);
    QList<EditSegment> list;
    int64_t start = 0;
    for (const Edit& e : edits_) {
        list.append(EditSegment{start, e.duration, e.mediaTime, e.mediaDuration, e.rate});
        start += e.duration;
    }
    return list;
}

int64_t Track::trackTimeToMediaTime(int64_t movieTime, int64_t* segmentEnd) const
{
    Lock l(movie_->mutex_);
    int64_t start = 0;
    for (const Edit& e : edits_) {
        // Segments are half-open: a time on a boundary belongs to the segment that starts there.
        // The track's end belongs to none and gives -1 with *segmentEnd left unwritten.
        if (movieTime >= start && movieTime < start + e.duration) {
            if (segmentEnd)
                *segmentEnd = start + e.duration;
            if (e.mediaTime < 0)
                return -1;
            const int64_t off = movieTime - start;
            // Rounds down so that the answer does not run ahead of the movie time. One unit of
            // movie scale 600 is 73.5 units of a 44100 medium and gives 73; 74 could already be in
            // the next sample.
            if (e.rate == 1.0)
                return e.mediaTime + rescaleTimeFloor(off, movieScale(), mediaScale());
            return e.mediaTime + int64_t(std::floor(double(off) * e.rate * mediaScale() / movieScale()));
        }
        start += e.duration;
    }
    return -1;
}

// Makes t an edit boundary without changing what the track shows; a t on a boundary or outside the
// track does nothing. An edit of 600 units over media 0 to 48000 at rate 1, split at 200, becomes
// 200 units over 0 to 16000 and 400 units over 16000 to 48000.
void Track::splitAt(int64_t t)
{
    int64_t start = 0;
    for (size_t i = 0; i < edits_.size(); ++i) {
        Edit& e = edits_[i];
        if (t > start && t < start + e.duration) {
            const int64_t d = t - start;
            Edit second = e;
            int64_t md = 0;
            // Rounding may carry the split point past the edit's media; the clamp keeps the second
            // half's media duration from going negative.
            if (e.mediaTime >= 0)
                md = std::clamp<int64_t>(movieSpanToMedia(d, e.rate), 0, e.mediaDuration);
            e.duration = d;
            e.mediaDuration = md;
            second.duration -= d;
            if (second.mediaTime >= 0) {
                second.mediaTime += md;
                second.mediaDuration -= md;
            }
            // The insertion may move the vector's storage and leave e dangling. No other edit can
            // hold t, so the function returns at once.
            edits_.insert(edits_.begin() + long(i) + 1, second);
            return;
        }
        start += e.duration;
    }
}

// Drops edits without length and joins neighbours that are both empty, or where the second plays
// on at the same rate from where the first one's media stops. This undoes a split whose halves
// stayed together.
void Track::mergeEdits()
{
    std::vector<Edit> out;
    out.reserve(edits_.size());
    for (const Edit& e : edits_) {
        if (e.duration <= 0)
            continue;
        if (!out.empty()) {
            Edit& p = out.back();
            const bool bothEmpty = p.mediaTime < 0 && e.mediaTime < 0;
            const bool continues = p.mediaTime >= 0 && e.mediaTime >= 0 && p.rate == e.rate &&
                                   p.mediaTime + p.mediaDuration == e.mediaTime;
            if (bothEmpty || continues) {
                p.duration += e.duration;
                p.mediaDuration += e.mediaDuration;
                continue;
            }
        }
        out.push_back(e);
    }
    edits_ = std::move(out);
}

// Inserts e at track time at, pushing later edits back; -1 appends. All checks come before the
// first change, so a failure leaves the list as it was.
MovieStatus Track::insertSegment(int64_t at, const Edit& e)
{
    const int64_t total = durationLocked();
    if (at == -1)
        at = total;
    if (at < 0)
        return MovieStatus::failure(MovieErr::invalidTime,
                                    stringWithFormat("Cannot insert at track time %lld", (long long)at));
    if (e.duration <= 0)
        return MovieStatus::failure(MovieErr::invalidDuration,
                                    stringWithFormat("The segment would last %lld movie units", (long long)e.duration));
    // Beyond the end, an empty edit fills the gap: inserting at 900 in a track of 600 first
    // appends 300 empty units.
    if (at > total)
        edits_.push_back(Edit{at - total, -1, 0, 1.0});
    splitAt(at);
    int64_t start = 0;
    size_t i = 0;
    // The padding and splitAt have ensured a boundary at this time, so the loop ends exactly on
    // it, with i at the edit to insert before.
    while (i < edits_.size() && start < at)
        start += edits_[i++].duration;
    edits_.insert(edits_.begin() + long(i), e);
    mergeEdits();
    movie_->markDirty();
    return {};
}

// Removes the range and moves later edits up to close the gap. A range reaching past the end is
// cut there; an empty one succeeds without marking the movie dirty.
MovieStatus Track::deleteSegment(int64_t start, int64_t duration)
{
    const int64_t total = durationLocked();
    if (start < 0 || start > total)
        return MovieStatus::failure(MovieErr::invalidTime,
                                    stringWithFormat("Time %lld is not in the track (duration %lld)", (long long)start,
                                                     (long long)total));
    if (duration < 0)
        return MovieStatus::failure(MovieErr::invalidDuration,
                                    stringWithFormat("Cannot delete a duration of %lld", (long long)duration));
    const int64_t end = std::min(total, start + duration);
    if (end == start)
        return {};
    splitAt(start);
    splitAt(end);
    std::vector<Edit> kept;
    int64_t t = 0;
    for (const Edit& e : edits_) {
        // After the two splits no edit straddles an end of the range, so an edit's start alone
        // decides whether it goes.
        if (t < start || t >= end)
            kept.push_back(e);
        t += e.duration;
    }
    edits_ = std::move(kept);
    mergeEdits();
    movie_->markDirty();
    return {};
}

// Changes how long a range lasts by changing the rates, so the same media is shown. Unlike
// deleteSegment, it refuses a range that runs past the end instead of cutting it.
MovieStatus Track::scaleSegment(int64_t start, int64_t oldDuration, int64_t newDuration)
{
    const int64_t total = durationLocked();
    if (start < 0 || start > total)
        return MovieStatus::failure(MovieErr::invalidTime,
                                    stringWithFormat("Time %lld is not in the track (duration %lld)", (long long)start,
                                                     (long long)total));
    if (oldDuration <= 0 || newDuration <= 0 || start + oldDuration > total)
        return MovieStatus::failure(MovieErr::invalidDuration,
                                    stringWithFormat("Cannot scale %lld units at %lld to %lld in a track of %lld",
                                                     (long long)oldDuration, (long long)start, (long long)newDuration,
                                                     (long long)total));
    splitAt(start);
    splitAt(start + oldDuration);
    int64_t t = 0, done = 0, scaledSoFar = 0;
    size_t lastInRange = edits_.size();
    // The last edit in the range is found first because it takes what is left of newDuration,
    // which makes the sum exact.
    for (size_t i = 0; i < edits_.size(); ++i)
        if (t += edits_[i].duration; t > start && t <= start + oldDuration)
            lastInRange = i;
    t = 0;
    for (size_t i = 0; i < edits_.size(); ++i) {
        Edit& e = edits_[i];
        // t advances by the old duration before e is changed, so the range tests stay on the old
        // timeline.
        const int64_t s = t;
        t += e.duration;
        if (s < start || s >= start + oldDuration)
            continue;
        done += e.duration;
        // Targets come from the running total, so rounding errors do not pile up. Scaling edits of
        // 100 and 300 units to 200 in all gives the first 100 * 200 / 400 = 50, at twice its rate,
        // and the last 200 - 50 = 150.
        const int64_t target = i == lastInRange ? newDuration - scaledSoFar
                                                : std::max<int64_t>(1, rescaleTime(done, oldDuration, newDuration) - scaledSoFar);
        if (e.mediaTime >= 0)
            e.rate = e.rate * double(e.duration) / double(target);
        e.duration = target;
        scaledSoFar += target;
    }
    mergeEdits();
    movie_->markDirty();
    return {};
}

// Media times are in the medium's scale and stay as they are. Each duration is rounded on its own,
// and an edit that rounds to 0 is dropped by mergeEdits. Marking the movie dirty is left to the
// caller.
void Track::rescaleEdits(int32_t fromScale, int32_t toScale)
{
    for (Edit& e : edits_)
        e.duration = rescaleTime(e.duration, fromScale, toScale);
    mergeEdits();
}

// Walks the segments in search direction and answers the first sample start that accept allows. A
// segment's start counts as a sample start even when the edit begins in the middle of a sample,
// since what is shown changes there. Forward, it is tried before the samples inside the segment;
// backward, after them.
int64_t Track::nextSampleTimeLocked(uint32_t flags, int64_t time, bool forward, int64_t* outDuration) const
{
    const bool syncOnly = flags & NextTime::SyncSample;
    const bool edge = flags & NextTime::EdgeOK;
    const SampleTable& table = media_->table_;
    auto accept = [&](int64_t m) { return forward ? (m > time || (edge && m == time)) : (m < time || (edge && m == time)); };
    auto syncAt = [&](int64_t mediaTime) {
        const int64_t i = table.indexAtDisplayTime(mediaTime);
        SampleTable::SampleInfo info;
        return i >= 0 && table.sampleInfo(uint64_t(i), &info) && !(info.flags & SampleFlag::NotSync);
    };
    auto toMovie = [&](const Edit& e, int64_t start, int64_t mediaTime) {
        return start + mediaSpanToMovie(mediaTime - e.mediaTime, e.rate);
    };
    auto visible = [&](const Edit& e, int64_t start, int64_t m, int64_t mediaStart, int64_t mediaDur) {
        const int64_t end = std::min(start + e.duration, toMovie(e, start, mediaStart + mediaDur));
        return std::max<int64_t>(0, end - m);
    };

    struct Seg {
        const Edit* e;
        int64_t start;
    };
    std::vector<Seg> segs;
    int64_t t = 0;
    for (const Edit& e : edits_) {
        if (e.mediaTime >= 0)
            segs.push_back({&e, t});
        t += e.duration;
    }
    if (!forward)
        std::reverse(segs.begin(), segs.end());

    for (const Seg& sg : segs) {
        const Edit& e = *sg.e;
        const int64_t s = sg.start, end = s + e.duration;
        const int64_t mediaEnd = e.mediaTime + e.mediaDuration;
        auto atEditStart = [&]() -> int64_t {
            if (!accept(s) || (syncOnly && !syncAt(e.mediaTime)))
                return -1;
            const int64_t i = table.indexAtDisplayTime(e.mediaTime);
            SampleTable::SampleInfo info;
            if (outDuration) {
                *outDuration = 0;
                // The sample may have begun before the edit, so only its rest counts: with equal
                // scales, an edit starting at media time 1500 in a sample from 1000 to 2000
                // answers 500.
                if (i >= 0 && table.sampleInfo(uint64_t(i), &info))
                    *outDuration = visible(e, s, s, info.decodeTime + info.displayOffset, info.duration);
            }
            return s;
        };
        auto inside = [&](int64_t from) -> int64_t {
            // The starting point comes from rounding and may itself be the wanted sample start, so
            // it is admitted at first; accept still decides in movie time.
            bool edgeInside = true;
            for (int guard = 0; guard < 64; ++guard) {
                int64_t ms = 0, md = 0;
                if (!table.nextSampleTime(from, forward, edgeInside, syncOnly, &ms, &md))
                    return -1;
                // A start at or before the edit's media time is atEditStart's business. Beyond the
                // far side of the segment the search ends; short of the near side it steps on.
                if (ms <= e.mediaTime || ms >= mediaEnd) {
                    if (forward ? ms >= mediaEnd : ms <= e.mediaTime)
                        return -1;
                    from = ms;
                    edgeInside = false;
                    continue;
                }
                const int64_t m = toMovie(e, s, ms);
                // Rounding to movie units can put a sample on the searched time or on the
                // segment's end. The search then goes on from that sample, with the edge off so
                // that it is not found again.
                if (m < end && accept(m)) {
                    if (outDuration)
                        *outDuration = visible(e, s, m, ms, md);
                    return m;
                }
                from = ms;
                edgeInside = false;
            }
            return -1;
        };
        if (forward) {
            if (end <= time)
                continue;
            if (const int64_t r = atEditStart(); r >= 0)
                return r;
            const int64_t from = time > s ? e.mediaTime + movieSpanToMedia(time - s, e.rate) : e.mediaTime;
            if (const int64_t r = inside(std::min(from, mediaEnd)); r >= 0)
                return r;
        } else {
            if (s > time || (s == time && !edge))
                continue;
            const int64_t from = time < end ? e.mediaTime + movieSpanToMedia(time - s, e.rate) : mediaEnd;
            if (const int64_t r = inside(std::max(from, e.mediaTime)); r >= 0)
                return r;
            if (const int64_t r = atEditStart(); r >= 0)
                return r;
        }
    }
    return -1;
}

// Only the sign of rate matters. Sample starts and segment boundaries compete and the nearest
// wins: forward from 100, a boundary at 120 beats a sample at 140. *duration is left alone when
// nothing is found.
int64_t Track::nextInterestingTime(uint32_t flags, int64_t time, double rate, int64_t* duration) const
{
    Lock l(movie_->mutex_);
    if (rate == 0)
        return -1;
    const bool forward = rate > 0;
    const bool edge = flags & NextTime::EdgeOK;
    int64_t best = -1, bestDur = 0;
    if (flags & (NextTime::MediaSample | NextTime::SyncSample | NextTime::Step)) {
        int64_t d = 0;
        best = nextSampleTimeLocked(flags, time, forward, &d);
        bestDur = d;
    }
    if (flags & (NextTime::TrackEdit | NextTime::MediaEdit)) {
        int64_t t = 0;
        std::vector<std::pair<int64_t, int64_t>> bounds; // time, length of the segment that starts there
        for (const Edit& e : edits_) {
            bounds.emplace_back(t, e.duration);
            t += e.duration;
        }
        bounds.emplace_back(t, 0);
        for (const auto& [b, len] : bounds) {
            const bool ok = forward ? (b > time || (edge && b == time)) : (b < time || (edge && b == time));
            if (!ok)
                continue;
            // A boundary has to be strictly nearer, so on a tie the sample and its duration stand.
            if (best < 0 || (forward ? b < best : b > best)) {
                best = b;
                bestDur = len;
            }
        }
    }
    if (best >= 0 && duration)
        *duration = bestDur;
    return best;
}

// Stores the target's ID, not its pointer. A pair already present is not added again; a null
// target, this track itself or a track of another movie throws.
void Track::addReference(FourCC type, const Track* target)
{
    Lock l(movie_->mutex_);
    if (!target || target->movie_ != movie_ || target == this)
        throwMovieError(MovieErr::invalidTrack, QStringLiteral("A track reference needs another track of the same movie"));
    const QPair<FourCC, uint32_t> ref(type, target->trackID_);
    if (!references_.contains(ref))
        references_.append(ref);
    movie_->markDirty();
}

QList<uint32_t> Track::references(FourCC type) const
{
    Lock l(movie_->mutex_);
    QList<uint32_t> ids;
    for (const auto& r : references_)
        if (r.first == type)
            ids.append(r.second);
    return ids;
}

QString Track::description() const
{
    Lock l(movie_->mutex_);
    return stringWithFormat("<Track %u '%@' duration %lld, %ld segments>", trackID_, fourCCString(FourCC(type_)),
                            (long long)durationLocked(), long(edits_.size()));
}
