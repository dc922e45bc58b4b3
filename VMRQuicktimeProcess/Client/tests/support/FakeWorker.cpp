/*
 * Runs a small HTTP server on the loopback interface in place of the worker. start() binds a free
 * port, publishes it with the token in a service record, and then starts a thread that accepts
 * connections one after another. Each connection carries one request: its headers and body are
 * read, the token is checked, and the answer is written before the connection is closed. The
 * answer function is shared with the test's threads under a lock, and an atomic flag ends the
 * thread.
 */
#include "support/FakeWorker.h"

#include "LocalServiceRecord.h"
#include "ServerNaming.h"
#include "WorkerAccess.h"

#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace clienttest {

namespace {

// A client that stops sending for this long is given up.
constexpr int kReadTimeoutMs = 5000;
// The limit of 1,048,576 bytes covers headers and body together.
constexpr qsizetype kMaxRequestBytes = 1 << 20;

// False stands for a time-out, an error, a closed connection or a request over the limit; handle()
// then drops the connection without an answer. The time-out applies to each wait, not to the whole
// request.
bool readSome(int fd, QByteArray* into)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into->append(buffer, qsizetype(n));
    return into->size() <= kMaxRequestBytes;
}

void writeAll(int fd, const QByteArray& bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        // send() may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a vanished client into an error return; SIGPIPE would by default end
        // the test process.
        const ssize_t n = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n > 0)
            at += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return; // the client has gone
    }
}

} // namespace

FakeWorker::FakeWorker() : token_(WorkerAccess::newChallenge()) {}

FakeWorker::~FakeWorker()
{
    // The thread must be joined before the listener is closed, since serve() still polls that
    // descriptor until it sees the flag.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
    if (!record_.isEmpty())
        LocalServiceRecord::unpublish(record_);
}

bool FakeWorker::start()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is 0, so bind() picks a free one and getsockname() writes it back
    // for the record.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port_ = ntohs(address.sin_port);
    ServiceRecord record;
    record.name = ServerNaming::machineSpecificNameFor(kVMRQuicktimeProcessServiceBaseName);
    record.type = kVMRQuicktimeProcessServiceType;
    record.domain = kVMRQuicktimeProcessServiceDomain;
    record.host = QStringLiteral("127.0.0.1");
    record.port = port_;
    record.txt.insert(kVMRQuicktimeProcessTokenKey, QString::fromLatin1(token_));
    // Published only once the socket listens: a client that reads the record at once can connect,
    // and waits in the backlog until the thread accepts it.
    record_ = LocalServiceRecord::publish(record);
    if (record_.isEmpty())
        return false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void FakeWorker::setAnswer(Answer answer)
{
    std::lock_guard g(lock_);
    answer_ = std::move(answer);
}

QByteArray FakeWorker::httpAnswer(int status, const QByteArray& body, const QByteArray& moreHeaders)
{
    // Each header in moreHeaders must end with its own "\r\n", as it is joined directly to the
    // next one.
    return "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n" + moreHeaders + "Connection: close\r\n\r\n" + body;
}

void FakeWorker::serve()
{
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The wait is short so that the loop looks at stopping_ about every 50 ms while no client
        // comes.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        handle(fd);
        ::close(fd);
    }
}

void FakeWorker::handle(int fd)
{
    QByteArray in;
    qsizetype headerEnd = -1;
    while ((headerEnd = in.indexOf("\r\n\r\n")) < 0)
        if (!readSome(fd, &in))
            return;
    // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. "GET /status
    // HTTP/1.1" gives the path "/status"; value() yields an empty string where a part is absent.
    const QList<QByteArray> lines = in.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QString path = QString::fromLatin1(requestLine.value(1));
    QByteArray token, challenge;
    qsizetype length = 0;
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == kVMRQuicktimeProcessTokenHeader.toLower())
            token = value;
        else if (name == kVMRQuicktimeProcessChallengeHeader.toLower())
            challenge = value;
        else if (name == "content-length")
            length = value.toLongLong();
    }
    const qsizetype bodyStart = headerEnd + 4;
    // Part of the body may have arrived with the headers, so only the bytes after the 4-byte
    // separator count towards the length.
    while (in.size() - bodyStart < length)
        if (!readSome(fd, &in))
            return;
    const QByteArray body = in.mid(bodyStart, length);

    // Worked out before the token is checked, so that a refusal can carry the proof too.
    const QByteArray proof = WorkerAccess::proofFor(token_, challenge);
    const QByteArray proofHeader = proof.isEmpty() ? QByteArray() : kVMRQuicktimeProcessProofHeader + ": " + proof + "\r\n";
    if (token != token_) {
        writeAll(fd, httpAnswer(403, "This worker answers only requests that carry its access token\n", proofHeader));
        return;
    }
    Answer answer;
    {
        // The function is copied so that it runs without the lock, and setAnswer() need not wait
        // for a slow answer.
        std::lock_guard g(lock_);
        answer = answer_;
    }
    const VMROperationPtr request = body.isEmpty() ? nullptr : VMROperationBase::operationFromData(body);
    writeAll(fd, answer ? answer(path, request.get()) : httpAnswer(200, "Worker status\n", proofHeader));
    ::shutdown(fd, SHUT_WR);
}

} // namespace clienttest
