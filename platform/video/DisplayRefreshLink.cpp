/*
 * Calls a list of callbacks at a steady rate from a thread of its own, timed by the steady clock.
 * The constructors settle the rate and period, start() launches the thread, and run() sleeps until
 * each grid point and passes the tick to fire(). Two locks keep separate things: callbacksLock the
 * list, held through a whole tick, and runLock the stop flag and the start and stop steps,
 * released while callbacks run.
 */
#include "DisplayRefreshLink.h"

#include "Format.h"
#include "PixelFormats.h"
#include "ScreenDisplays.h"
#include "Threads.h"
#include "VMRException.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <deque>

namespace {

// Video times count in nanoseconds, and a billion still fits the 32-bit time scale.
constexpr int32_t kNanoseconds = 1000000000;

uint64_t hostNow()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

} // namespace

struct DisplayRefreshLink::Impl {
    uint32_t displayID = 0;
    double rate = 60;
    bool nominal = false;
    int64_t periodNs = 0;

    std::recursive_mutex callbacksLock;
    struct Entry {
        int id;
        OutputCallback fn;
        // Set instead of erasing while fire() walks the list.
        bool removed;
    };
    // A deque, so that a callback that adds another does not move the running one.
    std::deque<Entry> callbacks;
    int nextID = 1;
    bool compacting = false;

    std::mutex runLock;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> ticks{0};
    NamedThread thread;

    // At 60 Hz the period is 16666667, so tick 3 has the video time 50000001.
    VideoTimeStamp stamp(int64_t tick, uint64_t host) const
    {
        VideoTimeStamp s;
        s.videoTimeScale = kNanoseconds;
        s.videoRefreshPeriod = periodNs;
        s.videoTime = tick * periodNs;
        s.hostTime = host;
        s.flags = kVideoTimeStampVideoTimeValid | kVideoTimeStampHostTimeValid | kVideoTimeStampRateScalarValid;
        return s;
    }

    // The lock is recursive so that a callback, which runs with it held, can add or remove
    // callbacks itself.
    void fire(int64_t tick, uint64_t host)
    {
        const VideoTimeStamp now = stamp(tick, host);
        const VideoTimeStamp out = stamp(tick + 1, host + uint64_t(periodNs));
        std::lock_guard l(callbacksLock);
        // By index: a callback may add or remove callbacks while the list is walked.
        compacting = true;
        // The size is read anew each time, so a callback added during the walk is already called
        // in this tick.
        for (size_t i = 0; i < callbacks.size(); ++i) {
            if (callbacks[i].removed)
                continue;
            uint64_t flagsOut = 0;
            OutputCallback& fn = callbacks[i].fn;
            fn(now, out, 0, &flagsOut);
        }
        compacting = false;
        // Erased only now: doing it during the walk could destroy the function that is running and
        // shift the indexes.
        std::erase_if(callbacks, [](const Entry& e) { return e.removed; });
    }

    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(periodNs);
        auto next = clock::now() + period;
        int64_t tick = 0;
        std::unique_lock lock(runLock);
        while (!stopping) {
            // True means that stop() was called; false means that the time of the next tick has
            // come.
            if (wake.wait_until(lock, next, [this] { return stopping; }))
                break;
            // Released so that stop() can set its flag while a callback is busy.
            lock.unlock();
            fire(tick, hostNow());
            ++ticks;
            lock.lock();
            // Ticks stay on the grid; those missed while a callback ran long are dropped, as a
            // display shows no frame twice.
            const auto now = clock::now();
            next += period;
            tick += 1;
            if (next <= now) {
                // With a period of 10 ms, a tick due at 10 that ends at 37 has next at 20 and is
                // 17 behind: 17 / 10 + 1 = 2, so next becomes 40 and tick goes from 1 to 3.
                const auto behind = (now - next) / period + 1;
                next += behind * period;
                tick += behind;
            }
        }
    }
};

DisplayRefreshLink::DisplayRefreshLink(uint32_t displayID, double hz, bool nominal) : impl_(std::make_unique<Impl>())
{
    impl_->displayID = displayID;
    impl_->rate = hz;
    impl_->nominal = nominal;
    impl_->periodNs = int64_t(std::llround(1e9 / hz));
}

DisplayRefreshLink::DisplayRefreshLink(uint32_t displayID) : DisplayRefreshLink(displayID, 60, true)
{
    std::optional<DisplayDescription> d;
    if (displayID) {
        d = ScreenDisplays::displayWithID(displayID);
        if (!d)
            throw VMRException(QStringLiteral("DisplayLink"), stringWithFormat("No display with ID %u", displayID));
    } else if (const QList<DisplayDescription> all = ScreenDisplays::activeDisplays(); !all.isEmpty()) {
        d = all.first();
    }
    // Without a known rate the 60 Hz of the delegated constructor stay, marked as nominal.
    if (d && d->refreshRate > 0) {
        impl_->displayID = d->displayID;
        impl_->rate = d->refreshRate;
        impl_->nominal = d->refreshRateIsNominal;
        impl_->periodNs = int64_t(std::llround(1e9 / d->refreshRate));
    }
}

std::unique_ptr<DisplayRefreshLink> DisplayRefreshLink::withRate(double hz)
{
    // Written as a negation so that NaN is refused too.
    if (!(hz > 0 && hz <= 1000))
        throw VMRException(QStringLiteral("DisplayLink"), stringWithFormat("A refresh rate of %.2f Hz is not possible", hz));
    return std::unique_ptr<DisplayRefreshLink>(new DisplayRefreshLink(0, hz, false));
}

DisplayRefreshLink::~DisplayRefreshLink() { stop(); }

int DisplayRefreshLink::addOutputCallback(OutputCallback callback)
{
    std::lock_guard l(impl_->callbacksLock);
    const int id = impl_->nextID++;
    impl_->callbacks.push_back(Impl::Entry{id, std::move(callback), false});
    return id;
}

void DisplayRefreshLink::removeOutputCallback(int id)
{
    // Holding the lock means that no tick is running its callbacks (or that this is one of them).
    std::lock_guard l(impl_->callbacksLock);
    for (Impl::Entry& e : impl_->callbacks)
        if (e.id == id)
            e.removed = true;
    // The flag can be seen set here only from inside a callback, as other threads wait for the
    // lock until the tick is over; fire() then does the erasing.
    if (!impl_->compacting)
        std::erase_if(impl_->callbacks, [](const Impl::Entry& e) { return e.removed; });
}

int DisplayRefreshLink::start()
{
    std::lock_guard l(impl_->runLock);
    if (impl_->running)
        return kPixelBufferDisplayLinkAlreadyRunning;
    impl_->stopping = false;
    impl_->running = true;
    // The new thread waits for runLock until this function returns. Its tick numbers begin at 0
    // again with each start, while tickCount() goes on counting.
    Impl* impl = impl_.get();
    impl_->thread = NamedThread(QStringLiteral("Display link"), [impl] { impl->run(); });
    return kPixelBufferSuccess;
}

void DisplayRefreshLink::stop()
{
    {
        std::lock_guard l(impl_->runLock);
        if (!impl_->running)
            return;
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    // Joined without runLock, which run() needs to take again before it can see the flag and
    // leave. Until the join is done running stays true, so a start() in between is refused.
    impl_->thread.join();
    std::lock_guard l(impl_->runLock);
    impl_->thread = NamedThread();
    impl_->running = false;
}

bool DisplayRefreshLink::isRunning() const { return impl_->running; }
uint32_t DisplayRefreshLink::displayID() const { return impl_->displayID; }
double DisplayRefreshLink::nominalRefreshRate() const { return impl_->rate; }

VideoTime DisplayRefreshLink::nominalOutputVideoRefreshPeriod() const
{
    return VideoTime{impl_->periodNs, kNanoseconds, impl_->nominal};
}

uint64_t DisplayRefreshLink::tickCount() const { return impl_->ticks; }
