/*
 * Wraps the base ring buffer's store and fetch to keep the end times of the last successful store
 * and fetch, from which the frames held are computed. The frames themselves stay in the base
 * class. A time of -1 means "not set yet", and both times return to it on a reset.
 */
#include "VMRRingBuffer.h"

#include <algorithm>

#include <algorithm>

VMRRingBuffer::VMRRingBuffer() = default;

VMRRingBuffer::~VMRRingBuffer()
{
    Deallocate();
}

int VMRRingBuffer::Store(const AudioBufferList* list, unsigned long frames, long long startTime)
{
    const int result = AudioRingBuffer::Store(list, uint32_t(frames), startTime);
    if (result == kOK) {
        lastStoreEnd_.store(double(startTime) + double(frames), std::memory_order_relaxed);
        double unset = -1.0;
        // Only the unset value -1 is replaced, so a time already written by the consumer's thread
        // survives. After storing 512 frames at 1000 the ends are 1512 and 1000, which makes 512
        // frames held.
        lastFetchEnd_.compare_exchange_strong(unset, double(startTime), std::memory_order_relaxed);
    }
    return result;
}

int VMRRingBuffer::Fetch(AudioBufferList* list, unsigned long frames, long long startTime, bool aheadAllowed)
{
    const int result = AudioRingBuffer::Fetch(list, uint32_t(frames), startTime, aheadAllowed);
    // A failed fetch leaves the time alone, so its frames still count as held until a later fetch
    // succeeds or passFetchTo moves the time on.
    if (result == kOK)
        lastFetchEnd_.store(double(startTime) + double(frames), std::memory_order_relaxed);
    return result;
}

long long VMRRingBuffer::fetchIsAheadBy(long long startTime) const
{
    const double end = lastStoreEnd_.load(std::memory_order_relaxed);
    // With a store end of 1512, a fetch starting at 1600 is 88 frames ahead.
    return end < 0 || double(startTime) <= end ? 0 : (long long)(double(startTime) - end);
}

void VMRRingBuffer::passFetchTo(long long endTime)
{
    lastFetchEnd_.store(double(endTime), std::memory_order_relaxed);
}

long VMRRingBuffer::NumberOfFramesInBuffer() const
{
    const double held = lastStoreEnd_.load(std::memory_order_relaxed) - lastFetchEnd_.load(std::memory_order_relaxed);
    // The difference can fall below 0 when passFetchTo went beyond the last store, and can exceed
    // the capacity when the producer has run far ahead of the reader. Both cases are clamped.
    return long(std::clamp(held, 0.0, double(CapacityFrames())));
}

void VMRRingBuffer::ResetNumberOfFramesInBuffer()
{
    // With both times at -1 the difference is 0, and the next successful store sets the fetch end
    // to its own start again.
    lastStoreEnd_.store(-1.0, std::memory_order_relaxed);
    lastFetchEnd_.store(-1.0, std::memory_order_relaxed);
}

QString VMRRingBuffer::ErrorCodeDescription(long code)
{
    switch (code) {
    case kSlightlyAhead:
        return QStringLiteral("Slightly ahead (partially out of range, fetch end time is later than buffer end time (fetch start time OK))");
    case kWayAhead:
        return QStringLiteral("Way ahead (both fetch times are later than buffer end time)");
    case kCPUOverload:
        return QStringLiteral("CPU overload, the reader is unable to get enough CPU cycles to capture a consistent snapshot of the time bounds");
    case kSlightlyBehind:
        return QStringLiteral("Slightly behind (partially out of range, fetch start time is earlier than buffer start time (fetch end time OK))");
    case kWayBehind:
        return QStringLiteral("Way behind (entirely out of range, both fetch times are earlier than buffer start time)");
    default:
        return QStringLiteral("OK");
    }
}
