#include "SegmentPieces.h"

#include <algorithm>
#include <cmath>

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
        const int64_t a = std::max(e.trackStart, segment.sourceStart);
        const int64_t b = std::min(e.trackStart + e.trackDuration, segmentEnd);
        if (a >= b)
            continue;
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
        p.mediaEnd = std::min(e.mediaTime + e.mediaDuration, e.mediaTime + toMedia(b - e.trackStart));
        if (p.mediaEnd > p.mediaStart)
            pieces.append(p);
    }
    return pieces;
}
