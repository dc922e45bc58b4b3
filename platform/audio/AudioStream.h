#pragma once
// A record or playback stream on one device section, the device's I/O thread as the audio
// engine sees it: the stream calls its client on its own thread (named "Audio I/O") with blocks of
// interleaved 32-bit float frames, and counts the frames it moved, which is the device's sample
// clock. Made by AudioBackend::openStream; opened stopped.
//
// Threads: start, stop, figures and currentTime from any thread; the client's calls come on the
// stream's thread, one at a time, and must not block or allocate. After stop() or the destructor
// returns, no client call is running or will run.

#include "AudioTypes.h"

#include <cstdint>

class AudioStreamClient {
public:
    virtual ~AudioStreamClient() = default;
    // Record streams: `frames` frames just read from the device. time: sampleTime = frames the
    // stream delivered before these, hostTime = now.
    virtual void streamDidRecord(const float* samples, uint32_t frames, const AudioTimeStamp& time) = 0;
    // Playback streams: fill `frames` frames (never more than the maximum the stream was opened
    // with). time: sampleTime = frames the stream consumed before these.
    virtual void streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp& time) = 0;
};

// The buffer figures the server granted the stream, in frames.
struct AudioStreamFigures {
    uint32_t bufferFrames = 0;    // one block of the I/O callback
    uint32_t maxBufferFrames = 0; // the most the stream hands over or asks for at once
    uint32_t latencyFrames = 0;   // from the device to the client (record) or back (playback)
    uint32_t safetyOffsetFrames = 0;
};

class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual void start() = 0; // throws AudioHardwareError
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual AudioStreamFigures figures() = 0;
    // The device's clock through this stream: its position in frames (the server's view of the
    // device, not the host clock scaled) at hostTime.
    virtual AudioTimeStamp currentTime() = 0;
    // In all, how long the stream's sound server did not answer while the stream ran (its
    // stretches are silence of their length: the clock goes on meanwhile), the current one
    // included.
    virtual double unansweredSeconds() { return 0; }
    // Blocks the stream moves at most at once (the client's buffers must hold this many).
    static constexpr uint32_t kMaxBlockFrames = 4096;
};
