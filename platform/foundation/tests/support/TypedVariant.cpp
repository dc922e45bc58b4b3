/*
 * Writes a QVariant as its type name followed by its value, calling itself for the elements of
 * maps and lists. A list of 1 and 2u becomes "QVariantList[int(1), uint(2)]", so a changed number
 * type changes the text even where the values compare equal.
 */
#include "support/TypedVariant.h"

#include <QDateTime>
#include <QStringList>
#include <QUrl>

namespace testsupport {

QString typedDescription(const QVariant& v)
{
    // An invalid QVariant has no type name; it ends in the default case as "invalid()".
    const QString type = v.isValid() ? QString::fromLatin1(v.typeName()) : QStringLiteral("invalid");
    switch (v.typeId()) {
    case QMetaType::QVariantMap: {
        QStringList parts;
        const QVariantMap map = v.toMap();
        // QVariantMap iterates in key order, so insertion order cannot change the text.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            parts << it.key() + QStringLiteral(": ") + typedDescription(it.value());
        return type + QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
    }
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant& e : v.toList())
            parts << typedDescription(e);
        return type + QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
    }
    case QMetaType::QStringList:
        return type + QStringLiteral("[") + v.toStringList().join(QStringLiteral("|")) + QStringLiteral("]");
    case QMetaType::QByteArray:
        return type + QStringLiteral("(") + QString::fromLatin1(v.toByteArray().toHex()) + QStringLiteral(")");
    case QMetaType::QDateTime:
        return type + QStringLiteral("(") + v.toDateTime().toString(Qt::ISODateWithMs) + QStringLiteral(")");
    case QMetaType::Double:
    case QMetaType::Float:
        // 17 significant digits tell any two different doubles apart.
        return type + QStringLiteral("(") + QString::number(v.toDouble(), 'g', 17) + QStringLiteral(")");
    case QMetaType::QString:
        // Qt compares a null and an empty string as equal; the text keeps them apart.
        return type + (v.toString().isNull() ? QStringLiteral("(null)") : QStringLiteral("(\"") + v.toString() + QStringLiteral("\")"));
    default:
        return type + QStringLiteral("(") + v.toString() + QStringLiteral(")");
    }
}

} // namespace testsupport
