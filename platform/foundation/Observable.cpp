/*
 * Keeps callbacks by key and calls them when a subclass reports a change through
 * didChangeValueForKey(). Entries are copied out under the lock and called after its release, so a
 * callback may itself add or remove observers. The copies share one alive flag with the listed
 * entry, and deliver() reads it just before the call, which is how a removal reaches copies and
 * queued calls.
 */
#include "Observable.h"

#include "Threads.h"

Observable::Observable() = default;

Observable::~Observable()
{
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
        *e.alive = false;
}

Observable::ObserverId Observable::addObserver(const QString& key, Callback callback, int options)
{
    Entry e{0, key, std::move(callback), options, std::make_shared<std::atomic<bool>>(true)};
    {
        std::lock_guard lock(mutex_);
        e.id = nextId_++;
        entries_.push_back(e);
    }
    // The entry is listed before the value is read, so a change made in between is still reported.
    if (options & ObserveInitial) {
        const QVariant v = valueForKey(key);
        deliver(e, Change{key, {}, v, true});
    }
    return e.id;
}

void Observable::removeObserver(ObserverId id)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id == id) {
            *it->alive = false;
            entries_.erase(it);
            return;
        }
    }
}

int Observable::observerCount(const QString& key) const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_)
        n += e.key == key;
    return n;
}

QVariant Observable::valueForKey(const QString&) const { return {}; }

void Observable::setDependentKeys(const QString& key, const QStringList& dependents)
{
    std::lock_guard lock(mutex_);
    dependents_[key] = dependents;
}

void Observable::didChangeValueForKey(const QString& key, const QVariant& oldValue, const QVariant& newValue)
{
    std::vector<Entry> targets;
    QStringList dependents;
    {
        std::lock_guard lock(mutex_);
        dependents = dependents_.value(key);
        for (const auto& e : entries_)
            if (e.key == key || dependents.contains(e.key))
                targets.push_back(e);
    }
    // Dependents are followed one step only: if A lists B and B lists C, a change of A reaches
    // observers of B but not of C. Observers of B get an empty old value and whatever
    // valueForKey() answers now.
    for (const auto& e : targets) {
        if (e.key == key)
            deliver(e, Change{key, oldValue, newValue, false});
        else
            deliver(e, Change{e.key, {}, valueForKey(e.key), false});
    }
}

void Observable::deliver(const Entry& e, const Change& c)
{
    if ((e.options & ObserveOnMainThread) && !isMainThread()) {
        performOnMainThread([alive = e.alive, cb = e.callback, c] {
            if (*alive)
                cb(c);
        }, false);
        return;
    }
    if (*e.alive)
        e.callback(c);
}
