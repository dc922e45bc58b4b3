#pragma once
// Decodes the video of one document track (a list of segments of source tracks) on the
// document's timeline: frame by frame in display order for exports, or the frame shown at a
// given time for frame images and visual contexts (moving forward reuses the decoder; a jump
// back or far ahead starts again at the sync sample before the time).
//
// One thread at a time. Failures throw VMRException(kMovieExceptionName) with the movie layer's
// code (MovieErr) and a reason naming the track and time.

#include "PixelConverter.h"
#include "TrackSegment.h"

#include <QSize>
#include <memory>

class VideoFrameReader {
public:
    struct Frame {
        int64_t time = 0;     // start on the timeline (the reader's time scale)
        int64_t duration = 0; // how long it is shown on the timeline
        const ImageBuffer* image = nullptr; // valid until the next call
    };

    // Frames come out in `format`, at `size` (the source dimensions when empty).
    VideoFrameReader(SegmentList segments, int32_t timeScale, codec::PixelFormat format, QSize size = {});
    ~VideoFrameReader();
    VideoFrameReader(const VideoFrameReader&) = delete;
    VideoFrameReader& operator=(const VideoFrameReader&) = delete;

    // The next frame in timeline order; false after the last one.
    bool next(Frame* frame);
    // The frame shown at `time`; false when no frame is shown then (before the first, in a gap
    // or past the end).
    bool frameAt(int64_t time, Frame* frame);
    // The number of frames over all segments (for progress).
    int64_t frameCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
