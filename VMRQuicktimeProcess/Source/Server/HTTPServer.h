#pragma once
// A small HTTP server on the loopback interface (libmicrohttpd), for the worker's endpoint. It
// listens on 127.0.0.1 only, closes connections of other local users as they are accepted (so
// that none of them holds a connection slot), and answers only requests that carry the access
// token in the kVMRQuicktimeProcessTokenHeader header; others get 403, their connection is
// closed, and they never reach the handler. A new connection waits at the door, one thread
// watching all of them, until its request's header has come whole; only then is it served on a
// thread of its own. One that sends nothing is closed after kTokenTimeout, and beyond
// kMaxWaitingConnections the oldest waiting one is closed, so that a flood of silent connections
// costs neither threads nor the slots the owner's requests need. Bodies
// above kMaxRequestBytes get 413. A request carrying a challenge (WorkerAccess) gets the proof
// of the token with its answer, refusals included, so clients can tell the worker from any other
// server before they send it the token.
//
// Threads: the handler is called on the server's own threads, one per connection, possibly
// several at once. The server serves from construction until destruction, which waits for the
// requests in progress.

#include "VMRException.h"

#include <QByteArray>
#include <QString>

#include <netinet/in.h>
#include <thread>
#include <sys/types.h>

struct HTTPRequest {
    QByteArray method;
    QString path;
    QByteArray body;
};

struct HTTPResponse {
    int status = 200;
    QByteArray contentType = QByteArrayLiteral("application/octet-stream");
    QByteArray body;
    QByteArray proof; // the answer to the request's challenge (WorkerAccess), when it sent one
};

class HTTPRequestHandler {
public:
    virtual ~HTTPRequestHandler() = default;
    // The reply data, or null with *error filled when the request cannot be answered (the
    // server then answers 500 with the error's description as plain text).
    virtual QByteArray handleRequest(const HTTPRequest& request, VMRError* error, QByteArray* contentType) = 0;
};

struct MHD_Daemon;

class HTTPServer {
public:
    // A request this size is far beyond any message; larger ones are refused unread.
    static constexpr qsizetype kMaxRequestBytes = 4 * 1024 * 1024;
    // Connections served at once; more wait in the listen queue.
    static constexpr unsigned kMaxConnections = 64;
    // Seconds an idle connection that has shown the token is kept (the clients open a new one
    // for a later request at little cost).
    static constexpr unsigned kConnectionTimeout = 10;
    // New connections that have not yet sent their request's header, kept at once.
    static constexpr int kMaxWaitingConnections = 512;
    // A request header larger than this is handed on as it is (and refused there).
    static constexpr int kMaxHeaderBytes = 16 * 1024;
    // Seconds a connection may stay silent before its first request, the one that shows the
    // token: the owner's clients send at once, and a stuck or hostile local process that opens
    // connections and sends nothing would otherwise hold every slot, and stall the owner's
    // requests, for kConnectionTimeout.
    static constexpr unsigned kTokenTimeout = 3;

    // Listens on 127.0.0.1:port. Raises "HTTPServerCannotStart" with the reason when the port
    // cannot be used. The handler is not owned and must outlive the server.
    HTTPServer(int port, HTTPRequestHandler* handler, const QByteArray& token);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    int port() const { return port_; }

    // Used by the connection callbacks.
    bool acceptsPeer(const sockaddr_in& peer) const;
    bool tokenMatches(const char* token) const;
    QByteArray proofFor(const QByteArray& challenge) const;
    HTTPResponse respond(const HTTPRequest& request, bool tokenOk, bool tooLarge);

private:
    // The door: accepts, drops other users' connections, and hands each on once its header is in.
    void watchTheDoor();
    void stopTheDoor();

    MHD_Daemon* daemon_ = nullptr;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread door_;
    HTTPRequestHandler* handler_ = nullptr;
    QByteArray token_;
    int port_ = 0;
    sockaddr_in local_{};
    bool checkPeers_ = true; // false where the socket table cannot be read
    uid_t owner_ = 0;
};
