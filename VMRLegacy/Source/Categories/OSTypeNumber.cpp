/*
 * Lets four-character codes travel as numbers inside a QVariant. A static initializer registers
 * the conversions to text and integers, numberWithOSType wraps a code, and OSTypeValue reads it
 * back from a wrapped code or a plain number.
 */
#include "OSTypeNumber.h"

#include "NSString+MacTypes.h"

namespace {

// Registered when the library loads, before any variant of the type can exist.
const bool kConvertersRegistered = [] {
    QMetaType::registerConverter<OSTypeNumber, QString>(&OSTypeNumber::descriptionWithLocale);
    QMetaType::registerConverter<OSTypeNumber, uint>([](const OSTypeNumber& n) { return uint(n.OSTypeValue()); });
    QMetaType::registerConverter<OSTypeNumber, int>([](const OSTypeNumber& n) { return n.intValue(); });
    QMetaType::registerConverter<OSTypeNumber, qulonglong>(
        [](const OSTypeNumber& n) { return qulonglong(n.OSTypeValue()); });
    // Widens the unsigned code, so codes from 0x80000000 up stay positive here, while the int
    // conversion makes them negative.
    QMetaType::registerConverter<OSTypeNumber, qlonglong>(
        [](const OSTypeNumber& n) { return qlonglong(n.OSTypeValue()); });
    return true;
}();

} // namespace

QString OSTypeNumber::descriptionWithLocale() const
{
    return NSStringMacTypes::stringWithOSType(code_);
}

namespace NSNumberMacTypes {

QVariant numberWithOSType(OSType code)
{
    (void)kConvertersRegistered;
    return QVariant::fromValue(OSTypeNumber(code));
}

OSType OSTypeValue(const QVariant& number)
{
    if (number.metaType() == QMetaType::fromType<OSTypeNumber>())
        return number.value<OSTypeNumber>().OSTypeValue();
    // Keeps the low 32 bits of wider numbers.
    return OSType(number.toULongLong());
}

} // namespace NSNumberMacTypes
