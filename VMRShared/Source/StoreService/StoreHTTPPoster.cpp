/*
 * Specialises the form poster at its two hooks: it decodes a completed reply body as a property
 * list and restricts which URLs may be posted to. The base class calls allowsURL before sending
 * and handleReceivedData after a completed transfer.
 */
#include "StoreHTTPPoster.h"

#include "HttpRequest.h"
#include "PropertyList.h"

void StoreHTTPPoster::handleReceivedData(const QByteArray& data, QVariantMap& result)
{
    QString error;
    const QVariant parsed = PropertyList::fromData(data, &error);
    if (parsed.metaType().id() == QMetaType::QVariantMap) {
        const QVariantMap reply = parsed.toMap();
        // Entries are merged one by one, so a key already in result is replaced and others stay.
        for (auto it = reply.begin(); it != reply.end(); ++it)
            result.insert(it.key(), it.value());
        return;
    }
    // Data that parsed to another type, such as an array, needs its own explanation here.
    if (parsed.isValid())
        error = QStringLiteral("The reply is not a dictionary");
    // Bytes that are not UTF-8 show as replacement characters rather than vanish.
    const QString text = QString::fromUtf8(data);
    result.insert(QStringLiteral("message"),
                  stringWithFormat("Unable to convert received data to a property list. %@. Data was: %@", error, text));
    result.insert(QStringLiteral("status"), QStringLiteral("error"));
    result.insert(QStringLiteral("payload"), text);
}

bool StoreHTTPPoster::isLoopbackHost(const QString& host)
{
    return HttpRequest::isLoopbackHost(host);
}

bool StoreHTTPPoster::allowsURL(const QUrl& url, QString* why) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https" || (scheme == u"http" && isLoopbackHost(url.host())))
        return true;
    if (why)
        *why = stringWithFormat("Refusing to send to %@: the store service is reached over https only",
                                url.toString(QUrl::RemovePassword));
    return false;
}
