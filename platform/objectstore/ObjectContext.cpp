/*
 * Keeps the managed objects of one working session and writes their changes back through the store
 * coordinator. Objects enter by insertion, fetch or id lookup and are registered by id, so that
 * one id leads to one object. Changes are recorded twice: in lists that last until the next save,
 * and in pending lists that processPendingChanges() empties into a notification. save() lets
 * objects prepare, validates them, builds one change per store, commits, and only then updates
 * ids, flags and lists. The mutex guards this state, and notifications are posted after it is
 * released.
 */
#include "ObjectContext.h"

#include "Format.h"
#include "NotificationCenter.h"
#include "UndoManager.h"
#include "VMRException.h"

#include <algorithm>

namespace {

QVariantList asVariants(const QList<ManagedObject*>& objects)
{
    QVariantList list;
    for (auto* o : objects)
        list.append(QVariant::fromValue(o));
    return list;
}

QVariantList asVariants(const QList<ObjectID>& ids)
{
    QVariantList list;
    for (const auto& id : ids)
        list.append(QVariant::fromValue(id));
    return list;
}

// Nil first; strings by code point; everything else as QVariant orders it.
int compareValues(const QVariant& a, const QVariant& b)
{
    // A missing value sorts before a present one: missing against present gives 0 - 1 = -1, and
    // two missing values give 0.
    if (!a.isValid() || !b.isValid())
        return int(a.isValid()) - int(b.isValid());
    if (a.metaType().id() == QMetaType::QString && b.metaType().id() == QMetaType::QString)
        return a.toString().compare(b.toString());
    // Values that cannot be ordered against one another count as equal, so the stable sort in
    // fetch() leaves them in their existing order.
    const QPartialOrdering o = QVariant::compare(a, b);
    if (o == QPartialOrdering::Less)
        return -1;
    if (o == QPartialOrdering::Greater)
        return 1;
    return 0;
}

VMRError validationError(long code, const ManagedObject* o, const QString& key, const QString& what)
{
    return VMRError{kCocoaErrorDomain, code,
                    {{kErrorDescriptionKey, what},
                     {kValidationKeyErrorKey, key},
                     {kValidationObjectErrorKey, o->description()}}};
}

} // namespace

ObjectContext::ObjectContext(std::shared_ptr<StoreCoordinator> coordinator)
    : coordinator_(std::move(coordinator)), undoManager_(std::make_shared<UndoManager>())
{
}

ObjectContext::~ObjectContext()
{
    std::lock_guard lock(mutex_);
    // Objects outlive their registration only inside owned_; clear the back pointers first so
    // that nothing reaches a half-destroyed context.
    for (auto& o : owned_)
        o->context_ = nullptr;
}

std::shared_ptr<StoreCoordinator> ObjectContext::persistentStoreCoordinator() const
{
    std::lock_guard lock(mutex_);
    return coordinator_;
}

void ObjectContext::setPersistentStoreCoordinator(std::shared_ptr<StoreCoordinator> coordinator)
{
    std::lock_guard lock(mutex_);
    coordinator_ = std::move(coordinator);
}

std::shared_ptr<const ObjectModel> ObjectContext::model() const
{
    std::lock_guard lock(mutex_);
    return coordinator_ ? coordinator_->model() : nullptr;
}

// The context keeps ownership. The pointer may dangle once setUndoManager() has replaced the
// manager, unless someone else shares it.
UndoManager* ObjectContext::undoManager() const
{
    std::lock_guard lock(mutex_);
    return undoManager_.get();
}

void ObjectContext::setUndoManager(std::shared_ptr<UndoManager> undoManager)
{
    std::lock_guard lock(mutex_);
    undoManager_ = std::move(undoManager);
}

// Lets a caller hold the context over several calls. The members lock the same mutex again, and
// save() reaches updatedObjects() through hasChanges() with the lock held, so the mutex has to be
// recursive.
void ObjectContext::lock() { mutex_.lock(); }
void ObjectContext::unlock() { mutex_.unlock(); }
bool ObjectContext::tryLock() { return mutex_.try_lock(); }

// Uses the factory registered for the entity's class, and a plain ManagedObject when there is no
// class name, no factory or no result from it. owned_ keeps the object; deletion merely detaches
// it by clearing context_, so pointers held by callers stay valid while the context lives.
ManagedObject* ObjectContext::create(const EntityDescription& entity)
{
    std::unique_ptr<ManagedObject> o;
    if (!entity.className().isEmpty()) {
        if (auto factory = ManagedObject::factoryFor(entity.className()))
            o = factory(entity, this);
    }
    if (!o)
        o = std::make_unique<ManagedObject>(entity, this);
    owned_.push_back(std::move(o));
    return owned_.back().get();
}

ManagedObject* ObjectContext::insertNewObject(const QString& entityName)
{
    ManagedObject* o = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!coordinator_)
            throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                               QStringLiteral("the context has no store coordinator"));
        const EntityDescription* entity = coordinator_->model()->entity(entityName);
        if (!entity)
            throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                               stringWithFormat("%@ is not an entity of the model %@", entityName,
                                                coordinator_->model()->name()));
        o = create(*entity);
        // A temporary id serves until save() replaces it with a permanent one.
        o->id_ = ObjectID::temporary(entityName);
        o->inserted_ = true;
        // Defaults go straight into values_, without passing through setValue(). Attributes
        // without a default get no entry, which validate() reads as missing.
        for (const auto& a : entity->attributes())
            if (a.defaultValue.isValid())
                o->values_.insert(a.name, a.defaultValue);
        for (const auto& r : entity->relationships()) {
            ManagedObject::Relation rel;
            // A new object has no stored row to read relationships from, so they count as loaded
            // and empty.
            rel.loaded = true;
            o->relations_.insert(r.name, rel);
        }
        registered_.insert(o->id_, o);
        inserted_.append(o);
        pendingInserted_.append(o);
        // Comes last, so that the hook finds the defaults in place and the object registered. It
        // runs with the context locked.
        o->awakeFromInsert();
    }
    return o;
}

// Finds or makes the object for an id; the caller holds the mutex. With a row the object comes
// back filled, without one a newly made object is a fault whose values are loaded later. Returns
// null when the id is null, has no row, or is temporary and not registered.
ManagedObject* ObjectContext::materialize(const ObjectID& id, const StoreRow* row)
{
    if (ManagedObject* known = registered_.value(id)) {
        // A known object that already has its values keeps them, so fetching again does not
        // overwrite unsaved edits. Only a fault is filled from the row.
        if (row && known->fault_) {
            known->load(*row);
            known->fault_ = false;
            known->awakeFromFetch();
        }
        return known;
    }
    if (!coordinator_ || id.isTemporary() || id.isNull())
        return nullptr;
    const EntityDescription* entity = coordinator_->model()->entity(id.entityName());
    if (!entity)
        return nullptr;
    StoreRow fetched;
    // The row is read just to confirm that the object exists and belongs to the entity the id
    // names; its values are not used here.
    if (!row && !coordinator_->row(id.storeIdentifier(), id.number(), &fetched))
        return nullptr;
    if (!row && fetched.entity != id.entityName())
        return nullptr;
    ManagedObject* o = create(*entity);
    o->id_ = id;
    // Registered before the hooks run, so that a lookup of the same id from inside them finds this
    // object instead of making a second one.
    registered_.insert(id, o);
    if (row) {
        o->load(*row);
        o->awakeFromFetch();
    } else {
        o->fault_ = true;
    }
    return o;
}

ManagedObject* ObjectContext::objectWithID(const ObjectID& id)
{
    std::lock_guard lock(mutex_);
    return materialize(id, nullptr);
}

ManagedObject* ObjectContext::existingObject(const ObjectID& id, VMRError* error)
{
    std::lock_guard lock(mutex_);
    ManagedObject* o = materialize(id, nullptr);
    if (o) {
        try {
            // materialize() can return a fault it already knew without asking the store. Firing it
            // forces the load, and the exception from a failed load is reported as the error
            // below.
            o->fire();
            return o;
        } catch (const VMRException&) {
        }
    }
    if (error)
        *error = VMRError{kCocoaErrorDomain, kStoreReferentialIntegrityError,
                          {{kErrorDescriptionKey, stringWithFormat("No object exists for %@", id.description())}}};
    return nullptr;
}

// Inserted and deleted objects are skipped because they already stand in lists of their own. The
// tracked_ flag keeps an object from entering touched_ twice and holds until the next save, while
// pendingUpdated_ starts afresh after each notification.
void ObjectContext::objectChanged(ManagedObject* object)
{
    if (object->inserted_ || object->deleted_)
        return;
    if (!object->tracked_) {
        object->tracked_ = true;
        touched_.append(object);
    }
    if (!pendingUpdated_.contains(object))
        pendingUpdated_.append(object);
}

void ObjectContext::deleteRecursively(ManagedObject* o, QList<ManagedObject::PendingChange>& pending)
{
    // The values and relationships are needed below, so a fault is loaded before the object is
    // marked.
    o->fire();
    // Set before following relationships, so that a cascade running in a circle stops: when A
    // cascades to B and B back to A, A is already marked and is not entered again.
    o->deleted_ = true;
    // An object that was not yet saved just leaves the insert list. Only saved ones go on
    // deleted_, from which save() builds the store's deletions.
    if (o->inserted_)
        inserted_.removeAll(o);
    else
        deleted_.append(o);
    pendingInserted_.removeAll(o);
    pendingUpdated_.removeAll(o);
    pendingDeleted_.append(o);
    for (const auto& rel : o->entity_.relationships()) {
        // A copy, so the loops below do not depend on what unrelate() does to the relationship.
        const QList<ManagedObject*> targets = o->relation(rel).current;
        switch (rel.deleteRule) {
        case DeleteRule::Nullify:
            for (auto* t : targets)
                o->unrelate(rel, t, pending);
            break;
        case DeleteRule::Cascade:
            for (auto* t : targets) {
                o->unrelate(rel, t, pending);
                if (!t->deleted_)
                    deleteRecursively(t, pending);
            }
            break;
        // The relationship is left intact. For Deny, validate() needs it to see at save time
        // whether targets remain; the deletion itself is not refused here.
        case DeleteRule::Deny:
        case DeleteRule::NoAction:
            break;
        }
    }
}

void ObjectContext::deleteObject(ManagedObject* object)
{
    QList<ManagedObject::PendingChange> pending;
    {
        std::lock_guard lock(mutex_);
        // Null, an object of another or no context, and one already deleted are ignored.
        if (!object || object->context_ != this || object->deleted_)
            return;
        deleteRecursively(object, pending);
        // Unsaved objects that were deleted go at once; nothing of them reaches a store.
        for (auto& o : owned_) {
            // Clearing inserted_ and context_ detaches the object, so later passes over owned_
            // skip it. It also leaves the pending deletions, so observers hear nothing of its
            // removal from processPendingChanges().
            if (o->deleted_ && o->inserted_ && o->context_ == this) {
                registered_.remove(o->id_);
                pendingDeleted_.removeAll(o.get());
                o->inserted_ = false;
                o->context_ = nullptr;
            }
        }
    }
    // Announced after the lock is released, so observers do not run under the lock taken here.
    ManagedObject::announce(pending);
}

QList<ManagedObject*> ObjectContext::fetch(const FetchRequest& request, VMRError* error)
{
    (void)error; // the stores are in memory; fetching cannot fail once they are open
    std::lock_guard lock(mutex_);
    // No coordinator gives an empty result, whereas an unknown entity name below is a programming
    // error and throws.
    if (!coordinator_)
        return {};
    if (!coordinator_->model()->entity(request.entityName))
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("%@ is not an entity of the model %@", request.entityName,
                                            coordinator_->model()->name()));
    QList<ManagedObject*> result;
    for (const auto& [key, row] : coordinator_->rowsOfEntity(request.entityName)) {
        // Passing the row fills the object at once, so the predicate and the sorting do not have
        // to load objects one by one.
        ManagedObject* o = materialize(ObjectID::permanent(key.first, request.entityName, key.second), &row);
        if (!o || (request.includesPendingChanges && o->deleted_))
            continue;
        result.append(o);
    }
    // Unsaved objects have no row, so they are added separately, after the stored ones.
    if (request.includesPendingChanges)
        for (auto* o : inserted_)
            if (o->entity_.name() == request.entityName && !o->deleted_)
                result.append(o);
    // Tests the objects rather than the rows, so unsaved edits decide whether an object matches.
    if (request.predicate) {
        QList<ManagedObject*> kept;
        for (auto* o : result)
            if (request.predicate(*o))
                kept.append(o);
        result = kept;
    }
    // A lessThan function takes precedence, and sort descriptors are then ignored. Both sorts are
    // stable, so ties keep the order above.
    if (request.lessThan) {
        std::stable_sort(result.begin(), result.end(),
                         [&](ManagedObject* a, ManagedObject* b) { return request.lessThan(*a, *b); });
    } else if (!request.sortDescriptors.isEmpty()) {
        std::stable_sort(result.begin(), result.end(), [&](ManagedObject* a, ManagedObject* b) {
            // The first key that differs decides. In descending order the larger value comes
            // first: for values 2 and 1, c is 1 and the result is true.
            for (const auto& s : request.sortDescriptors) {
                const int c = compareValues(a->value(s.key), b->value(s.key));
                if (c != 0)
                    return s.ascending ? c < 0 : c > 0;
            }
            return false;
        });
    }
    // The offset applies before the limit: with ten matches, offset 8 and limit 5, the last two
    // are returned. A value of 0 switches either off.
    if (request.fetchOffset > 0)
        result = result.mid(request.fetchOffset);
    if (request.fetchLimit > 0 && result.size() > request.fetchLimit)
        result = result.first(request.fetchLimit);
    return result;
}

// Counts by running the whole fetch, so offset and limit reduce the count and the objects get
// registered.
qsizetype ObjectContext::count(const FetchRequest& request, VMRError* error)
{
    return fetch(request, error).size();
}

QList<ManagedObject*> ObjectContext::insertedObjects() const
{
    std::lock_guard lock(mutex_);
    return inserted_;
}

QList<ManagedObject*> ObjectContext::updatedObjects() const
{
    std::lock_guard lock(mutex_);
    QList<ManagedObject*> list;
    // touched_ lists the candidates; isUpdated() decides whether an object counts as changed now.
    for (auto* o : touched_)
        if (o->isUpdated())
            list.append(o);
    return list;
}

QList<ManagedObject*> ObjectContext::deletedObjects() const
{
    std::lock_guard lock(mutex_);
    return deleted_;
}

QList<ManagedObject*> ObjectContext::registeredObjects() const
{
    std::lock_guard lock(mutex_);
    return registered_.values();
}

bool ObjectContext::hasChanges() const
{
    std::lock_guard lock(mutex_);
    return !inserted_.isEmpty() || !deleted_.isEmpty() || !updatedObjects().isEmpty();
}

// Takes the pending lists and clears them under the lock, then posts without it. Changes made by
// an observer therefore start a new batch. With nothing pending, no notification is sent.
void ObjectContext::processPendingChanges()
{
    QVariantMap info;
    {
        std::lock_guard lock(mutex_);
        if (pendingInserted_.isEmpty() && pendingUpdated_.isEmpty() && pendingDeleted_.isEmpty())
            return;
        info.insert(kInsertedObjectsKey, asVariants(pendingInserted_));
        info.insert(kUpdatedObjectsKey, asVariants(pendingUpdated_));
        info.insert(kDeletedObjectsKey, asVariants(pendingDeleted_));
        pendingInserted_.clear();
        pendingUpdated_.clear();
        pendingDeleted_.clear();
    }
    NotificationCenter::defaultCenter().postNotification(kObjectContextObjectsDidChangeNotification, this, info);
}

// Stops at the first problem and reports that one. The caller holds the mutex.
bool ObjectContext::validate(VMRError* error)
{
    QList<ManagedObject*> changed = inserted_;
    for (auto* o : touched_)
        if (!o->deleted_ && o->isUpdated())
            changed.append(o);
    for (auto* o : changed) {
        for (const auto& a : o->entity_.attributes()) {
            if (!a.optional && !a.transient && !o->values_.value(a.name).isValid()) {
                if (error)
                    *error = validationError(kStoreValidationMissingMandatoryPropertyError, o, a.name,
                                             stringWithFormat("%@ is a required value.", a.name));
                return false;
            }
        }
        for (const auto& r : o->entity_.relationships()) {
            if (r.optional)
                continue;
            const auto& rel = o->relations_[r.name];
            // A relationship not loaded yet is judged by its stored ids, which avoids loading the
            // targets just to count them.
            if ((rel.loaded ? rel.current.size() : rel.committed.size()) == 0) {
                if (error)
                    *error = validationError(r.toMany ? 1580 : kStoreValidationMissingMandatoryPropertyError, o, r.name,
                                             stringWithFormat("%@ is a required value.", r.name));
                return false;
            }
        }
    }
    // A Deny relationship blocks the deletion while one of its targets survives. With three
    // targets, deleting two is not enough; deleting all three in the same save passes.
    for (auto* o : deleted_) {
        for (const auto& r : o->entity_.relationships()) {
            if (r.deleteRule != DeleteRule::Deny)
                continue;
            const auto targets = o->relation(r).current;
            if (std::any_of(targets.begin(), targets.end(), [](ManagedObject* t) { return !t->deleted_; })) {
                if (error)
                    *error = validationError(kStoreValidationRelationshipDeniedDeleteError, o, r.name,
                                             stringWithFormat("%@ cannot be deleted while %@ is not empty.",
                                                              o->entity_.name(), r.name));
                return false;
            }
        }
    }
    return true;
}

bool ObjectContext::save(VMRError* error)
{
    // Done before locking, so that observers hear of the changes before they are saved and may
    // still make changes of their own.
    processPendingChanges();
    QVariantMap info;
    QList<ManagedObject*> saved;
    {
        std::lock_guard lock(mutex_);
        if (!hasChanges())
            return true;
        {
            // willSave() may alter objects, so it runs over a list made beforehand and ahead of
            // validation. The updated objects are collected again further down to include what it
            // changed.
            QList<ManagedObject*> changing = inserted_ + updatedObjects() + deleted_;
            for (auto* o : changing)
                o->willSave();
        }
        if (!validate(error))
            return false;
        const QList<XmlStore*> stores = coordinator_ ? coordinator_->stores() : QList<XmlStore*>();
        if (stores.isEmpty()) {
            if (error)
                *error = VMRError{kCocoaErrorDomain, kStoreSaveError,
                                  {{kErrorDescriptionKey, QStringLiteral("This store coordinator has no persistent stores. "
                                                                         "It cannot perform a save operation.")}}};
            return false;
        }
        // New objects go to the first store; existing ones return to the store their id names.
        XmlStore* primary = stores.first();
        const QList<ManagedObject*> updated = updatedObjects();

        // Wanted numbers first, so that objects without a wish do not take them.
        QHash<ManagedObject*, ObjectID> newIDs;
        // Pass 0 handles the objects with a requested number, pass 1 the rest, which ask with 0.
        // Ids for all inserted objects must exist before rows are built, since a row may refer to
        // a new object that comes later in the list.
        for (int pass = 0; pass < 2; ++pass)
            for (auto* o : inserted_)
                if (requestedNumbers_.contains(o) == (pass == 0))
                    newIDs.insert(o, ObjectID::permanent(primary->identifier(), o->entity_.name(),
                                                         coordinator_->reserveNumber(primary, requestedNumbers_.value(o, 0))));
        // New ids stay in this table until the commit succeeds, so a failed save leaves the
        // objects with their temporary ids.
        auto idOf = [&](ManagedObject* o) { return newIDs.value(o, o->id_); };
        auto storeOf = [&](ManagedObject* o) -> XmlStore* {
            return o->inserted_ ? primary : coordinator_->storeForIdentifier(o->id_.storeIdentifier());
        };

        QHash<XmlStore*, StoreCoordinator::Change> changes;
        for (auto* o : inserted_ + updated) {
            XmlStore* store = storeOf(o);
            if (!store) {
                if (error)
                    *error = VMRError{kCocoaErrorDomain, kStoreSaveError,
                                      {{kErrorDescriptionKey, stringWithFormat("The store of %@ has been closed.", o->description())}}};
                return false;
            }
            StoreRow row;
            row.entity = o->entity_.name();
            for (const auto& a : o->entity_.attributes()) {
                const QVariant v = o->values_.value(a.name);
                // Missing values are left out of the row, as are transient attributes.
                if (!a.transient && v.isValid())
                    row.attributes.insert(a.name, v);
            }
            for (const auto& r : o->entity_.relationships()) {
                const auto& rel = o->relations_[r.name];
                QList<qint64> numbers;
                if (rel.loaded) {
                    // A row holds bare numbers without a store identifier, so it can refer only to
                    // targets in its own store. Deleted targets are left out.
                    for (auto* t : rel.current) {
                        const ObjectID id = idOf(t);
                        if (!t->deleted_ && !id.isTemporary() && id.storeIdentifier() == store->identifier())
                            numbers.append(id.number());
                    }
                } else {
                    // Unloaded relationships are carried over from their stored ids without
                    // loading them, minus targets deleted in this context.
                    for (const auto& id : rel.committed) {
                        ManagedObject* t = registered_.value(id);
                        if (!(t && t->deleted_))
                            numbers.append(id.number());
                    }
                }
                if (!numbers.isEmpty())
                    row.relationships.insert(r.name, numbers);
            }
            auto& c = changes[store];
            c.store = store;
            const qint64 number = idOf(o).number();
            c.upserts.insert(number, row);
            // For rows that already exist, the version this object holds goes along as the
            // expected one. A new row has none.
            if (!o->inserted_)
                c.expectedVersion.insert(number, o->rowVersion_);
        }
        for (auto* o : deleted_) {
            XmlStore* store = storeOf(o);
            if (!store)
                continue; // its store is gone, and so is the object
            auto& c = changes[store];
            c.store = store;
            c.deletions.append(o->id_.number());
            c.expectedVersion.insert(o->id_.number(), o->rowVersion_);
        }
        QList<StoreCoordinator::Change> list = changes.values();
        // On failure the ids, flags and change lists are still as they were, so the changes remain
        // for another save.
        if (!coordinator_->commit(list, error))
            return false;

        // Points into list, which must stay unchanged while this table is in use.
        QHash<XmlStore*, const StoreCoordinator::Change*> written;
        for (const auto& c : list)
            written.insert(c.store, &c);
        QList<ObjectID> insertedIDs, updatedIDs, deletedIDs;
        // Moves the new objects to their permanent ids first. The loop over saved objects stores
        // the ids of relationship targets, and a temporary id taken there would lead nowhere
        // later.
        for (auto* o : inserted_) {
            registered_.remove(o->id_);
            o->id_ = newIDs.value(o);
            registered_.insert(o->id_, o);
            requestedNumbers_.remove(o);
            insertedIDs.append(o->id_);
        }
        for (auto* o : updated)
            updatedIDs.append(o->id_);
        saved = inserted_ + updated;
        for (auto* o : saved) {
            o->inserted_ = false;
            o->committed_ = o->values_;
            // storeOf() now goes by the permanent id, since inserted_ has just been cleared. The
            // version comes from the committed change, so the next save expects the row as this
            // one left it.
            if (const auto* c = written.value(storeOf(o)))
                o->rowVersion_ = c->upserts.value(o->id_.number()).version;
            for (auto it = o->relations_.begin(); it != o->relations_.end(); ++it) {
                if (it->loaded) {
                    it->committed.clear();
                    for (auto* t : it->current)
                        if (!t->deleted_)
                            it->committed.append(t->id_);
                } else {
                    // Needs the deleted objects to be registered still, which is why they are
                    // unregistered only after this loop.
                    it->committed.removeIf([&](const ObjectID& id) {
                        ManagedObject* t = registered_.value(id);
                        return t && t->deleted_;
                    });
                }
            }
        }
        for (auto* o : deleted_) {
            deletedIDs.append(o->id_);
            registered_.remove(o->id_);
            o->context_ = nullptr;
        }
        // The flags must be reset together with touched_. An object left marked would not be
        // listed by objectChanged() again, and its later edits would miss the next save.
        for (auto* o : touched_)
            o->tracked_ = false;
        inserted_.clear();
        deleted_.clear();
        touched_.clear();
        // Called once the lists are empty, so changes made in didSave() count towards the next
        // save.
        for (auto* o : saved)
            o->didSave();
        info.insert(kInsertedObjectsKey, asVariants(insertedIDs));
        info.insert(kUpdatedObjectsKey, asVariants(updatedIDs));
        info.insert(kDeletedObjectsKey, asVariants(deletedIDs));
    }
    // Unlike the change notification, this one carries ids instead of object pointers; the new
    // objects appear under their permanent ids.
    NotificationCenter::defaultCenter().postNotification(kObjectContextDidSaveNotification, this, info);
    return true;
}

