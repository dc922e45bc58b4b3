#pragma once
// A loopback stand-in for the hosting service (media server, storage service and account server in
// one): records every request and answers what the test set for its path, or stalls, or closes.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <vector>

struct FakeRequest {
    QString method, path, query;
    QByteArray body;
    QMap<QString, QString> headers; // lower-case names
    // The form fields of a url-encoded body or query.
    QMap<QString, QString> form() const;
};

struct FakeReply {
    // Short: announces twice the body's length, sends the body and closes. Raw: body is the
    // whole answer as it goes on the wire (status line, headers, body), then the server closes.
    enum Mode { Answer, Close, Stall, Short, Raw };
    int status = 200;
    QByteArray body = "{}";
    QByteArray contentType = "application/json";
    Mode mode = Answer;
    int delayMs = 0; // before the answer
};

class FakeHostingServer {
public:
    FakeHostingServer();
    ~FakeHostingServer();
    bool start();
    int port() const { return port_; }
    QString baseUrl() const; // "http://127.0.0.1:<port>"
    // Replies for a path ("/media_object_for"); several are used in turn, the last one stays.
    void setReply(const QString& path, const FakeReply& reply);
    void queueReply(const QString& path, const FakeReply& reply);
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requestsTo(const QString& path) const;
    void releaseStalls();

    // Internal, called by the server's threads.
    FakeReply take(const FakeRequest& request);
    void waitWhileStalled();

private:
    void* daemon_ = nullptr;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool releasing_ = false;
    QMap<QString, std::vector<FakeReply>> replies_;
    std::vector<FakeRequest> requests_;
};
