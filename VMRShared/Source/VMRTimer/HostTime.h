#pragma once
// The host clock in which all capture and audio timing is counted, and the frames-per-second
// estimate built on it. Exported C symbols; every function is thread-safe and lock-free.
//
// A host time is a count of CLOCK_MONOTONIC nanoseconds (despite the function's name, not
// microseconds); VMR_USECONDS_TIMESCALE holds the ticks per second.

#include <cstdint>

extern "C" {

// Ticks per second of the host clock: 0 until the first vmr_useconds() call, 1e9 afterwards.
extern double VMR_USECONDS_TIMESCALE;

// The host time now. No allocation, no lock.
uint64_t vmr_useconds(void);

// Whole milliseconds from earlier to later. The difference is unsigned, so an earlier "later"
// wraps to a huge value.
uint64_t vmr_time_difference_in_ms(uint64_t later, uint64_t earlier);

// The next frames-per-second estimate for a frame arriving now, weighting the previous estimate
// by 0.9. *lastTime is the previous frame's host time (0 for none) and is set to now; a null
// lastTime answers 0.0. The caller keeps the result and passes it back with the next frame.
double calculateFramesPerSecond(uint64_t* lastTime, double currentRate);
double calculateFramesPerSecondWithWeighting(uint64_t* lastTime, double currentRate, double weighting);
}

// The estimate for a frame at the given host time instead of now.
double calculateFramesPerSecondAt(uint64_t* lastTime, double currentRate, double weighting, uint64_t now);
