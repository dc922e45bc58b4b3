#pragma once
// Unsaved changes of an object and of the objects it reaches along a key path of relationships.

#include "ManagedObject.h"

#include <QList>
#include <QString>
#include <QVariantMap>

namespace NSManagedObjectDeepChanges {

// Walks keyPath ("watermarks", "watermarks.properties") from object. Each object reached at the
// end of the path whose values changed leaves changes[path] = its changed values, and
// changes[path + ".isUpdated"] = "Yes" when it has unsaved updates; objects reached through one
// path share its key, so the last changed one is kept. Relationships not loaded yet, and
// objects that are faults, are not searched; each object is walked once per visited list.
// Answers true when a change was found. Never throws for bad paths: they are logged.
bool uncoverChangesTo(ManagedObject* object, const QString& keyPath, const QString& path, QVariantMap& changes,
                      QList<ManagedObject*>& visited);

} // namespace NSManagedObjectDeepChanges
