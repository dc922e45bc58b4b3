#pragma once
// A number that holds a four-character code and prints as its text. In a QVariant it converts to
// the plain integer types and to QString (its four characters), so "%@" shows "avc1" and
// toUInt() gives the code. Immutable value; thread-safe.

#include "MacTypes.h"

#include <QMetaType>
#include <QString>
#include <QVariant>

class OSTypeNumber {
public:
    OSTypeNumber() = default;
    explicit OSTypeNumber(OSType code) : code_(code) {}
    static OSTypeNumber numberWithOSType(OSType code) { return OSTypeNumber(code); }

    OSType OSTypeValue() const { return code_; }
    int intValue() const { return int(code_); }
    // The type encoding of the wrapped number: an unsigned 32-bit integer.
    const char* objCType() const { return "I"; }
    // Writes the code into the caller's location.
    void setValue(OSType* out) const
    {
        if (out)
            *out = code_;
    }
    // The four-character text (NSStringMacTypes::stringWithOSType).
    QString descriptionWithLocale() const;
    QString description() const { return descriptionWithLocale(); }
    // What archives store in its place: the plain number.
    QVariant replacementObjectForCoder() const { return QVariant::fromValue(uint(code_)); }

    bool operator==(const OSTypeNumber&) const = default;

private:
    OSType code_ = 0;
};

Q_DECLARE_METATYPE(OSTypeNumber)

namespace NSNumberMacTypes {

// A number holding an OSTypeNumber.
QVariant numberWithOSType(OSType code);
// The unsigned 32-bit value of any number (an OSTypeNumber's code).
OSType OSTypeValue(const QVariant& number);

} // namespace NSNumberMacTypes
