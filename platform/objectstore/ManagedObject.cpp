/*
 * Keeps one graph object's values and relationships beside the state last committed, loads them
 * from the store on first access, and finds changes by comparing the two. Values are read and
 * changed under the context's lock, held by Guard. A setter checks its input, edits the state
 * while noting each step in a Pending list, and hands that list to announce once the lock is
 * released. Relationship edits run through relate and unrelate, which bring both ends in step by
 * way of linkSide and unlinkSide.
 */
#include "ManagedObject.h"

#include "ObjectContext.h"
#include "XmlStore.h"

#include "Format.h"
#include "VMRException.h"

#include <mutex>

namespace {

// Function-local statics are built on first use, so a class can be registered from another file's
// static initialiser, whatever the initialisation order.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

QHash<QString, ManagedObject::Factory>& registry()
{
    static QHash<QString, ManagedObject::Factory> r;
    return r;
}

// The context's lock for the length of one call; none for an object whose context is gone.
class Guard {
public:
    // Keeps its own copy of the pointer, so the destructor unlocks the context that was locked
    // even if the object's context_ is cleared in between. Guards nest, as when hasChanges calls
    // isUpdated, so the context's lock has to be recursive.
    explicit Guard(ObjectContext* context)
    {
        if (context) {
            context->lock();
            context_ = context;
        }
    }
    ~Guard()
    {
        if (context_)
            context_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    ObjectContext* context_ = nullptr;
};

// An invalid variant stands for nil and equals only another invalid one, so going from nil to 0 or
// to an empty string counts as a change.
bool sameValue(const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    return a == b;
}

QList<ObjectID> idsOf(const QList<ManagedObject*>& objects)
{
    QList<ObjectID> ids;
    for (auto* o : objects)
        ids.append(o->objectID());
    return ids;
}

// Compares without regard to order but counts duplicates: [1,2] and [2,1] match, while [1,1] and
// [1,2] do not, because the second 1 finds nothing left to remove. b is a copy since it is used up
// on the way.
bool sameMembers(QList<ObjectID> a, QList<ObjectID> b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& id : a)
        if (!b.removeOne(id))
            return false;
    return true;
}

} // namespace

void ManagedObject::registerClass(const QString& className, Factory factory)
{
    std::lock_guard lock(registryMutex());
    registry().insert(className, std::move(factory));
}

bool ManagedObject::isClassRegistered(const QString& className)
{
    std::lock_guard lock(registryMutex());
    return registry().contains(className);
}

// Returns a copy, so the caller can run the factory without holding the registry's lock. An
// unregistered name gives an empty function, which must be tested before it is called.
ManagedObject::Factory ManagedObject::factoryFor(const QString& className)
{
    std::lock_guard lock(registryMutex());
    return registry().value(className);
}

ManagedObject::ManagedObject(const EntityDescription& entity, ObjectContext* context) : entity_(entity), context_(context)
{
}

ManagedObject::~ManagedObject() = default;

ObjectContext* ManagedObject::managedObjectContext() const { return context_; }

ObjectID ManagedObject::objectID() const
{
    Guard g(context_);
    return id_;
}

const AttributeDescription* ManagedObject::attributeOrThrow(const QString& key) const
{
    const AttributeDescription* a = entity_.attribute(key);
    if (!a)
        throw VMRException(QStringLiteral("NSUnknownKeyException"),
                           stringWithFormat("the entity %@ is not key value coding-compliant for the key \"%@\".",
                                            entity_.name(), key));
    return a;
}

// The caller states which kind it expects: asking object() for a to-many key throws the
// invalid-argument exception, not the unknown-key one.
const RelationshipDescription* ManagedObject::relationshipOrThrow(const QString& key, bool toMany) const
{
    const RelationshipDescription* r = entity_.relationship(key);
    if (!r)
        throw VMRException(QStringLiteral("NSUnknownKeyException"),
                           stringWithFormat("the entity %@ is not key value coding-compliant for the key \"%@\".",
                                            entity_.name(), key));
    if (r->toMany != toMany)
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("%@.%@ is a %@ relationship", entity_.name(), key,
                                            r->toMany ? "to-many" : "to-one"));
    return r;
}

// Refuses as soon as deleted_ is set, and also when the context is gone. Setters call it before
// they touch any state.
void ManagedObject::checkWritable() const
{
    if (!context_ || deleted_)
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("%@ has been deleted and cannot be changed", id_.description()));
}

// Null passes, because it clears a to-one relationship; addObject refuses it by itself. The entity
// must match the destination by exact name, which lets relate look up the inverse on the target's
// own entity.
void ManagedObject::checkTarget(const RelationshipDescription& rel, ManagedObject* target) const
{
    if (!target)
        return;
    if (target->context_ != context_)
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("Illegal attempt to establish a relationship '%@' between objects in "
                                            "different contexts",
                                            rel.name));
    if (target->entity_.name() != rel.destinationEntity)
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("%@.%@ takes %@ objects, not %@", entity_.name(), rel.name,
                                            rel.destinationEntity, target->entity_.name()));
    if (target->deleted_)
        throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                           stringWithFormat("%@ has been deleted and cannot be related", target->id_.description()));
}

// Fills a fault from the store and does nothing for a loaded object. It is const because reading a
// value may trigger it. When the row cannot be had it throws before changing anything, so the
// object stays a fault and a later access tries again.
void ManagedObject::fire() const
{
    if (!fault_)
        return;
    auto* self = const_cast<ManagedObject*>(this);
    StoreRow row;
    auto coordinator = context_ ? context_->persistentStoreCoordinator() : nullptr;
    if (!coordinator || !coordinator->row(id_.storeIdentifier(), id_.number(), &row))
        throw VMRException(QStringLiteral("NSObjectInaccessibleException"),
                           stringWithFormat("could not fulfill a fault for '%@'", id_.description()));
    self->load(row);
    // Cleared before the hook runs; otherwise an awakeFromFetch that reads a value would come back
    // here and load again without end.
    self->fault_ = false;
    self->awakeFromFetch();
}

// Replaces values and committed values with the same row, so the object starts out unchanged.
// Relationships get their target ids only, in the row's order, and stay unloaded until relation()
// needs the objects. The ids are built with this object's store identifier, so both ends lie in
// one store.
void ManagedObject::load(const StoreRow& row)
{
    values_ = row.attributes;
    committed_ = values_;
    rowVersion_ = row.version;
    relations_.clear();
    for (const auto& rel : entity_.relationships()) {
        Relation r;
        for (qint64 n : row.relationships.value(rel.name))
            r.committed.append(ObjectID::permanent(id_.storeIdentifier(), rel.destinationEntity, n));
        relations_.insert(rel.name, r);
    }
}

// Turns the committed ids into objects on first use and returns the live entry, which linkSide and
// unlinkSide edit in place. fire() has to come first, since load() clears the hash and would leave
// an earlier reference dangling.
ManagedObject::Relation& ManagedObject::relation(const RelationshipDescription& rel) const
{
    fire();
    Relation& r = relations_[rel.name];
    if (!r.loaded) {
        r.current.clear();
        for (const auto& id : r.committed) {
            ManagedObject* o = context_ ? context_->objectWithID(id) : nullptr;
            // Deleted targets are left out. With committed ids 1 and 2 and object 2 deleted,
            // current holds only object 1, and differsFromCommitted then reports the relationship
            // as changed.
            if (o && !o->deleted_)
                r.current.append(o);
        }
        r.loaded = true;
    }
    return r;
}

QVariant ManagedObject::relationValue(const RelationshipDescription& rel) const
{
    const Relation& r = relation(rel);
    if (rel.toMany)
        return QVariant::fromValue(r.current);
    return r.current.isEmpty() ? QVariant() : QVariant::fromValue(r.current.first());
}

QVariant ManagedObject::value(const QString& key) const
{
    Guard g(context_);
    if (const AttributeDescription* a = entity_.attribute(key)) {
        fire();
        return values_.value(a->name);
    }
    if (const RelationshipDescription* r = entity_.relationship(key))
        return relationValue(*r);
    // Both lookups have failed by now, so this throws the unknown-key exception; the return below
    // is not reached.
    attributeOrThrow(key);
    return {};
}

// Loads the object first, so that old is the stored value and the later load cannot overwrite the
// new one. Setting an equal value marks nothing as changed and notifies nobody. Nil is kept as a
// missing key in values_.
void ManagedObject::setAttribute(const AttributeDescription& attr, const QVariant& coerced, Pending& pending)
{
    fire();
    const QVariant old = values_.value(attr.name);
    if (sameValue(old, coerced))
        return;
    if (coerced.isValid())
        values_.insert(attr.name, coerced);
    else
        values_.remove(attr.name);
    if (context_)
        context_->objectChanged(this);
    pending.append({this, attr.name, old, coerced});
}

void ManagedObject::setValue(const QString& key, const QVariant& value)
{
    // Lives outside the locked block so that announce runs after Guard has let go; observers may
    // then call back or wait for other threads without this call holding the lock. The other
    // setters follow the same pattern.
    Pending pending;
    {
        Guard g(context_);
        checkWritable();
        if (const AttributeDescription* a = entity_.attribute(key)) {
            QVariant coerced;
            QString why;
            if (!a->coerce(value, &coerced, &why))
                throw VMRException(QStringLiteral("NSInvalidArgumentException"), why);
            setAttribute(*a, coerced, pending);
        } else if (const RelationshipDescription* r = entity_.relationship(key)) {
            if (r->toMany) {
                const auto targets = value.isValid() ? value.value<QList<ManagedObject*>>() : QList<ManagedObject*>();
                // Every target is checked before the first edit, so a refused one leaves the
                // relationship as it was.
                for (auto* t : targets)
                    checkTarget(*r, t);
                Relation& rel = relation(*r);
                // Walks a copy because unrelate removes from rel.current. Objects that stay keep
                // their place and new ones go to the end: current [A,B] set to [C,B] drops A, then
                // appends C, giving [B,C]. Nulls and duplicates in targets are skipped by relate.
                for (auto* t : QList<ManagedObject*>(rel.current))
                    if (!targets.contains(t))
                        unrelate(*r, t, pending);
                for (auto* t : targets)
                    relate(*r, t, pending);
            } else {
                ManagedObject* target = value.isValid() ? value.value<ManagedObject*>() : nullptr;
                checkTarget(*r, target);
                relate(*r, target, pending);
            }
        } else {
            attributeOrThrow(key);
        }
    }
    announce(pending);
}

void ManagedObject::setValuesForKeys(const QVariantMap& values)
{
    Pending pending;
    {
        Guard g(context_);
        checkWritable();
        // Collects the converted values first, so an unknown key or a value that cannot be
        // converted throws while the object is still untouched. The map is walked in key order, so
        // changes are announced in that order too.
        QList<std::pair<const AttributeDescription*, QVariant>> checked;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (entity_.relationship(it.key()))
                throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                                   stringWithFormat("%@ is a relationship; set it on its own", it.key()));
            const AttributeDescription* a = attributeOrThrow(it.key());
            QVariant coerced;
            QString why;
            if (!a->coerce(it.value(), &coerced, &why))
                throw VMRException(QStringLiteral("NSInvalidArgumentException"), why);
            checked.append({a, coerced});
        }
        for (const auto& [a, v] : checked)
            setAttribute(*a, v, pending);
    }
    announce(pending);
}

ManagedObject* ManagedObject::object(const QString& key) const
{
    Guard g(context_);
    const Relation& r = relation(*relationshipOrThrow(key, false));
    return r.current.isEmpty() ? nullptr : r.current.first();
}

void ManagedObject::setObject(const QString& key, ManagedObject* target)
{
    Pending pending;
    {
        Guard g(context_);
        checkWritable();
        const RelationshipDescription* r = relationshipOrThrow(key, false);
        checkTarget(*r, target);
        relate(*r, target, pending);
    }
    announce(pending);
}

QList<ManagedObject*> ManagedObject::objects(const QString& key) const
{
    Guard g(context_);
    return relation(*relationshipOrThrow(key, true)).current;
}

void ManagedObject::addObject(const QString& key, ManagedObject* target)
{
    Pending pending;
    {
        Guard g(context_);
        checkWritable();
        const RelationshipDescription* r = relationshipOrThrow(key, true);
        if (!target)
            throw VMRException(QStringLiteral("NSInvalidArgumentException"),
                               stringWithFormat("cannot add nil to %@.%@", entity_.name(), key));
        checkTarget(*r, target);
        relate(*r, target, pending);
    }
    announce(pending);
}

void ManagedObject::removeObject(const QString& key, ManagedObject* target)
{
    Pending pending;
    {
        Guard g(context_);
        checkWritable();
        const RelationshipDescription* r = relationshipOrThrow(key, true);
        // An object that is not in the relationship is ignored by unrelate, so no check of its
        // entity or context is needed.
        if (target)
            unrelate(*r, target, pending);
    }
    announce(pending);
}

void ManagedObject::setObjects(const QString& key, const QList<ManagedObject*>& targets)
{
    // setValue accepts any kind of key; this check limits the call to to-many relationships.
    relationshipOrThrow(key, true);
    setValue(key, QVariant::fromValue(targets));
}

// Edits this end only, so a call without its counterpart on the target leaves the two ends
// disagreeing; relate makes both calls. A target that is already linked causes no change and no
// notification.
void ManagedObject::linkSide(const RelationshipDescription& rel, ManagedObject* target, Pending& pending)
{
    Relation& r = relation(rel);
    // Taken before the edit. The variant holds its own list, so the append below does not alter
    // the old value that observers receive.
    const QVariant old = relationValue(rel);
    if (rel.toMany) {
        if (r.current.contains(target))
            return;
        r.current.append(target);
    } else {
        if (r.current.value(0, nullptr) == target)
            return;
        r.current = {target};
    }
    if (context_)
        context_->objectChanged(this);
    pending.append({this, rel.name, old, relationValue(rel)});
}

void ManagedObject::unlinkSide(const RelationshipDescription& rel, ManagedObject* target, Pending& pending)
{
    Relation& r = relation(rel);
    if (!r.current.contains(target))
        return;
    const QVariant old = relationValue(rel);
    r.current.removeAll(target);
    if (context_)
        context_->objectChanged(this);
    pending.append({this, rel.name, old, relationValue(rel)});
}

// Frees both ends from earlier partners before linking. Moving W from P1 to P2 through its to-one
// owner, with a to-many inverse, records four steps: W's owner becomes nil, P1 loses W, P2 gains
// W, W's owner becomes P2. Observers of W's owner therefore hear two changes. A null target on a
// to-one relationship stops after the unlinking.
void ManagedObject::relate(const RelationshipDescription& rel, ManagedObject* target, Pending& pending)
{
    Relation& r = relation(rel);
    if (!rel.toMany) {
        ManagedObject* old = r.current.value(0, nullptr);
        if (old == target)
            return;
        if (old)
            unrelate(rel, old, pending);
        if (!target)
            return;
    } else if (!target || r.current.contains(target)) {
        return;
    }
    if (!rel.inverseName.isEmpty()) {
        const RelationshipDescription* inv = target->entity_.relationship(rel.inverseName);
        // A to-one inverse can hold one partner. If P2 adds W while W still belongs to P1, P1 must
        // drop W here, or W would stay in P1's list while pointing to P2.
        if (!inv->toMany) {
            // The target leaves the object it belonged to.
            ManagedObject* partner = target->relation(*inv).current.value(0, nullptr);
            if (partner && partner != this)
                partner->unrelate(rel, target, pending);
        }
        target->linkSide(*inv, this, pending);
    }
    linkSide(rel, target, pending);
}

// The membership test makes this a no-op for unrelated objects, so callers need not check first.
// As in relate, a named inverse must exist in the target's entity.
void ManagedObject::unrelate(const RelationshipDescription& rel, ManagedObject* target, Pending& pending)
{
    if (!relation(rel).current.contains(target))
        return;
    unlinkSide(rel, target, pending);
    if (!rel.inverseName.isEmpty())
        target->unlinkSide(*target->entity_.relationship(rel.inverseName), this, pending);
}

// Must be called without the lock. The whole edit is finished by then, so value() may already be
// ahead of the step being reported, such as the nil in the middle of a move.
void ManagedObject::announce(const Pending& pending)
{
    for (const auto& p : pending)
        p.object->didChangeValueForKey(p.key, p.oldValue, p.newValue);
}

bool ManagedObject::differsFromCommitted(const QString& key) const
{
    if (entity_.attribute(key))
        return !sameValue(values_.value(key), committed_.value(key));
    // A relationship that was never read cannot have been edited, so it counts as unchanged
    // without loading its objects.
    auto it = relations_.constFind(key);
    if (it == relations_.constEnd() || !it->loaded)
        return false;
    return !sameMembers(idsOf(it->current), it->committed);
}

bool ManagedObject::isInserted() const
{
    Guard g(context_);
    return inserted_;
}

bool ManagedObject::isDeleted() const
{
    Guard g(context_);
    return deleted_;
}

bool ManagedObject::isFault() const
{
    Guard g(context_);
    return fault_;
}

// Answers from the present state and never loads the object; a fault has read none of its
// relationships.
bool ManagedObject::hasFaultForRelationship(const QString& key) const
{
    Guard g(context_);
    const RelationshipDescription* r = entity_.relationship(key);
    if (!r)
        attributeOrThrow(key);
    if (fault_)
        return true;
    auto it = relations_.constFind(key);
    return it == relations_.constEnd() || !it->loaded;
}

bool ManagedObject::isUpdated() const
{
    Guard g(context_);
    // A fault holds no edits, so it is answered here without going to the store.
    if (!context_ || inserted_ || deleted_ || fault_)
        return false;
    for (const auto& a : entity_.attributes())
        if (differsFromCommitted(a.name))
            return true;
    for (const auto& r : entity_.relationships())
        if (differsFromCommitted(r.name))
            return true;
    return false;
}

// Once a saved deletion has cleared the context, the flags no longer count as changes.
bool ManagedObject::hasChanges() const
{
    Guard g(context_);
    return (context_ && (inserted_ || deleted_)) || isUpdated();
}

QVariantMap ManagedObject::changedValues() const
{
    Guard g(context_);
    QVariantMap changes;
    if (fault_)
        return changes;
    for (const auto& a : entity_.attributes()) {
        // An inserted object has no stored state to compare with, so its valid values are listed
        // and nil ones left out. For others, an attribute set to nil appears with an invalid
        // value.
        if (inserted_ ? values_.value(a.name).isValid() : differsFromCommitted(a.name))
            changes.insert(a.name, values_.value(a.name));
    }
    for (const auto& r : entity_.relationships()) {
        auto it = relations_.constFind(r.name);
        if (it == relations_.constEnd() || !it->loaded)
            continue;
        if (inserted_ ? !it->current.isEmpty() : differsFromCommitted(r.name))
            changes.insert(r.name, relationValue(r));
    }
    return changes;
}

// Loads a fault first, unlike changedValues. Relationships are answered from the committed ids, so
// their target objects are not fetched.
QVariantMap ManagedObject::committedValues(const QStringList& keys) const
{
    Guard g(context_);
    fire();
    QVariantMap result;
    // The default covers attributes only; relationships must be asked for by key.
    const QStringList wanted = keys.isEmpty() ? entity_.attributeNames() : keys;
    for (const QString& key : wanted) {
        if (entity_.attribute(key)) {
            result.insert(key, committed_.value(key));
        } else if (const RelationshipDescription* r = entity_.relationship(key)) {
            const QList<ObjectID> ids = relations_.value(key).committed;
            if (r->toMany)
                result.insert(key, QVariant::fromValue(ids));
            else
                result.insert(key, ids.isEmpty() ? QVariant() : QVariant::fromValue(ids.first()));
        } else {
            attributeOrThrow(key);
        }
    }
    return result;
}

QString ManagedObject::description() const
{
    Guard g(context_);
    // The three texts go into one arg() call, so a percent sign inside a name or id is not taken
    // for a placeholder. Printing does not load a fault.
    return QStringLiteral("<%1 %2%3>").arg(entity_.name(), id_.description(),
                                           fault_ ? QStringLiteral(" fault") : QString());
}
