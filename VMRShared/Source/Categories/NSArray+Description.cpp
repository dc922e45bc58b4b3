/*
 * Formats each element or entry on its own and joins the pieces at the end, so an empty collection
 * gives an empty string and no separator is left trailing.
 */
#include "NSArray+Description.h"

#include "Format.h"

#include <QStringList>

namespace NSArrayDescription {

QString describeElements(const QVariantList& array)
{
    QStringList parts;
    for (const QVariant& v : array)
        parts << stringWithFormat("%@", v);
    return parts.join(QStringLiteral(", "));
}

} // namespace NSArrayDescription

namespace NSDictionaryDescription {

QString describeKeysAndValues(const QVariantMap& dictionary)
{
    QStringList parts;
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it)
        parts << stringWithFormat("key=%@, object=%@", it.key(), it.value());
    return parts.join(QStringLiteral(", "));
}

} // namespace NSDictionaryDescription
