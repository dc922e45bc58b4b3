#pragma once
// Who is at the other end of a TCP connection on the loopback interface: the user that owns the
// peer's socket, asked of the kernel (sock_diag netlink, else its socket table /proc/net/tcp). A server on 127.0.0.1 uses
// it to tell its own user's connections from those of other local users before it reads a byte.
//
// Thread-safe; every call reads the table afresh.

#include <optional>

#include <netinet/in.h>
#include <sys/types.h>

class LoopbackPeer {
public:
    // The owner of the socket that is bound to `peer` and connected to `local` (both IPv4);
    // nothing when no such socket is listed (the peer has gone, or is in another network
    // namespace) or the table cannot be read.
    static std::optional<uid_t> ownerOf(const sockaddr_in& peer, const sockaddr_in& local);
    // False where the kernel's socket table cannot be read at all (no /proc), so that no owner
    // can ever be told.
    static bool available();
};
