/*
 * Keeps the most recent audio frames in one block per channel, each frame at its sample time
 * modulo the capacity. Store moves the range held, copies the frames in and then publishes the new
 * range; Fetch takes a snapshot of the range, copies out what lies inside and checks the range
 * again afterwards. The two sides meet only in the time bounds, whose slots carry a counter that
 * tells the reader whether it saw a complete pair. Allocate and Deallocate replace the storage and
 * must not overlap either side.
 */
#include "AudioRingBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// A bounds slot being rewritten carries this counter; readers retry.
constexpr uint32_t kWriting = 0xFFFFFFFFu;
// Reads of the bounds before the reader gives up (the writer kept changing them).
constexpr int kBoundsAttempts = 8;

uint32_t roundUpToPowerOfTwo(uint32_t v)
{
    uint32_t p = 1;
    // 1000 becomes 1024. The second condition stops at 2^31, since another shift would give 0 and
    // the loop would not end.
    while (p < v && p < (1u << 31))
        p <<= 1;
    return p;
}

} // namespace

void AudioRingBuffer::Allocate(uint32_t channels, uint32_t bytesPerFrame, uint32_t capacityFrames)
{
    Deallocate();
    channels_ = channels;
    bytesPerFrame_ = bytesPerFrame;
    capacityFrames_ = roundUpToPowerOfTwo(std::max<uint32_t>(capacityFrames, 1));
    // A power of two lets a mask stand in for the modulo: with 8 frames the mask is 7, and time 10
    // lands in frame 2.
    capacityMask_ = capacityFrames_ - 1;
    const size_t perChannel = size_t(capacityFrames_) * bytesPerFrame_;
    storage_.assign(perChannel * channels_, 0);
    channelData_.resize(channels_);
    // These point into storage_, so they hold only until it is next resized.
    for (uint32_t c = 0; c < channels_; ++c)
        channelData_[c] = storage_.data() + perChannel * c;
    for (TimeBounds& b : bounds_) {
        b.start.store(0);
        b.end.store(0);
        b.counter.store(0);
    }
    // Index 0 matches the zero counter of slot 0, so an empty range from 0 to 0 is readable at
    // once.
    boundsIndex_.store(0);
}

void AudioRingBuffer::Deallocate()
{
    storage_.clear();
    // Clearing alone would keep the memory reserved.
    storage_.shrink_to_fit();
    channelData_.clear();
    channels_ = bytesPerFrame_ = capacityFrames_ = capacityMask_ = 0;
}

void AudioRingBuffer::setTimeBounds(int64_t start, int64_t end)
{
    const uint32_t next = boundsIndex_.load(std::memory_order_relaxed) + 1;
    // Each publication takes the next slot, so the one a reader is looking at is reused only 32
    // publications later: the slot of index 5 is rewritten for 37.
    TimeBounds& slot = bounds_[next % kBoundsQueueSize];
    slot.counter.store(kWriting, std::memory_order_relaxed);
    // Orders the marker before the new times, so a reader that picks up either of them finds the
    // counter changed when it looks again.
    std::atomic_thread_fence(std::memory_order_release);
    slot.start.store(start, std::memory_order_relaxed);
    slot.end.store(end, std::memory_order_relaxed);
    slot.counter.store(next, std::memory_order_release);
    // Advanced last, once the slot is complete.
    boundsIndex_.store(next, std::memory_order_release);
}

bool AudioRingBuffer::GetTimeBounds(int64_t& startTime, int64_t& endTime) const
{
    for (int i = 0; i < kBoundsAttempts; ++i) {
        const uint32_t index = boundsIndex_.load(std::memory_order_acquire);
        const TimeBounds& slot = bounds_[index % kBoundsQueueSize];
        const uint32_t before = slot.counter.load(std::memory_order_acquire);
        const int64_t s = slot.start.load(std::memory_order_relaxed);
        const int64_t e = slot.end.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t after = slot.counter.load(std::memory_order_relaxed);
        // Both counter reads must equal the index: the first shows the slot was finished, the
        // second that it was not rewritten in between. On failure the output arguments stay as
        // they were.
        if (before == index && after == index) {
            startTime = s;
            endTime = e;
            return true;
        }
    }
    return false;
}

// The writer's own view (only the writer changes the bounds).
int64_t AudioRingBuffer::startTime() const
{
    return bounds_[boundsIndex_.load(std::memory_order_relaxed) % kBoundsQueueSize].start.load(std::memory_order_relaxed);
}

int64_t AudioRingBuffer::endTime() const
{
    return bounds_[boundsIndex_.load(std::memory_order_relaxed) % kBoundsQueueSize].end.load(std::memory_order_relaxed);
}

void AudioRingBuffer::zeroRange(int64_t from, int64_t to)
{
    for (int64_t t = from; t < to;) {
        const uint32_t offset = offsetOf(t);
        // A run stops at the end of the storage. With capacity 8, times 6 to 10 take two frames at
        // positions 6 and 7, then two at 0 and 1.
        const auto run = uint32_t(std::min<int64_t>(to - t, capacityFrames_ - (offset / bytesPerFrame_)));
        for (uint8_t* ch : channelData_)
            std::memset(ch + offset, 0, size_t(run) * bytesPerFrame_);
        t += run;
    }
}

void AudioRingBuffer::copyIn(const AudioBufferList* list, uint32_t listOffset, int64_t from, int64_t to)
{
    // Only channels present on both sides are copied.
    const uint32_t n = std::min(list->mNumberBuffers, channels_);
    for (int64_t t = from; t < to;) {
        const uint32_t offset = offsetOf(t);
        const auto run = uint32_t(std::min<int64_t>(to - t, capacityFrames_ - (offset / bytesPerFrame_)));
        const size_t src = size_t(listOffset + uint32_t(t - from)) * bytesPerFrame_;
        for (uint32_t c = 0; c < n; ++c)
            std::memcpy(channelData_[c] + offset, static_cast<const uint8_t*>(list->mBuffers[c].mData) + src,
                        size_t(run) * bytesPerFrame_);
        t += run;
    }
}

void AudioRingBuffer::copyOut(AudioBufferList* list, uint32_t listOffset, int64_t from, int64_t to) const
{
    const uint32_t n = std::min(list->mNumberBuffers, channels_);
    for (int64_t t = from; t < to;) {
        const uint32_t offset = offsetOf(t);
        const auto run = uint32_t(std::min<int64_t>(to - t, capacityFrames_ - (offset / bytesPerFrame_)));
        const size_t dst = size_t(listOffset + uint32_t(t - from)) * bytesPerFrame_;
        for (uint32_t c = 0; c < n; ++c)
            std::memcpy(static_cast<uint8_t*>(list->mBuffers[c].mData) + dst, channelData_[c] + offset,
                        size_t(run) * bytesPerFrame_);
        t += run;
    }
}

namespace {

void zeroList(AudioBufferList* list, uint32_t fromByte, uint32_t bytes)
{
    // Clamped to the buffer's own size: 200 bytes from byte 400 of a 512 byte buffer clear 112.
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
        if (list->mBuffers[c].mData && fromByte < list->mBuffers[c].mDataByteSize)
            std::memset(static_cast<uint8_t*>(list->mBuffers[c].mData) + fromByte, 0,
                        std::min(bytes, list->mBuffers[c].mDataByteSize - fromByte));
}

} // namespace

int AudioRingBuffer::Store(const AudioBufferList* list, uint32_t frames, int64_t startWrite)
{
    if (frames == 0 || !list)
        return kOK;
    if (frames > capacityFrames_)
        return kTooMuch;
    const int64_t endWrite = startWrite + frames;
    int64_t curStart = startTime();
    int64_t curEnd = endTime();
    if (startWrite < curEnd) {
        // Going back in time: what is held no longer follows on.
        setTimeBounds(startWrite, startWrite);
        curStart = curEnd = startWrite;
    } else if (endWrite - curStart > int64_t(capacityFrames_)) {
        // Move the start first, so that the reader never takes frames about to be overwritten.
        curStart = endWrite - capacityFrames_;
        // With capacity 8 and 0 to 8 held, storing 4 frames at 8 first publishes 4 to 8. After a
        // long gap the old end can lie before the new start, and the range becomes empty there.
        curEnd = std::max(curStart, curEnd);
        setTimeBounds(curStart, curEnd);
    }
    // Only the part of the gap that will still be held is cleared. With capacity 8 and 0 to 4
    // held, 2 frames at 20 clear 14 to 20, not 4 to 20.
    if (startWrite > curEnd)
        zeroRange(std::max(curEnd, endWrite - int64_t(capacityFrames_)), startWrite);
    copyIn(list, 0, startWrite, endWrite);
    // The end moves only after the copy, so the reader is not offered frames that are still being
    // written.
    setTimeBounds(curStart, endWrite);
    return kOK;
}

int AudioRingBuffer::Fetch(AudioBufferList* list, uint32_t frames, int64_t startRead, bool aheadAllowed)
{
    if (frames == 0 || !list)
        return kOK;
    const int64_t endRead = startRead + frames;
    const uint32_t bytes = frames * bytesPerFrame_;
    int64_t start = 0, end = 0;
    if (!GetTimeBounds(start, end)) {
        zeroList(list, 0, bytes);
        return kCPUOverload;
    }
    int result = kOK;
    // With 100 to 200 held, 50 frames from 40 are way behind, from 80 slightly behind, from 180
    // slightly ahead and from 200 way ahead. aheadAllowed lifts only the slightly ahead case.
    if (startRead < start)
        result = endRead <= start ? kWayBehind : kSlightlyBehind;
    else if (startRead >= end)
        result = kWayAhead;
    else if (endRead > end && !aheadAllowed)
        result = kSlightlyAhead;
    if (result != kOK) {
        zeroList(list, 0, bytes);
        return result;
    }
    // In that example, a permitted fetch from 180 copies 20 frames and clears the remaining 30.
    const int64_t copyEnd = std::min(endRead, end);
    copyOut(list, 0, startRead, copyEnd);
    if (copyEnd < endRead)
        zeroList(list, uint32_t(copyEnd - startRead) * bytesPerFrame_, uint32_t(endRead - copyEnd) * bytesPerFrame_);
    // The writer may have lapped the reader while it copied.
    int64_t after = 0, ignored = 0;
    if (!GetTimeBounds(after, ignored)) {
        zeroList(list, 0, bytes);
        return kCPUOverload;
    }
    // Frames before the new start may have been overwritten during the copy, and there is no
    // telling which were read in time, so the whole list is dropped.
    if (startRead < after) {
        zeroList(list, 0, bytes);
        return kSlightlyBehind;
    }
    return kOK;
}
