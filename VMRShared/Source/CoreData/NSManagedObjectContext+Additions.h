#pragma once
// Context operations under the context's own lock, so that they do not interleave with other
// threads that take it. An exception thrown inside passes on to the caller with the lock released.

#include "ObjectContext.h"

#include <QList>

namespace NSManagedObjectContextAdditions {

// The save's success; error filled by the save.
bool lockedSave(ObjectContext* context, VMRError* error);
void lockedProcessPendingChanges(ObjectContext* context);
// Deletes each object in list order.
void deleteObjects(ObjectContext* context, const QList<ManagedObject*>& objects);

} // namespace NSManagedObjectContextAdditions
