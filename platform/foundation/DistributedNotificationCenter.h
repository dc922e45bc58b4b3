#pragma once
// Notifications between the processes of one user, carried as signals on the D-Bus session bus.
// Every process that observes receives every post, its own included. Observers are called on the
// main thread.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "NotificationCenter.h"

// Where the signals travel; every process of the product uses the same.
inline const QString kDistributedNotificationsPath = QStringLiteral("/com/velmarook/DistributedNotifications");
inline const QString kDistributedNotificationsInterface = QStringLiteral("com.velmarook.DistributedNotifications");
inline const QString kDistributedNotificationsSignal = QStringLiteral("Notification");

class DistributedNotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>; // object holds the QString object
    using Token = NotificationCenter::Token;

    // The center on the user's session bus ($DBUS_SESSION_BUS_ADDRESS, else
    // $XDG_RUNTIME_DIR/bus), connected on first use.
    static DistributedNotificationCenter& defaultCenter();

    // A center on the bus at `busAddress` (a D-Bus address such as "unix:path=/run/user/1000/bus").
    // When the bus cannot be reached one line saying "not available" goes to standard error; posts
    // then reach only this process's own observers.
    explicit DistributedNotificationCenter(const QString& busAddress);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    bool isConnected() const;

    // Sends the notification to every observing process, this one included. Thread-safe; never
    // blocks on the receivers. userInfo travels as a D-Bus dictionary (a{sv}) and may hold bool,
    // the integer types, double (float arrives as double), QString, QByteArray, QStringList,
    // QVariantList, QVariantMap (QVariantHash arrives as a map), QDateTime (arrives in UTC, to the
    // millisecond) and QUrl, with no NUL character in a text or key; with anything else nothing is
    // sent, a line on standard error names the value, and the answer is false.
    bool post(const QString& name, const QString& object = {}, const QVariantMap& userInfo = {});

    // Waits (up to a few seconds) until everything posted so far has been handed to the bus, so
    // a process about to end does not lose its last posts. Done by itself when the application quits.
    void flush();

    // Calls callback on the main thread for each notification named `name` (empty: any name)
    // with object `object` (empty: any object). Thread-safe.
    Token addObserver(const QString& name, const QString& object, Callback callback);

    // After this returns the callback is not started again. Thread-safe.
    void removeObserver(Token token);

private:
    class Receiver;

    QString connectionName_;
    bool connected_ = false;
    // Observers live here; what arrives is posted into it on the main thread. Shared so that a
    // delivery still queued when this center goes finds it gone instead of dangling.
    std::shared_ptr<NotificationCenter> local_ = std::make_shared<NotificationCenter>();
    Receiver* receiver_ = nullptr; // lives on the main thread
};
