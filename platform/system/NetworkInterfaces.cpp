/*
 * Reads addresses as text from sysfs and turns them into raw bytes; the search for the machine's
 * address walks the interfaces in name order and takes the first that passes its filters.
 */
#include "NetworkInterfaces.h"

#include <QDir>
#include <QFile>

namespace {

const QString kNetRoot = QStringLiteral("/sys/class/net");

} // namespace

QByteArray NetworkInterfaces::hardwareAddress(const QString& interfaceName)
{
    // The name becomes part of a path, so a slash or a leading dot, which could lead out of
    // kNetRoot, is refused.
    if (interfaceName.isEmpty() || interfaceName.contains(u'/') || interfaceName.startsWith(u'.'))
        return {};
    QFile f(kNetRoot + u'/' + interfaceName + QStringLiteral("/address"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readLine(128).trimmed();
    if (text.isEmpty())
        return {};
    QByteArray bytes;
    for (const QByteArray& part : text.split(':')) {
        bool ok = false;
        const uint v = part.toUInt(&ok, 16);
        // "02:1a" gives the bytes 2 and 26; one malformed part discards the whole address.
        if (!ok || part.size() != 2)
            return {};
        bytes.append(char(v));
    }
    return bytes;
}

QByteArray NetworkInterfaces::primaryHardwareAddress(QString* interfaceName)
{
    const QStringList names = QDir(kNetRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (name == QStringLiteral("lo"))
            continue;
        const QByteArray address = hardwareAddress(name);
        // A failed read gives an empty array, which the size test drops too.
        if (address.size() != 6 || address == QByteArray(6, '\0'))
            continue;
        if (interfaceName)
            *interfaceName = name;
        return address;
    }
    return {};
}
