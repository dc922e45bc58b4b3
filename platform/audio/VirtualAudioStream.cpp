/*
 * Runs each scripted stream on its own thread, which works out when the next block is due, waits
 * for that moment, calls the client and advances the frame count. A stream with a shared clock
 * must also be granted a turn, and it gives the turn back by asking for the next one or by
 * leaving. The stream's mutex is held during client calls. start() and stop() take the clock's
 * mutex while holding it, so the thread drops it before waiting in the clock.
 */
#include "VirtualAudioStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <numbers>
#include <pthread.h>
#include <thread>

namespace {
// Must count on the same clock as std::chrono::steady_clock, because waitForBlock() turns these
// values into steady_clock time points.
uint64_t nowNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
} // namespace

VirtualAudioClock::VirtualAudioClock() : now_(nowNanoseconds()) {}

uint64_t VirtualAudioClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

// Holds nest: two calls need two release() calls before a turn is granted again. A turn already
// granted is not taken back.
void VirtualAudioClock::hold()
{
    std::lock_guard lock(mutex_);
    ++holds_;
    now_ = std::max(now_, nowNanoseconds()); // streams started while held begin here
}

void VirtualAudioClock::release()
{
    {
        std::lock_guard lock(mutex_);
        if (holds_ > 0)
            --holds_;
        grantLocked();
    }
    changed_.notify_all();
}

// The new entry is not waiting yet, which keeps grantLocked() from choosing a stream until this
// one's thread has named its first due time.
int VirtualAudioClock::join(bool record)
{
    std::lock_guard lock(mutex_);
    const int stream = nextStream_++;
    streams_[stream].record = record;
    return stream;
}

// Gives back the turn if the stream had it, or the others would wait without end. The grant is
// tried in any case, since this stream may have been the one not yet waiting.
void VirtualAudioClock::leave(int stream)
{
    {
        std::lock_guard lock(mutex_);
        streams_.erase(stream);
        if (turn_ == stream)
            turn_ = -1;
        grantLocked();
    }
    changed_.notify_all();
}

bool VirtualAudioClock::waitForTurn(int stream, uint64_t due, const std::function<bool()>& stopped)
{
    std::unique_lock lock(mutex_);
    auto it = streams_.find(stream);
    if (it == streams_.end())
        return false;
    // Coming back for the next block is what ends the previous turn; the stream then competes
    // again with its new due time.
    if (turn_ == stream)
        turn_ = -1;
    it->second.waiting = true;
    it->second.due = due;
    grantLocked();
    changed_.notify_all();
    changed_.wait(lock, [&] { return turn_ == stream || !streams_.count(stream) || stopped(); });
    if (turn_ != stream)
        return false;
    streams_[stream].waiting = false;
    return true;
}

// Taking the lock first makes sure that a waiter that has just tested its condition is asleep
// before the notification, so it is not missed.
void VirtualAudioClock::wake()
{
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

// Needs mutex_ held. With a playback block due at 10 ms and record blocks due at 10 and 12 ms, the
// record block at 10 goes first. Full ties keep the lowest ID.
void VirtualAudioClock::grantLocked()
{
    if (holds_ > 0 || turn_ != -1 || streams_.empty())
        return;
    const std::pair<const int, Waiter>* next = nullptr;
    for (const auto& entry : streams_) {
        const Waiter& w = entry.second;
        if (!w.waiting)
            return; // still moving its block, or just started
        if (!next || w.due < next->second.due || (w.due == next->second.due && w.record && !next->second.record))
            next = &entry;
    }
    turn_ = next->first;
    now_ = std::max(now_, next->second.due);
}

struct VirtualAudioStream::Impl {
    bool record;
    double rate, clockRate;
    uint32_t channels, blockFrames;
    std::shared_ptr<Tone> tone;
    std::shared_ptr<Played> played;
    AudioStreamClient* client;
    std::shared_ptr<VirtualAudioClock> clock;
    int clockStream = -1; // joined while running
    std::vector<float> block;
    double phase = 0;

    std::mutex mutex; // held while the client is called
    std::condition_variable wake;
    std::atomic<bool> running{false};
    std::atomic<bool> quit{false};
    uint64_t framesMoved = 0;
    uint64_t startHost = 0, startFrames = 0; // when and where the running stream's clock began
    std::thread thread;

    // Until the block due at `due` (host time) may move (true), or until the stream stops.
    bool waitForBlock(std::unique_lock<std::mutex>& lock, uint64_t due)
    {
        if (clock) {
            const int stream = clockStream;
            lock.unlock();
            const bool turn = clock->waitForTurn(stream, due, [this] { return !running || quit; });
            lock.lock();
            // While the lock was dropped the stream may have been stopped and started again; the
            // due time then belongs to the old run and is worked out anew.
            if (!turn || !running || quit || clockStream != stream)
                return false;
        }
        const auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
        return !wake.wait_until(lock, when, [&] { return !running || quit; });
    }

    void leaveClock()
    {
        if (clock && clockStream >= 0)
            clock->leave(clockStream);
        clockStream = -1;
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "Audio I/O");
        std::unique_lock lock(mutex);
        while (!quit) {
            if (!running) {
                wake.wait(lock, [&] { return running || quit; });
                continue;
            }
            // The next block is due when the device's clock has reached its end.
            const double due = double(framesMoved + blockFrames - startFrames) / (rate * clockRate);
            // With 480-frame blocks at 48000 Hz the second block is due 960 / 48000 = 20 ms after
            // the start, or after 10 ms with a clockRate of 2.
            if (!waitForBlock(lock, startHost + uint64_t(due * 1e9)))
                continue;
            // The exchange takes the hold-up so that it is served once. framesMoved stays as it
            // is, so the same block is still due. With a shared clock the stream keeps its turn
            // meanwhile.
            if (const int64_t hold = record ? tone->holdUpNs.exchange(0) : 0; hold > 0) {
                // The blocks that come due meanwhile follow at once afterwards.
                wake.wait_for(lock, std::chrono::nanoseconds(hold), [&] { return !running || quit; });
                continue;
            }
            AudioTimeStamp ts;
            ts.sampleTime = double(framesMoved);
            ts.hostTime = nowNanoseconds();
            ts.rateScalar = clockRate;
            ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
            if (record) {
                const double f = tone->frequency.load();
                const float a = tone->amplitude.load();
                const double step = 2 * std::numbers::pi * f / rate;
                for (uint32_t i = 0; i < blockFrames; ++i) {
                    const float v = a * float(std::sin(phase + step * i));
                    for (uint32_t c = 0; c < channels; ++c)
                        block[size_t(i) * channels + c] = v;
                }
                // Carrying the phase over joins the sine without a jump between blocks, and the
                // fmod keeps it small.
                phase = std::fmod(phase + step * blockFrames, 2 * std::numbers::pi);
                // The mutex is held here, so the client must not call start(), stop(), isRunning()
                // or currentTime() on this stream: that would deadlock.
                client->streamDidRecord(block.data(), blockFrames, ts);
            } else {
                client->streamWillPlay(block.data(), blockFrames, ts);
                const size_t n = size_t(blockFrames) * channels;
                const size_t used = played->used.load();
                // With 100 samples of room left, a block of 1024 keeps its first 100; once full,
                // nothing more is copied.
                const size_t take = std::min(n, played->samples.size() - used);
                std::copy(block.begin(), block.begin() + long(take), played->samples.begin() + long(used));
                played->used.store(used + take);
            }
            framesMoved += blockFrames;
        }
    }
};

VirtualAudioStream::VirtualAudioStream(bool record, double sampleRate, double clockRate, uint32_t channels,
                                       uint32_t bufferFrames, std::shared_ptr<Tone> tone, std::shared_ptr<Played> played,
                                       AudioStreamClient* client, std::shared_ptr<VirtualAudioClock> clock)
    : d(std::make_unique<Impl>())
{
    // The negated comparisons also refuse NaN.
    if (!client || channels == 0 || !(sampleRate > 0) || !(clockRate > 0))
        throw AudioHardwareError(kAudioIllegalOperationError, QStringLiteral("Bad stream format"));
    d->record = record;
    d->rate = sampleRate;
    d->clockRate = clockRate;
    d->channels = channels;
    d->blockFrames = std::clamp<uint32_t>(bufferFrames, 16, kMaxBlockFrames);
    d->tone = std::move(tone);
    d->played = std::move(played);
    d->client = client;
    d->clock = std::move(clock);
    d->block.assign(size_t(d->blockFrames) * channels, 0.0f);
    d->thread = std::thread([this] { d->run(); });
}

VirtualAudioStream::~VirtualAudioStream()
{
    {
        std::lock_guard lock(d->mutex);
        d->quit = true;
        d->leaveClock();
    }
    d->wake.notify_all();
    d->thread.join();
}

// A second call while running changes nothing. After a pause, startFrames leaves out the frames
// already moved, so the next block is due one block after the restart.
void VirtualAudioStream::start()
{
    {
        std::lock_guard lock(d->mutex);
        // The clock starts here, not when the thread next looks: a start made before the thread
        // first waited would otherwise leave the start time at 0 and the stream racing ahead.
        if (!d->running) {
            d->startHost = d->clock ? d->clock->now() : nowNanoseconds();
            d->startFrames = d->framesMoved;
            if (d->clock)
                d->clockStream = d->clock->join(d->record);
        }
        d->running = true;
    }
    d->wake.notify_all();
}

// Once this returns, the client is not called again until start().
void VirtualAudioStream::stop()
{
    // Taking the lock waits for a client call in progress.
    {
        std::lock_guard lock(d->mutex);
        d->running = false;
        d->leaveClock();
    }
    d->wake.notify_all();
}

bool VirtualAudioStream::isRunning() const
{
    std::lock_guard lock(d->mutex);
    return d->running;
}

AudioStreamFigures VirtualAudioStream::figures()
{
    AudioStreamFigures f;
    f.bufferFrames = d->blockFrames;
    f.maxBufferFrames = d->blockFrames;
    f.latencyFrames = d->blockFrames;
    return f;
}

AudioTimeStamp VirtualAudioStream::currentTime()
{
    std::lock_guard lock(d->mutex);
    AudioTimeStamp ts;
    ts.sampleTime = double(d->framesMoved);
    ts.hostTime = nowNanoseconds();
    ts.rateScalar = d->clockRate;
    ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    return ts;
}
