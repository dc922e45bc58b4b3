#pragma once
// A stream of a scripted device (VirtualAudioBackend): a thread ("Audio I/O") that moves one block
// every block's worth of the device's clock, which runs clockRate times as fast as the host
// clock (so tests can make two devices drift). A record stream delivers the device's input tone
// (a sine on every channel, silence at amplitude 0); a playback stream keeps what the client
// played, up to a fixed number of frames, for the test to read.

#include "AudioStream.h"

#include <atomic>
#include <memory>
#include <vector>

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
    VirtualAudioStream(bool record, double sampleRate, double clockRate, uint32_t channels, uint32_t bufferFrames,
                       std::shared_ptr<Tone> tone, std::shared_ptr<Played> played, AudioStreamClient* client);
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
