#include "PulseAudioStream.h"

#include "Threads.h"

#include <pulse/pulseaudio.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// How long connecting or a cork may take before the server counts as hung.
constexpr int kTimeoutMs = 5000;

// What a playback stream keeps queued, in its blocks. The server leaves the sink about a
// quarter of what is queued beyond two blocks as the sink's own latency; with only two blocks
// queued that is the sink's shortest (half a millisecond), and a sink clocked by the host (a null
// sink) then renders blocks of a few frames whose lengths it rounds down to whole
// microseconds: at 44.1 kHz 22 frames of 498.87 microseconds each counted as 498, so that it
// consumed 0.17 % more frames than the host clock's time, and the recording paced by the stream
// ran that much ahead of the picture. Six blocks leave the sink one block (at 512 frames, under
// 0.01 %), and ride out a late callback of a busy machine for longer.
constexpr uint32_t kPlaybackTargetBlocks = 6;

// A server that has neither moved a block nor answered a timing request for this long is taken
// as not answering (stopped, or hung): the stream goes on on the host clock, silent, until it
// answers again. A healthy server answers within milliseconds; its blocks are a few tens.
constexpr uint64_t kUnansweredNs = 1000000000ull;
// How often the stream looks at its server meanwhile, and asks it for its timing when it has
// been quiet; a look that comes this much later than asked for means that our own thread was
// held up (the program stopped or starved), which the server cannot be blamed for.
constexpr uint64_t kWatchNs = 200000000ull;
constexpr uint64_t kWatchLateNs = 500000000ull;
// The server's position is set against the frames moved within this long after a block.
constexpr uint64_t kFreshNs = 50000000ull;
// After the server answers again the stream stays on the host clock for this long: what the
// server catches up with meanwhile (what it recorded or asks for across the stretch it did not
// answer) is already counted by the silence, and is dropped.
constexpr uint64_t kRejoinNs = 1000000000ull;

uint64_t nowNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

pa_channel_position_t positionForLabel(uint32_t label)
{
    switch (label) {
    case kAudioChannelLabelMono: return PA_CHANNEL_POSITION_MONO;
    case 1: return PA_CHANNEL_POSITION_FRONT_LEFT;
    case 2: return PA_CHANNEL_POSITION_FRONT_RIGHT;
    case 3: return PA_CHANNEL_POSITION_FRONT_CENTER;
    case 4: return PA_CHANNEL_POSITION_LFE;
    case 5: return PA_CHANNEL_POSITION_REAR_LEFT;
    case 6: return PA_CHANNEL_POSITION_REAR_RIGHT;
    case 9: return PA_CHANNEL_POSITION_REAR_CENTER;
    case 10: return PA_CHANNEL_POSITION_SIDE_LEFT;
    case 11: return PA_CHANNEL_POSITION_SIDE_RIGHT;
    default:
        if (label >= kAudioChannelLabelDiscrete0 && label < kAudioChannelLabelDiscrete0 + 32)
            return pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + int(label - kAudioChannelLabelDiscrete0));
        return PA_CHANNEL_POSITION_INVALID;
    }
}
} // namespace

struct PulseAudioStream::Impl {
    Spec spec;
    AudioStreamClient* client = nullptr;
    std::function<void()> onClose;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    size_t frameBytes = 0;
    std::atomic<bool> running{false};
    // Frames moved so far: the device's sample clock (I/O thread; read under the loop lock).
    uint64_t framesMoved = 0;
    // The I/O thread asked for its time-critical share (at its first callback; I/O thread).
    bool raised = false;
    // The prebuffer is dropped once the stream first plays (see onStarted; I/O thread).
    bool keepsPace = false;
    // Once the server has dropped the stream (its device went away, or the server did), the
    // stream goes on at its own rate on the host clock (see orphan; under the loop lock).
    bool ready = false;
    bool orphaned = false;
    uint64_t orphanedAt = 0;      // host nanoseconds
    uint64_t framesAtOrphan = 0;  // framesMoved then
    pa_time_event* pacer = nullptr;
    AudioStreamFigures lastFigures; // as granted while the stream was on its device
    std::vector<float> paceBlock;   // one block of silence, or of sound played to nowhere

    // A server that does not answer (see kUnansweredNs; under the loop lock). The stream is
    // paced like an orphan from its last block on (orphanedAt, framesAtOrphan) while unanswered,
    // and held to that pace until rejoinUntil once the server is back.
    uint64_t lastBlockAt = 0;  // host nanoseconds of the server's last block
    uint64_t lastAnswerAt = 0; // ... of its last block or timing answer
    uint64_t watchDueAt = 0;
    bool probing = false;
    bool unanswered = false;
    uint64_t rejoinUntil = 0;
    bool retimed = false;      // paced once: the clock is framesMoved, set against the server's
    double serverLead = 0;     // server's position minus framesMoved, as last read before
    std::atomic<uint64_t> unansweredNs{0}; // in all, stretches that are over
    std::atomic<uint64_t> unansweredSince{0}; // the current stretch's start, 0 when answered
    pa_time_event* watch = nullptr;

    void raiseOnce()
    {
        if (!raised) {
            raised = true;
            raiseCurrentThreadForAudio();
        }
    }

    // On the stream's own thread (a client asking from inside its callback) the lock is held
    // already; taking it again would hang the thread.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(l), held(!pa_threaded_mainloop_in_thread(l))
        {
            if (held)
                pa_threaded_mainloop_lock(loop);
        }
        ~Lock()
        {
            if (held)
                pa_threaded_mainloop_unlock(loop);
        }
        pa_threaded_mainloop* loop;
        bool held;
    };

    AudioTimeStamp stamp() const
    {
        AudioTimeStamp ts;
        ts.sampleTime = double(framesMoved);
        ts.hostTime = nowNanoseconds();
        ts.rateScalar = 1.0;
        ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
        return ts;
    }

    // The device's clock as the stream counts it: frames moved, or after the stream was dropped
    // the frames the host clock has run through since at the stream's rate.
    uint64_t pacedFrames(uint64_t now) const
    {
        return framesAtOrphan + uint64_t(double(now - orphanedAt) * spec.sampleRate / 1e9);
    }

    // The server dropped the stream once it had been on its device (the device went away; the
    // server ended). Whatever the stream drives goes on as if the device were still there: a
    // record stream delivers silence, a playback stream takes what it is given to nowhere, each
    // block when the host clock has run through it. A recording paced by the device thereby
    // keeps its length and its time, with silence where the device's sound is missing.
    void orphan()
    {
        if (orphaned || !ready)
            return;
        orphaned = true;
        // Paced already (its server did not answer): the pace goes on from where it began.
        // Else the host clock takes over from the device's last block, not from when the
        // server's notice came (late on a busy machine): the stretch between them is silence.
        if (!pacer) {
            const uint64_t now = nowNanoseconds();
            paceFrom(lastBlockAt != 0 && lastBlockAt < now ? lastBlockAt : now, framesMoved);
        }
        rejoinUntil = 0;
    }

    void paceFrom(uint64_t at, uint64_t frames)
    {
        orphanedAt = at;
        framesAtOrphan = frames;
        retimed = true;
        if (pacer)
            return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval tv;
        pa_gettimeofday(&tv);
        pacer = api->time_new(api, &tv, &Impl::onPace, this);
    }

    void stopPacing()
    {
        if (!pacer)
            return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        api->time_free(pacer);
        pacer = nullptr;
    }

    // What a block may add to the clock while the stream is held to the host's pace: it may
    // run this far ahead of the pace (a block in flight, what the stream keeps queued), and the
    // silence fills in when it falls this far behind.
    uint64_t paceSlack() const
    {
        const uint32_t block = std::clamp<uint32_t>(lastFigures.bufferFrames, 16, kMaxBlockFrames);
        return 2ull * block + uint64_t(spec.sampleRate / 50);
    }

    bool heldToPace(uint64_t now) const { return !orphaned && (unanswered || now < rejoinUntil); }

    // A block (or a timing answer) from the server: it answers. After a stretch in which it did
    // not, the stream keeps the host's pace a moment longer (see kRejoinNs).
    void answered(bool block)
    {
        const uint64_t now = nowNanoseconds();
        lastAnswerAt = now;
        if (block)
            lastBlockAt = now;
        if (unanswered && block) {
            unanswered = false;
            const uint64_t since = unansweredSince.exchange(0);
            if (since != 0)
                unansweredNs += now - since;
            rejoinUntil = now + kRejoinNs;
        }
    }

    // How many of `frames` the clock takes now: all of them, unless the stream is held to the
    // host's pace and they would run it ahead (the server catching up after it did not answer).
    uint64_t framesTaken(uint64_t frames)
    {
        const uint64_t now = nowNanoseconds();
        if (!heldToPace(now))
            return frames;
        const uint64_t bound = pacedFrames(now) + paceSlack();
        return framesMoved >= bound ? 0 : std::min(frames, bound - framesMoved);
    }

    // The watch: a server that has been quiet is asked for its timing; one that has not
    // answered for kUnansweredNs is not answering, and the stream goes on on the host clock.
    static void onWatch(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        const uint64_t now = nowNanoseconds();
        if (now > self->watchDueAt + kWatchLateNs) {
            // Our own thread was held up: the server may have answered meanwhile unread.
            self->lastAnswerAt = std::max(self->lastAnswerAt, now);
        } else if (self->running.load(std::memory_order_acquire) && self->ready && !self->orphaned) {
            // Read just after a block: a server that has gone quiet has its position run on
            // with the host clock (interpolated), ahead of the frames it moved.
            if (now < self->lastBlockAt + kFreshNs)
                self->readServerLead();
            if (!self->unanswered && now > self->lastAnswerAt + kUnansweredNs) {
                self->unanswered = true;
                self->unansweredSince = self->lastBlockAt;
                self->paceFrom(self->lastBlockAt, self->framesMoved);
            } else if (!self->probing && now > self->lastAnswerAt + kWatchNs && self->stream) {
                if (pa_operation* op = pa_stream_update_timing_info(self->stream, &Impl::onProbe, self)) {
                    self->probing = true;
                    pa_operation_unref(op);
                }
            }
            if (!self->unanswered && self->pacer && now >= self->rejoinUntil)
                self->stopPacing();
        }
        self->watchDueAt = now + kWatchNs;
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, kWatchNs / 1000);
        api->time_restart(e, &tv);
    }

    // The server's position of the stream on the device clock, in frames; false before its
    // first timing update.
    bool serverFrames(double* frames)
    {
        pa_usec_t usec = 0;
        if (!stream || pa_stream_get_time(stream, &usec) != 0)
            return false;
        *frames = double(usec) * spec.sampleRate / 1e6;
        return true;
    }

    // Until the stream is first paced its clock is the server's; from then on it is the frames
    // it moved, set against the server's position as it was last read before.
    void readServerLead()
    {
        double frames = 0;
        if (!retimed && serverFrames(&frames))
            serverLead = frames - double(framesMoved);
    }

    static void onProbe(pa_stream*, int success, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        self->probing = false;
        if (success)
            self->answered(false);
    }

    static void onPace(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        const uint32_t block = std::clamp<uint32_t>(self->lastFigures.bufferFrames, 16, kMaxBlockFrames);
        const uint64_t now = nowNanoseconds();
        // Back on its server the stream fills in only what the server falls behind with.
        const uint64_t paced = self->pacedFrames(now);
        const bool rejoining = !self->orphaned && !self->unanswered;
        const uint64_t due = rejoining ? (paced > self->paceSlack() ? paced - self->paceSlack() : 0) : paced;
        while (self->framesMoved + block <= due) {
            if (self->running.load(std::memory_order_acquire)) {
                float* samples = self->paceBlock.data();
                std::fill(samples, samples + size_t(block) * self->spec.channels, 0.0f);
                if (self->spec.record)
                    self->client->streamDidRecord(samples, block, self->stamp());
                else
                    self->client->streamWillPlay(samples, block, self->stamp());
            }
            self->framesMoved += block;
        }
        // The next block once the host clock has run through it.
        const double wait = double(self->framesMoved + block - due) / self->spec.sampleRate;
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(wait * 1e6) + 1);
        api->time_restart(e, &tv);
    }

    static void onContextState(pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->loop, 0); }
    static void onStreamState(pa_stream* s, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
            self->orphan();
        pa_threaded_mainloop_signal(self->loop, 0);
    }
    static void onSuccess(pa_stream*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->loop, 0); }

    static void onRead(pa_stream* s, size_t, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        self->raiseOnce();
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                return;
            const bool running = self->running.load(std::memory_order_acquire);
            if (running)
                self->answered(true);
            // Held to the host's pace, the oldest of what the server catches up with goes.
            const uint64_t all = bytes / self->frameBytes;
            const uint64_t frames = running ? self->framesTaken(all) : all;
            if (data)
                data = static_cast<const float*>(data) + (all - frames) * self->spec.channels;
            if (data && running) {
                const auto* samples = static_cast<const float*>(data);
                uint64_t done = 0;
                while (done < frames) {
                    const auto n = uint32_t(std::min<uint64_t>(frames - done, kMaxBlockFrames));
                    self->client->streamDidRecord(samples + done * self->spec.channels, n, self->stamp());
                    self->framesMoved += n;
                    done += n;
                }
            } else {
                // A hole in the record (or frames while stopped): the clock still moves.
                self->framesMoved += frames;
            }
            pa_stream_drop(s);
        }
    }

    // Once the stream plays, an underrun must not stop it until its buffer is full again: the
    // sink's clock runs on meanwhile, and the frames the stream moves are the clock that a
    // recording is pulled by. Without a prebuffer the stream keeps the sink's pace, and what it
    // was late with is dropped rather than played late.
    static void onStarted(pa_stream* s, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        if (self->keepsPace)
            return;
        self->keepsPace = true;
        if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s)) {
            pa_buffer_attr attr = *a;
            attr.prebuf = 0;
            if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr))
                pa_operation_unref(op);
        }
    }

    static void onWrite(pa_stream* s, size_t requested, void* ud)
    {
        auto* self = static_cast<Impl*>(ud);
        self->raiseOnce();
        if (self->running.load(std::memory_order_acquire))
            self->answered(true);
        while (requested >= self->frameBytes) {
            void* data = nullptr;
            size_t bytes = std::min(requested, size_t(kMaxBlockFrames) * self->frameBytes);
            if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data || bytes < self->frameBytes)
                return;
            auto frames = uint32_t(bytes / self->frameBytes);
            auto* samples = static_cast<float*>(data);
            // Held to the host's pace, what the server asks for beyond it (the stretch it did
            // not answer, already played to nowhere) is silence that the clock does not count.
            const bool running = self->running.load(std::memory_order_acquire);
            const uint32_t taken = running ? uint32_t(self->framesTaken(frames)) : frames;
            const uint32_t played = running ? taken : 0;
            if (played > 0)
                self->client->streamWillPlay(samples, played, self->stamp());
            std::fill(samples + size_t(played) * self->spec.channels, samples + size_t(frames) * self->spec.channels, 0.0f);
            pa_stream_write(s, data, size_t(frames) * self->frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            self->framesMoved += taken;
            requested -= std::min(requested, size_t(frames) * self->frameBytes);
        }
    }

    template <typename Cond>
    bool waitFor(Cond cond)
    {
        const uint64_t deadline = nowNanoseconds() + uint64_t(kTimeoutMs) * 1000000ull;
        while (!cond()) {
            if (nowNanoseconds() > deadline)
                return false;
            // Woken by the state callbacks; a timed wake-up keeps a silent server from hanging us.
            timeval tv;
            pa_gettimeofday(&tv);
            pa_timeval_add(&tv, 50 * PA_USEC_PER_MSEC);
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            pa_time_event* ev = api->time_new(
                api, &tv, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0);
                }, loop);
            pa_threaded_mainloop_wait(loop);
            api->time_free(ev);
        }
        return true;
    }

    void cork(bool corked)
    {
        if (pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, &Impl::onSuccess, this)) {
            // A server that does not answer is not waited for: it takes the request when it is back.
            if (!pa_threaded_mainloop_in_thread(loop) && !unanswered)
                waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
            pa_operation_unref(op);
        }
    }

    // A sink with no stream of its own (a null sink, above all) renders the longest block it
    // allows ahead of its clock, up to two seconds, and cannot take it back once our stream has
    // asked for small blocks. Until its clock reaches the end of that block it asks us for
    // nothing, so a playback stream started at once stands still for that long while the host
    // clock runs on, and whatever it drives (a recording pulled by it) comes out short. The
    // stream, opened corked, has already set the small blocks: wait, a few seconds at most,
    // until the sink is no further ahead than the stream's own target length (a running null
    // sink is less than a millisecond ahead). The sink may render one more long block when its
    // clock first catches up, so it must stay close on two readings in a row.
    void waitForSinkToCatchUp()
    {
        if (spec.record || pa_threaded_mainloop_in_thread(loop))
            return;
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream);
        const pa_usec_t target = a ? pa_bytes_to_usec(a->tlength, pa_stream_get_sample_spec(stream)) : 0;
        const pa_usec_t bound = std::max<pa_usec_t>(10 * PA_USEC_PER_MSEC, target);
        const uint64_t deadline = nowNanoseconds() + uint64_t(kTimeoutMs) * 1000000ull;
        int close = 0;
        while (nowNanoseconds() < deadline) {
            pa_operation* op = pa_stream_update_timing_info(stream, &Impl::onSuccess, this);
            if (!op)
                return;
            waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
            pa_operation_unref(op);
            const pa_timing_info* t = pa_stream_get_timing_info(stream);
            if (!t || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                return;
            close = t->sink_usec <= bound ? close + 1 : 0;
            if (close == 2)
                return;
            // Most of what is left, in short steps: the sink's figure is its latency now.
            const pa_usec_t step = close ? 20 * PA_USEC_PER_MSEC : std::min<pa_usec_t>(t->sink_usec - bound, 200 * PA_USEC_PER_MSEC);
            const uint64_t until = nowNanoseconds() + uint64_t(step) * 1000ull;
            waitFor([until] { return nowNanoseconds() >= until; });
        }
    }

    // Reads the figures the server granted into lastFigures; false when it has none to give.
    bool grantedFigures()
    {
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream);
        if (!a)
            return false;
        AudioStreamFigures f;
        const uint32_t fb = uint32_t(frameBytes);
        if (spec.record) {
            f.bufferFrames = a->fragsize / fb;
            f.maxBufferFrames = std::min<uint32_t>(kMaxBlockFrames, std::max(a->fragsize / fb, f.bufferFrames));
        } else {
            f.bufferFrames = a->minreq / fb;
            f.maxBufferFrames = std::min<uint32_t>(kMaxBlockFrames, std::max(a->tlength / fb, f.bufferFrames));
        }
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream, &usec, &negative) == 0 && !negative)
            f.latencyFrames = uint32_t(double(usec) * spec.sampleRate / 1e6);
        else
            f.latencyFrames = spec.record ? f.bufferFrames : a->tlength / fb;
        lastFigures = f;
        return true;
    }

    void teardown()
    {
        stopPacing();
        if (watch) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            api->time_free(watch);
            watch = nullptr;
        }
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
    }
};

PulseAudioStream::PulseAudioStream(const Spec& spec, AudioStreamClient* client, std::function<void()> onClose)
    : d(std::make_unique<Impl>())
{
    d->spec = spec;
    d->client = client;
    d->frameBytes = sizeof(float) * spec.channels;
    if (!client || spec.channels == 0 || spec.channels > PA_CHANNELS_MAX || !(spec.sampleRate > 0))
        throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Bad stream format"));
    d->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(d->loop, "Audio I/O");
    QString failure;
    {
        Impl::Lock lock(d->loop);
        pa_threaded_mainloop_start(d->loop);
        d->ctx = pa_context_new(pa_threaded_mainloop_get_api(d->loop), "Glimtra HD");
        if (d->ctx) {
            pa_context_set_state_callback(d->ctx, &Impl::onContextState, d.get());
            if (pa_context_connect(d->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                failure = QStringLiteral("Cannot reach the sound server");
        } else {
            failure = QStringLiteral("Cannot make a sound server connection");
        }
        if (failure.isEmpty()) {
            const bool ready = d->waitFor([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(d->ctx)) || pa_context_get_state(d->ctx) == PA_CONTEXT_READY; });
            if (!ready || pa_context_get_state(d->ctx) != PA_CONTEXT_READY)
                failure = QStringLiteral("The sound server did not accept the connection");
        }
        if (failure.isEmpty()) {
            pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, uint32_t(std::lround(spec.sampleRate)), uint8_t(spec.channels)};
            pa_channel_map map;
            bool mapped = int(spec.channels) == spec.channelLabels.size();
            if (mapped) {
                map.channels = uint8_t(spec.channels);
                for (uint32_t c = 0; c < spec.channels; ++c) {
                    map.map[c] = positionForLabel(spec.channelLabels[int(c)]);
                    mapped = mapped && map.map[c] != PA_CHANNEL_POSITION_INVALID;
                }
                mapped = mapped && pa_channel_map_valid(&map);
            }
            if (!mapped)
                pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
            d->stream = pa_stream_new(d->ctx, spec.record ? "Glimtra HD record" : "Glimtra HD playback", &ss, &map);
            if (!d->stream) {
                failure = QStringLiteral("The sound server refused the stream format");
            } else {
                pa_stream_set_state_callback(d->stream, &Impl::onStreamState, d.get());
                const auto block = uint32_t(spec.bufferFrames * d->frameBytes);
                pa_buffer_attr attr;
                attr.maxlength = uint32_t(-1);
                attr.prebuf = uint32_t(-1);
                attr.fragsize = block;
                attr.minreq = block;
                attr.tlength = (spec.record ? 2 : kPlaybackTargetBlocks) * block;
                const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE
                                                     | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
                int r;
                if (spec.record) {
                    pa_stream_set_read_callback(d->stream, &Impl::onRead, d.get());
                    r = pa_stream_connect_record(d->stream, spec.serverName.c_str(), &attr, flags);
                } else {
                    pa_stream_set_write_callback(d->stream, &Impl::onWrite, d.get());
                    pa_stream_set_started_callback(d->stream, &Impl::onStarted, d.get());
                    r = pa_stream_connect_playback(d->stream, spec.serverName.c_str(), &attr, flags, nullptr, nullptr);
                }
                const bool ready = r == 0 && d->waitFor([&] {
                    const auto st = pa_stream_get_state(d->stream);
                    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                });
                if (!ready || pa_stream_get_state(d->stream) != PA_STREAM_READY) {
                    failure = QStringLiteral("The sound server refused a stream on %1: %2")
                                  .arg(QString::fromStdString(spec.serverName), QString::fromUtf8(pa_strerror(pa_context_errno(d->ctx))));
                } else {
                    d->grantedFigures();
                    d->paceBlock.assign(size_t(kMaxBlockFrames) * spec.channels, 0.0f);
                    d->ready = true;
                }
            }
        }
        if (!failure.isEmpty())
            d->teardown();
    }
    if (!failure.isEmpty()) {
        pa_threaded_mainloop_stop(d->loop);
        pa_threaded_mainloop_free(d->loop);
        d->loop = nullptr;
        throw AudioHardwareError(kAudioNotRunningError, failure);
    }
    d->onClose = std::move(onClose);
}

namespace {
// A sink whose last stream goes renders its longest block ahead (see waitForSinkToCatchUp), and
// the next stream on it then waits up to two seconds before it plays: the moment a recording
// begins, right after the preview's streams closed. A stream on a sink's monitor holds the sink
// to short blocks as well: once it goes, whatever else plays there is rendered that far ahead,
// and a recording of the monitor hears it early until the sink's blocks are short again. A
// stream that is done therefore stays connected a little longer, playing silence or dropping
// what it records, so that the sink keeps its short blocks for the stream that follows.
constexpr auto kLingerTime = std::chrono::seconds(3);

class LingeringStreams {
public:
    static LingeringStreams& shared()
    {
        static LingeringStreams lot;
        return lot;
    }
    void add(std::unique_ptr<PulseAudioStream::Impl> stream)
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        streams_.push_back({std::chrono::steady_clock::now() + kLingerTime, std::move(stream)});
        wake_.notify_all();
    }
    ~LingeringStreams()
    {
        {
            std::lock_guard lock(mutex_);
            quitting_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point until;
        std::unique_ptr<PulseAudioStream::Impl> stream;
    };
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::vector<std::unique_ptr<PulseAudioStream::Impl>> done;
            const auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::hours(1);
            for (auto it = streams_.begin(); it != streams_.end();) {
                if (quitting_ || it->until <= now) {
                    done.push_back(std::move(it->stream));
                    it = streams_.erase(it);
                } else {
                    next = std::min(next, it->until);
                    ++it;
                }
            }
            if (!done.empty()) {
                lock.unlock();
                for (auto& stream : done)
                    PulseAudioStream::closeImpl(*stream);
                done.clear();
                lock.lock();
                continue;
            }
            if (quitting_)
                return;
            wake_.wait_until(lock, next);
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> streams_;
    bool quitting_ = false;
    std::thread thread_;
};
} // namespace

void PulseAudioStream::closeImpl(Impl& impl)
{
    {
        Impl::Lock lock(impl.loop);
        impl.running = false;
        impl.teardown();
    }
    pa_threaded_mainloop_stop(impl.loop);
    pa_threaded_mainloop_free(impl.loop);
    impl.loop = nullptr;
}

PulseAudioStream::~PulseAudioStream()
{
    if (d->onClose)
        d->onClose();
    if (!d->loop)
        return;
    bool linger = false;
    {
        Impl::Lock lock(d->loop);
        d->running = false; // from here on the stream writes silence and calls no client
        d->client = nullptr;
        // A stream whose server does not answer has nothing to keep short: it is closed at once.
        linger = d->stream && PA_STREAM_IS_GOOD(pa_stream_get_state(d->stream)) && !d->unanswered;
        if (linger)
            d->cork(false);
    }
    if (linger)
        LingeringStreams::shared().add(std::move(d));
    else
        closeImpl(*d);
}

void PulseAudioStream::start()
{
    Impl::Lock lock(d->loop);
    if (!d->stream)
        throw AudioHardwareError(kAudioNotRunningError, QStringLiteral("The stream is gone"));
    d->waitForSinkToCatchUp();
    d->running = true;
    d->cork(false);
    d->lastBlockAt = d->lastAnswerAt = nowNanoseconds();
    if (!d->watch) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(d->loop);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, kWatchNs / 1000);
        d->watchDueAt = nowNanoseconds() + kWatchNs;
        d->watch = api->time_new(api, &tv, &Impl::onWatch, d.get());
    }
}

void PulseAudioStream::stop()
{
    // Callbacks run with the loop lock held: once we hold it, none is running, and none will
    // hand frames to the client again.
    Impl::Lock lock(d->loop);
    d->running = false;
    if (d->stream)
        d->cork(true);
}

double PulseAudioStream::unansweredSeconds()
{
    const uint64_t since = d->unansweredSince.load();
    const uint64_t now = nowNanoseconds();
    return double(d->unansweredNs.load() + (since != 0 && now > since ? now - since : 0)) / 1e9;
}

bool PulseAudioStream::isRunning() const
{
    return d->running.load();
}

AudioStreamFigures PulseAudioStream::figures()
{
    Impl::Lock lock(d->loop);
    if (!d->stream)
        throw AudioHardwareError(kAudioNotRunningError, QStringLiteral("The stream is gone"));
    if (d->orphaned)
        return d->lastFigures;
    if (!d->grantedFigures())
        throw AudioHardwareError(kAudioNotRunningError, QStringLiteral("The stream has no buffer"));
    return d->lastFigures;
}

AudioTimeStamp PulseAudioStream::currentTime()
{
    Impl::Lock lock(d->loop);
    if (!d->stream)
        throw AudioHardwareError(kAudioNotRunningError, QStringLiteral("The stream is gone"));
    AudioTimeStamp ts = d->stamp();
    // Paced by the host clock, the clock keeps its lead over the frames moved as the server last
    // told it: it neither stands nor steps back where the host clock took over.
    if (d->orphaned) {
        ts.sampleTime = double(d->pacedFrames(ts.hostTime)) + d->serverLead;
        return ts;
    }
    if (d->retimed) {
        ts.sampleTime = double(d->framesMoved) + d->serverLead;
        return ts;
    }
    // The server's position of the stream on the device clock; before its first timing update
    // the frames moved stand in.
    if (ts.hostTime < d->lastBlockAt + kFreshNs)
        d->readServerLead();
    double frames = 0;
    if (d->serverFrames(&frames))
        ts.sampleTime = frames;
    return ts;
}
