#pragma once
// Model objects that can be duplicated: their state as a dictionary and back, and a new name for
// the copy.

#include <QVariantMap>

class VMRCopyObjectState {
public:
    virtual ~VMRCopyObjectState() = default;
    virtual QVariantMap dictionaryRepresentation() const = 0;
    virtual void setValuesUsingDictionaryRepresentation(const QVariantMap& dictionary) = 0;
    virtual void pickNewName() = 0;
};
