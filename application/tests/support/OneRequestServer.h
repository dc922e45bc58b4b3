#pragma once
// A loopback HTTP server for the tests of what the application sends and fetches.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

// A listening socket on a free port of 127.0.0.1; *port is set to it.
inline int listenOnLoopback(int* port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    ::listen(fd, backlog);
    return fd;
}

// An HTTP server on 127.0.0.1 that takes one request, keeps its bytes and answers 200 with the
// given body.
class OneRequestServer {
public:
    explicit OneRequestServer(QByteArray replyBody = "OK")
    {
        fd_ = listenOnLoopback(&port_, 1);
        thread_ = std::thread([this, replyBody] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[65536];
            for (;;) {
                const int headerEnd = int(request_.indexOf("\r\n\r\n"));
                if (headerEnd >= 0) {
                    const int at = int(request_.toLower().indexOf("content-length:"));
                    const qsizetype length = at < 0 ? 0 : request_.mid(at + 15, request_.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                    if (request_.size() >= headerEnd + 4 + length)
                        break;
                }
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request_.append(buf, n);
            }
            const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(replyBody.size())
                                     + "\r\nConnection: close\r\n\r\n" + replyBody;
            (void)!::write(c, reply.constData(), size_t(reply.size()));
            ::close(c);
        });
    }
    ~OneRequestServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/report").arg(port_); }
    // After the request was answered.
    QByteArray body()
    {
        if (thread_.joinable())
            thread_.join();
        return request_.mid(request_.indexOf("\r\n\r\n") + 4);
    }
    QByteArray request() { body(); return request_; }

private:
    int fd_ = -1;
    int port_ = 0;
    QByteArray request_;
    std::thread thread_;
};
