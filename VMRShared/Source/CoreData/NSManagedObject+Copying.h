#pragma once
// Copying attribute values between managed objects, and dictionary forms of model objects
// through VMRCopyObjectState. In these dictionaries an invalid QVariant is the null marker.

#include "Format.h"
#include "ManagedObject.h"
#include "VMRCopyObjectState.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <type_traits>

namespace NSManagedObjectCopying {

// Sets all of the receiver's attributes at once from the source's values of the same names (a
// name the source lacks, or nil there, sets nil). Relationships are not copied. Writes the info
// line "Copying attribute %d, name:%@, value:%@" for each.
void copyAttributesFromObject(ManagedObject* receiver, const ManagedObject* source);
// Every attribute of the object's entity with its value.
QVariantMap defaultDictionaryRepresentation(const ManagedObject* object);

} // namespace NSManagedObjectCopying

namespace NSObjectVMRCopying {

struct Candidate {
    const VMRCopyObjectState* state; // nullptr when the element does not conform
    QString description;
};
QVariantList defaultDictionaryRepresentationOf(const QList<Candidate>& elements);

// For each element in order that conforms to VMRCopyObjectState its dictionaryRepresentation();
// others are skipped with the info line "Didn't hydrate %@ as it doesn't conform to
// VMRCopyObjectState".
template <typename T>
    requires std::is_polymorphic_v<T>
QVariantList defaultDictionaryRepresentationOf(const QList<T*>& elements)
{
    QList<Candidate> candidates;
    for (T* e : elements)
        candidates.append({dynamic_cast<const VMRCopyObjectState*>(e), stringWithFormat("%@", e)});
    return defaultDictionaryRepresentationOf(candidates);
}

// Each element's dictionaryRepresentation() in order.
template <typename T>
    requires std::is_base_of_v<VMRCopyObjectState, T>
QVariantList dictionaryRepresentationOf(const QList<T*>& elements)
{
    QVariantList list;
    for (T* e : elements)
        list.append(e->dictionaryRepresentation());
    return list;
}

} // namespace NSObjectVMRCopying
