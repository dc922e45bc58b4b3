/*
 * Maps what document segments show back to media samples. piecesOfSegment cuts a segment along its
 * track's edits into stretches of media time, and timelineFrames walks the samples of each video
 * stretch and places them on the timeline through SegmentPiece::timelineTime. Three time scales
 * meet here: the source movie's for tracks and edits, the medium's for samples, and the caller's
 * timeScale for results.
 */
#include "SegmentPieces.h"

#include <algorithm>
#include <cmath>

// Divides by the rate because faster playback takes less timeline: at rate 2 with both scales 600,
// a media offset of 1200 lands 600 after destinationStart. Rate 1 avoids floating point.
int64_t SegmentPiece::timelineTime(int64_t mediaTime, int32_t timeScale) const
{
    const int64_t offset = mediaTime - mediaStart;
    const int32_t mediaScale = media->timeScale();
    if (rate == 1.0)
        return destinationStart + rescaleTime(offset, mediaScale, timeScale);
    return destinationStart + int64_t(std::llround(double(offset) / rate * timeScale / mediaScale));
}

QList<SegmentPiece> piecesOfSegment(const TrackSegment& segment, int32_t timeScale)
{
    QList<SegmentPiece> pieces;
    const Track* track = segment.track;
    if (!track || !segment.file || segment.sourceDuration <= 0)
        return pieces;
    Media* media = track->media();
    const int32_t fileScale = segment.sourceTimeScale();
    const int32_t mediaScale = media->timeScale();
    const int64_t segmentEnd = segment.sourceStart + segment.sourceDuration;
    for (const EditSegment& e : track->edits()) {
        if (e.isEmpty())
            continue;
        // The overlap of edit and segment, half-open and in the source movie's scale: an edit over
        // 0..600 and a segment over 300..900 give 300..600.
        const int64_t a = std::max(e.trackStart, segment.sourceStart);
        const int64_t b = std::min(e.trackStart + e.trackDuration, segmentEnd);
        if (a >= b)
            continue;
        // Track span to media span, the inverse direction of timelineTime, so here the rate
        // multiplies.
        auto toMedia = [&](int64_t span) {
            if (e.rate == 1.0)
                return rescaleTime(span, fileScale, mediaScale);
            return int64_t(std::llround(double(span) * e.rate * mediaScale / fileScale));
        };
        SegmentPiece p;
        p.media = media;
        p.rate = e.rate;
        p.destinationStart = segment.destinationStart + rescaleTime(a - segment.sourceStart, fileScale, timeScale);
        p.mediaStart = e.mediaTime + toMedia(a - e.trackStart);
        // Capped at the edit's own media end, which the rounding in toMedia could otherwise pass.
        p.mediaEnd = std::min(e.mediaTime + e.mediaDuration, e.mediaTime + toMedia(b - e.trackStart));
        if (p.mediaEnd > p.mediaStart)
            pieces.append(p);
    }
    return pieces;
}

std::vector<TimelineFrame> timelineFrames(const SegmentList& segments, int32_t timeScale)
{
    std::vector<TimelineFrame> frames;
    for (const TrackSegment& segment : segments) {
        for (const SegmentPiece& piece : piecesOfSegment(segment, timeScale)) {
            Media* media = piece.media;
            if (media->type() != MediaType::Video)
                continue;
            int64_t t = piece.mediaStart;
            while (t < piece.mediaEnd) {
                // Sample numbers start at 1, so 0 or less means that nothing is shown at t. The
                // walk then jumps to the next sample, and stops if there is none later than t,
                // which keeps the loop from spinning.
                const int64_t k = media->sampleNumberAtDisplayTime(t);
                if (k <= 0) {
                    const int64_t next = media->nextInterestingTime(NextTime::MediaSample, t, 1.0);
                    if (next < 0 || next <= t)
                        break;
                    t = next;
                    continue;
                }
                MediaSample s;
                if (MovieStatus st = media->sample(k, &s, 1, false); !st.ok())
                    throwMovieError(st.code, st.message);
                const int64_t shownFrom = s.decodeTime + s.displayOffset;
                const int64_t shownTo = shownFrom + s.duration;
                if (shownTo <= t)
                    break;
                int64_t from = piece.timelineTime(t, timeScale);
                const int64_t to = piece.timelineTime(std::min(shownTo, piece.mediaEnd), timeScale);
                // Neighbouring pieces are rounded separately, so a start is pushed to the end of
                // the frame before to keep the list free of overlaps. A frame left with no length
                // is dropped.
                if (!frames.empty())
                    from = std::max(from, frames.back().time + frames.back().duration);
                if (to > from) {
                    // The same sample continuing without a gap lengthens the last frame: 0..50
                    // followed by 50..80 becomes one frame of duration 80.
                    if (!frames.empty() && frames.back().media == media && frames.back().sample == k &&
                        frames.back().time + frames.back().duration == from)
                        frames.back().duration = to - frames.back().time;
                    else
                        frames.push_back(TimelineFrame{from, to - from, media, k, shownFrom, s.isSync()});
                }
                t = shownTo;
            }
        }
    }
    return frames;
}
