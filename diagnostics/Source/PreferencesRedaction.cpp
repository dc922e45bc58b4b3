/*
 * Redaction is a read, a rebuild and a write: writeRedactedCopy() loads the property list into a
 * tree of variants, redacted() returns a changed copy of that tree, and isSecretKey() picks the
 * entries to replace by their key alone, without a look at the value.
 */
#include "PreferencesRedaction.h"

#include "PropertyList.h"

#include <QVariantList>
#include <QVariantMap>

namespace PreferencesRedaction {

bool isSecretKey(const QString& key)
{
    if (key.startsWith(QLatin1String("cm-")) || key == QLatin1String("uploadDeveloperKey"))
        return true;
    for (const char* suffix : {"Password", "Token", "Email"}) {
        if (key.endsWith(QLatin1String(suffix), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QVariant redacted(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        // A secret key loses its whole value without a descent into it, so even a dictionary
        // stored under "vimeoToken" becomes the one marker string.
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = isSecretKey(it.key()) ? QVariant(kRemovedValue) : redacted(it.value());
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        // Array items have no key of their own; the descent is for dictionaries inside them.
        for (QVariant& item : list)
            item = redacted(item);
        return list;
    }
    default:
        return value;
    }
}

bool writeRedactedCopy(const QString& source, const QString& destination, QString* error)
{
    QString why;
    const QVariant preferences = PropertyList::readFile(source, &why);
    if (!preferences.isValid()) {
        *error = why;
        return false;
    }
    if (!PropertyList::writeFile(destination, redacted(preferences), PropertyList::Xml, &why)) {
        *error = why;
        return false;
    }
    return true;
}

} // namespace PreferencesRedaction
