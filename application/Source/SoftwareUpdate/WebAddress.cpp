#include "WebAddress.h"

#include "Format.h"
#include "VMRException.h"

#include <QRegularExpression>

#include <curl/curl.h>

namespace WebAddress {

bool allowed(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QStringLiteral("https"))
        return true;
    static const QRegularExpression v4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    const QString host = url.host();
    return url.scheme() == QStringLiteral("http") && (host == QStringLiteral("::1") || v4.match(host).hasMatch());
}

namespace {

struct Sink {
    QByteArray data;
    qsizetype limit;
};

size_t collect(char* bytes, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->limit == 0)
        return n; // not kept
    if (sink->data.size() + qsizetype(n) > sink->limit)
        return 0; // ends the transfer: more than any reply should be
    sink->data.append(bytes, qsizetype(n));
    return n;
}

} // namespace

Outcome perform(const Request& request)
{
    Outcome outcome;
    CURL* curl = curl_easy_init();
    if (!curl)
        return outcome;
    Sink sink{{}, request.maxReplyBytes};
    const QByteArray address = request.url.toEncoded();
    curl_slist* headers = nullptr;
    for (const QByteArray& header : request.headers)
        headers = curl_slist_append(headers, header.constData());
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    if (request.postBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.postBody->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.postBody->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        outcome.kind = Outcome::TransferFailed;
        outcome.transferError = QString::fromUtf8(curl_easy_strerror(rc));
        return outcome;
    }
    outcome.kind = Outcome::Replied;
    outcome.body = sink.data.isNull() ? QByteArray("") : sink.data;
    return outcome;
}

QByteArray get(const QUrl& url, const QByteArray& userAgent, VMRError* error, qsizetype maxBytes)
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
    const Outcome outcome = perform(request);
    if (outcome.kind == Outcome::NotPrepared)
        return fail(QStringLiteral("The request could not be prepared."));
    if (outcome.kind == Outcome::TransferFailed)
        return fail(stringWithFormat("%@ could not be fetched: %@", url.toString(), outcome.transferError));
    if (outcome.status < 200 || outcome.status >= 300)
        return fail(stringWithFormat("%@ was refused (HTTP %ld).", url.toString(), outcome.status));
    return outcome.body;
}

} // namespace WebAddress
