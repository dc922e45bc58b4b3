#pragma once
// The requests the application itself sends or fetches (crash reports, the update feed), under
// HttpRequest's rule: HTTPS, or plain HTTP to this machine (tests and local servers). Any thread.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class HttpCancel;
struct VMRError;

namespace WebAddress {

bool allowed(const QUrl& url);

// One request with the options every request of the application shares: at most 60 s unless
// it says otherwise, and no redirect followed. An address that is not allowed() is not prepared (NotPrepared).
struct Request {
    QUrl url;
    QByteArray userAgent;
    std::optional<QByteArray> postBody; // a POST of these bytes; a GET without
    QList<QByteArray> headers;
    qsizetype maxReplyBytes = 0; // the reply body is kept up to this (0: discarded)
    std::shared_ptr<HttpCancel> cancel; // ends the request from another thread (TransferFailed)
    qint64 timeoutMs = 60 * 1000;       // the whole exchange
};
struct Outcome {
    enum Kind { Replied, NotPrepared, TransferFailed } kind = NotPrepared;
    QString transferError; // libcurl's words, for TransferFailed
    long status = 0;       // the HTTP status of a reply
    QByteArray body;       // the kept reply body, never null for a reply
};
Outcome perform(const Request& request);

// The body of a GET, without following redirects (a redirect could lead to a
// plain address); at most maxBytes. Null, with *error, when the address is not allowed, the
// transfer fails or the server answers other than 2xx.
QByteArray get(const QUrl& url, const QByteArray& userAgent, VMRError* error, qsizetype maxBytes = 4 << 20,
               std::shared_ptr<HttpCancel> cancel = {}, qint64 timeoutMs = 60 * 1000);

} // namespace WebAddress
