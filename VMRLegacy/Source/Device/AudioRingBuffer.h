#pragma once
// A multichannel ring buffer addressed by sample time: one writer stores frames at increasing
// sample times, one reader fetches any range that is still held. Storage is allocated up front
// (capacity rounded up to a power of two); storing and fetching allocate nothing and take no lock.
//
// Threads: Store on one thread, Fetch on another. The range held is published through a small
// queue of time bounds, so the reader always sees a consistent start and end.

#include "AudioTypes.h"

#include <atomic>
#include <cstdint>
#include <vector>

class AudioRingBuffer {
public:
    // Results of Store and Fetch.
    enum Result : int {
        kOK = 0,
        kSlightlyAhead = 1,  // fetch end later than the buffer's end, start inside
        kWayAhead = 2,       // both fetch times later than the buffer's end
        kTooMuch = 3,        // store of more frames than the capacity
        kCPUOverload = 4,    // no consistent snapshot of the time bounds
        kSlightlyBehind = -1, // fetch start earlier than the buffer's start, end inside
        kWayBehind = -2,     // both fetch times earlier than the buffer's start
    };

    AudioRingBuffer() = default;
    virtual ~AudioRingBuffer() = default;
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // channels buffers of capacityFrames x bytesPerFrame bytes each (bytesPerFrame: of one buffer).
    void Allocate(uint32_t channels, uint32_t bytesPerFrame, uint32_t capacityFrames);
    void Deallocate();

    // Frames from the list's buffers (one per channel, or the first buffers of the list). A start
    // before the current end restarts the buffer there; a gap after it is filled with zeros.
    int Store(const AudioBufferList* list, uint32_t frames, int64_t startTime);
    // Frames into the list's buffers. Out of range: the list is zeroed and the result says why;
    // with aheadAllowed a fetch that runs past the end gets what is there, zeros after it, kOK.
    int Fetch(AudioBufferList* list, uint32_t frames, int64_t startTime, bool aheadAllowed = false);
    // The range held now; false when no consistent snapshot could be taken.
    bool GetTimeBounds(int64_t& startTime, int64_t& endTime) const;

    uint32_t CapacityFrames() const { return capacityFrames_; }
    uint32_t NumberChannels() const { return channels_; }

private:
    struct TimeBounds {
        std::atomic<int64_t> start{0};
        std::atomic<int64_t> end{0};
        std::atomic<uint32_t> counter{0};
    };
    static constexpr uint32_t kBoundsQueueSize = 32;

    void setTimeBounds(int64_t start, int64_t end);
    int64_t startTime() const;
    int64_t endTime() const;
    uint32_t offsetOf(int64_t time) const { return uint32_t(uint64_t(time) & capacityMask_) * bytesPerFrame_; }
    void zeroRange(int64_t from, int64_t to);
    void copyIn(const AudioBufferList* list, uint32_t listOffset, int64_t from, int64_t to);
    void copyOut(AudioBufferList* list, uint32_t listOffset, int64_t from, int64_t to) const;

    std::vector<uint8_t> storage_;
    std::vector<uint8_t*> channelData_;
    uint32_t channels_ = 0;
    uint32_t bytesPerFrame_ = 0;
    uint32_t capacityFrames_ = 0;
    uint32_t capacityMask_ = 0;
    TimeBounds bounds_[kBoundsQueueSize];
    std::atomic<uint32_t> boundsIndex_{0};
};
