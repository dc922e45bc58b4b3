#include "RunningInstance.h"

#include "BusTypes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

namespace RunningInstance {

Outcome activate(const QString& service, const QString& path, QString* error)
{
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* daemon = bus.isConnected() ? bus.interface() : nullptr;
    // Asking the daemon, not calling the name: a call would start the program through its
    // service file, which is this very start.
    if (!daemon || !daemon->isServiceRegistered(service).value())
        return Outcome::NoneRunning;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.Application"),
                                                       QStringLiteral("Activate"));
    call.setArguments({QVariantMap()});
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 30000);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return Outcome::HandedOver;
    // Gone in between: it has ended.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return Outcome::NoneRunning;
    if (error)
        *error = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return Outcome::NoAnswer;
}

} // namespace RunningInstance
