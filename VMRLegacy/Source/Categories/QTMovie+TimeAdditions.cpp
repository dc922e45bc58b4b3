/*
 * Steps through a movie's interesting times and decides whether a seek would change the picture.
 * The stepping functions all end in one nextInterestingTimeUsing overload, which lets the movie do
 * its pending work, converts the start into the movie's time scale and returns the hit in that
 * scale, or the zero time for none. shouldSampleTimeResultInANewVideoFrame combines three such
 * searches to compare frame starts. Nothing is cached, so answers follow the movie's state at the
 * call.
 */
#include "QTMovie+TimeAdditions.h"

#include "Log.h"
#include "MovieDocument.h"
#include "MovieTypes.h"

namespace QTMovieTimeAdditions {

namespace {

QTTime inMovieScale(const MovieDocument* movie, int64_t value) { return QTTime{value, long(movie->timeScale()), 0}; }

} // namespace

QTTime currentTime(const MovieDocument* movie) { return inMovieScale(movie, movie->currentTime()); }

QTTime duration(const MovieDocument* movie) { return inMovieScale(movie, movie->duration()); }

int64_t valueInScale(const QTTime& time, long timeScale)
{
    // Equal scales return the value untouched, before the scale check. Otherwise 1001 at scale
    // 30000 is 20.02 at scale 600 and gives 20.
    if (time.timeScale == timeScale)
        return time.timeValue;
    if (time.timeScale <= 0 || timeScale <= 0)
        return 0;
    // Down, so that a time inside a frame never lands in the next one.
    return rescaleTimeFloor(time.timeValue, time.timeScale, timeScale);
}

QString stringFromTime(const QTTime& time)
{
    // A scale of zero or less cannot be divided by below, so the raw pair is printed.
    if (time.timeScale <= 0)
        return stringWithFormat("%lld/%ld", (long long)time.timeValue, time.timeScale);
    const bool negative = time.timeValue < 0;
    // Negating in unsigned arithmetic keeps the magnitude of the most negative int64_t well
    // defined.
    const uint64_t value = negative ? uint64_t(0) - uint64_t(time.timeValue) : uint64_t(time.timeValue);
    const uint64_t scale = uint64_t(time.timeScale);
    uint64_t seconds = value / scale;
    const uint64_t units = value % scale;
    const uint64_t days = seconds / 86400;
    seconds %= 86400;
    // 54615 at scale 600 is 91 seconds and 15 units, printed as "0:00:01:31.15/600".
    return stringWithFormat("%@%llu:%02llu:%02llu:%02llu.%02llu/%ld", negative ? "-" : "", (unsigned long long)days,
                            (unsigned long long)(seconds / 3600), (unsigned long long)(seconds / 60 % 60),
                            (unsigned long long)(seconds % 60), (unsigned long long)units, time.timeScale);
}

QTTime nextInterestingTimeUsing(MovieDocument* movie, short flags, const QTTime& from, int32_t rate,
                                int64_t* sampleDuration)
{
    movie->task();
    const int64_t start = valueInScale(from, movie->timeScale());
    // Only the sign of the rate counts, and a rate of 0 searches forward.
    const double direction = rate < 0 ? -1.0 : 1.0;
    // The step through uint16_t stops a flag in the top bit of the short from being sign-extended
    // into the upper half.
    int64_t found = movie->nextInterestingTime(uint32_t(uint16_t(flags)), start, direction, sampleDuration);
    // A frame starting at 0 is reported like no hit at all: value 0 in scale 1, so callers must
    // not expect the movie's scale here.
    if (found <= 0)
        return kQTZeroTime;
    return inMovieScale(movie, found);
}

QTTime nextInterestingTimeUsing(MovieDocument* movie, short flags, int32_t rate)
{
    return nextInterestingTimeUsing(movie, flags, currentTime(movie), rate);
}

QTTime nextInterestingTime(MovieDocument* movie) { return nextInterestingTimeUsing(movie, kNextTimeStep, kFixedOne); }

QTTime prevInterestingTime(MovieDocument* movie) { return nextInterestingTimeUsing(movie, kNextTimeStep, -kFixedOne); }

QTTime nextInterestingTimeFrom(MovieDocument* movie, const QTTime& time)
{
    return nextInterestingTimeUsing(movie, kNextTimeStep, time, kFixedOne);
}

QTTime prevInterestingTimeFrom(MovieDocument* movie, const QTTime& time)
{
    return nextInterestingTimeUsing(movie, kNextTimeStep, time, -kFixedOne);
}

QTTime nextInterestingTimeIncludingEdges(MovieDocument* movie)
{
    return nextInterestingTimeUsing(movie, kNextTimeStep + kNextTimeEdgeOK, kFixedOne);
}

QTTime prevInterestingTimeIncludingEdges(MovieDocument* movie)
{
    return nextInterestingTimeUsing(movie, kNextTimeStep + kNextTimeEdgeOK, -kFixedOne);
}

QTTime prevInterestingTimeIncludingEdgesFrom(MovieDocument* movie, const QTTime& time)
{
    return nextInterestingTimeUsing(movie, kNextTimeStep + kNextTimeEdgeOK, time, -kFixedOne);
}

bool shouldSampleTimeResultInANewVideoFrame(MovieDocument* movie, const QTTime& time)
{
    if (!movie || time.timeValue < 0 || time.timeScale <= 0)
        return false;
    const long scale = movie->timeScale();
    const int64_t c = movie->currentTime();
    const int64_t s = valueInScale(time, scale);
    const int64_t d = movie->duration();
    // Compared after conversion to the movie's scale, so a time that rounds down to the current
    // unit counts as no move. The end itself is still allowed.
    if (s == c || s > d)
        return false;

    const QTTime sample = inMovieScale(movie, s);
    const int64_t n = nextInterestingTimeFrom(movie, sample).timeValue;
    // Frame starts, the time itself included: a time exactly at a frame's start shows that frame.
    const int64_t p = prevInterestingTimeIncludingEdgesFrom(movie, sample).timeValue;
    // Both times are reduced to the start of their frame. With frames at 0, 20 and 40 and the
    // movie at 25, a sample at 39 gives 20 for both and is no change, while 45 gives 40 against
    // 20.
    const int64_t shown = prevInterestingTimeIncludingEdgesFrom(movie, inMovieScale(movie, c)).timeValue;
    VMR_LOG_VERBOSE(QtClient, "currentTime=%@ sampleTime=%@ nextTime=%@ prevTime=%@ endTime=%@",
                    stringFromTime(inMovieScale(movie, c)), stringFromTime(sample),
                    stringFromTime(inMovieScale(movie, n)), stringFromTime(inMovieScale(movie, p)),
                    stringFromTime(inMovieScale(movie, d)));

    const bool different = p != shown;
    if (s > c) {
        const bool frameToLeft = p <= s;
        // The last frame has no next interesting time; it lasts to the end.
        const bool nextAfter = (n > 0 ? n : d) >= s;
        VMR_LOG_VERBOSE(QtClient, "Frame to left: %ld, nextTime>: %ld, different: %ld", long(frameToLeft),
                        long(nextAfter), long(different));
        return frameToLeft && nextAfter && different;
    }
    // Moving backward needs only the comparison of frame starts.
    return different;
}

} // namespace QTMovieTimeAdditions
