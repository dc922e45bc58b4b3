#pragma once
// Text forms of attribute values, shared by model files (defaults) and store files. Numbers are
// written so that they read back exactly (doubles with 17 digits, floats with 9), dates as UTC
// ISO 8601 with milliseconds, booleans as "true"/"false". Binary and transformable values, and
// strings that XML cannot carry as they are (carriage returns, control characters), are base64.
// Thread-safe.

#include "ObjectModel.h"

#include <QString>
#include <QVariant>

namespace StoreValueCoding {

struct Text {
    QString text;
    bool base64 = false;
};

// The stored text of a value already in the attribute's type. False when a transformable value
// cannot be archived or transformed.
bool encode(const AttributeDescription& attribute, const QVariant& value, Text* out, QString* why);
// The value of a stored text written for an attribute of type `type` (which may differ from
// attribute.type when a store is read by name; the caller then coerces). Transformable values
// are decoded with the attribute's transformer and allowed classes.
bool decode(const AttributeDescription& attribute, AttributeType type, const Text& in, QVariant* out, QString* why);

} // namespace StoreValueCoding
