/*
 * Reads numbers and truth values from variants that may hold a number, a string or something else.
 * The key lookups pass the found value to integerValue() or boolValue(), which branch on its type
 * and hand strings to the two local parsers. A missing key arrives as an invalid variant and ends
 * as 0 or false.
 */
#include "NSDictionary+VMRAdditions.h"
#include "VariantUtils.h"

namespace {


// The integer at the start of a text, after white space and an optional sign ("12abc" -> 12).
int leadingInteger(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == QLatin1Char('-') || s[i] == QLatin1Char('+'))) {
        negative = s[i] == QLatin1Char('-');
        ++i;
    }
    qint64 v = 0;
    // Stopping once v reaches 2^40 keeps the next multiplication within 64 bits; the value is then
    // far beyond int and gets clamped below.
    while (i < s.size() && s[i].isDigit() && v < (qint64(1) << 40)) {
        v = v * 10 + s[i].digitValue();
        ++i;
    }
    v = negative ? -v : v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

bool stringBool(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    if (i < s.size() && (s[i] == QLatin1Char('-') || s[i] == QLatin1Char('+')))
        ++i;
    // Leading zeros decide nothing: "007" is judged by its 7 and is true, "000" runs out and is
    // false.
    while (i < s.size() && s[i] == QLatin1Char('0'))
        ++i;
    if (i >= s.size())
        return false;
    const QChar c = s[i].toUpper();
    return c == QLatin1Char('Y') || c == QLatin1Char('T') || (c.isDigit() && c != QLatin1Char('0'));
}

} // namespace

namespace NSDictionaryVMRAdditions {

int integerValue(const QVariant& v)
{
    if (variantIsNumber(v)) {
        // Cut toward zero, 2.9 to 2; QVariant's own integer conversion would round it to 3.
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return int(v.toDouble());
        return int(v.toLongLong()); // the int value, as a 32-bit int holds it
    }
    if (v.typeId() == QMetaType::QString)
        return leadingInteger(v.toString());
    return 0;
}

bool boolValue(const QVariant& v)
{
    if (variantIsNumber(v))
        return v.toDouble() != 0.0;
    if (v.typeId() == QMetaType::QString)
        return stringBool(v.toString());
    return false;
}

int integerValueForKey(const QVariantMap& dict, const QString& key) { return integerValue(dict.value(key)); }

bool boolValueForKey(const QVariantMap& dict, const QString& key) { return boolValue(dict.value(key)); }

} // namespace NSDictionaryVMRAdditions
