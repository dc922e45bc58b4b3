#pragma once
// Joins a model to its store files. Contexts made on a coordinator fetch from its stores and save
// into them; several contexts (on several threads) may share one coordinator. Thread-safe: every
// call takes the coordinator's lock.
//
// Opening a store file with a model whose version hash differs from the one the file was written
// with fails with kStoreIncompatibleVersionHashError (134100), touching nothing, unless one of the
// options below says to read it by name.

#include "ObjectModel.h"
#include "XmlStore.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

// Options of addStore(), each set to true to take effect.
// Read a store of another model version by name: entities and attributes that the model knows
// are taken (values converted to the model's types), the rest is dropped and listed in
// XmlStore::droppedOnOpen(). The file keeps its old form until the next save.
inline const QString kMigratePersistentStoresAutomaticallyOption = QStringLiteral("NSMigratePersistentStoresAutomaticallyOption");
inline const QString kIgnorePersistentStoreVersioningOption = QStringLiteral("NSIgnorePersistentStoreVersioningOption");
// Open without ever writing: no file is made for a missing store and saves fail.
inline const QString kReadOnlyPersistentStoreOption = QStringLiteral("NSReadOnlyPersistentStoreOption");

class StoreCoordinator {
public:
    explicit StoreCoordinator(std::shared_ptr<const ObjectModel> model);
    ~StoreCoordinator();
    StoreCoordinator(const StoreCoordinator&) = delete;
    StoreCoordinator& operator=(const StoreCoordinator&) = delete;

    const std::shared_ptr<const ObjectModel>& model() const { return model_; }

    // Opens the store file at path (one that does not exist is created empty at once, unless
    // read-only). Answers the store, owned by the coordinator, or nullptr with the error: 134100
    // for another model version, 259 for a file that is not a store or does not fit the model,
    // 134080 for a path already open here, file errors for unreadable or unwritable files.
    XmlStore* addStore(const QString& path, const QVariantMap& options = {}, VMRError* error = nullptr);
    // Closes the store; contexts keep the objects they have, but can no longer save or fault them.
    bool removeStore(XmlStore* store, VMRError* error = nullptr);
    QList<XmlStore*> stores() const;
    XmlStore* storeForPath(const QString& path) const;
    XmlStore* storeForIdentifier(const QString& identifier) const;

private:
    friend class ObjectContext;
    friend class ManagedObject;
    friend class MigrationManager;

    struct Change {
        XmlStore* store = nullptr;
        QHash<qint64, StoreRow> upserts;       // new or changed rows (version ignored)
        QHash<qint64, quint64> expectedVersion; // rows that must still be at this version
        QList<qint64> deletions;
    };

    // Row of an object, copied under the lock; false when the store or the row is gone.
    bool row(const QString& storeIdentifier, qint64 number, StoreRow* out) const;
    // Rows of one entity in all stores, in number order per store.
    QList<std::pair<std::pair<QString, qint64>, StoreRow>> rowsOfEntity(const QString& entity) const;
    // Hands out new object numbers of a store; a requested number is given when it is free.
    qint64 reserveNumber(XmlStore* store, qint64 requested);
    void setStoreIdentifier(XmlStore* store, const QString& identifier);
    // Writes the changes of one save; nothing changes when one store fails (stores already
    // written stay written: one save normally touches one store).
    bool commit(QList<Change>& changes, VMRError* error);

    std::shared_ptr<const ObjectModel> model_;
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<XmlStore>> stores_;
    QHash<XmlStore*, QSet<qint64>> reserved_;
};
