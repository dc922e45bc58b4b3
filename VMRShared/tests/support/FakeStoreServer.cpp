/*
 * Accepts connections on a loopback socket, parses the request by hand and answers with what the
 * handler returns. The constructor starts the thread; run() accepts a connection and passes it to
 * serve(), which records the request before calling the handler. A stalled reply moves the
 * descriptor into stalled_, where the sweeps from run() decide when it closes. The request list is
 * shared under mutex_, while stalled_ belongs to the thread until the destructor has joined it.
 */
#include "FakeStoreServer.h"

#include "PropertyList.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Reads until the request is complete or the peer goes quiet for this long.
constexpr int kReadPatienceMs = 5000;

bool readSome(int fd, QByteArray& into)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadPatienceMs) <= 0)
        return false;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    into.append(buf, n);
    return true;
}

// send() may take only part of the data, so the loop goes on from the bytes already sent.
// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the test process.
void sendAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

QByteArray response(const FakeStoreServer::Reply& reply)
{
    return "HTTP/1.1 " + QByteArray::number(reply.status) + " Answer\r\nContent-Type: application/xml\r\n"
           + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
}

} // namespace

QMap<QString, QString> FakeStoreServer::Request::fields() const
{
    QMap<QString, QString> out;
    const QByteArray type = headers.value("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (at < 0)
        return out;
    const QByteArray delimiter = "--" + type.mid(at + 9);
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        const qsizetype start = pos + delimiter.size();
        if (body.mid(start, 2) == "--")
            break;
        // The CRLF before a delimiter belongs to the delimiter, so searching for both together
        // keeps it out of the part's value. Adding 2 at the end of the loop puts pos back on the
        // dashes.
        const qsizetype next = body.indexOf("\r\n" + delimiter, start);
        if (next < 0)
            break;
        const QByteArray part = body.mid(start + 2, next - start - 2); // after the CRLF of the line
        const qsizetype split = part.indexOf("\r\n\r\n");
        const QByteArray head = part.left(split);
        const qsizetype n = head.indexOf("name=\"");
        if (split >= 0 && n >= 0) {
            const qsizetype end = head.indexOf('"', n + 6);
            out.insert(QString::fromUtf8(head.mid(n + 6, end - n - 6)), QString::fromUtf8(part.mid(split + 4)));
        }
        pos = next + 2;
    }
    return out;
}

FakeStoreServer::FakeStoreServer(Handler handler) : handler_(std::move(handler))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() below reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("FakeStoreServer: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeStoreServer::~FakeStoreServer()
{
    // The flag must be set before the join, or run() would not end. The stalled descriptors are
    // closed only after it, when the thread can no longer touch them.
    stop_ = true;
    thread_.join();
    for (int fd : stalled_)
        ::close(fd);
    ::close(listenFd_);
}

QString FakeStoreServer::baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

QList<FakeStoreServer::Request> FakeStoreServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

FakeStoreServer::Reply FakeStoreServer::plist(const QVariantMap& reply)
{
    return Reply{PropertyList::toData(reply, PropertyList::Xml)};
}

FakeStoreServer::Reply FakeStoreServer::text(const QByteArray& body) { return Reply{body}; }

void FakeStoreServer::run()
{
    while (!stop_) {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (int fd : stalled_)
            fds.push_back({fd, POLLIN, 0});
        // The 20 ms limit lets an idle loop notice stop_.
        if (::poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        if (fds.size() > 1)
            sweepStalled(false);
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The sweep comes before serve(), because serve() may add the new connection to
            // stalled_, which would then get the late reply at once.
            sweepStalled(true);
            serve(fd);
        }
    }
}

// Notes the stalled connections that the client has closed; with sendLateReply, answers the
// others now (late) and closes them.
void FakeStoreServer::sweepStalled(bool sendLateReply)
{
    std::vector<int> keep;
    for (int fd : stalled_) {
        char c;
        // Peeking leaves any data in place. A result of 0 means the peer closed, while EAGAIN
        // means the connection is open with nothing to read.
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (closed) {
            ++stalledClosed_;
            ::close(fd);
        } else if (sendLateReply) {
            sendAll(fd, response(plist({{QStringLiteral("status"), QStringLiteral("late")}})));
            ::close(fd);
        } else {
            keep.push_back(fd);
        }
    }
    stalled_ = keep;
}

void FakeStoreServer::serve(int fd)
{
    QByteArray data;
    qsizetype headerEnd = -1;
    while ((headerEnd = data.indexOf("\r\n\r\n")) < 0)
        if (!readSome(fd, data)) {
            ::close(fd);
            return;
        }
    Request request;
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length").toLongLong();
    // The read that found the end of the headers may have brought part of the body too. With
    // headerEnd at 100 and 150 bytes read, 46 body bytes are there already. Without a
    // Content-Length the length is 0 and nothing more is read.
    while (data.size() - headerEnd - 4 < length)
        if (!readSome(fd, data))
            break;
    request.body = data.mid(headerEnd + 4, length);
    {
        std::lock_guard lock(mutex_);
        requests_.append(request);
    }
    // The lock is released by now, so the handler may call requests() and finds this request in
    // the list.
    const Reply reply = handler_(request);
    if (reply.stall) {
        stalled_.push_back(fd);
        return;
    }
    sendAll(fd, response(reply));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}
