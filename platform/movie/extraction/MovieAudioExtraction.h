#pragma once
// Audio extraction: the sound of a movie's enabled sound tracks, decoded, mixed and converted to
// one stream format, read from a current time onwards. Tracks that are silent at a time (gaps,
// before their start) count as silence; the mix is the sum of the tracks (clipped for integer
// formats).
//
// One thread at a time. Failures are statuses (MovieErr codes) or, in the constructor,
// VMRException(kMovieExceptionName).

#include "CodecTypes.h"
#include "TrackSegment.h"

#include <QByteArray>
#include <QList>
#include <memory>

class MovieDocument;

class MovieAudioExtraction {
public:
    // The enabled sound tracks of a document.
    explicit MovieAudioExtraction(const MovieDocument& movie);
    // Sound tracks given as segment lists on a timeline of `timeScale`.
    MovieAudioExtraction(QList<SegmentList> soundTracks, int32_t timeScale);
    ~MovieAudioExtraction();
    MovieAudioExtraction(const MovieAudioExtraction&) = delete;
    MovieAudioExtraction& operator=(const MovieAudioExtraction&) = delete;

    // The output format. At first: 32-bit float, non-interleaved, the highest sample rate of the
    // tracks (44100 without any), the largest channel count of the tracks (1 for mono only).
    codec::PCMFormat streamFormat() const;
    // paramErr (-50) for a format that cannot be produced (no channels, rate not positive).
    int setStreamFormat(const codec::PCMFormat& format);
    // The output channel layout as a Core Audio layout block (12 + 20 x n bytes, native byte
    // order); at first the standard layout of the channel count (mono, stereo, ...).
    QByteArray channelLayout() const;
    // paramErr when the block is malformed or its channel count differs from the format's.
    int setChannelLayout(const QByteArray& layout);

    int32_t timeScale() const;
    // Where the next fill starts, in the time scale.
    int64_t currentTime() const;
    // paramErr outside 0..duration.
    int setCurrentTime(int64_t time);
    // The audio left from the current time to the end of the longest sound track.
    int64_t remainingDuration() const;

    // Fills up to *frames frames into `buffers` (streamFormat().bufferCount() of them, each at
    // least *frames x bytesPerFrameInBuffer() bytes); *frames becomes the number filled.
    // `complete` (may be null) becomes true when the end has been reached. Status 0 or the
    // movie layer's code of a read or decode failure.
    int fill(int64_t* frames, uint8_t* const* buffers, int bufferCount, bool* complete);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
