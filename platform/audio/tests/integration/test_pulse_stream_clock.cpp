// A playback stream on the test session's sound server consumes frames at the rate of the clock
// on the wall: what drives a recording from a playback stream's callback relies on it.
#include "PulseAudioStream.h"

#include "support/PulseTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using pulsetest::Pactl;
using pulsetest::pactl;
using pulsetest::ServerLock;

struct CountingClient : AudioStreamClient {
    std::atomic<uint64_t> played{0};
    // Once this many frames have played, the callback is late by stallMs, as a starved
    // thread on a busy machine is.
    uint64_t stallAfter = 0;
    int stallMs = 0;
    void streamDidRecord(const float*, uint32_t, const AudioTimeStamp&) override {}
    void streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp&) override
    {
        std::fill(samples, samples + size_t(frames) * 2, 0.0f);
        if (stallMs > 0 && played.load(std::memory_order_relaxed) >= stallAfter) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
            stallMs = 0;
        }
        played.fetch_add(frames, std::memory_order_relaxed);
    }
};

struct Played {
    double seconds = 0; // of frames the stream consumed
    double elapsed = 0; // of the wall clock meanwhile
};

// What a stream on a fresh null sink consumed over about three seconds of the wall clock, and
// how long that really was (a busy machine oversleeps).
Played playedOverThreeSeconds(CountingClient& client)
{
    const Pactl module = pactl({"load-module", "module-null-sink", "sink_name=glimtra_clock_test", "rate=48000", "channels=2"});
    EXPECT_EQ(module.code, 0) << module.out.toStdString();
    Played result;
    {
        PulseAudioStream::Spec spec;
        spec.serverName = "glimtra_clock_test";
        spec.record = false;
        spec.sampleRate = 48000;
        spec.channels = 2;
        spec.bufferFrames = 512;
        PulseAudioStream stream(spec, &client, nullptr);
        stream.start();
        // Counted from the first frames on: the stream's start-up is not its pace.
        for (int i = 0; i < 10000 && client.played.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(client.played.load(), 0u) << "the stream never played";
        const uint64_t before = client.played.load();
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const uint64_t after = client.played.load();
        result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        stream.stop();
        result.seconds = double(after - before) / 48000;
    }
    pactl({"unload-module", module.out});
    return result;
}

} // namespace

// A freshly loaded null sink has no stream yet, which is when it runs furthest ahead of its
// clock; the stream must still play three seconds in three seconds once started.
TEST(PulseStreamClock, PlaybackStreamOnAnIdleSinkConsumesRealTime)
{
    if (pactl({"info"}).code != 0)
        GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
    ServerLock lock;
    CountingClient client;
    const Played p = playedOverThreeSeconds(client);
    EXPECT_NEAR(p.seconds, p.elapsed, p.elapsed * 0.02);
}

// A callback that comes too late empties the stream's buffer. The sink's clock runs on
// meanwhile, and so must the stream's: a stream that stood still until its buffer was full again
// would leave the recording it drives short by as long as it stood.
TEST(PulseStreamClock, PlaybackStreamKeepsThePaceAfterALateCallback)
{
    if (pactl({"info"}).code != 0)
        GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
    ServerLock lock;
    CountingClient client;
    client.stallAfter = 48000 / 2;
    client.stallMs = 400;
    // A stream that stood still would be short by the whole stall; a busy machine's lateness
    // at the end of the three seconds is well below half of it.
    const Played p = playedOverThreeSeconds(client);
    EXPECT_NEAR(p.seconds, p.elapsed, 0.15);
}
