/*
 * Wraps a save and the processing of pending changes in a scoped lock on the context, and deletes
 * a list of objects one by one.
 */
#include "NSManagedObjectContext+Additions.h"

namespace NSManagedObjectContextAdditions {

bool lockedSave(ObjectContext* context, VMRError* error)
{
    ObjectContext::Locker lock(context);
    // The result is computed before the Locker's destructor releases the lock.
    return context->save(error);
}

void lockedProcessPendingChanges(ObjectContext* context)
{
    ObjectContext::Locker lock(context);
    context->processPendingChanges();
}

void deleteObjects(ObjectContext* context, const QList<ManagedObject*>& objects)
{
    for (ManagedObject* o : objects)
        context->deleteObject(o);
}

} // namespace NSManagedObjectContextAdditions
