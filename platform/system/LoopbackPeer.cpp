/*
 * Finds the user who owns the far socket of a loopback TCP connection by asking the kernel in up
 * to two ways. ownerOf() first sends one netlink query for the exact address and port pairs; when
 * that gives no owner, for whatever reason, it scans /proc/net/tcp line by line for the same
 * pairs. Both look the connection up from the peer's side, so the peer is the source and the
 * server's own end the destination. Nothing is kept between calls.
 */
#include "LoopbackPeer.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kernel's answer for one socket named by its four-tuple (sock_diag): no table to read, so a
// server that asks on every accept stays fast however many connections are open.
std::optional<uid_t> ownerBySockDiag(const sockaddr_in& peer, const sockaddr_in& local)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // For a client at port 40000 connected to a server at 8000, sport is 40000 and dport 8000;
    // swapped, the query would name the server's own socket. sockaddr_in and the request both hold
    // network order, so nothing is converted.
    query.request.id.idiag_sport = peer.sin_port;
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof query)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        // A refusal arrives as NLMSG_ERROR and fails the type test. NLMSG_OK bounds the message by
        // the bytes received, and the length test makes sure idiag_uid lies inside it.
        if (n >= ssize_t(sizeof(nlmsghdr)) && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
    ::close(fd);
    return owner;
}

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
    if (const std::optional<uid_t> owner = ownerBySockDiag(peer, local))
        return owner;
    // Where sock_diag is not there (an older or stripped kernel), the table it summarises.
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
        // The printed address read back as hex equals s_addr as stored, so addresses compare
        // unswapped; ports are printed in host order (8000 shows as 1F40), hence the ntohs above.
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
