/*
 * Makes a real TCP connection to itself on the loopback address, then checks that ownerOf finds
 * this process's user for it and nothing for a changed port.
 */
#include "LoopbackPeer.h"
#include "ProcessList.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

TEST(LoopbackPeer, TheOwnerOfAConnectedSocketIsItsUser)
{
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free one, which getsockname then reads back for connect.
    sockaddr_in local = loopback(0);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&local), &length), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection for a listening socket, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in peer{};
    length = sizeof peer;
    const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);

    EXPECT_EQ(LoopbackPeer::ownerOf(peer, local), ProcessList::currentUid());
    // A four-tuple that no socket has.
    sockaddr_in nobody = peer;
    // Flipping one bit gives a different port: 50000 becomes 33616.
    nobody.sin_port = htons(uint16_t(ntohs(peer.sin_port) ^ 0x4000));
    EXPECT_FALSE(LoopbackPeer::ownerOf(nobody, local).has_value());
    ::close(accepted);
    ::close(client);
    ::close(server);
}
