#pragma once
// A stream of a scripted device (VirtualAudioBackend): a thread ("Audio I/O") that moves one block
// every block's worth of the device's clock, which runs clockRate times as fast as the host
// clock (so tests can make two devices drift), in step with the streams of the same
// VirtualAudioClock when it has one. A record stream delivers the device's input tone
// (a sine on every channel, silence at amplitude 0); a playback stream keeps what the client
// played, up to a fixed number of frames, for the test to read.

#include "AudioStream.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// A clock that streams of several devices share so that their blocks move in the order they
// come due, whatever the threads' scheduling (on a busy machine a late thread would otherwise
// let another stream's blocks overtake its own). It stands still while a stream moves a block;
// once every running stream waits for its next block it goes to the earliest block due and
// lets that one stream move it (record streams before playback streams due at the same time,
// then the one that joined first). Times are host times, and a block still waits for its host
// time: the clock never runs ahead of the host clock, only behind it while a thread is late.
// Held, it stands still until released: streams started while it is held begin at the same
// time. Thread-safe.
class VirtualAudioClock {
public:
    VirtualAudioClock(); // starts at the host clock's time
    uint64_t now() const; // host-time nanoseconds
    void hold();
    void release();

    // Streams: a running stream joins, waits for each block's time, and leaves when it stops.
    int join(bool record);
    void leave(int stream);
    // Until the clock reaches `due` and the stream's turn has come (true), or until stopped()
    // holds when the clock is woken (false).
    bool waitForTurn(int stream, uint64_t due, const std::function<bool()>& stopped);
    // Wakes the waiting streams to look at their stopped() again.
    void wake();

private:
    struct Waiter {
        bool record = false;
        bool waiting = false;
        uint64_t due = 0;
    };
    void grantLocked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t now_ = 0;
    int holds_ = 0;
    int nextStream_ = 0;
    int turn_ = -1; // the stream moving a block
    std::map<int, Waiter> streams_;
};

class VirtualAudioStream : public AudioStream {
public:
    struct Tone {
        std::atomic<double> frequency{0};
        std::atomic<float> amplitude{0};
        std::atomic<int64_t> holdUpNs{0}; // a hold-up of the record streams still to come
    };
    // What playback streams of a device played, interleaved; fixed capacity.
    struct Played {
        explicit Played(size_t samples) : samples(samples) {}
        std::vector<float> samples;
        std::atomic<size_t> used{0};
    };
    // A null clock: the stream follows the host clock.
    VirtualAudioStream(bool record, double sampleRate, double clockRate, uint32_t channels, uint32_t bufferFrames,
                       std::shared_ptr<Tone> tone, std::shared_ptr<Played> played, AudioStreamClient* client,
                       std::shared_ptr<VirtualAudioClock> clock = nullptr);
    ~VirtualAudioStream() override;

    void start() override;
    void stop() override;
    bool isRunning() const override;
    AudioStreamFigures figures() override;
    AudioTimeStamp currentTime() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
