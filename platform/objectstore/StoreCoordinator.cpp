/*
 * Keeps the open stores of one model in memory and carries saves into their files. Opening a store
 * loads its rows and registers it only once that has worked; lookups and row reads then search the
 * registered stores. An object number is reserved before its row exists, and a commit turns the
 * reservation into a stored row. Each commit checks its changes against the current rows, builds a
 * new row table per store, writes it out and only then puts it in place. The methods call each
 * other while holding the lock, which works because the mutex is recursive.
 */
#include "StoreCoordinator.h"

#include <QFileInfo>

#include <algorithm>

StoreCoordinator::StoreCoordinator(std::shared_ptr<const ObjectModel> model) : model_(std::move(model)) {}

StoreCoordinator::~StoreCoordinator() = default;

// The store stays in a local unique_ptr until loading and the first write have succeeded, so any
// failure discards it and leaves stores_ as it was.
XmlStore* StoreCoordinator::addStore(const QString& path, const QVariantMap& options, VMRError* error)
{
    std::lock_guard lock(mutex_);
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (storeForPath(absolute)) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, kStoreOpenError,
                              {{kErrorFailureReasonKey, QStringLiteral("the store is already open")},
                               {kErrorFilePathKey, absolute}}};
        return nullptr;
    }
    const bool readOnly = options.value(kReadOnlyPersistentStoreOption).toBool();
    // Either option alone is enough to have the file read by name.
    const bool byName = options.value(kMigratePersistentStoresAutomaticallyOption).toBool() ||
                        options.value(kIgnorePersistentStoreVersioningOption).toBool();
    std::unique_ptr<XmlStore> store(new XmlStore(absolute, options, readOnly));
    // Looked up before the write below, which creates the file; afterwards a new store could not
    // be told from an old one.
    const bool existed = QFileInfo::exists(absolute);
    if (!store->load(*model_, byName, error))
        return nullptr;
    if (!existed && !readOnly && !store->write(*model_, {}, store->meta_.nextNumber, error))
        return nullptr;
    // The vector holds pointers, so the returned address stays good when later stores make it
    // grow. It ends with removeStore() or the coordinator.
    stores_.push_back(std::move(store));
    return stores_.back().get();
}

bool StoreCoordinator::removeStore(XmlStore* store, VMRError* error)
{
    std::lock_guard lock(mutex_);
    auto it = std::find_if(stores_.begin(), stores_.end(), [&](const auto& s) { return s.get() == store; });
    if (it == stores_.end()) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, kStoreOpenError,
                              {{kErrorFailureReasonKey, QStringLiteral("the store is not open here")}}};
        return false;
    }
    // The reservations are keyed by the store's address, so they go before the store is destroyed.
    // Left behind, they could be taken for those of a later store allocated at the same address.
    reserved_.remove(store);
    stores_.erase(it);
    return true;
}

QList<XmlStore*> StoreCoordinator::stores() const
{
    std::lock_guard lock(mutex_);
    QList<XmlStore*> list;
    for (const auto& s : stores_)
        list.append(s.get());
    return list;
}

XmlStore* StoreCoordinator::storeForPath(const QString& path) const
{
    std::lock_guard lock(mutex_);
    // Stores are kept under absolute paths, so a relative path is made absolute before the text
    // comparison.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (const auto& s : stores_)
        if (s->path() == absolute)
            return s.get();
    return nullptr;
}

XmlStore* StoreCoordinator::storeForIdentifier(const QString& identifier) const
{
    std::lock_guard lock(mutex_);
    for (const auto& s : stores_)
        if (s->identifier() == identifier)
            return s.get();
    return nullptr;
}

bool StoreCoordinator::row(const QString& storeIdentifier, qint64 number, StoreRow* out) const
{
    std::lock_guard lock(mutex_);
    XmlStore* store = storeForIdentifier(storeIdentifier);
    if (!store)
        return false;
    auto it = store->rows_.constFind(number);
    if (it == store->rows_.constEnd())
        return false;
    *out = *it;
    return true;
}

QList<std::pair<std::pair<QString, qint64>, StoreRow>> StoreCoordinator::rowsOfEntity(const QString& entity) const
{
    std::lock_guard lock(mutex_);
    QList<std::pair<std::pair<QString, qint64>, StoreRow>> result;
    for (const auto& s : stores_) {
        QList<qint64> numbers;
        // A QHash iterates in no fixed order, so the matching numbers are collected first and
        // sorted to give a stable result.
        for (auto it = s->rows_.cbegin(); it != s->rows_.cend(); ++it)
            if (it->entity == entity)
                numbers.append(it.key());
        std::sort(numbers.begin(), numbers.end());
        for (qint64 n : numbers)
            result.append({{s->identifier(), n}, s->rows_.value(n)});
    }
    return result;
}

// A requested number is granted when it is in range and neither stored nor reserved; otherwise the
// next free one is given. With nextNumber 5, a request for 9 returns 9 and moves nextNumber to 10;
// a request for 0 then returns 10. The caller must therefore use the number returned, not the one
// it asked for.
qint64 StoreCoordinator::reserveNumber(XmlStore* store, qint64 requested)
{
    std::lock_guard lock(mutex_);
    QSet<qint64>& taken = reserved_[store];
    if (requested >= 1 && requested < kMaxObjectNumber && !store->rows_.contains(requested) && !taken.contains(requested)) {
        taken.insert(requested);
        store->meta_.nextNumber = std::max(store->meta_.nextNumber, requested + 1);
        return requested;
    }
    qint64 n = store->meta_.nextNumber;
    while (store->rows_.contains(n) || taken.contains(n))
        ++n;
    taken.insert(n);
    store->meta_.nextNumber = n + 1;
    return n;
}

void StoreCoordinator::setStoreIdentifier(XmlStore* store, const QString& identifier)
{
    std::lock_guard lock(mutex_);
    store->meta_.identifier = identifier;
}

// Checks every change of every store before the first write, so a stale version or a closed store
// is found while nothing has been touched. The lock is held throughout, so the versions checked
// are still current when the rows are replaced.
bool StoreCoordinator::commit(QList<Change>& changes, VMRError* error)
{
    std::lock_guard lock(mutex_);
    for (Change& c : changes) {
        // The pointer is only compared with the open stores here. It is dereferenced after a
        // match, since a closed store has already been destroyed.
        const bool present = std::any_of(stores_.begin(), stores_.end(), [&](const auto& s) { return s.get() == c.store; });
        if (!present || c.store->isReadOnly()) {
            if (error)
                *error = VMRError{kCocoaErrorDomain, kStoreSaveError,
                                  {{kErrorFailureReasonKey, present ? QStringLiteral("the store is read-only")
                                                                    : QStringLiteral("the store has been closed")}}};
            return false;
        }
        for (auto it = c.expectedVersion.cbegin(); it != c.expectedVersion.cend(); ++it) {
            auto row = c.store->rows_.constFind(it.key());
            if (row == c.store->rows_.constEnd() || row->version != it.value()) {
                if (error)
                    *error = VMRError{kCocoaErrorDomain, kStoreMergeError,
                                      {{kErrorDescriptionKey, QStringLiteral("Could not merge changes.")},
                                       {kErrorFailureReasonKey,
                                        QStringLiteral("object %1 was changed or deleted by another context since it was read")
                                            .arg(it.key())}}};
                return false;
            }
        }
    }
    for (Change& c : changes) {
        // Edits go to a copy, so a failed write leaves the store's rows in memory unchanged.
        QHash<qint64, StoreRow> rows = c.store->rows_;
        for (qint64 n : c.deletions)
            rows.remove(n);
        for (auto it = c.upserts.begin(); it != c.upserts.end(); ++it) {
            auto old = rows.constFind(it.key());
            // Whatever version the caller put in is overwritten: 1 for a new row, otherwise the
            // stored one plus 1, so 4 becomes 5. This is set in the caller's change list as well,
            // which is how it can learn the new version.
            it->version = old == rows.constEnd() ? 1 : old->version + 1;
            rows.insert(it.key(), *it);
        }
        // References to objects that are gone (deleted without nullifying) are dropped, so that
        // the file never leads to a missing object.
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            bool changed = false;
            for (auto rel = it->relationships.begin(); rel != it->relationships.end(); ++rel)
                changed |= rel->removeIf([&](qint64 n) { return !rows.contains(n); }) > 0;
            // Losing a reference changes a row, so its version rises and contexts holding the old
            // one fail their next check. If row 7 refers to 3 and 4 and 4 is deleted, 7 keeps only
            // 3 and goes up by one. Upserted rows were already raised above and must not count
            // twice.
            if (changed && !c.upserts.contains(it.key()))
                ++it->version;
        }
        qint64 next = c.store->meta_.nextNumber;
        // max_element on an empty table would give an end iterator that must not be dereferenced.
        // Taking the larger value keeps the counter from falling back when the highest rows are
        // deleted.
        if (!rows.isEmpty())
            next = std::max(next, *std::max_element(rows.keyBegin(), rows.keyEnd()) + 1);
        if (!c.store->write(*model_, rows, next, error))
            return false;
        c.store->rows_ = std::move(rows);
        // These numbers are now found in rows_, which reserveNumber() also checks, so their
        // reservations are no longer needed.
        QSet<qint64>& taken = reserved_[c.store];
        for (auto it = c.upserts.cbegin(); it != c.upserts.cend(); ++it)
            taken.remove(it.key());
    }
    return true;
}
