/*
 * Wraps HTTP requests in two layers: perform() runs one request and sorts its end into an outcome,
 * and get() reduces that outcome to bytes or a described error. A null result from get() means
 * failure, and perform() keeps an empty reply distinct from it.
 */
#include "WebAddress.h"

#include "Format.h"
#include "HttpRequest.h"
#include "VMRException.h"

namespace WebAddress {

bool allowed(const QUrl& url)
{
    return HttpRequest::allows(url);
}

Outcome perform(const Request& request)
{
    HttpRequest http(request.url);
    // A body that is present but empty is still set; only an absent one is skipped.
    if (request.postBody)
        http.setBody(*request.postBody);
    for (const QByteArray& header : request.headers)
        http.addHeader(header);
    http.setUserAgent(request.userAgent);
    if (request.cancel)
        http.setCancel(request.cancel);
    http.setTimeoutMs(request.timeoutMs);
    // With a limit of 0 the reply body is cut off instead of failing the request, so a caller can
    // ask for the status alone.
    http.setReplyLimit(request.maxReplyBytes,
                       request.maxReplyBytes == 0 ? HttpRequest::Overflow::Truncate : HttpRequest::Overflow::Fail);
    const HttpReply reply = http.perform();
    Outcome outcome;
    outcome.status = reply.status;
    // The kind keeps its initial value here, as no transfer took place.
    if (reply.outcome == HttpReply::Refused)
        return outcome;
    if (!reply.completed()) {
        outcome.kind = Outcome::TransferFailed;
        outcome.transferError = reply.error;
        return outcome;
    }
    outcome.kind = Outcome::Replied;
    // An empty reply must not be null, since callers of get() test isNull() for failure.
    outcome.body = reply.body.isNull() ? QByteArray("") : reply.body;
    return outcome;
}

QByteArray get(const QUrl& url, const QByteArray& userAgent, VMRError* error, qsizetype maxBytes, std::shared_ptr<HttpCancel> cancel,
               qint64 timeoutMs)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = VMRError{QStringLiteral("WebAddress"), 1, {{kErrorDescriptionKey, why}}};
        return QByteArray();
    };
    if (!allowed(url))
        return fail(stringWithFormat("The address %@ is not a secure address.", url.toString()));
    Request request;
    request.url = url;
    request.userAgent = userAgent;
    request.maxReplyBytes = maxBytes;
    request.cancel = std::move(cancel);
    request.timeoutMs = timeoutMs;
    const Outcome outcome = perform(request);
    if (outcome.kind == Outcome::NotPrepared)
        return fail(QStringLiteral("The request could not be prepared."));
    if (outcome.kind == Outcome::TransferFailed)
        return fail(stringWithFormat("%@ could not be fetched: %@", url.toString(), outcome.transferError));
    // Only 200 to 299 count as success; a 404 page arrives as a complete reply, yet its body is
    // dropped and an error given.
    if (outcome.status < 200 || outcome.status >= 300)
        return fail(stringWithFormat("%@ was refused (HTTP %ld).", url.toString(), outcome.status));
    return outcome.body;
}

} // namespace WebAddress
