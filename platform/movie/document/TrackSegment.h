#pragma once
// A stretch of one track of an open movie file, placed on another movie's timeline.
//
// A document opened from a file has one segment per track, covering the whole track (source and
// destination times equal). A document built by inserting tracks of other movies (an empty movie
// that the converters fill) holds a list of segments per track, each keeping its source open.
// Segments play at their natural rate: the destination length is the source length rescaled to
// the destination's time scale.

#include "MovieFile.h"

#include <QList>
#include <memory>

struct TrackSegment {
    std::shared_ptr<MovieFile> file; // keeps the source open while the segment lives
    Track* track = nullptr;          // a track of `file`
    int64_t sourceStart = 0;         // track time, in the source movie's time scale
    int64_t sourceDuration = 0;      // in the source movie's time scale
    int64_t destinationStart = 0;    // in the destination's time scale

    int32_t sourceTimeScale() const { return file ? file->timeScale() : 0; }
    // The length on a timeline of the given time scale.
    int64_t destinationDuration(int32_t destinationTimeScale) const
    {
        return rescaleTime(sourceDuration, sourceTimeScale(), destinationTimeScale);
    }
};

// One destination track: its segments in timeline order, not overlapping.
using SegmentList = QList<TrackSegment>;
