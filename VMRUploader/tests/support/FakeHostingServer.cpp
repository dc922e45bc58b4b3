/*
 * Runs an HTTP server on the loopback interface with libmicrohttpd, one thread per connection, and
 * answers from replies that a test sets by path. A request passes through handle() in several
 * calls: the first copies method, path, headers and query into a Pending, later ones append the
 * body, and the last gives the whole request to take(), which records it and picks the reply. The
 * reply's mode then decides how the connection ends. Test thread and connection threads share the
 * replies, the recorded requests and the release flag, all guarded by mutex_. The port is known
 * only once start() has succeeded.
 */
#include "FakeHostingServer.h"

#include <QUrl>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

struct Pending {
    FakeRequest request;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    // A header sent twice keeps its last value, as insert() replaces the earlier one.
    static_cast<FakeRequest*>(cls)->headers.insert(QString::fromLatin1(key).toLower(), QString::fromLatin1(value ? value : ""));
    return MHD_YES;
}

MHD_Result collectQuery(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* q = static_cast<QString*>(cls);
    // Rebuilds one string from the separate arguments: "a=1" and then a bare "b" give "a=1&b". A
    // null value means that the argument had no equals sign.
    if (!q->isEmpty())
        q->append(QLatin1Char('&'));
    q->append(QString::fromUtf8(key));
    if (value)
        q->append(QLatin1Char('=') + QString::fromUtf8(value));
    return MHD_YES;
}

// Writes the bytes on the connection's socket (which may be non-blocking), then ends the sending
// side so that the client sees the end of the answer.
void writeRaw(MHD_Connection* connection, const QByteArray& bytes)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    const int fd = info->connect_fd;
    for (qsizetype at = 0; at < bytes.size();) {
        // Without MSG_NOSIGNAL, writing to a socket the client has closed would raise SIGPIPE and
        // end the whole test process.
        const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A full socket buffer is no failure: wait up to a second for room, then try the rest
            // again. The result of poll() doesn't matter, since send() reports the state anew.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            break; // the client has gone
        }
    }
    ::shutdown(fd, SHUT_WR);
}

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* uploadData, size_t* uploadSize, void** conCls)
{
    auto* server = static_cast<FakeHostingServer*>(cls);
    auto* pending = static_cast<Pending*>(*conCls);
    if (!pending) {
        pending = new Pending;
        pending->request.method = QString::fromLatin1(method);
        pending->request.path = QString::fromUtf8(url);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &pending->request);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectQuery, &pending->request.query);
        *conCls = pending;
        // The first call comes before the body has been read, so no answer is queued yet; the
        // library calls again with the same conCls.
        return MHD_YES;
    }
    if (*uploadSize) {
        // Setting the size to zero afterwards tells the library that the whole chunk was consumed.
        // A large body arrives in several such calls.
        pending->request.body.append(uploadData, qsizetype(*uploadSize));
        *uploadSize = 0;
        return MHD_YES;
    }
    // A later call with no upload data means that the request is complete. It is recorded before
    // any delay or stall, so a test can see it while the client still waits.
    const FakeReply reply = server->take(pending->request);
    if (reply.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    // MHD_NO makes the library drop the connection without sending an answer of its own; the raw
    // and stalled replies below end the same way.
    if (reply.mode == FakeReply::Close)
        return MHD_NO;
    if (reply.mode == FakeReply::Raw) {
        writeRaw(connection, reply.body);
        return MHD_NO;
    }
    if (reply.mode == FakeReply::Stall) {
        server->waitWhileStalled();
        return MHD_NO;
    }
    MHD_Response* response = nullptr;
    if (reply.mode == FakeReply::Short) {
        // The callback runs after this function has returned and its reply is gone, so the body
        // lives on the heap until the response's free callback deletes it.
        auto* body = new QByteArray(reply.body);
        response = MHD_create_response_from_callback(
            uint64_t(body->size()) * 2, 4096,
            [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
                const auto* b = static_cast<QByteArray*>(cls);
                // With a body of 10 bytes, 20 are announced. Once position 10 is reached the
                // reader reports an error, and the connection closes with 10 bytes still owed.
                if (pos >= uint64_t(b->size()))
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                const size_t n = std::min(max, size_t(uint64_t(b->size()) - pos));
                memcpy(buf, b->constData() + pos, n);
                return ssize_t(n);
            },
            body, [](void* cls) { delete static_cast<QByteArray*>(cls); });
    } else {
        // The library must copy the bytes, because the reply is destroyed when this function
        // returns.
        response = MHD_create_response_from_buffer(size_t(reply.body.size()), const_cast<char*>(reply.body.constData()),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    MHD_add_response_header(response, "Content-Type", reply.contentType.constData());
    const MHD_Result r = MHD_queue_response(connection, unsigned(reply.status), response);
    // Gives up only this function's reference; the queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(response);
    return r;
}

void completed(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode)
{
    // Runs at the end of a request however it ended, so a Pending is freed after a refused or
    // broken connection too. Deleting null does nothing.
    delete static_cast<Pending*>(*conCls);
    *conCls = nullptr;
}

} // namespace

QMap<QString, QString> FakeRequest::form() const
{
    QMap<QString, QString> out;
    const QString text = method == QLatin1String("GET") ? query : QString::fromUtf8(body);
    for (const QString& pair : text.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        const QString k = pair.left(eq);
        // GET values arrive decoded already.
        const QString v = pair.mid(eq + 1);
        // A posted "new_username=Ann%20Pub%202" gives "Ann Pub 2". Only the value is decoded, the
        // key is taken as it stands, and a repeated key keeps its last value.
        out.insert(k, method == QLatin1String("GET") ? v : QUrl::fromPercentEncoding(v.toUtf8()));
    }
    return out;
}

FakeHostingServer::FakeHostingServer() = default;

FakeHostingServer::~FakeHostingServer()
{
    // Must come before stopping the daemon, which waits for its connection threads: a stalled one
    // would hold it up until its own timeout.
    releaseStalls();
    if (daemon_)
        MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
}

bool FakeHostingServer::start()
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers running at the same time don't
    // collide. The chosen one is read back below.
    addr.sin_port = 0;
    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, handle, this,
                               MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr, MHD_OPTION_END);
    if (!daemon_)
        return false;
    port_ = MHD_get_daemon_info(static_cast<MHD_Daemon*>(daemon_), MHD_DAEMON_INFO_BIND_PORT)->port;
    return port_ > 0;
}

QString FakeHostingServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

void FakeHostingServer::setReply(const QString& path, const FakeReply& reply)
{
    std::lock_guard lock(mutex_);
    // Drops whatever was queued for the path, whereas queueReply() adds to it: set A, then queue
    // B, and the first request gets A and the later ones B.
    replies_[path] = {reply};
}

void FakeHostingServer::queueReply(const QString& path, const FakeReply& reply)
{
    std::lock_guard lock(mutex_);
    replies_[path].push_back(reply);
}

std::vector<FakeRequest> FakeHostingServer::requests() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk through it while connection threads go on recording.
    return requests_;
}

std::vector<FakeRequest> FakeHostingServer::requestsTo(const QString& path) const
{
    std::vector<FakeRequest> out;
    // Takes the lock through requests(). Locking here as well would deadlock, as the mutex isn't
    // recursive.
    for (const auto& r : requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

void FakeHostingServer::releaseStalls()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a thread about to wait can't miss it. The flag is never
        // cleared: later stalls on this server end at once.
        releasing_ = true;
    }
    released_.notify_all();
}

FakeReply FakeHostingServer::take(const FakeRequest& request)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = replies_.find(request.path);
    if (it == replies_.end() || it->empty())
        return FakeReply{404, "{\"error\":\"not_found\"}"};
    FakeReply r = it->front();
    // The last reply is never removed, so it answers all further requests to the path.
    if (it->size() > 1)
        it->erase(it->begin());
    return r;
}

void FakeHostingServer::waitWhileStalled()
{
    std::unique_lock lock(mutex_);
    // The predicate covers a release that came before the wait as well as spurious wake-ups. The
    // time limit keeps a forgotten release from hanging the test forever.
    released_.wait_for(lock, std::chrono::seconds(30), [this] { return releasing_; });
}
