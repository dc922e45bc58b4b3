/*
 * Copies the objects of one store into a new store under another model. migrateStore() wraps
 * run(), which opens both stores, builds one policy per entity mapping and drives these policies
 * through three passes: create the objects, connect them, finish. Policies call back into the
 * manager to insert, fill and associate objects, and the second pass finds its way between source
 * and destination through the association tables that the first pass filled. Those tables hold
 * bare pointers into the two contexts, so they are emptied when migrateStore() ends.
 */
#include "MigrationManager.h"

#include "Format.h"
#include "StoreValueCoding.h"

#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace {

// A function-local static is built on first use, so policies can be registered from static
// initializers in other source files, whatever order those run in.
std::mutex& policyMutex()
{
    static std::mutex m;
    return m;
}

// Callers hold policyMutex() for as long as they use the returned reference.
QHash<QString, MigrationPolicy::Factory>& policies()
{
    static QHash<QString, MigrationPolicy::Factory> p;
    return p;
}

VMRError migrationError(long code, const QString& why, const VMRError* underlying = nullptr)
{
    // The description is the same for every failure here; what differs goes into the failure
    // reason. The underlying error is flattened to its text and code.
    QVariantMap info{{kErrorDescriptionKey, QStringLiteral("The store could not be migrated.")},
                     {kErrorFailureReasonKey, why}};
    if (underlying) {
        info.insert(kErrorUnderlyingErrorKey, underlying->description());
        info.insert(QStringLiteral("underlyingCode"), QVariant::fromValue<qint64>(underlying->code));
    }
    return VMRError{kCocoaErrorDomain, code, info};
}

// The value for a destination attribute: the attribute's own type, or a conversion between
// texts and numbers when a mapping changes the type.
bool convertForAttribute(const AttributeDescription& attr, const QVariant& value, QVariant* out, QString* why)
{
    if (attr.coerce(value, out, why))
        return true;
    // A text the attribute does not take directly is decoded like a stored value, and the result
    // must pass coerce() as well. Transformable attributes are left out of this route.
    if (value.metaType().id() == QMetaType::QString && attr.type != AttributeType::Transformable) {
        QVariant decoded;
        if (StoreValueCoding::decode(attr, attr.type, {value.toString(), false}, &decoded, why))
            return attr.coerce(decoded, out, why);
        return false;
    }
    // The opposite direction: a number 42 that coerce() refuses for a String attribute becomes the
    // text "42".
    if (attr.type == AttributeType::String && value.canConvert<QString>()) {
        *out = value.toString();
        return true;
    }
    return false;
}

// Returns false in every case, so that run() can report the failure and leave in one statement.
// The reason is taken from the cause's failure reason, else from its description, and a policy
// that filled in no error gives "no reason given" and no underlying error.
bool stepFailed(const char* step, const EntityMapping& mapping, const VMRError& cause, VMRError* error)
{
    if (error) {
        // A step that says why keeps its error object; the reason names the step.
        *error = migrationError(kStoreMigrationError,
                                stringWithFormat("%s %@ failed: %@", step, mapping.name(),
                                                 cause.isNull()                            ? QStringLiteral("no reason given")
                                                 : !cause.localizedFailureReason().isEmpty() ? cause.localizedFailureReason()
                                                                                             : cause.localizedDescription()),
                                cause.isNull() ? nullptr : &cause);
    }
    return false;
}

} // namespace

// ---- MigrationPolicy ----

void MigrationPolicy::registerPolicy(const QString& name, Factory factory)
{
    std::lock_guard lock(policyMutex());
    // Registering a name again replaces the earlier factory.
    policies().insert(name, std::move(factory));
}

std::unique_ptr<MigrationPolicy> MigrationPolicy::policyNamed(const QString& name)
{
    // The factory is copied under the lock but called after it is released. The mutex is not
    // recursive, so a factory that looked up or registered a policy itself would otherwise
    // deadlock. An unknown name yields an empty function and thus nullptr, which run() turns into
    // an error.
    Factory f;
    {
        std::lock_guard lock(policyMutex());
        f = policies().value(name);
    }
    return f ? f() : nullptr;
}

bool MigrationPolicy::createDestinationInstances(ManagedObject* source, const EntityMapping& mapping,
                                                 MigrationManager& manager, VMRError* error)
{
    ManagedObject* destination = manager.insertDestinationObject(mapping.destinationEntity, source);
    // On failure the half-filled object stays behind in the destination context. That does no harm
    // because the false result ends the migration, and migrateStore() discards the whole context
    // unsaved.
    if (!manager.applyAttributeMappings(source, destination, mapping, error))
        return false;
    manager.associate(source, destination, mapping);
    return true;
}

bool MigrationPolicy::createRelationships(ManagedObject* destination, const EntityMapping& mapping,
                                          MigrationManager& manager, VMRError* error)
{
    (void)error;
    // The lookup goes back through the association made in the first pass. A destination without a
    // source under this mapping is left as it is, and with several sources the first one
    // associated supplies the relationships.
    const QList<ManagedObject*> sources = manager.sourceInstances(mapping.name(), destination);
    if (sources.isEmpty())
        return true;
    ManagedObject* source = sources.first();
    const EntityDescription& from = source->entity();
    for (const auto& rel : destination->entity().relationships()) {
        const RelationshipMapping* rm = mapping.relationshipMapping(rel.name);
        // An explicit mapping names the source relationship; without one, a source relationship of
        // the same name is used. If there is neither, the relationship stays unset.
        const QString sourceName = rm ? rm->source : (from.relationship(rel.name) ? rel.name : QString());
        if (sourceName.isEmpty())
            continue;
        const RelationshipDescription* sourceRel = from.relationship(sourceName);
        // Brings to-one and to-many sources into one list, so that a to-one can become a to-many
        // and the reverse. An empty to-one gives an empty list.
        QList<ManagedObject*> targets;
        if (sourceRel->toMany)
            targets = source->objects(sourceName);
        else if (ManagedObject* t = source->object(sourceName))
            targets = {t};
        for (ManagedObject* t : targets) {
            // Targets are looked up across all mappings, since a target was usually created by a
            // different mapping than this one. A source object that was split into several
            // entities has several destinations, and the entity name picks the fitting ones.
            for (ManagedObject* d : manager.destinationInstances(t)) {
                if (d->entityName() != rel.destinationEntity)
                    continue;
                if (rel.toMany) {
                    destination->addObject(rel.name, d);
                } else {
                    destination->setObject(rel.name, d);
                    break;
                }
            }
            // The break above leaves just the inner loop. This one ends the search, so when a
            // to-many source feeds a to-one, the first target with a fitting destination wins.
            if (!rel.toMany && destination->object(rel.name))
                break;
        }
    }
    return true;
}

bool MigrationPolicy::endEntityMapping(const EntityMapping& mapping, MigrationManager& manager, VMRError* error)
{
    (void)mapping;
    (void)manager;
    (void)error;
    return true;
}

// ---- MigrationManager ----

MigrationManager::MigrationManager(std::shared_ptr<const ObjectModel> sourceModel,
                                   std::shared_ptr<const ObjectModel> destinationModel)
    : sourceModel_(std::move(sourceModel)), destinationModel_(std::move(destinationModel))
{
}

MigrationManager::~MigrationManager() = default;

ManagedObject* MigrationManager::insertDestinationObject(const QString& entityName, ManagedObject* source)
{
    ManagedObject* o = destination_->insertNewObject(entityName);
    if (source) {
        // The wish is kept in the destination context, under that context's mutex, and is honoured
        // when save() hands out permanent numbers.
        std::lock_guard lock(destination_->mutex_);
        destination_->requestedNumbers_.insert(o, source->objectID().number());
    }
    return o;
}

bool MigrationManager::applyAttributeMappings(ManagedObject* source, ManagedObject* destination,
                                              const EntityMapping& mapping, VMRError* error)
{
    const EntityDescription& from = source->entity();
    for (const auto& attr : destination->entity().attributes()) {
        if (attr.transient)
            continue;
        // The value comes from the first rule that applies: a mapping with a source, a mapping
        // without one (its constant), then a source attribute of the same name. Otherwise the
        // default set at insertion stays; a required attribute that has no default either makes
        // the final save fail validation.
        const AttributeMapping* am = mapping.attributeMapping(attr.name);
        QVariant value;
        if (am) {
            value = am->source.isEmpty() ? am->constantValue : source->value(am->source);
        } else if (const AttributeDescription* same = from.attribute(attr.name); same && !same->transient) {
            value = source->value(attr.name);
        } else {
            continue; // keeps its default
        }
        QVariant converted;
        QString why;
        if (!convertForAttribute(attr, value, &converted, &why)) {
            if (error)
                *error = migrationError(kStoreMigrationError,
                                        stringWithFormat("%@ of %@ cannot become %@.%@: %@", value, source->description(),
                                                         attr.name, destination->entityName(), why));
            return false;
        }
        destination->setValue(attr.name, converted);
    }
    return true;
}

// Records the pair in four tables: both directions by mapping name, the destinations in creation
// order for the second pass, and the destinations of a source regardless of mapping. A policy that
// inserts objects itself must call this, or createRelationships() is not run for them.
void MigrationManager::associate(ManagedObject* source, ManagedObject* destination, const EntityMapping& mapping)
{
    const QString name = mapping.name();
    forward_[name][source].append(destination);
    backward_[name][destination].append(source);
    destinationsInOrder_[name].append(destination);
    anyForward_[source].append(destination);
}

QList<ManagedObject*> MigrationManager::destinationInstances(const QString& mappingName, ManagedObject* source) const
{
    return forward_.value(mappingName).value(source);
}

QList<ManagedObject*> MigrationManager::sourceInstances(const QString& mappingName, ManagedObject* destination) const
{
    return backward_.value(mappingName).value(destination);
}

QList<ManagedObject*> MigrationManager::destinationInstances(ManagedObject* source) const
{
    return anyForward_.value(source);
}

bool MigrationManager::migrateStore(const QString& sourcePath, const MappingModel& mapping,
                                    const QString& destinationPath, VMRError* error)
{
    // Noted before run(), which refuses an existing destination. Without this flag the cleanup
    // below would delete a file that was there before.
    const bool destinationExisted = QFileInfo::exists(destinationPath);
    bool ok = false;
    try {
        ok = run(sourcePath, mapping, destinationPath, error);
    } catch (const VMRException& e) {
        if (error)
            *error = migrationError(kStoreMigrationError, e.description());
        ok = false;
    }
    // Runs after success and failure alike, so the manager can be used again. Object pointers that
    // a policy kept from either context are invalid from here on.
    mapping_ = nullptr;
    destination_.reset();
    source_.reset();
    forward_.clear();
    backward_.clear();
    destinationsInOrder_.clear();
    anyForward_.clear();
    if (!ok && !destinationExisted)
        QFile::remove(destinationPath); // only ever our own, unfinished output
    return ok;
}

bool MigrationManager::run(const QString& sourcePath, const MappingModel& mapping, const QString& destinationPath,
                           VMRError* error)
{
    if (QFileInfo::exists(destinationPath)) {
        if (error)
            *error = migrationError(kStoreMigrationDestinationStoreError,
                                    stringWithFormat("%@ already exists", destinationPath));
        return false;
    }
    if (!QFileInfo::exists(sourcePath)) {
        if (error)
            *error = migrationError(kStoreMigrationSourceStoreError, stringWithFormat("%@ does not exist", sourcePath));
        return false;
    }
    QString why;
    if (!mapping.isValid(*sourceModel_, *destinationModel_, &why)) {
        if (error)
            *error = migrationError(kStoreMigrationError, why);
        return false;
    }

    VMRError e;
    auto sourceCoordinator = std::make_shared<StoreCoordinator>(sourceModel_);
    XmlStore* sourceStore = sourceCoordinator->addStore(sourcePath, {{kReadOnlyPersistentStoreOption, true}}, &e);
    if (!sourceStore) {
        if (error)
            *error = migrationError(kStoreMigrationSourceStoreError,
                                    stringWithFormat("%@ does not open with %@ version %ld", sourcePath,
                                                     sourceModel_->name(), long(sourceModel_->version())),
                                    &e);
        return false;
    }
    auto destinationCoordinator = std::make_shared<StoreCoordinator>(destinationModel_);
    XmlStore* destinationStore = destinationCoordinator->addStore(destinationPath, {}, &e);
    if (!destinationStore) {
        if (error)
            *error = migrationError(kStoreMigrationDestinationStoreError,
                                    stringWithFormat("%@ cannot be written", destinationPath), &e);
        return false;
    }
    // Must happen before the save, because the permanent ids of the new objects are built from the
    // store's identifier. With the number also carried over, an object keeps its whole identity.
    destinationCoordinator->setStoreIdentifier(destinationStore, sourceStore->identifier());
    source_ = std::make_unique<ObjectContext>(sourceCoordinator);
    destination_ = std::make_unique<ObjectContext>(destinationCoordinator);
    mapping_ = &mapping;

    // Policies are created up front, so an unknown name fails before any object is made. steps[i]
    // belongs to mappings[i], and the same instance serves all three passes, so a policy may carry
    // state from one to the next.
    std::vector<std::unique_ptr<MigrationPolicy>> steps;
    for (const auto& em : mapping.entityMappings()) {
        auto policy = em.policyName.isEmpty() ? std::make_unique<MigrationPolicy>() : MigrationPolicy::policyNamed(em.policyName);
        if (!policy) {
            if (error)
                *error = migrationError(kStoreMigrationError,
                                        stringWithFormat("no migration policy named %@", em.policyName));
            return false;
        }
        steps.push_back(std::move(policy));
    }
    const auto& mappings = mapping.entityMappings();
    // Clears whatever opening the stores left in e, so that stepFailed() does not blame an old
    // error for a step that gave none.
    e = VMRError{};
    // This pass finishes for all mappings before relationships are set. Relationships may point to
    // entities of later mappings or form cycles, so the targets have to exist first.
    for (qsizetype i = 0; i < mappings.size(); ++i) {
        FetchRequest all;
        all.entityName = mappings[i].sourceEntity;
        for (ManagedObject* o : source_->fetch(all))
            if (!steps[i]->createDestinationInstances(o, mappings[i], *this, &e))
                return stepFailed("creating the objects", mappings[i], e, error);
    }
    for (qsizetype i = 0; i < mappings.size(); ++i) {
        for (ManagedObject* d : destinationsInOrder_.value(mappings[i].name()))
            if (!steps[i]->createRelationships(d, mappings[i], *this, &e))
                return stepFailed("setting the relationships", mappings[i], e, error);
    }
    for (qsizetype i = 0; i < mappings.size(); ++i)
        if (!steps[i]->endEntityMapping(mappings[i], *this, &e))
            return stepFailed("ending", mappings[i], e, error);

    // Nothing has been validated against the destination model until now, so missing required
    // values and empty required relationships surface here.
    if (!destination_->save(&e)) {
        if (error)
            *error = migrationError(kStoreMigrationError,
                                    stringWithFormat("the migrated objects cannot be saved: %@", e.localizedDescription()),
                                    &e);
        return false;
    }
    return true;
}
