#pragma once
// Fetch requests for whole entities.

#include "ObjectContext.h"

#include <QString>

namespace NSFetchRequestCategories {

// A request for every object of the entity, no predicate, no sort order. Throws "NoDesc" with
// "Unable to find type %@" when the context's model has no such entity.
FetchRequest fetchRequestForAll(const QString& entityName, ObjectContext* context);

} // namespace NSFetchRequestCategories
