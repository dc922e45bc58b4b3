/*
 * Writes an error into a keyed archive and reads it back. Encoding passes the user information
 * through toArchivable(), which wraps nested errors as archive objects and reduces other values to
 * what an archive can hold; decoding reads the same keys and undoes the wrapping in
 * fromArchived(). registerClass() has to run before an archive that holds an error is read.
 */
#include "ArchivedError.h"

#include "PropertyList.h"

#include <mutex>

namespace {

const QString kDomainKey = QStringLiteral("NSDomain");
const QString kCodeKey = QStringLiteral("NSCode");
const QString kUserInfoKey = QStringLiteral("NSUserInfo");

// Declared ahead because it and archivableMap() call each other for nested dictionaries.
QVariant toArchivable(const QVariant& value);

QVariantMap archivableMap(const QVariantMap& map)
{
    QVariantMap out;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QVariant v = toArchivable(it.value());
        if (v.isValid())
            out.insert(it.key(), v);
    }
    return out;
}

QVariant toArchivable(const QVariant& value)
{
    if (!value.isValid())
        return {};
    // The wrapped error is encoded by encodeWithCoder() in its turn, so a chain of underlying
    // errors is kept to its end.
    if (value.metaType() == QMetaType::fromType<VMRError>())
        return QVariant::fromValue(CodingPtr(std::make_shared<ArchivedError>(value.value<VMRError>())));
    if (value.metaType().id() == QMetaType::QVariantMap)
        return archivableMap(value.toMap());
    if (value.metaType().id() == QMetaType::QVariantList || value.metaType().id() == QMetaType::QStringList) {
        QVariantList out;
        // Elements without a valid form are left out, so the ones after them move up.
        for (const QVariant& v : value.toList())
            if (const QVariant a = toArchivable(v); a.isValid())
                out.append(a);
        return out;
    }
    QString why;
    const QVariant plain = PropertyList::normalized(value, &why);
    if (plain.isValid())
        return plain;
    // This goes one way: the value comes back as its description string, not in its old type.
    return describeVariant(value);
}

QVariant fromArchived(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<CodingPtr>()) {
        if (auto e = std::dynamic_pointer_cast<ArchivedError>(value.value<CodingPtr>()))
            return QVariant::fromValue(e->error());
        // An archived object that is not an error becomes an invalid value, which the loops below
        // drop.
        return {};
    }
    if (value.metaType().id() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap m = value.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            if (const QVariant v = fromArchived(it.value()); v.isValid())
                out.insert(it.key(), v);
        return out;
    }
    if (value.metaType().id() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant& v : value.toList())
            if (const QVariant a = fromArchived(v); a.isValid())
                out.append(a);
        return out;
    }
    return value;
}

} // namespace

ArchivedError::ArchivedError(KeyedUnarchiver& coder)
{
    error_.domain = coder.decodeString(kDomainKey);
    error_.code = long(coder.decodeInt64(kCodeKey));
    const QVariant info = coder.decodeVariant(kUserInfoKey);
    // Missing user information is allowed and becomes an empty map below; only a value of another
    // type is refused.
    if (info.isValid() && info.metaType().id() != QMetaType::QVariantMap)
        throw VMRException(QStringLiteral("NSInvalidUnarchiveOperationException"),
                           QStringLiteral("an archived error's user information is not a dictionary"));
    error_.userInfo = fromArchived(info).toMap();
}

void ArchivedError::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeString(error_.domain, kDomainKey);
    coder.encodeInt64(error_.code, kCodeKey);
    if (!error_.userInfo.isEmpty())
        coder.encodeVariant(archivableMap(error_.userInfo), kUserInfoKey);
}

void ArchivedError::registerClass()
{
    static std::once_flag once;
    std::call_once(once, [] { KeyedArchiver::registerClass<ArchivedError>(QStringLiteral("NSError")); });
}
