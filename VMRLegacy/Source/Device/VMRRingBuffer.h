#pragma once
// The audio ring buffer with two bookkeeping times, so that its users can ask how many frames
// were stored and not yet fetched.
//
// Threads: Store on the producer's audio thread, Fetch on the consumer's. Each side writes its
// own time; NumberOfFramesInBuffer() reads both without a lock and may be off by one store or
// fetch.

#include "AudioRingBuffer.h"

#include <QString>
#include <atomic>

class VMRRingBuffer : public AudioRingBuffer {
public:
    VMRRingBuffer();
    ~VMRRingBuffer() override;

    // The ring buffer's store; on success the last store end moves to start + frames (and the
    // last fetch end, before the first fetch, to start).
    int Store(const AudioBufferList* list, unsigned long frames, long long startTime);
    // The ring buffer's fetch; on success the last fetch end moves to start + frames.
    int Fetch(AudioBufferList* list, unsigned long frames, long long startTime, bool aheadAllowed);

    // Frames from the end of what was stored to a fetch starting at startTime (0 when it starts
    // inside or before it, or nothing was stored).
    long long fetchIsAheadBy(long long startTime) const;
    // The reader has gone on to endTime without the frames (they had not come): the count of
    // frames held counts from there.
    void passFetchTo(long long endTime);

    // Frames stored and not yet fetched, at most the capacity, never below 0; 0 after
    // construction or a reset.
    long NumberOfFramesInBuffer() const;
    void ResetNumberOfFramesInBuffer();

    // A sentence for a fetch result; "OK" for any code that is not an error of Fetch.
    static QString ErrorCodeDescription(long code);

private:
    std::atomic<double> lastStoreEnd_{-1.0};
    std::atomic<double> lastFetchEnd_{-1.0};
};
