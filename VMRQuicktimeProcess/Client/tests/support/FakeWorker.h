#pragma once
// A stand-in for the worker on the loopback interface, for what the real one never answers: it
// publishes the worker's service record with its access token, proves the token to every
// challenge (as the worker does, also on a refusal), refuses requests without the token, and
// answers the others with what the test's function gives: a whole HTTP answer as it goes on the
// wire, after which it closes the connection. One connection at a time, on its own thread.
//
// Threads: the answer function runs on the fake's thread; set it with setAnswer() from any thread.

#include "VMROperationBase.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace clienttest {

class FakeWorker {
public:
    // The request's path and its message (null when the body is none, as for "/status").
    using Answer = std::function<QByteArray(const QString& path, const VMROperationBase* request)>;

    FakeWorker();
    ~FakeWorker();
    FakeWorker(const FakeWorker&) = delete;
    FakeWorker& operator=(const FakeWorker&) = delete;

    // Listens on 127.0.0.1 and publishes the record (under the runtime folder of the process).
    bool start();
    int port() const { return port_; }
    void setAnswer(Answer answer);

    // An answer with the status, the body and the length of the body.
    static QByteArray httpAnswer(int status, const QByteArray& body, const QByteArray& moreHeaders = QByteArray());

private:
    void serve();
    void handle(int fd);

    int listener_ = -1;
    int port_ = 0;
    QByteArray token_;
    QString record_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    Answer answer_;
    std::thread thread_;
};

} // namespace clienttest
