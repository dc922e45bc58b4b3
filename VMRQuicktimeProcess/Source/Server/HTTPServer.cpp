/*
 * Serves HTTP on a loopback port in two stages. A door thread owns the listening socket, turns
 * away peers of other users and holds each connection until its header has arrived, then passes it
 * to libmicrohttpd. The library runs onRequest() on a thread per connection, so the request
 * handler can be called from several threads at once. The daemon must exist before the door thread
 * starts and must outlive it, because that thread adds connections to it.
 */
#include "HTTPServer.h"

#include "Format.h"
#include "LoopbackPeer.h"
#include "ProcessList.h"
#include "VMROperationBase.h"
#include "WorkerAccess.h"

#include <microhttpd.h>

#include <QScopeGuard>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// State of one request between the library's callbacks: made on the first onRequest() call and
// deleted in onCompleted(), also when the request breaks off.
struct Connection {
    HTTPRequest request;
    QByteArray challenge;
    bool tokenOk = false;
    bool tooLarge = false;
};

bool headerComplete(const char* data, ssize_t n)
{
    // A failed read gives a negative count and so false. The raw-data wrapper searches the buffer
    // without copying it.
    return n >= 4 && QByteArray::fromRawData(data, qsizetype(n)).contains("\r\n\r\n");
}

MHD_Result answer(MHD_Connection* connection, const HTTPResponse& r)
{
    // The library must copy the body, since it may send it after the caller's response object is
    // gone.
    MHD_Response* response =
        MHD_create_response_from_buffer(size_t(r.body.size()), const_cast<char*>(r.body.constData()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.constData());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (!r.proof.isEmpty())
        MHD_add_response_header(response, kVMRQuicktimeProcessProofHeader.constData(), r.proof.constData());
    // A refused request's connection is not kept for another one.
    if (r.status == 403)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, unsigned(r.status), response);
    // Queueing took its own reference, so this gives up only ours, whether or not queueing
    // succeeded.
    MHD_destroy_response(response);
    return result;
}

// The library calls this repeatedly for one request: first with the headers and no state, then for
// each piece of the body, and last with a size of 0, when the answer is due. A body in two pieces
// therefore takes four calls.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadDataSize, void** state)
{
    auto* server = static_cast<HTTPServer*>(cls);
    auto* c = static_cast<Connection*>(*state);
    if (!c) {
        c = new Connection;
        c->request.method = QByteArray(method ? method : "");
        c->request.path = QString::fromUtf8(url ? url : "");
        // Decided from the headers alone, so that the body of a refused request can be dropped as
        // it arrives.
        c->tokenOk = server->tokenMatches(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kVMRQuicktimeProcessTokenHeader.constData()));
        // The daemon starts every connection with kTokenTimeout; a matching token switches it to
        // kConnectionTimeout.
        if (c->tokenOk)
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, HTTPServer::kConnectionTimeout);
        if (const char* challenge =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kVMRQuicktimeProcessChallengeHeader.constData()))
            c->challenge = QByteArray(challenge);
        *state = c;
        return MHD_YES;
    }
    // Setting the size to 0 tells the library that the piece was consumed, which is needed even
    // for data that is dropped. No answer is queued until the body has ended.
    if (*uploadDataSize > 0) {
        if (!c->tooLarge) {
            if (!c->tokenOk) {
                // Nothing of a refused request is kept.
            } else if (c->request.body.size() + qsizetype(*uploadDataSize) > HTTPServer::kMaxRequestBytes) {
                // A body of exactly kMaxRequestBytes still passes. Beyond that the memory is
                // released, later pieces are ignored and respond() answers 413.
                c->tooLarge = true;
                c->request.body.clear();
            } else {
                c->request.body.append(uploadData, qsizetype(*uploadDataSize));
            }
        }
        *uploadDataSize = 0;
        return MHD_YES;
    }
    HTTPResponse r = server->respond(c->request, c->tokenOk, c->tooLarge);
    // Clients check this before they trust the port with their token.
    r.proof = server->proofFor(c->challenge);
    return answer(connection, r);
}

void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    delete static_cast<Connection*>(*state);
    *state = nullptr;
}

} // namespace

HTTPServer::HTTPServer(int port, HTTPRequestHandler* handler, const QByteArray& token)
    : handler_(handler), token_(token), port_(port)
{
    if (port <= 0 || port > 65535)
        throw VMRException(QStringLiteral("HTTPServerCannotStart"), stringWithFormat("%d is not a port", port));
    if (token_.isEmpty())
        throw VMRException(QStringLiteral("HTTPServerCannotStart"), QStringLiteral("No access token was given"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Kept as our end of each connection, which the peer lookup in acceptsPeer() needs.
    local_ = address;
    checkPeers_ = LoopbackPeer::available();
    owner_ = ProcessList::currentUid();
    // Non-blocking, so the accept loop in watchTheDoor() ends when no connection is left instead
    // of hanging.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // Lets a restarted worker bind the port while old connections on it are still in their closing
    // wait.
    if (listenFd_ >= 0)
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, kMaxWaitingConnections) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first, because closing descriptors in stopTheDoor() can overwrite it.
        const int err = errno;
        stopTheDoor();
        throw VMRException(QStringLiteral("HTTPServerCannotStart"),
                           err ? QString::fromLocal8Bit(std::strerror(err)) : QStringLiteral("the server could not be started"));
    }
    // Cleared so that a failure which sets no error number is not reported with an older call's
    // reason.
    errno = 0;
    // The daemon has no listening socket, hence port 0; its connections come from
    // MHD_add_connection(), and the ITC flag gives it a channel to be woken through.
    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
                               nullptr, nullptr, &onRequest, this, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                               MHD_OPTION_CONNECTION_TIMEOUT, kTokenTimeout, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr,
                               MHD_OPTION_END);
    if (!daemon_) {
        const int err = errno;
        stopTheDoor();
        throw VMRException(QStringLiteral("HTTPServerCannotStart"),
                           err ? QString::fromLocal8Bit(std::strerror(err)) : QStringLiteral("the server could not be started"));
    }
    door_ = std::thread([this] { watchTheDoor(); });
}

void HTTPServer::stopTheDoor()
{
    // The constructor also calls this on failure, before any thread exists.
    if (door_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        // The descriptors may be closed only after the thread has ended, as it polls them until
        // then.
        door_.join();
    }
    for (int& fd : {std::ref(listenFd_), std::ref(wake_[0]), std::ref(wake_[1])}) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void HTTPServer::watchTheDoor()
{
    using Clock = std::chrono::steady_clock;
    // An accepted connection whose header is not yet whole. Entries stay in order of arrival, so
    // the front one is the oldest and the first to reach its deadline.
    struct Waiting {
        int fd;
        sockaddr_in peer;
        Clock::time_point since;
        bool partial = false; // some of the header is in: looked at again on a timer, not polled
    };
    std::deque<Waiting> waiting;
    // Closes what still waits when the thread ends; connections handed to the daemon have left the
    // list by then.
    const auto closeAll = qScopeGuard([&] {
        for (const Waiting& w : waiting)
            ::close(w.fd);
    });
    const auto deadline = std::chrono::seconds(kTokenTimeout);
    constexpr int kPartialRecheckMs = 20;
    std::vector<pollfd> fds;
    std::vector<char> peek(static_cast<size_t>(kMaxHeaderBytes));
    for (;;) {
        fds.clear();
        // The order is fixed: 0 is the wake pipe, 1 the listening socket, and i + 2 belongs to
        // waiting[i].
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        bool anyPartial = false;
        for (const Waiting& w : waiting) {
            // poll() skips negative descriptors. Peeked data stays in the socket, so polling a
            // partial header would return at once each time and spin the loop.
            fds.push_back({w.partial ? -1 : w.fd, POLLIN, 0});
            anyPartial = anyPartial || w.partial;
        }
        int timeout = 1000;
        if (!waiting.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.front().since + deadline - Clock::now()).count();
            // Sleeps at most a second, or less if the oldest entry expires sooner: with 300 ms
            // left it is 300, and 0 when already overdue.
            timeout = int(std::clamp<qint64>(left, 0, 1000));
        }
        if (anyPartial)
            timeout = std::min(timeout, kPartialRecheckMs);
        // After an interrupting signal the events are still the zeros set above, so the round goes
        // on as if nothing had arrived.
        if (::poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        // Those that have sent something: handed on once the header is whole.
        std::deque<Waiting> still;
        const auto now = Clock::now();
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            if (!w.partial && !fds[i + 2].revents) {
                if (now - w.since >= deadline)
                    ::close(w.fd);
                else
                    still.push_back(w);
                continue;
            }
            // Peeking leaves the bytes in place, so the server later reads the request from its
            // beginning. A result of 0 means that the peer has closed; a full buffer is handed on
            // even without the header's end.
            const ssize_t n = ::recv(w.fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(w.fd);
            } else if (n > 0 && (headerComplete(peek.data(), n) || n >= ssize_t(peek.size()))) {
                // The socket was accepted as non-blocking for this loop and is made blocking
                // before the daemon takes it over.
                const int flags = ::fcntl(w.fd, F_GETFL);
                ::fcntl(w.fd, F_SETFL, flags & ~O_NONBLOCK);
                // Closed by the server when it cannot take it.
                MHD_add_connection(daemon_, w.fd, reinterpret_cast<const sockaddr*>(&w.peer), sizeof w.peer);
            } else if (now - w.since >= deadline) {
                ::close(w.fd);
            } else {
                // Without data the entry goes back to being polled. Its start time stays, so a
                // header sent in small pieces gains no extra time.
                w.partial = n > 0;
                still.push_back(w);
            }
        }
        waiting.swap(still);
        // New ones: other users' are closed at once; beyond the limit the oldest waiting goes.
        if (fds[1].revents) {
            // One event can stand for several connections, so all that are pending are taken. They
            // join the list only now, after the loop that relies on matching indexes.
            for (;;) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                if (peer.sin_family != AF_INET || !acceptsPeer(peer)) {
                    ::close(fd);
                    continue;
                }
                if (int(waiting.size()) >= kMaxWaitingConnections) {
                    ::close(waiting.front().fd);
                    waiting.pop_front();
                }
                waiting.push_back({fd, peer, Clock::now()});
            }
        }
    }
}

HTTPServer::~HTTPServer()
{
    // The door thread uses the daemon, so it has to end first.
    stopTheDoor();
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

bool HTTPServer::acceptsPeer(const sockaddr_in& peer) const
{
    // Where the peer lookup is not available, the token decides alone.
    if (!checkPeers_)
        return true;
    const std::optional<uid_t> owner = LoopbackPeer::ownerOf(peer, local_);
    // A peer that is no longer listed has gone already.
    return owner && *owner == owner_;
}

QByteArray HTTPServer::proofFor(const QByteArray& challenge) const
{
    return WorkerAccess::proofFor(token_, challenge);
}

bool HTTPServer::tokenMatches(const char* token) const
{
    // A request without the header gives a null pointer and does not match.
    return token && WorkerAccess::sameSecret(QByteArray(token), token_);
}

// The token is tested before the size, and the handler runs only when both are in order. The type
// set here stays on every refusal and error; the handler's own type is used only for a successful
// answer.
HTTPResponse HTTPServer::respond(const HTTPRequest& request, bool tokenOk, bool tooLarge)
{
    HTTPResponse r;
    r.contentType = QByteArrayLiteral("text/plain; charset=us-ascii");
    if (!tokenOk) {
        r.status = 403;
        r.body = QByteArrayLiteral("This worker answers only requests that carry its access token\n");
        return r;
    }
    if (tooLarge) {
        r.status = 413;
        r.body = QByteArrayLiteral("The request is too large\n");
        return r;
    }
    VMRError error;
    QByteArray contentType = QByteArrayLiteral("application/octet-stream");
    QByteArray body;
    try {
        body = handler_->handleRequest(request, &error, &contentType);
    } catch (const std::exception& e) {
        // Clearing makes the body null, which sends an exception down the same path as a failure
        // reported by the handler.
        body.clear();
        error = VMRError{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessInternalError,
                         {{kErrorDescriptionKey, QString::fromUtf8(e.what())}}};
    }
    // Only a null body means failure; an empty one that is not null is a valid answer.
    if (body.isNull()) {
        r.status = 500;
        r.body = error.localizedDescription().toUtf8();
        return r;
    }
    r.contentType = contentType;
    r.body = body;
    return r;
}
