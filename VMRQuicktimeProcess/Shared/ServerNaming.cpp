/*
 * Builds a machine's own service name: address bytes 00 1b 63 aa bb cc put "001b63aabbcc-" before
 * the base name.
 */
#include "ServerNaming.h"

#include "Format.h"
#include "NetworkInterfaces.h"

QString ServerNaming::machineSpecificNameFor(const QString& baseName)
{
    const QByteArray address = NetworkInterfaces::primaryHardwareAddress();
    if (address.isEmpty())
        return baseName;
    return stringWithFormat("%@-%@", QString::fromLatin1(address.toHex()), baseName);
}
