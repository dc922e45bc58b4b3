#pragma once
// A scratch pad of managed objects over a StoreCoordinator: insert, fetch, change and delete
// objects, then save the changes into the stores in one step. Each context has its own copies
// of the objects; a save becomes visible to other contexts when they next fetch or fault an
// object, and a save that would overwrite a change another context saved in between fails
// with kStoreMergeError.
//
// Threads: every call takes the context's recursive lock; lock()/unlock() (or Locker) group
// several calls. Notifications (kObjectContextObjectsDidChangeNotification after
// processPendingChanges, kObjectContextDidSaveNotification after a save) are posted on the
// default NotificationCenter with the context as sender, on the calling thread.
//
// Delete rules apply at deleteObject(): nullify and cascade at once, deny at save (the save
// fails while the relationship is not empty); noAction leaves the other side alone and the
// store drops references to objects that no longer exist.

#include "ManagedObject.h"
#include "ObjectID.h"
#include "StoreCoordinator.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class UndoManager;

inline const QString kObjectContextObjectsDidChangeNotification = QStringLiteral("NSManagedObjectContextObjectsDidChangeNotification");
inline const QString kObjectContextDidSaveNotification = QStringLiteral("NSManagedObjectContextDidSaveNotification");
// userInfo keys of both: QVariantList of ManagedObject* (did-change) or of ObjectID (did-save).
inline const QString kInsertedObjectsKey = QStringLiteral("inserted");
inline const QString kUpdatedObjectsKey = QStringLiteral("updated");
inline const QString kDeletedObjectsKey = QStringLiteral("deleted");
// userInfo keys of validation errors.
inline const QString kValidationKeyErrorKey = QStringLiteral("NSValidationErrorKey");
inline const QString kValidationObjectErrorKey = QStringLiteral("NSValidationErrorObject");

struct SortDescriptor {
    QString key;
    bool ascending = true;
};

struct FetchRequest {
    QString entityName;
    // Keeps the objects it answers true for; none keeps all.
    std::function<bool(const ManagedObject&)> predicate;
    // Nil sorts first; strings compare by code point, numbers and dates by value.
    QList<SortDescriptor> sortDescriptors;
    // Used when given, instead of sortDescriptors.
    std::function<bool(const ManagedObject&, const ManagedObject&)> lessThan;
    int fetchOffset = 0;
    int fetchLimit = 0; // 0: no limit
    // Also answer unsaved inserted objects and leave out unsaved deletions.
    bool includesPendingChanges = true;
};

class ObjectContext {
public:
    explicit ObjectContext(std::shared_ptr<StoreCoordinator> coordinator = nullptr);
    ~ObjectContext();
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;

    std::shared_ptr<StoreCoordinator> persistentStoreCoordinator() const;
    void setPersistentStoreCoordinator(std::shared_ptr<StoreCoordinator> coordinator);
    std::shared_ptr<const ObjectModel> model() const;

    // A new object of the entity with its defaults set; throws "NSInvalidArgumentException" for
    // an entity the model does not have or a context without coordinator.
    ManagedObject* insertNewObject(const QString& entityName);
    template <typename T>
    T* insertNewObject(const QString& entityName)
    {
        return dynamic_cast<T*>(insertNewObject(entityName));
    }
    void deleteObject(ManagedObject* object);

    // Throws "NSInvalidArgumentException" for an unknown entity; an error only from the stores.
    QList<ManagedObject*> fetch(const FetchRequest& request, VMRError* error = nullptr);
    qsizetype count(const FetchRequest& request, VMRError* error = nullptr);

    // The registered object, or a fault for an object of the stores; nullptr when there is none.
    ManagedObject* objectWithID(const ObjectID& id);
    // As objectWithID, loaded; nullptr and kStoreReferentialIntegrityError when it does not exist.
    ManagedObject* existingObject(const ObjectID& id, VMRError* error = nullptr);

    QList<ManagedObject*> insertedObjects() const;
    QList<ManagedObject*> updatedObjects() const;
    QList<ManagedObject*> deletedObjects() const;
    QList<ManagedObject*> registeredObjects() const;
    bool hasChanges() const;

    // Posts kObjectContextObjectsDidChangeNotification for the changes since the last call.
    void processPendingChanges();
    // Validates and writes every change; on failure nothing is written, the changes stay in the
    // context and error says why (validation 1550-1600, merge 133020, no store 134030, file
    // errors).
    bool save(VMRError* error = nullptr);

    // Undo manager for callers that register their own undo; the context registers none itself.
    UndoManager* undoManager() const;
    void setUndoManager(std::shared_ptr<UndoManager> undoManager);

    void lock();
    void unlock();
    bool tryLock();

    class Locker {
    public:
        explicit Locker(ObjectContext* context) : context_(context) { context_->lock(); }
        ~Locker() { context_->unlock(); }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        ObjectContext* context_;
    };

private:
    friend class ManagedObject;
    friend class MigrationManager;

    ManagedObject* create(const EntityDescription& entity);
    ManagedObject* materialize(const ObjectID& id, const StoreRow* row);
    void objectChanged(ManagedObject* object);
    void deleteRecursively(ManagedObject* object, QList<ManagedObject::PendingChange>& pending);
    bool validate(VMRError* error);

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<StoreCoordinator> coordinator_;
    std::shared_ptr<UndoManager> undoManager_;
    std::vector<std::unique_ptr<ManagedObject>> owned_;
    QHash<ObjectID, ManagedObject*> registered_;
    QList<ManagedObject*> inserted_;
    QList<ManagedObject*> deleted_;
    QList<ManagedObject*> touched_;
    QList<ManagedObject*> pendingInserted_, pendingUpdated_, pendingDeleted_;
    // Numbers wanted for objects inserted by a migration, so that identifiers carry over.
    QHash<ManagedObject*, qint64> requestedNumbers_;
};
