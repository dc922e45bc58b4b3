#include "LoopbackPeer.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace {

// "0100007F:1F40": the address as the kernel prints its network-order word, and the port.
bool parseEndpoint(const QByteArray& text, quint32* address, quint16* port)
{
    const qsizetype colon = text.indexOf(':');
    if (colon != 8)
        return false;
    bool okA = false, okP = false;
    *address = text.left(colon).toUInt(&okA, 16);
    *port = quint16(text.mid(colon + 1).toUInt(&okP, 16));
    return okA && okP;
}

} // namespace

std::optional<uid_t> LoopbackPeer::ownerOf(const sockaddr_in& peer, const sockaddr_in& local)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const quint16 peerPort = ntohs(peer.sin_port);
    const quint16 localPort = ntohs(local.sin_port);
    table.readLine(); // the heading
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        // sl local_address rem_address st queues timer retransmits uid ...
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8)
            continue;
        quint32 la = 0, ra = 0;
        quint16 lp = 0, rp = 0;
        if (!parseEndpoint(fields[1], &la, &lp) || !parseEndpoint(fields[2], &ra, &rp))
            continue;
        if (la != peer.sin_addr.s_addr || lp != peerPort || ra != local.sin_addr.s_addr || rp != localPort)
            continue;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            return uid_t(uid);
    }
    return std::nullopt;
}

bool LoopbackPeer::available()
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    return table.open(QIODevice::ReadOnly);
}
