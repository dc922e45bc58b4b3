#pragma once
// Notifications inside one process: a poster names a notification, observers registered for that
// name (or for any name) and for that sender (or any sender) are called. Delivery is synchronous
// on the posting thread, or queued to the main thread for observers that ask for it.

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
    const void* sender = nullptr; // the pointer the poster gave; identifies, never dereferenced
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    using Token = quint64; // 0 is never a valid token

    // The process-wide center. A center of one's own (tests, a closed group of objects) can be
    // made with the constructor.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls callback for every notification named `name` (empty: any name) posted by `sender`
    // (nullptr: any sender). With onMainThread a post from another thread reaches the callback
    // through the main thread's event loop; a post on the main thread calls it at once.
    // Thread-safe.
    Token addObserver(const QString& name, const void* sender, Callback callback, bool onMainThread = false);

    // After this returns the callback is not started again, also not from a delivery already
    // queued to the main thread; a call running on another thread is waited for, except when
    // removeObserver is itself called from inside a callback of this center (an observer may
    // remove itself or others there). So a callback must not wait for a thread that removes it.
    // Unknown tokens are ignored. Thread-safe.
    void removeObserver(Token token);

    // Calls the matching observers, in the order they were added. Callbacks run without the
    // center's lock; an exception thrown by one is written to standard error and the others are
    // still called. Thread-safe.
    void postNotification(const QString& name, const void* sender = nullptr, const QVariantMap& userInfo = {},
                          const QVariant& object = {});
    void postNotification(const Notification& notification);

    int observerCount() const;

private:
    struct Observer;
    static void deliver(const std::shared_ptr<Observer>& observer, const Notification& notification);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    Token nextToken_ = 1;
};
