/*
 * Builds an unfiltered fetch request after checking the entity name against the context's model,
 * so an unknown name or a null context throws here, before any fetch.
 */
#include "NSFetchRequest+NSFetchRequestCategories.h"

#include "Format.h"
#include "VMRException.h"

namespace NSFetchRequestCategories {

FetchRequest fetchRequestForAll(const QString& entityName, ObjectContext* context)
{
    const auto model = context ? context->model() : nullptr;
    if (!model || !model->entity(entityName))
        throw VMRException(QStringLiteral("NoDesc"), stringWithFormat("Unable to find type %@", entityName));
    FetchRequest request;
    request.entityName = entityName;
    return request;
}

} // namespace NSFetchRequestCategories
