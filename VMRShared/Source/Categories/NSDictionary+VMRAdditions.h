#pragma once
// Reading settings dictionaries whose values may be numbers, strings or missing.

#include <QString>
#include <QVariantMap>

namespace NSDictionaryVMRAdditions {

// A number gives its int value, a string its leading integer; anything else, or nothing, 0.
int integerValueForKey(const QVariantMap& dict, const QString& key);
// A number gives value != 0, a string its bool value ("YES", "true", "1"...); anything else NO.
bool boolValueForKey(const QVariantMap& dict, const QString& key);

// The integer and bool values of a single value, by the same rules.
int integerValue(const QVariant& value);
bool boolValue(const QVariant& value);

} // namespace NSDictionaryVMRAdditions
