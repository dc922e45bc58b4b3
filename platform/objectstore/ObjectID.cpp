/*
 * Builds object identifiers, permanent ones from the store, entity and number handed in and
 * temporary ones from an atomic counter shared by the process, and converts them to and from URIs.
 * The letter before the number tells the two kinds apart: number 7 of entity Note has the path
 * /Note/p7 when permanent and /Note/t7 when temporary.
 */
#include "ObjectID.h"

#include <atomic>

namespace {
const QString kScheme = QStringLiteral("x-objectstore");
std::atomic<qint64> nextTemporary{1};
} // namespace

ObjectID ObjectID::permanent(const QString& store, const QString& entity, qint64 number)
{
    ObjectID id;
    id.store_ = store;
    id.entityName_ = entity;
    id.number_ = number;
    return id;
}

ObjectID ObjectID::temporary(const QString& entity)
{
    ObjectID id;
    id.entityName_ = entity;
    id.number_ = nextTemporary.fetch_add(1);
    id.temporary_ = true;
    return id;
}

QUrl ObjectID::uriRepresentation() const
{
    if (isNull())
        return {};
    QUrl u;
    u.setScheme(kScheme);
    u.setHost(store_.toLower());
    u.setPath(QStringLiteral("/%1/%2%3").arg(entityName_, temporary_ ? u"t" : u"p", QString::number(number_)));
    return u;
}

ObjectID ObjectID::fromURIRepresentation(const QUrl& uri)
{
    if (uri.scheme() != kScheme)
        return {};
    const QStringList parts = uri.path().split(u'/', Qt::SkipEmptyParts);
    if (parts.size() != 2 || parts[1].size() < 2)
        return {};
    const QChar kind = parts[1].at(0);
    bool ok = false;
    const qint64 n = parts[1].mid(1).toLongLong(&ok);
    if (!ok || (kind != u'p' && kind != u't'))
        return {};
    ObjectID id;
    id.store_ = uri.host();
    id.entityName_ = parts[0];
    id.number_ = n;
    id.temporary_ = kind == u't';
    // The host must be empty for a temporary identifier and present for a permanent one; a "t"
    // with a host or a "p" without one gives a null identifier.
    if (id.temporary_ != id.store_.isEmpty())
        return {};
    return id;
}
