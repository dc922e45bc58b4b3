/*
 * Registers callbacks by name and sender and calls the matching ones when a notification is
 * posted. A post copies the matching observers under the center's lock, releases it, then passes
 * them to deliver() one by one, directly or through the main thread. An observer has its own lock,
 * alive flag and count of running calls, so removal can refuse later calls and wait for current
 * ones without holding up the center.
 */
#include "NotificationCenter.h"

#include "Threads.h"

#include <condition_variable>
#include <cstdio>
#include <exception>

namespace {
// How many callbacks of any center the current thread is inside; removal from inside a callback
// must not wait for other threads, or two callbacks removing each other would deadlock.
thread_local int deliveryDepth = 0;
} // namespace

// Shared by the observer list, posts in progress and queued deliveries, so it can outlive its
// removal from the list. Its mutex guards alive and running.
struct NotificationCenter::Observer {
    Token token = 0;
    QString name;
    const void* sender = nullptr;
    Callback callback;
    bool onMainThread = false;

    std::mutex mutex;
    std::condition_variable idle;
    bool alive = true;
    int running = 0; // calls in progress, on any thread
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: queued deliveries and late posts from detached threads may outlive main().
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter()
{
    // Deliveries queued to the main thread hold the observer, not the center; clearing alive is
    // what makes them do nothing.
    std::lock_guard lock(mutex_);
    for (auto& o : observers_) {
        std::lock_guard l(o->mutex);
        o->alive = false;
    }
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, const void* sender, Callback callback,
                                                          bool onMainThread)
{
    auto o = std::make_shared<Observer>();
    o->name = name;
    o->sender = sender;
    o->callback = std::move(callback);
    o->onMainThread = onMainThread;
    std::lock_guard lock(mutex_);
    o->token = nextToken_++;
    observers_.push_back(o);
    return o->token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::shared_ptr<Observer> o;
    {
        std::lock_guard lock(mutex_);
        for (auto it = observers_.begin(); it != observers_.end(); ++it) {
            if ((*it)->token == token) {
                o = *it;
                observers_.erase(it);
                break;
            }
        }
    }
    if (!o)
        return;
    std::unique_lock l(o->mutex);
    o->alive = false;
    // With alive false no new call starts, so running can only fall. Inside a callback the count
    // may include the caller's own call, and waiting for 0 would never end.
    if (deliveryDepth == 0)
        o->idle.wait(l, [&] { return o->running == 0; });
}

void NotificationCenter::postNotification(const QString& name, const void* sender, const QVariantMap& userInfo,
                                          const QVariant& object)
{
    postNotification(Notification{name, object, userInfo, sender});
}

void NotificationCenter::postNotification(const Notification& notification)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        // An observer added for one sender gets nothing from a post with a null sender; one added
        // with an empty name and a null sender gets every post.
        for (const auto& o : observers_)
            if ((o->name.isEmpty() || o->name == notification.name) && (!o->sender || o->sender == notification.sender))
                targets.push_back(o);
    }
    const bool onMain = isMainThread();
    for (const auto& o : targets) {
        if (o->onMainThread && !onMain)
            performOnMainThread([o, notification] { deliver(o, notification); }, false);
        else
            deliver(o, notification);
    }
}

int NotificationCenter::observerCount() const
{
    std::lock_guard lock(mutex_);
    return int(observers_.size());
}

void NotificationCenter::deliver(const std::shared_ptr<Observer>& o, const Notification& n)
{
    {
        // Checking alive and raising running under one lock leaves no gap: a remover either finds
        // this call counted, or has cleared alive first and the callback is skipped.
        std::lock_guard l(o->mutex);
        if (!o->alive)
            return;
        ++o->running;
    }
    ++deliveryDepth;
    try {
        o->callback(n);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in observer of notification %s: %s\n", qPrintable(n.name), e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception in observer of notification %s\n", qPrintable(n.name));
    }
    --deliveryDepth;
    std::lock_guard l(o->mutex);
    if (--o->running == 0)
        o->idle.notify_all();
}
