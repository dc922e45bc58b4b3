#pragma once
// Moves a store from one model version to another along a mapping: the source store is read
// (never written) with the source model, the objects are made anew in a destination store with
// the destination model, and the destination file is written once, atomically, at the end.
// Carried-over objects keep their identifiers (store identifier and object numbers).
//
// For each entity mapping, in order: (1) every source object of the mapping's entity gets its
// destination objects (createDestinationInstances); (2) then, for every mapping, their
// relationships are set (createRelationships); (3) endEntityMapping runs for every mapping. A
// policy may replace or extend any step. On failure nothing is left at the destination path.
//
// One migration at a time per manager; a manager is used on one thread.

#include "MappingModel.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "StoreCoordinator.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class MigrationManager;

// Custom steps of an entity mapping, for changes that the attribute mappings cannot express.
// Each step answers false, with the error filled, to stop the migration.
class MigrationPolicy {
public:
    using Factory = std::function<std::unique_ptr<MigrationPolicy>()>;
    virtual ~MigrationPolicy() = default;

    // Process-wide registry by name; thread-safe.
    static void registerPolicy(const QString& name, Factory factory);
    template <typename T>
    static void registerPolicy(const QString& name)
    {
        registerPolicy(name, [] { return std::make_unique<T>(); });
    }
    static std::unique_ptr<MigrationPolicy> policyNamed(const QString& name);

    // The default inserts one object of the destination entity (with the source's number),
    // sets the mapped attributes and associates the two.
    virtual bool createDestinationInstances(ManagedObject* source, const EntityMapping& mapping,
                                            MigrationManager& manager, VMRError* error);
    // The default sets the mapped relationships from the source's, through the associations.
    virtual bool createRelationships(ManagedObject* destination, const EntityMapping& mapping,
                                     MigrationManager& manager, VMRError* error);
    virtual bool endEntityMapping(const EntityMapping& mapping, MigrationManager& manager, VMRError* error);
};

class MigrationManager {
public:
    MigrationManager(std::shared_ptr<const ObjectModel> sourceModel, std::shared_ptr<const ObjectModel> destinationModel);
    ~MigrationManager();
    MigrationManager(const MigrationManager&) = delete;
    MigrationManager& operator=(const MigrationManager&) = delete;

    // Fails without touching the source: 134150 when the source does not open with the source
    // model (the underlying error in userInfo), 134160 when something exists at the destination
    // path or it cannot be written, 134110 for a mapping that does not fit the models or a step
    // that failed.
    bool migrateStore(const QString& sourcePath, const MappingModel& mapping, const QString& destinationPath,
                      VMRError* error = nullptr);

    const std::shared_ptr<const ObjectModel>& sourceModel() const { return sourceModel_; }
    const std::shared_ptr<const ObjectModel>& destinationModel() const { return destinationModel_; }

    // Valid during migrateStore(), for policies.
    ObjectContext* sourceContext() const { return source_.get(); }
    ObjectContext* destinationContext() const { return destination_.get(); }
    const MappingModel* currentMapping() const { return mapping_; }

    // A new destination object; with a source, it takes the source's object number when free.
    ManagedObject* insertDestinationObject(const QString& entityName, ManagedObject* source = nullptr);
    // Sets the destination's attributes from the source as the mapping says.
    bool applyAttributeMappings(ManagedObject* source, ManagedObject* destination, const EntityMapping& mapping,
                                VMRError* error);
    void associate(ManagedObject* source, ManagedObject* destination, const EntityMapping& mapping);
    QList<ManagedObject*> destinationInstances(const QString& mappingName, ManagedObject* source) const;
    QList<ManagedObject*> sourceInstances(const QString& mappingName, ManagedObject* destination) const;
    // The destination objects of a source object through any mapping.
    QList<ManagedObject*> destinationInstances(ManagedObject* source) const;

private:
    bool run(const QString& sourcePath, const MappingModel& mapping, const QString& destinationPath, VMRError* error);

    std::shared_ptr<const ObjectModel> sourceModel_;
    std::shared_ptr<const ObjectModel> destinationModel_;
    std::unique_ptr<ObjectContext> source_;
    std::unique_ptr<ObjectContext> destination_;
    const MappingModel* mapping_ = nullptr;
    // By mapping name: source -> destinations and destination -> sources, in association order.
    QHash<QString, QHash<ManagedObject*, QList<ManagedObject*>>> forward_;
    QHash<QString, QHash<ManagedObject*, QList<ManagedObject*>>> backward_;
    QHash<QString, QList<ManagedObject*>> destinationsInOrder_;
    QHash<ManagedObject*, QList<ManagedObject*>> anyForward_;
};
