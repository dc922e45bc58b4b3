/*
 * Passes the bus signal for sleep and wake-up on to a handler given at construction. The
 * constructor picks the bus and subscribes once; with no connection or a refused subscription,
 * listening_ stays false and it does not try again.
 */
#include "SleepWatch.h"

#include "BusTypes.h"

#include <QDBusConnection>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

QDBusConnection connectionFor(SleepWatch::Bus bus)
{
    // Runs before either bus is requested, since that request may open the connection.
    BusTypes::registerBeforeFirstConnection();
    return bus == SleepWatch::Bus::System ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
}

} // namespace

SleepWatch::SleepWatch(Handler handler, Bus bus, QObject* parent) : QObject(parent), handler_(std::move(handler))
{
    QDBusConnection c = connectionFor(bus);
    // Any sender on the session bus: there is no logind there to own the name.
    if (c.isConnected())
        listening_ = c.connect(bus == Bus::System ? kService : QString(), kPath, kInterface, kSignal, this,
                               SLOT(prepareForSleep(bool)));
}

SleepWatch::~SleepWatch() = default;

void SleepWatch::prepareForSleep(bool start)
{
    // Calling an empty std::function would throw.
    if (handler_)
        handler_(start);
}
