#include "HTTPServer.h"

#include "Format.h"
#include "LoopbackPeer.h"
#include "ProcessList.h"
#include "VMROperationBase.h"
#include "WorkerAccess.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace {

struct Connection {
    HTTPRequest request;
    QByteArray challenge;
    bool tokenOk = false;
    bool tooLarge = false;
};

// Connections of other local users are closed before a byte is read: they cannot hold the
// token (it lives in the user's private runtime folder), and idle ones would take the slots
// the owner's requests need.
MHD_Result acceptPeer(void* cls, const sockaddr* address, socklen_t length)
{
    auto* server = static_cast<HTTPServer*>(cls);
    if (!address || address->sa_family != AF_INET || length < socklen_t(sizeof(sockaddr_in)))
        return MHD_NO;
    return server->acceptsPeer(*reinterpret_cast<const sockaddr_in*>(address)) ? MHD_YES : MHD_NO;
}

MHD_Result answer(MHD_Connection* connection, const HTTPResponse& r)
{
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
    MHD_destroy_response(response);
    return result;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadDataSize, void** state)
{
    auto* server = static_cast<HTTPServer*>(cls);
    auto* c = static_cast<Connection*>(*state);
    if (!c) {
        c = new Connection;
        c->request.method = QByteArray(method ? method : "");
        c->request.path = QString::fromUtf8(url ? url : "");
        c->tokenOk = server->tokenMatches(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kVMRQuicktimeProcessTokenHeader.constData()));
        if (c->tokenOk)
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, HTTPServer::kConnectionTimeout);
        if (const char* challenge =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kVMRQuicktimeProcessChallengeHeader.constData()))
            c->challenge = QByteArray(challenge);
        *state = c;
        return MHD_YES;
    }
    if (*uploadDataSize > 0) {
        if (!c->tooLarge) {
            if (!c->tokenOk) {
                // Nothing of a refused request is kept.
            } else if (c->request.body.size() + qsizetype(*uploadDataSize) > HTTPServer::kMaxRequestBytes) {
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
    local_ = address;
    checkPeers_ = LoopbackPeer::available();
    owner_ = ProcessList::currentUid();
    errno = 0;
    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, uint16_t(port), &acceptPeer,
                               this, &onRequest, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT,
                               kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kTokenTimeout,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr, MHD_OPTION_END);
    if (!daemon_) {
        const int err = errno;
        throw VMRException(QStringLiteral("HTTPServerCannotStart"),
                           err ? QString::fromLocal8Bit(std::strerror(err)) : QStringLiteral("the server could not be started"));
    }
}

HTTPServer::~HTTPServer()
{
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

bool HTTPServer::acceptsPeer(const sockaddr_in& peer) const
{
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
    return token && WorkerAccess::sameSecret(QByteArray(token), token_);
}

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
        body.clear();
        error = VMRError{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessInternalError,
                         {{kErrorDescriptionKey, QString::fromUtf8(e.what())}}};
    }
    if (body.isNull()) {
        r.status = 500;
        r.body = error.localizedDescription().toUtf8();
        return r;
    }
    r.contentType = contentType;
    r.body = body;
    return r;
}
