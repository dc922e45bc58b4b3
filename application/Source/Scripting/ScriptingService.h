#pragma once
// Offers the script commands and properties (GlimtraScripting) on the user's D-Bus session bus
// under the names of ScriptingInterface.h. Only the session bus: the interface drives the
// screen recorder, so it is never put on the system bus or a bus of another address, and calls
// from a connection of another user are refused.
//
// The same object answers org.freedesktop.Application.Activate: a second start of the program in
// this session hands over to this one with it (RunningInstance), as do the desktop's launchers.
//
// Threads: main thread (the bus delivers the calls there).

#include <QDBusVirtualObject>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <optional>
#include <utility>

class GlimtraScripting;
class QDBusConnection;
class QDBusMessage;

class ScriptingService : public QDBusVirtualObject {
    Q_OBJECT
public:
    explicit ScriptingService(GlimtraScripting& scripting, QObject* parent = nullptr);
    ~ScriptingService() override;

    // Takes the service name and the object path on the session bus. False (logged) when there
    // is no session bus or another process holds the name.
    bool registerOnSessionBus();
    void unregister();
    // What Activate does (bring the application forward); without one Activate is unknown.
    void setActivationHandler(std::function<void()> handler) { activate_ = std::move(handler); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    // *answeredLater: the command answers by itself once its outcome is known.
    QDBusMessage call(const QDBusMessage& message, const QDBusConnection& connection, bool* answeredLater);
    QDBusMessage property(const QDBusMessage& message, bool set);
    QDBusMessage allProperties(const QDBusMessage& message);
    QVariantMap propertyValues() const;
    bool callerIsThisUser(const QDBusMessage& message, const QDBusConnection& connection) const;

    GlimtraScripting& scripting_;
    std::function<void()> activate_;
    bool registered_ = false;
    // The user this process runs as, in the bus's own words.
    mutable std::optional<uint> ownUid_;
    // The unique bus names (with their connection's name) last found to be this user's programs.
    // A bus never gives a unique name out twice, so a script that polls is asked about once, not
    // at every call.
    mutable std::deque<std::pair<QString, QString>> knownCallers_;
};
