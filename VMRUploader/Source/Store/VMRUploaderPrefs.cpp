/*
 * Keeps one process-wide property-list map, loaded once from disk under a file lock and written
 * back when changed. uploaderPrefs() makes the folder, takes the lock, then reads the store or
 * creates an empty one; the objects it returns hold no data, so they all work on the same map.
 * setObject marks the map as changed, and synchronize, called directly or by a destructor, writes
 * it. Everything shared sits in the Store struct behind its mutex.
 */
#include "VMRUploaderPrefs.h"

#include "FileLock.h"
#include "Format.h"
#include "Log.h"
#include "PropertyList.h"
#include "StandardPaths.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <optional>

namespace {

struct Store {
    // Recursive because uploaderPrefs holds it while calling exclusiveLock and synchronize, which
    // lock it again; a plain mutex would deadlock there.
    std::recursive_mutex mutex;
    // Empty stands for the default folder under application support.
    QString folder;
    // Unset means not loaded yet, which differs from a loaded store that is empty.
    std::optional<QVariantMap> contents;
    bool changed = false;
    std::unique_ptr<FileLock> lock;
};

Store& store()
{
    static Store s;
    return s;
}

// Reads the shared state without locking, so callers of this and of the two path helpers hold the
// store's mutex.
QString folder()
{
    Store& s = store();
    return s.folder.isEmpty() ? QDir(StandardPaths::applicationSupportDirectory()).filePath(kVMRUploaderFolderName) : s.folder;
}

QString storePath()
{
    return QDir(folder()).filePath(kVMRUploaderPrefsFileName);
}

// A separate file is locked because saving replaces the store by a rename, and a lock on the
// replaced file would not cover the new one.
QString lockPath()
{
    return QDir(folder()).filePath(QStringLiteral("lock-") + kVMRUploaderPrefsFileName);
}

} // namespace

QString VMRUploaderPrefs::storeFolder()
{
    std::lock_guard lock(store().mutex);
    return folder();
}

void VMRUploaderPrefs::setStoreFolder(const QString& f)
{
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.folder = f;
    // Unsaved changes are dropped here, not written; call synchronize first to keep them.
    s.contents.reset();
    s.changed = false;
    s.lock.reset();
}

bool VMRUploaderPrefs::exclusiveLock(QString* holderName)
{
    Store& s = store();
    std::lock_guard guard(s.mutex);
    if (s.lock && s.lock->isLocked())
        return true;
    QDir().mkpath(folder());
    const QString path = lockPath();
    if (!QFileInfo(path).isSymLink()) {
        QFile create(path);
        // Created for this user alone; an existing file is left as it is until locked.
        if (!create.exists() && create.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            create.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    auto lock = std::make_unique<FileLock>();
    QString error;
    switch (lock->tryLock(path, &error)) {
    case FileLock::Status::Locked:
        break;
    // The holder wrote its name into the lock file, so it can be read without owning the lock; it
    // comes out empty when the file cannot be read.
    case FileLock::Status::Busy: {
        const QVariantMap holder = PropertyList::readFile(path).toMap();
        if (holderName)
            *holderName = holder.value(QStringLiteral("name")).toString();
        return false;
    }
    default:
        VMR_LOG_ERROR(Uploader, "Cannot lock %@: %@", path, error);
        return false;
    }
    // The holder's name, for the message another application shows; the lock itself is the flock.
    const QVariantMap me{{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
                         {QStringLiteral("name"), QCoreApplication::applicationName()}};
    // Truncated only once the lock is ours, as doing it earlier would wipe the name of a running
    // holder. Closing this second descriptor does not release a flock. If the write fails the lock
    // still counts, just without a name.
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(PropertyList::toData(me, PropertyList::Xml));
    s.lock = std::move(lock);
    return true;
}

std::unique_ptr<VMRUploaderPrefs> VMRUploaderPrefs::uploaderPrefs()
{
    Store& s = store();
    std::lock_guard guard(s.mutex);
    if (s.contents)
        return std::unique_ptr<VMRUploaderPrefs>(new VMRUploaderPrefs);
    QDir().mkpath(folder());
    const QString path = storePath();
    if (QFileInfo::exists(path)) {
        // Locked before reading, so the map is not built from a file another instance is about to
        // replace.
        if (!exclusiveLock())
            return nullptr;
        QString error;
        const QVariant v = PropertyList::readFile(path, &error);
        // Throwing before contents is set means the next call reads the file again.
        if (!v.isValid() || v.typeId() != QMetaType::QVariantMap)
            throw VMRException(QStringLiteral("UploaderPrefsConstruction"), error.isEmpty() ? QStringLiteral("The store is no dictionary") : error);
        s.contents = v.toMap();
        s.changed = false;
    } else {
        if (!exclusiveLock())
            return nullptr;
        s.contents = QVariantMap{};
        // Without this flag synchronize would return early and the new, empty store would not
        // reach the disk.
        s.changed = true;
        synchronize();
    }
    return std::unique_ptr<VMRUploaderPrefs>(new VMRUploaderPrefs);
}

void VMRUploaderPrefs::synchronize()
{
    Store& s = store();
    std::lock_guard guard(s.mutex);
    if (!s.changed || !s.contents)
        return;
    QString error;
    // Written to a temporary file and renamed, so a crash never leaves half a store.
    if (!PropertyList::writeFile(storePath(), *s.contents, PropertyList::Xml, &error))
        throw VMRException(QStringLiteral("UploaderPrefsSerialise"), error);
    // Cleared only after a successful write, so a failed one is tried again by the next
    // synchronize.
    s.changed = false;
}

VMRUploaderPrefs::~VMRUploaderPrefs()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process; the
    // failure is logged instead.
    try {
        synchronize();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Uploader, "Unable to write the uploader store: %@", e.reason());
    }
}

QVariant VMRUploaderPrefs::objectForKey(const QString& key) const
{
    std::lock_guard guard(store().mutex);
    return store().contents ? store().contents->value(key) : QVariant();
}

bool VMRUploaderPrefs::boolForKey(const QString& key) const
{
    return objectForKey(key).toBool();
}

void VMRUploaderPrefs::setObject(const QVariant& value, const QString& key)
{
    if (!value.isValid())
        throw VMRException(QStringLiteral("CantStoreNil"), QStringLiteral("Cannot store nil for an object value. Use NSNull"));
    QString error;
    // Wrapped in a map so that the value is checked in the form in which it will be saved, before
    // the shared map is touched.
    if (!PropertyList::isPropertyList(QVariantMap{{key, value}}, &error))
        throw VMRException(QStringLiteral("ObjectNotSerializable"),
                           stringWithFormat("Cannot store object %@ into prefs. It's not serialiable. %@", value.toString(), error));
    Store& s = store();
    std::lock_guard guard(s.mutex);
    if (!s.contents)
        s.contents = QVariantMap{};
    s.contents->insert(key, value);
    s.changed = true;
}

void VMRUploaderPrefs::setBool(bool value, const QString& key)
{
    setObject(QVariant(value), key);
}

bool VMRUploaderPrefs::changed()
{
    std::lock_guard guard(store().mutex);
    return store().changed;
}
