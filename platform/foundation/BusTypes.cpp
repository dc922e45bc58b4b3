#include "BusTypes.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <mutex>

void BusTypes::registerBeforeFirstConnection()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<QDBusVariant>();
        qRegisterMetaType<QDBusObjectPath>();
        qRegisterMetaType<QDBusSignature>();
        qRegisterMetaType<QDBusUnixFileDescriptor>();
        qRegisterMetaType<QDBusMessage>();
        qRegisterMetaType<QDBusError>();
        qRegisterMetaType<QDBusArgument>();
        // Qt's own table of bus types and their signatures is filled on its first query.
        QDBusMetaType::typeToSignature(QMetaType::fromType<QDBusVariant>());
    });
}
