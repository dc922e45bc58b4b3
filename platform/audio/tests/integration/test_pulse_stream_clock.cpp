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
    void streamDidRecord(const float*, uint32_t, const AudioTimeStamp&) override {}
    void streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp&) override
    {
        std::fill(samples, samples + size_t(frames) * 2, 0.0f);
        played.fetch_add(frames, std::memory_order_relaxed);
    }
};

} // namespace

// A freshly loaded null sink has no stream yet, which is when it runs furthest ahead of its
// clock; the stream must still play three seconds in three seconds once started.
TEST(PulseStreamClock, PlaybackStreamOnAnIdleSinkConsumesRealTime)
{
    if (pactl({"info"}).code != 0)
        GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
    ServerLock lock;
    const Pactl module = pactl({"load-module", "module-null-sink", "sink_name=glimtra_clock_test", "rate=48000", "channels=2"});
    ASSERT_EQ(module.code, 0) << module.out.toStdString();
    double seconds = 0;
    {
        CountingClient client;
        PulseAudioStream::Spec spec;
        spec.serverName = "glimtra_clock_test";
        spec.record = false;
        spec.sampleRate = 48000;
        spec.channels = 2;
        spec.bufferFrames = 512;
        PulseAudioStream stream(spec, &client, nullptr);
        stream.start();
        const uint64_t before = client.played.load();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const uint64_t after = client.played.load();
        stream.stop();
        seconds = double(after - before) / 48000;
    }
    pactl({"unload-module", module.out});
    EXPECT_NEAR(seconds, 3.0, 3.0 * 0.02);
}
