#pragma once
// One object of the graph: the values of an entity's attributes and the objects its relationships
// lead to, with the changes made since it was fetched or last saved. Objects are made and owned by
// their ObjectContext (insertNewObject, fetch, objectWithID) and stay valid as long as that
// context lives, also after they were deleted (their context is then nullptr once the deletion
// is saved). Subclasses registered under an entity's class name are made for that entity.
//
// Setting a relationship keeps its inverse in step. Observers (Observable) hear every change of
// an attribute or relationship under its key, on the changing thread, after the context's lock
// was released. Every call takes the context's lock, so an object may be used from several
// threads; a sequence of calls that must not interleave is wrapped in ObjectContext::lock().
//
// Misuse throws VMRException: "NSUnknownKeyException" for keys the entity does not have,
// "NSInvalidArgumentException" for values of the wrong type or range, objects of another
// context or entity, and changes to an object whose deletion was saved;
// "NSObjectInaccessibleException" when a fault's data is gone from its store.

#include "ObjectID.h"
#include "ObjectModel.h"
#include "Observable.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <concepts>
#include <functional>
#include <memory>

class ObjectContext;
struct StoreRow;

class ManagedObject : public Observable {
public:
    using Factory = std::function<std::unique_ptr<ManagedObject>(const EntityDescription&, ObjectContext*)>;

    // Process-wide registry of subclasses by class name; thread-safe.
    static void registerClass(const QString& className, Factory factory);
    template <typename T>
        requires std::derived_from<T, ManagedObject> && std::constructible_from<T, const EntityDescription&, ObjectContext*>
    static void registerClass(const QString& className)
    {
        registerClass(className, [](const EntityDescription& e, ObjectContext* c) -> std::unique_ptr<ManagedObject> {
            return std::make_unique<T>(e, c);
        });
    }
    static bool isClassRegistered(const QString& className);

    // Called by the context's factory only.
    ManagedObject(const EntityDescription& entity, ObjectContext* context);
    ~ManagedObject() override;

    const EntityDescription& entity() const { return entity_; }
    QString entityName() const { return entity_.name(); }
    ObjectContext* managedObjectContext() const;
    ObjectID objectID() const;

    // An attribute's value (invalid for nil); for a relationship, the object (ManagedObject*) or
    // the list of objects (QList<ManagedObject*>).
    QVariant value(const QString& key) const;
    QVariant valueForKey(const QString& key) const override { return value(key); }
    // Sets an attribute, converted to its type (see AttributeDescription::coerce); a relationship
    // key takes a ManagedObject* or a QList<ManagedObject*>.
    void setValue(const QString& key, const QVariant& value);
    // Checks every value first, then sets them all; nothing is set when one is refused.
    void setValuesForKeys(const QVariantMap& values);

    // To-one relationships.
    ManagedObject* object(const QString& key) const;
    void setObject(const QString& key, ManagedObject* target);
    // To-many relationships; the order is the order of adding (and of the store file).
    QList<ManagedObject*> objects(const QString& key) const;
    void addObject(const QString& key, ManagedObject* target);
    void removeObject(const QString& key, ManagedObject* target);
    void setObjects(const QString& key, const QList<ManagedObject*>& targets);

    bool isInserted() const;
    // Registered, not inserted, and some value differs from the committed one.
    bool isUpdated() const;
    bool isDeleted() const;
    bool hasChanges() const;
    // Not loaded yet: the first access of a value loads it from the store.
    bool isFault() const;
    // True while the relationship has not been read (its objects are not loaded through it).
    bool hasFaultForRelationship(const QString& key) const;
    // Keys whose values differ from the committed ones, with the new values (relationships as in
    // value()); for an inserted object every key that has a value.
    QVariantMap changedValues() const;
    // Attribute values as last fetched or saved (all attributes when keys is empty); relationships
    // as the ObjectID or QList<ObjectID> they led to.
    QVariantMap committedValues(const QStringList& keys = {}) const;

    QString description() const;

protected:
    // After insertion into a context (defaults are set).
    virtual void awakeFromInsert() {}
    // After the object's values were loaded from its store.
    virtual void awakeFromFetch() {}
    // Before the context saves a change of the object; changes made here are saved too.
    virtual void willSave() {}
    // After the save that wrote the object.
    virtual void didSave() {}

private:
    friend class ObjectContext;
    friend class MigrationManager;

    struct Relation {
        bool loaded = false;
        QList<ObjectID> committed;
        QList<ManagedObject*> current;
    };
    struct PendingChange {
        ManagedObject* object;
        QString key;
        QVariant oldValue;
        QVariant newValue;
    };
    using Pending = QList<PendingChange>;

    static Factory factoryFor(const QString& className);
    const AttributeDescription* attributeOrThrow(const QString& key) const;
    const RelationshipDescription* relationshipOrThrow(const QString& key, bool toMany) const;
    void checkWritable() const;
    void checkTarget(const RelationshipDescription& rel, ManagedObject* target) const;
    void fire() const;
    void load(const StoreRow& row);
    Relation& relation(const RelationshipDescription& rel) const;
    QVariant relationValue(const RelationshipDescription& rel) const;
    // Changes of one side only; both record the old and new values in pending.
    void linkSide(const RelationshipDescription& rel, ManagedObject* target, Pending& pending);
    void unlinkSide(const RelationshipDescription& rel, ManagedObject* target, Pending& pending);
    // Both sides, keeping the inverse in step.
    void relate(const RelationshipDescription& rel, ManagedObject* target, Pending& pending);
    void unrelate(const RelationshipDescription& rel, ManagedObject* target, Pending& pending);
    void setAttribute(const AttributeDescription& attr, const QVariant& coerced, Pending& pending);
    static void announce(const Pending& pending);
    bool differsFromCommitted(const QString& key) const;

    const EntityDescription& entity_;
    ObjectContext* context_ = nullptr;
    ObjectID id_;
    bool fault_ = false;
    bool inserted_ = false;
    bool deleted_ = false;
    bool tracked_ = false; // listed among the context's changed objects
    quint64 rowVersion_ = 0;
    QVariantMap values_;
    QVariantMap committed_;
    mutable QHash<QString, Relation> relations_;
    mutable bool awake_ = false;
};
Q_DECLARE_METATYPE(ManagedObject*)
Q_DECLARE_METATYPE(QList<ManagedObject*>)
