/*
 * Copies the in-memory bytes of one scalar out of a QVariant: built-in numbers straight from the
 * variant's storage, an OSTypeNumber by way of its code.
 */
#include "NSValue+GetData.h"

#include "OSTypeNumber.h"

namespace NSValueGetData {

QByteArray getData(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        return QByteArray(static_cast<const char*>(value.constData()), value.metaType().sizeOf());
    default:
        break;
    }
    // This type's id is assigned at run time, so it cannot be a case label above.
    if (value.metaType() == QMetaType::fromType<OSTypeNumber>()) {
        const OSType code = value.value<OSTypeNumber>().OSTypeValue();
        return QByteArray(reinterpret_cast<const char*>(&code), sizeof code);
    }
    return {};
}

} // namespace NSValueGetData
