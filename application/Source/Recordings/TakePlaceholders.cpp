#include "TakePlaceholders.h"

#include "Log.h"
#include "UserDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <mutex>

namespace {

const QString kKey = QStringLiteral("takePlaceholders");

std::mutex lock;

// The reservations made by this process; the others on record are an earlier run's.
QSet<QString>& ours()
{
    static QSet<QString>* paths = new QSet<QString>; // used by threads that may outlive the statics
    return *paths;
}

QString keyFor(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

QStringList stored() { return UserDefaults::standard().stringArrayForKey(kKey); }

void store(const QStringList& paths)
{
    UserDefaults& defaults = UserDefaults::standard();
    if (paths.isEmpty())
        defaults.removeObjectForKey(kKey);
    else
        defaults.setObject(kKey, paths);
    // A crash right after a take was named must still find its reservation.
    defaults.synchronize();
}

// Removes the file when it is still the empty file that was made for the take.
bool removeIfEmpty(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink() || info.size() != 0)
        return false;
    if (!QFile::remove(path)) {
        VMR_LOG_ERROR(Application, "Could not remove the empty placeholder %@", path);
        return false;
    }
    return true;
}

void forget(const QString& key)
{
    ours().remove(key);
    QStringList paths = stored();
    if (paths.removeAll(key) > 0)
        store(paths);
}

} // namespace

namespace TakePlaceholders {

void reserve(const QString& path)
{
    if (path.isEmpty())
        return;
    const QString key = keyFor(path);
    std::lock_guard guard(lock);
    ours().insert(key);
    QStringList paths = stored();
    if (!paths.contains(key)) {
        paths.append(key);
        store(paths);
    }
}

void release(const QString& path)
{
    if (path.isEmpty())
        return;
    const QString key = keyFor(path);
    std::lock_guard guard(lock);
    removeIfEmpty(key);
    forget(key);
}

void withdraw(const QString& path)
{
    if (path.isEmpty())
        return;
    std::lock_guard guard(lock);
    forget(keyFor(path));
}

// Either way the reservation ends and the file stays.
void fulfil(const QString& path) { withdraw(path); }

void releaseAll()
{
    std::lock_guard guard(lock);
    const QSet<QString> mine = ours();
    if (mine.isEmpty())
        return;
    QStringList paths = stored();
    for (const QString& key : mine) {
        if (removeIfEmpty(key))
            VMR_LOG_INFO(Application, "Removed the placeholder %@ of a take that was not completed", key);
        paths.removeAll(key);
    }
    ours().clear();
    store(paths);
}

QStringList releaseLeftovers()
{
    std::lock_guard guard(lock);
    QStringList removed, kept;
    const QStringList paths = stored();
    for (const QString& key : paths) {
        if (ours().contains(key)) {
            kept.append(key);
            continue;
        }
        if (removeIfEmpty(key)) {
            VMR_LOG_INFO(Application, "Removed the placeholder %@ that an interrupted take left", key);
            removed.append(key);
        }
    }
    if (kept.size() != paths.size())
        store(kept);
    return removed;
}

QStringList reserved()
{
    std::lock_guard guard(lock);
    return stored();
}

} // namespace TakePlaceholders
