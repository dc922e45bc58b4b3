#pragma once
// One record or playback stream on a PulseAudio sink or source, on a threaded main loop and a
// server connection of its own, so that its I/O thread ("Audio I/O") never waits behind the
// device queries of the backend or behind another device's stream. Asks for small blocks
// (PA_STREAM_ADJUST_LATENCY) and stays on the sink or source it was opened on: the server would
// move it to the default device when that one goes, which for a play-through of the computer's
// sound is the very device it records. When the server drops it instead (the device went away, or
// the server itself), the stream goes on at its rate on the host clock, silent: a record stream
// delivers silence, a playback stream takes its blocks to nowhere, and its clock keeps counting,
// so that a recording paced by it keeps its length and its time. A server that stops answering
// (stopped or hung) is bridged the same way, from the stream's last block until it answers
// again; what it then catches up with across that stretch is dropped, so that the stream's clock
// stays with the host's.

#include "AudioStream.h"

#include <QList>

#include <functional>
#include <memory>
#include <string>

class PulseAudioStream : public AudioStream {
public:
    struct Spec {
        std::string serverName; // the sink (playback) or source (record)
        bool record = true;
        double sampleRate = 48000;
        uint32_t channels = 2;
        QList<uint32_t> channelLabels; // the device's own map when the counts agree; else the default map
        uint32_t bufferFrames = 512;
    };
    // Connects and waits (a few seconds at most) until the stream is ready; throws
    // AudioHardwareError when the server refuses it. onClose runs in the destructor.
    PulseAudioStream(const Spec& spec, AudioStreamClient* client, std::function<void()> onClose);
    ~PulseAudioStream() override;

    // A playback stream first waits (a few seconds at most) until its sink no longer runs
    // ahead of its clock, so that from then on it consumes frames in real time.
    void start() override;
    void stop() override;
    bool isRunning() const override;
    AudioStreamFigures figures() override;
    AudioTimeStamp currentTime() override;
    double unansweredSeconds() override;

    // Ends a stream's connection and its thread (the destructor, or later for one that lingers).
    struct Impl;
    static void closeImpl(Impl& impl);

private:
    std::unique_ptr<Impl> d;
};
