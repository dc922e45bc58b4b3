#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (a port of the system's choosing) that stands in for the
// store service in tests. One thread of its own answers one connection at a time with the
// handler's reply and closes it. A reply may stall: the connection is then held open unanswered;
// when the next connection arrives, a stalled one still open gets a late reply first, so a client
// that kept it would read that reply in its next request.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FakeStoreServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;                    // "/store/unlock.php"
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        // The form's text parts by name (the boundary from the Content-Type header).
        QMap<QString, QString> fields() const;
    };
    struct Reply {
        QByteArray body;
        int status = 200;
        bool stall = false;
    };
    using Handler = std::function<Reply(const Request&)>;

    // The handler runs on the server's thread.
    explicit FakeStoreServer(Handler handler);
    ~FakeStoreServer();

    QString baseURL() const; // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    QList<Request> requests() const;
    // Stalled connections that the client closed before any late reply went out.
    int stalledClosedByClient() const { return stalledClosed_; }

    static Reply plist(const QVariantMap& reply); // an XML property list
    static Reply text(const QByteArray& body);

private:
    void run();
    void serve(int fd);
    void sweepStalled(bool sendLateReply);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalledClosed_{0};
    mutable std::mutex mutex_;
    QList<Request> requests_;
    std::vector<int> stalled_; // server thread only
    std::thread thread_;
};
