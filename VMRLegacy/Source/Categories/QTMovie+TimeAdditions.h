#pragma once
// Steps between the video frames of a movie document (its interesting times) and whether moving
// to a time shows another video frame. Free functions on MovieDocument with QuickTime times.
//
// Threads: the thread that uses the movie at the time; no lock is taken. Every interesting-time
// call first lets the movie do its pending work (MovieDocument::task), so it may render into
// the movie's visual context.

#include "QTTimeAsDuration.h"

#include <QString>
#include <cstdint>

class MovieDocument;

namespace QTMovieTimeAdditions {

// QuickTime's interesting-time flags (the movie layer's NextTime values).
inline constexpr short kNextTimeStep = 16;
inline constexpr short kNextTimeEdgeOK = 16384;
// Rates are 16.16 fixed-point numbers.
inline constexpr int32_t kFixedOne = 65536;

// QuickTime's zero time: value 0, time scale 1.
inline constexpr QTTime kQTZeroTime{0, 1, 0};

// The movie's current time and duration in its time scale.
QTTime currentTime(const MovieDocument* movie);
QTTime duration(const MovieDocument* movie);
// A time's value in another time scale (rounded to the nearest unit); 0 for a time scale of 0.
int64_t valueInScale(const QTTime& time, long timeScale);
// "d:hh:mm:ss.ff/scale" (ff in units of the time scale), as QuickTime writes times.
QString stringFromTime(const QTTime& time);

// Whether setting the movie to `time` shows another video frame than the one shown at its
// current time: false for the current time itself, a negative time or one beyond the end.
// Logs the times and the decision (worker-client level, verbose).
bool shouldSampleTimeResultInANewVideoFrame(MovieDocument* movie, const QTTime& time);

// The next interesting time of the movie's video from `from`, forward for a positive rate and
// backward for a negative one (16.16 fixed point); `sampleDuration` (may be null) gets the
// length of the sample found. No such time (or one at 0): the zero time. Otherwise the found
// value in the movie's time scale.
QTTime nextInterestingTimeUsing(MovieDocument* movie, short flags, const QTTime& from, int32_t rate,
                                int64_t* sampleDuration = nullptr);
// The same from the movie's current time.
QTTime nextInterestingTimeUsing(MovieDocument* movie, short flags, int32_t rate);

// The next and previous frame starts from the current time or from a time (strictly after or
// before it).
QTTime nextInterestingTime(MovieDocument* movie);
QTTime prevInterestingTime(MovieDocument* movie);
QTTime nextInterestingTimeFrom(MovieDocument* movie, const QTTime& time);
QTTime prevInterestingTimeFrom(MovieDocument* movie, const QTTime& time);
// The same with the time itself counting (a frame that starts exactly there is found).
QTTime nextInterestingTimeIncludingEdges(MovieDocument* movie);
QTTime prevInterestingTimeIncludingEdges(MovieDocument* movie);
// The start of the frame shown at `time` (the zero time before the first frame).
QTTime prevInterestingTimeIncludingEdgesFrom(MovieDocument* movie, const QTTime& time);

} // namespace QTMovieTimeAdditions
