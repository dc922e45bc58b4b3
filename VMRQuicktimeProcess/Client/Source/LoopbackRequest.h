#pragma once
// One synchronous HTTP exchange with a server on 127.0.0.1 (HttpRequest): never through a proxy,
// never from a cache, with the worker's access token and, when given, a challenge whose proof
// (WorkerAccess) the reply carries back. Thread-safe; each call blocks for up to its time-out.

#include <QByteArray>
#include <QString>

struct LoopbackReply {
    bool answered = false; // an HTTP answer came (any status)
    long status = 0;
    QByteArray body;
    QByteArray proof; // the reply's proof header, empty when none
    QString error;    // why no answer came
};

class LoopbackRequest {
public:
    static LoopbackReply get(int port, const QString& path, const QByteArray& token, long timeoutMs,
                             const QByteArray& challenge = QByteArray());
    static LoopbackReply post(int port, const QByteArray& body, const QByteArray& token, long timeoutMs);

private:
    static LoopbackReply exchange(int port, const QString& path, const QByteArray* body, const QByteArray& token,
                                  long timeoutMs, const QByteArray& challenge);
};
