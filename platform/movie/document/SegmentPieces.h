#pragma once
// How a document segment shows its source medium: the non-empty edits of its source track that
// fall inside it, each a stretch of media time placed on the document's timeline. Shared by the
// flattened copy and the frame reader so that both see the same frames at the same times.

#include "TrackSegment.h"

#include <QList>
#include <vector>

struct SegmentPiece {
    Media* media = nullptr;
    int64_t destinationStart = 0; // timeline time of mediaStart
    int64_t mediaStart = 0;       // media (display) time of the first instant shown
    int64_t mediaEnd = 0;         // exclusive
    double rate = 1.0;

    // Timeline time of a media time of this piece.
    int64_t timelineTime(int64_t mediaTime, int32_t timeScale) const;
};

// The pieces of a segment in timeline order (empty when its track shows nothing there).
QList<SegmentPiece> piecesOfSegment(const TrackSegment& segment, int32_t timeScale);

// One video frame on a timeline: the sample shown from `time` for `duration`.
struct TimelineFrame {
    int64_t time = 0;
    int64_t duration = 0;
    Media* media = nullptr;
    int64_t sample = 0;      // 1-based
    int64_t displayTime = 0; // media time at which the sample is shown
    bool sync = false;
};

// The video frames the segments show, in timeline order, not overlapping. A sample shown across
// a piece boundary stays one frame.
std::vector<TimelineFrame> timelineFrames(const SegmentList& segments, int32_t timeScale);
