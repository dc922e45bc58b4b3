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
    if (sink->data.size() + qsizetype(n) > sink->limit)
        return 0; // ends the transfer: more than any feed should be
    sink->data.append(bytes, qsizetype(n));
    return n;
}

} // namespace

QByteArray get(const QUrl& url, const QByteArray& userAgent, VMRError* error, qsizetype maxBytes)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = VMRError{QStringLiteral("WebAddress"), 1, {{kErrorDescriptionKey, why}}};
        return QByteArray();
    };
    if (!allowed(url))
        return fail(stringWithFormat("The address %@ is not a secure address.", url.toString()));
    CURL* curl = curl_easy_init();
    if (!curl)
        return fail(QStringLiteral("The request could not be prepared."));
    Sink sink{{}, maxBytes};
    const QByteArray address = url.toEncoded();
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        return fail(stringWithFormat("%@ could not be fetched: %@", url.toString(), QString::fromUtf8(curl_easy_strerror(rc))));
    if (status < 200 || status >= 300)
        return fail(stringWithFormat("%@ was refused (HTTP %ld).", url.toString(), status));
    if (sink.data.isNull())
        sink.data = QByteArray("");
    return sink.data;
}

} // namespace WebAddress
