#pragma once
// An HTTP server on 127.0.0.1 for uploads that take time on the server's side.

#include "support/OneRequestServer.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// It takes every upload whole and keeps it waiting until the test answers it with an HTTP
// status, so that what a client shows meanwhile can be seen.
class HeldUploadServer {
public:
    HeldUploadServer()
    {
        fd_ = listenOnLoopback(&port_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldUploadServer()
    {
        {
            std::lock_guard l(lock_);
            stopping_ = true;
        }
        answered_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/movies/").arg(port_); }
    // Uploads taken whole so far.
    int received() const { return received_; }
    // The status the next upload waiting (or yet to come) is answered with.
    void answer(int status)
    {
        {
            std::lock_guard l(lock_);
            statuses_.push_back(status);
        }
        answered_.notify_all();
    }

private:
    void serve()
    {
        for (size_t n = 0;; ++n) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            QByteArray request;
            char buf[65536];
            bool continued = false;
            for (;;) {
                const qsizetype headerEnd = request.indexOf("\r\n\r\n");
                if (headerEnd >= 0) {
                    const QByteArray header = request.left(headerEnd).toLower();
                    const qsizetype at = header.indexOf("content-length:");
                    const qsizetype length = at < 0 ? 0 : header.mid(at + 15, header.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                    if (request.size() >= headerEnd + 4 + length)
                        break;
                    // curl holds a large body back until it is asked for.
                    if (!continued && header.contains("expect: 100-continue")) {
                        const QByteArray go = "HTTP/1.1 100 Continue\r\n\r\n";
                        (void)!::write(c, go.constData(), size_t(go.size()));
                        continued = true;
                    }
                }
                const ssize_t got = ::read(c, buf, sizeof buf);
                if (got <= 0)
                    break;
                request.append(buf, got);
            }
            ++received_;
            int status = 0;
            {
                std::unique_lock l(lock_);
                answered_.wait(l, [&] { return stopping_ || statuses_.size() > n; });
                if (stopping_) {
                    ::close(c);
                    return;
                }
                status = statuses_[n];
            }
            const QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " Answered\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, reply.constData(), size_t(reply.size()));
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> received_{0};
    std::mutex lock_;
    std::condition_variable answered_;
    std::vector<int> statuses_;
    bool stopping_ = false;
};
