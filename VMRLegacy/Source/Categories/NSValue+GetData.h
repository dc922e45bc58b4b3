#pragma once
// The raw bytes of a single scalar value.

#include <QByteArray>
#include <QVariant>

namespace NSValueGetData {

// The bytes of a boolean, integer, floating-point or OSTypeNumber value, in the machine's byte
// order; a null QByteArray for anything made of more than one value (points, strings, lists).
QByteArray getData(const QVariant& value);

} // namespace NSValueGetData
