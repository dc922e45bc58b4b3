/*
 * Queues change notices and hands them to the registered listeners on one dedicated thread. The
 * post methods append under the state mutex and wake run(), which takes one notice at a time and
 * calls deliver() with the mutex released. Two kinds of lock are involved: the state mutex for the
 * queue, list and counters, and one per listener that covers its call. Removal and flushing rely
 * on these to know when a callback has ended.
 */
#include "AudioNotifier.h"

#include "Threads.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Shared ownership lets a delivery in progress keep a listener that has already left the list. The
// system flag decides which of the two callbacks is set.
struct AudioNotifier::Listener {
    AudioBackend::ListenerToken token = 0;
    bool system = false;
    AudioDeviceID device = 0;
    AudioBackend::SystemListener systemListener;
    AudioBackend::DeviceListener deviceListener;
    // Held while the listener runs, so that removal from another thread can wait for it.
    std::mutex running;
    bool alive = true; // written under running, or on the notification thread
};

struct AudioNotifier::State {
    struct Notice {
        bool system;
        AudioDeviceID device;
        uint32_t element;
        bool isInput;
        AudioPropertyCode code;
    };
    std::mutex mutex;
    std::condition_variable wake;
    // Signals three things: that the thread has started, that a notice is done, and that the
    // notifier is stopping.
    std::condition_variable idle;
    std::deque<Notice> queue;
    std::vector<std::shared_ptr<Listener>> listeners;
    AudioBackend::ListenerToken nextToken = 1;
    // Running totals of notices queued and finished; flush() compares them.
    uint64_t posted = 0;
    uint64_t delivered = 0;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
};

AudioNotifier::AudioNotifier() : s_(std::make_shared<State>())
{
    std::unique_lock lock(s_->mutex);
    s_->thread = std::thread([s = s_] { run(s); });
    // Waits until run() has stored its ID, which lets onNotificationThread() read it later without
    // the mutex.
    s_->idle.wait(lock, [this] { return s_->threadId != std::thread::id(); });
}

AudioNotifier::~AudioNotifier()
{
    {
        std::lock_guard lock(s_->mutex);
        s_->stopping = true;
        // Drops notices not yet started; a listener already running still finishes before join()
        // returns.
        s_->queue.clear();
    }
    s_->wake.notify_all();
    s_->idle.notify_all();
    if (onNotificationThread())
        s_->thread.detach(); // let go from inside a listener; the thread ends after it returns
    else if (s_->thread.joinable())
        s_->thread.join();
}

bool AudioNotifier::onNotificationThread() const
{
    return std::this_thread::get_id() == s_->threadId;
}

AudioBackend::ListenerToken AudioNotifier::addSystemListener(AudioBackend::SystemListener listener)
{
    auto l = std::make_shared<Listener>();
    l->system = true;
    l->systemListener = std::move(listener);
    std::lock_guard lock(s_->mutex);
    l->token = s_->nextToken++;
    s_->listeners.push_back(l);
    return l->token;
}

AudioBackend::ListenerToken AudioNotifier::addDeviceListener(AudioDeviceID device, AudioBackend::DeviceListener listener)
{
    auto l = std::make_shared<Listener>();
    l->device = device;
    l->deviceListener = std::move(listener);
    std::lock_guard lock(s_->mutex);
    l->token = s_->nextToken++;
    s_->listeners.push_back(l);
    return l->token;
}

void AudioNotifier::removeListener(AudioBackend::ListenerToken token)
{
    std::shared_ptr<Listener> found;
    {
        std::lock_guard lock(s_->mutex);
        for (auto it = s_->listeners.begin(); it != s_->listeners.end(); ++it) {
            if ((*it)->token == token) {
                // Keeps the listener alive after the erase, because its lock and flag are still
                // needed below.
                found = *it;
                s_->listeners.erase(it);
                break;
            }
        }
    }
    if (!found)
        return;
    if (onNotificationThread()) {
        found->alive = false; // possibly from inside its own call: no waiting here
        return;
    }
    // Waits for a call in progress. The state mutex is already released, since that call may
    // itself need it to add a listener or post a notice.
    std::lock_guard running(found->running);
    found->alive = false;
}

void AudioNotifier::removeDeviceListeners(AudioDeviceID device)
{
    // Tokens are gathered first because removeListener() takes the same non-recursive mutex and
    // changes the list.
    std::vector<AudioBackend::ListenerToken> tokens;
    {
        std::lock_guard lock(s_->mutex);
        for (const auto& l : s_->listeners)
            if (!l->system && l->device == device)
                tokens.push_back(l->token);
    }
    for (auto t : tokens)
        removeListener(t);
}

void AudioNotifier::flush()
{
    // Waiting here would hang, as this thread is the one that delivers.
    if (onNotificationThread())
        return;
    std::unique_lock lock(s_->mutex);
    // Fixes the goal at entry: with 5 posted and 3 delivered it waits for 5, and notices posted
    // later do not prolong the wait.
    const uint64_t target = s_->posted;
    s_->idle.wait(lock, [&] { return s_->delivered >= target || s_->stopping; });
}

void AudioNotifier::postSystem(AudioPropertyCode code)
{
    {
        std::lock_guard lock(s_->mutex);
        if (s_->stopping)
            return;
        s_->queue.push_back({true, 0, 0, false, code});
        ++s_->posted;
    }
    s_->wake.notify_one();
}

void AudioNotifier::postDevice(AudioDeviceID device, uint32_t element, bool isInput, AudioPropertyCode code)
{
    {
        std::lock_guard lock(s_->mutex);
        if (s_->stopping)
            return;
        s_->queue.push_back({false, device, element, isInput, code});
        ++s_->posted;
    }
    s_->wake.notify_one();
}

void AudioNotifier::run(const std::shared_ptr<State>& s)
{
    setCurrentThreadName(QStringLiteral("Audio notifications"));
    std::unique_lock lock(s->mutex);
    s->threadId = std::this_thread::get_id();
    s->idle.notify_all();
    for (;;) {
        s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        if (s->stopping)
            break;
        const State::Notice n = s->queue.front();
        s->queue.pop_front();
        // Released because deliver() locks the mutex itself and listeners may call back into the
        // notifier.
        lock.unlock();
        deliver(*s, n.system, n.device, n.element, n.isInput, n.code);
        lock.lock();
        // Counted after the listeners have returned, so flush() does not return while one is still
        // handling a notice it waits for.
        ++s->delivered;
        s->idle.notify_all();
    }
}

void AudioNotifier::deliver(State& s, bool system, AudioDeviceID device, uint32_t element, bool isInput,
                            AudioPropertyCode code)
{
    // Works on a copy of the matching listeners, so callbacks may change the list. One added
    // meanwhile misses this notice.
    std::vector<std::shared_ptr<Listener>> targets;
    {
        std::lock_guard lock(s.mutex);
        for (const auto& l : s.listeners)
            if (l->system == system && (system || l->device == device))
                targets.push_back(l);
    }
    for (const auto& l : targets) {
        std::lock_guard running(l->running);
        // Catches a listener removed after the copy was made, for instance by an earlier listener
        // of the same notice.
        if (!l->alive)
            continue;
        // An exception leaving the thread function would terminate the process; caught here, it
        // costs a log line and the remaining listeners still run.
        try {
            if (l->system)
                l->systemListener(code);
            else
                l->deviceListener(device, element, isInput, code);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Audio notice listener threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Audio notice listener threw\n");
        }
    }
}
