#pragma once
// One HTTP POST of a multipart form to a path under a base URL, waited for in full: every outcome
// becomes a reply dictionary ("status" "error" and a "message" on failure).
//
// The caller's thread is blocked for at most timeout() seconds; while it waits, that thread's Qt
// events are processed in 1/30 s slices, so it may be the main thread. At the time-out the transfer
// is cancelled and its connection closed, so nothing of it reaches a later request. Proxies come
// from the environment (http_proxy, https_proxy, no_proxy), except for loopback hosts. Certificates
// are always checked for https. One request at a time per poster; a poster belongs to one thread.

#include "VMRException.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>

inline const QString kHTTPPosterBoundary = QStringLiteral("0xKhTmLbOuNdArY");
inline const QString kHTTPPosterErrorDomain = QStringLiteral("HTTPPosterErrorDomain");

class HTTPPoster {
public:
    HTTPPoster();
    explicit HTTPPoster(const QString& hostUrl);
    virtual ~HTTPPoster();
    HTTPPoster(const HTTPPoster&) = delete;
    HTTPPoster& operator=(const HTTPPoster&) = delete;

    QUrl host() const { return host_; }
    void setHost(const QUrl& host) { host_ = host; }
    int timeout() const { return timeout_; }
    void setTimeout(int seconds) { timeout_ = seconds; }
    VMRError lastError() const { return lastError_; }
    void setLastError(const VMRError& error) { lastError_ = error; }
    QByteArray resultData() const { return resultData_; }
    void setResultData(const QByteArray& data) { resultData_ = data; }

    // The multipart body: for each key (in key order) a part with the text of a string or number,
    // or the bytes of a local file (a file QUrl); other values give an empty part and a console
    // line. Empty when the boundary is empty. Throws VMRException "HTTPPoster" when a key or file
    // name holds a CR, LF or double quote, or a file cannot be read. When the boundary occurs in a
    // part, another one is chosen; *usedBoundary tells which.
    QByteArray generateFormData(const QVariantMap& values, const QString& boundary,
                                QString* usedBoundary = nullptr) const;

    // Posts the form to "<host>/<path>" and answers the reply. Throws VMRException "HTTPPoster"
    // only when no host is set; every other failure is an error reply.
    QVariantMap makeRequest(const QString& path, const QVariantMap& postVars);

    // Turns a complete reply body into the reply dictionary; the plain poster adds nothing.
    virtual void handleReceivedData(const QByteArray& data, QVariantMap& result);

protected:
    // Whether this poster may send to url; *why says why not. The plain poster allows https, and
    // plain http to this machine only.
    virtual bool allowsURL(const QUrl& url, QString* why) const;

private:
    QUrl host_;
    int timeout_ = 30;
    VMRError lastError_;
    QByteArray resultData_;
    bool waitingForCompletion_ = false;
    bool complete_ = false;
};
