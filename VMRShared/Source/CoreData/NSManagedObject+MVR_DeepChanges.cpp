/*
 * Walks a dotted key path recursively, one relationship per call, and collects the changed values
 * of the objects at its end. The visited list and the changes map are shared by the whole
 * recursion, so branches add to one result and cycles end. Faults and unloaded relationships stop
 * a branch quietly, while a key that is no relationship is logged.
 */
#include "NSManagedObject+MVR_DeepChanges.h"

#include "Log.h"

namespace NSManagedObjectDeepChanges {

bool uncoverChangesTo(ManagedObject* object, const QString& keyPath, const QString& path, QVariantMap& changes,
                      QList<ManagedObject*>& visited)
{
    if (visited.contains(object))
        return false;
    // Marked before the recursion, so a path that leads back here ends with false.
    visited.append(object);

    if (keyPath.isEmpty()) {
        const QVariantMap changed = object->changedValues();
        if (object->isUpdated())
            changes.insert(path + QStringLiteral(".isUpdated"), QStringLiteral("Yes"));
        if (changed.isEmpty())
            return false;
        changes.insert(path, changed);
        return true;
    }

    const QString first = keyPath.section(u'.', 0, 0);
    const QString newPath = path.isEmpty() ? first : path + u'.' + first;
    VMR_LOG_INFO(Shared, "Navigating path %@", newPath);
    // For "watermarks.properties", first has 10 characters and mid(11) leaves "properties"; on the
    // last segment rest is empty, which makes the next call record instead of navigate.
    const QString rest = keyPath.size() > first.size() ? keyPath.mid(first.size() + 1) : QString();

    const RelationshipDescription* relationship = object->entity().relationship(first);
    if (!relationship) {
        QString type = QStringLiteral("nil");
        try {
            const QVariant v = object->value(first);
            if (v.isValid())
                type = QString::fromLatin1(v.typeName());
        } catch (const VMRException&) {
            // An unknown key has no value at all.
        }
        VMR_LOG_ERROR(Shared, "%@ refers to a class type %@ which we can't process", keyPath, type);
        return false;
    }
    if (object->hasFaultForRelationship(first))
        return false;

    if (relationship->toMany) {
        bool found = false;
        // The recursive call stands left of ||, so later elements are still walked after one has
        // reported a change.
        for (ManagedObject* element : object->objects(first))
            if (!element->isFault())
                found = uncoverChangesTo(element, rest, newPath, changes, visited) || found;
        return found;
    }
    ManagedObject* target = object->object(first);
    if (!target) {
        VMR_LOG_ERROR(Shared, "%@ refers to a class type %@ which we can't process", keyPath, "nil");
        return false;
    }
    if (target->isFault())
        return false;
    return uncoverChangesTo(target, rest, newPath, changes, visited);
}

} // namespace NSManagedObjectDeepChanges
