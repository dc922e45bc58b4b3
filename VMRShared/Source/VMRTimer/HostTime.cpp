/*
 * Reads the monotonic clock as a nanosecond count and turns differences of it into milliseconds
 * and a smoothed frame rate. The scale starts at zero and is filled in by the first clock reading,
 * so the functions that divide by it take a reading first if it is still zero.
 */
#include "HostTime.h"

#include <ctime>

double VMR_USECONDS_TIMESCALE = 0.0;

namespace {
constexpr double kHostClockFrequency = 1e9; // CLOCK_MONOTONIC counts nanoseconds
}

uint64_t vmr_useconds(void)
{
    // Whichever thread comes first stores the frequency; the value never changes after that.
    double timescale;
    // Relaxed order is enough: every writer stores the same value and no other data depends on it.
    __atomic_load(&VMR_USECONDS_TIMESCALE, &timescale, __ATOMIC_RELAXED);
    if (timescale == 0) {
        double frequency = kHostClockFrequency;
        __atomic_store(&VMR_USECONDS_TIMESCALE, &frequency, __ATOMIC_RELAXED);
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 5 ns give 2000000005.
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t vmr_time_difference_in_ms(uint64_t later, uint64_t earlier)
{
    if (VMR_USECONDS_TIMESCALE == 0)
        vmr_useconds();
    // 1e9 / 1000 is 1e6 ticks per millisecond, so 2500000 ticks give 2.5, cut to 2.
    return uint64_t(double(later - earlier) / (VMR_USECONDS_TIMESCALE / 1000.0));
}

double calculateFramesPerSecondAt(uint64_t* lastTime, double currentRate, double weighting, uint64_t now)
{
    if (!lastTime)
        return 0.0;
    if (VMR_USECONDS_TIMESCALE == 0)
        vmr_useconds();
    // A first frame gets a difference of zero and so the estimate 0.0.
    if (*lastTime == 0)
        *lastTime = now;
    const double dt = double(now - *lastTime) / VMR_USECONDS_TIMESCALE;
    *lastTime = now;
    // With a rate of 30, a weighting of 0.9 and 0.02 s since the last frame: 0.9 * 30 + 0.1 * 50 =
    // 32.
    if (dt > 0)
        return weighting * currentRate + (1.0 - weighting) * (1.0 / dt);
    return 0.0;
}

double calculateFramesPerSecondWithWeighting(uint64_t* lastTime, double currentRate, double weighting)
{
    if (!lastTime)
        return 0.0;
    return calculateFramesPerSecondAt(lastTime, currentRate, weighting, vmr_useconds());
}

double calculateFramesPerSecond(uint64_t* lastTime, double currentRate)
{
    // The weighting has always been the single-precision 0.9; estimates stored by callers depend
    // on its exact value.
    return calculateFramesPerSecondWithWeighting(lastTime, currentRate, double(0.9f));
}
