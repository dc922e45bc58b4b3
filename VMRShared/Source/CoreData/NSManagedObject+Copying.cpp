/*
 * Copies attribute values between managed objects and turns objects into dictionaries or lists of
 * them. The entity's attribute names drive the work, so relationships stay out.
 */
#include "NSManagedObject+Copying.h"

#include "Log.h"

namespace NSManagedObjectCopying {

void copyAttributesFromObject(ManagedObject* receiver, const ManagedObject* source)
{
    QVariantMap values;
    // The receiver's entity decides the names; asking the source's entity first avoids reading an
    // attribute it does not have.
    for (const QString& name : receiver->entity().attributeNames())
        values.insert(name, source->entity().attribute(name) ? source->value(name) : QVariant());
    // QVariantMap is sorted by key, so the logged positions follow the names' order.
    int position = 0;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        VMR_LOG_INFO(Shared, "Copying attribute %d, name:%@, value:%@", position++, it.key(), it.value());
    receiver->setValuesForKeys(values);
}

QVariantMap defaultDictionaryRepresentation(const ManagedObject* object)
{
    QVariantMap values;
    for (const QString& name : object->entity().attributeNames())
        values.insert(name, object->value(name));
    return values;
}

} // namespace NSManagedObjectCopying

namespace NSObjectVMRCopying {

QVariantList defaultDictionaryRepresentationOf(const QList<Candidate>& elements)
{
    QVariantList list;
    for (const Candidate& c : elements) {
        // Skipped elements leave no gap, so list positions may differ from those in the input.
        if (c.state)
            list.append(c.state->dictionaryRepresentation());
        else
            VMR_LOG_INFO(Shared, "Didn't hydrate %@ as it doesn't conform to VMRCopyObjectState", c.description);
    }
    return list;
}

} // namespace NSObjectVMRCopying
