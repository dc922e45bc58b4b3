// A playback stream on the test session's sound server consumes frames at the rate of the clock
// on the wall, and every stream goes on at that rate once its device has left or while its server
// does not answer: what drives a recording from a stream's callback relies on it.
#include "PulseAudioStream.h"

#include "support/PulseTestSupport.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>
#include <vector>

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
        // Counted from a quarter of a second of frames on: the stream's start-up, which fills
        // its whole buffer at once, is not its pace.
        for (int i = 0; i < 10000 && client.played.load() < 48000 / 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(client.played.load(), 48000u / 4) << "the stream never played";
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

namespace {

// Notes, after each block it played, the stream's sample time at the block's end against the
// host time of the callback. Right after the stream has written, it holds its target length
// ahead of what the sink has consumed however late the callback came, so the difference of the
// two clocks shows the sink's pace without the callbacks' own lateness.
struct PaceClient : AudioStreamClient {
    explicit PaceClient(double rate) : rate(rate) { lead.reserve(1 << 16); }
    const double rate;
    std::vector<std::pair<uint64_t, double>> lead; // host ns, seconds of frames minus host seconds
    std::atomic<size_t> blocks{0};
    void streamDidRecord(const float*, uint32_t, const AudioTimeStamp&) override {}
    void streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp& time) override
    {
        std::fill(samples, samples + size_t(frames) * 2, 0.0f);
        if (lead.size() < lead.capacity())
            lead.emplace_back(time.hostTime, (time.sampleTime + frames) / rate - double(time.hostTime) / 1e9);
        blocks.fetch_add(1, std::memory_order_release);
    }
};

// How far the frames a playback stream on a fresh null sink of `rate` consumed run ahead of the
// host clock, as a share of the time between the first and the last of `seconds`.
double paceErrorOnASinkAt(int rate, double seconds)
{
    const Pactl module = pactl({"load-module", "module-null-sink", "sink_name=glimtra_pace_test",
                                QStringLiteral("rate=%1").arg(rate), "channels=2"});
    EXPECT_EQ(module.code, 0) << module.out.toStdString();
    PaceClient client(rate);
    {
        PulseAudioStream::Spec spec;
        spec.serverName = "glimtra_pace_test";
        spec.record = false;
        spec.sampleRate = rate;
        spec.channels = 2;
        spec.bufferFrames = 512;
        PulseAudioStream stream(spec, &client, nullptr);
        stream.start();
        // Until the blocks of the whole span have come (the capacity ends the wait on a stream
        // that plays in blocks smaller than its buffer).
        const auto enough = [&] {
            const size_t n = client.blocks.load(std::memory_order_acquire);
            return n >= client.lead.capacity()
                || (n > 0 && double(client.lead[n - 1].first - client.lead.front().first) / 1e9 >= seconds);
        };
        for (int i = 0; i < 600 && !enough(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stream.stop();
    }
    pactl({"unload-module", module.out});
    const auto& lead = client.lead;
    if (lead.size() < 2)
        return NAN;
    // The most the clocks' difference reached in a second after the start-up (a sink runs ahead
    // while a stream starts) and in the last second: what the stream held ahead right after a
    // write.
    constexpr uint64_t kSecond = 1000000000ull;
    const uint64_t from = lead.front().first + 2 * kSecond, to = lead.back().first;
    if (to < from + 3 * kSecond)
        return NAN;
    double first = -1e9, last = -1e9;
    for (const auto& [host, ahead] : lead) {
        if (host >= from && host < from + kSecond)
            first = std::max(first, ahead);
        if (host + kSecond >= to)
            last = std::max(last, ahead);
    }
    return (last - first) / (double(to - from - kSecond) / 1e9);
}

} // namespace

// The frames a playback stream consumes are the sample clock that a recording pulled by it is
// made on, and the picture beside it runs on the host clock. A null sink is clocked by the host
// clock, and so must the stream on it be, at every sample rate; the varispeed that keeps an input
// in step with the output follows at most 0.05 %, so an output clock further off than that leaves
// the sound behind or ahead of the picture by more at every minute. (A null sink driven at its
// shortest latency renders blocks whose length it rounds down to whole microseconds: at 44.1 kHz,
// 22 frames of 498.87 microseconds counted as 498, 0.17 % too fast.)
TEST(PulseStreamClock, APlaybackStreamKeepsTheHostClocksPaceAtEverySampleRate)
{
    if (pactl({"info"}).code != 0)
        GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
    ServerLock lock;
    for (int rate : {44100, 48000, 32000}) {
        SCOPED_TRACE(rate);
        const double error = paceErrorOnASinkAt(rate, 10);
        ASSERT_FALSE(std::isnan(error)) << "the stream never played";
        EXPECT_LT(std::fabs(error), 0.0005) << "the stream's clock runs " << error * 100 << " % off the host clock's";
    }
}

namespace {

// Counts the frames a stream hands over, and when the last of them came.
struct FramesClient : AudioStreamClient {
    std::atomic<uint64_t> frames{0};
    void streamDidRecord(const float*, uint32_t n, const AudioTimeStamp&) override { frames.fetch_add(n, std::memory_order_relaxed); }
    void streamWillPlay(float* samples, uint32_t n, const AudioTimeStamp&) override
    {
        std::fill(samples, samples + size_t(n) * 2, 0.0f);
        frames.fetch_add(n, std::memory_order_relaxed);
    }
};

// A stream of two channels at 48 kHz on the sink of that name (record: on its monitor).
PulseAudioStream::Spec onNullSink(const std::string& sink, bool record)
{
    PulseAudioStream::Spec spec;
    spec.serverName = record ? sink + ".monitor" : sink;
    spec.record = record;
    spec.sampleRate = 48000;
    spec.channels = 2;
    spec.bufferFrames = 512;
    return spec;
}

bool waitForFrames(const FramesClient& client, uint64_t atLeast)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client.frames.load() < atLeast) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

// The sink a stream plays to (or whose monitor it records) is unloaded, as a headset is
// unplugged: the server drops the stream, which goes on at its rate on the host clock, silent,
// and its clock counts on. A recording paced by it (the play-through output of both of a take's
// pipes, or a source's own stream) keeps its length and its time instead of ending there.
TEST(PulseStreamClock, AStreamWhoseDeviceLeavesGoesOnAtItsPace)
{
    if (pactl({"info"}).code != 0)
        GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
    ServerLock lock;
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "record" : "playback");
        const Pactl module = pactl({"load-module", "module-null-sink", "sink_name=glimtra_leaving_test", "rate=48000", "channels=2"});
        ASSERT_EQ(module.code, 0) << module.out.toStdString();
        FramesClient client;
        PulseAudioStream stream(onNullSink("glimtra_leaving_test", record), &client, nullptr);
        stream.start();
        ASSERT_TRUE(waitForFrames(client, 48000 / 4)) << "the stream never ran";
        // Counted from before the device leaves: however late the server's notice reaches the
        // stream on a busy machine, the stretch until then is not lost from its frames or its
        // clock.
        const uint64_t before = client.frames.load();
        const double clockBefore = stream.currentTime().sampleTime;
        const auto from = std::chrono::steady_clock::now();
        ASSERT_EQ(pactl({"unload-module", module.out}).code, 0);
        // Two seconds of frames after the device left; then as many as the host clock ran through.
        ASSERT_TRUE(waitForFrames(client, before + 2 * 48000)) << "the stream stopped with its device";
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        // The clock neither stands nor steps back where the host clock takes over (a monitor's
        // clock runs ahead of the frames it has delivered), and the frames keep up with it: what
        // the device never delivered is silence of its length, placed by the clock.
        const double clockNow = stream.currentTime().sampleTime;
        const double framesNow = double(client.frames.load());
        EXPECT_NEAR((clockNow - clockBefore) / 48000, elapsed, 0.15) << "the stream's clock stands still or steps";
        EXPECT_NEAR((framesNow - double(before)) / 48000, (clockNow - clockBefore) / 48000, 0.15)
            << "frames at another pace than the stream's clock";
        EXPECT_TRUE(stream.isRunning());
        stream.stop();
    }
}

// The sound server itself stops answering for a while (stopped, as a hung server is): the
// stream goes on at its rate on the host clock meanwhile, and once the server is back, what the
// server catches up with across the stretch is not counted again, so that the stream's frames
// stay with the host clock; the stream tells how long the server did not answer.
TEST(PulseStreamClock, AStreamWhoseServerStopsAnsweringGoesOnAtItsPace)
{
    const pid_t server = pid_t(qEnvironmentVariableIntValue("WITH_SESSION_PULSE_PID"));
    if (pactl({"info"}).code != 0 || server <= 0)
        GTEST_SKIP() << "no sound server of the session's own (run inside scripts/with-session)";
    ServerLock lock;
    const Pactl module = pactl({"load-module", "module-null-sink", "sink_name=glimtra_unanswered_test", "rate=48000", "channels=2"});
    ASSERT_EQ(module.code, 0) << module.out.toStdString();
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "record" : "playback");
        FramesClient client;
        PulseAudioStream stream(onNullSink("glimtra_unanswered_test", record), &client, nullptr);
        stream.start();
        ASSERT_TRUE(waitForFrames(client, 48000 / 4)) << "the stream never ran";
        const uint64_t before = client.frames.load();
        const auto from = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        // Three seconds of frames while the server does not answer; then it goes on.
        const bool bridged = waitForFrames(client, before + 3 * 48000);
        ::kill(server, SIGCONT);
        const double stalled = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        ASSERT_TRUE(bridged) << "the stream stopped with its server";
        ASSERT_TRUE(waitForFrames(client, client.frames.load() + 48000 * 3 / 2)) << "the stream stopped after its server came back";
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        EXPECT_NEAR(double(client.frames.load() - before) / 48000, elapsed, 0.15) << "frames at another pace than the host clock's";
        EXPECT_NEAR(stream.unansweredSeconds(), stalled, 0.3) << "not told how long the server did not answer";
        stream.stop();
    }
    pactl({"unload-module", module.out});
}
