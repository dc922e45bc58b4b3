#pragma once
// A store of one of the application's models, opened in a fresh context for a test, saved, and
// its objects of one entity fetched in order.

#include "BundleResources.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "StoreCoordinator.h"

#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace store_test {

// (Re)opens the store file at path, of the model folder momd ("DataModel.momd"), in a new context.
inline void open(const QString& momd, const QString& path, std::unique_ptr<ObjectContext>& context)
{
    context.reset();
    VMRError e;
    auto model = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + u'/' + momd, &e);
    ASSERT_TRUE(model) << e.description().toStdString();
    auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
    ASSERT_TRUE(coordinator->addStore(path, {}, &e)) << e.description().toStdString();
    context = std::make_unique<ObjectContext>(coordinator);
}

inline void save(ObjectContext& context)
{
    VMRError e;
    ASSERT_TRUE(context.save(&e)) << e.description().toStdString();
}

// Every object of the entity, sorted by the key, ascending.
template <class T>
QList<T*> fetchAll(ObjectContext& context, const QString& entity, const QString& sortKey)
{
    FetchRequest r;
    r.entityName = entity;
    r.sortDescriptors = {{sortKey, true}};
    QList<T*> out;
    for (ManagedObject* o : context.fetch(r))
        out.append(dynamic_cast<T*>(o));
    return out;
}

} // namespace store_test
