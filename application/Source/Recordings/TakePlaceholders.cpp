#include "TakePlaceholders.h"

#include "Log.h"
#include "UserDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVariantMap>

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

// The empty file is still there after a removal (its folder was read-only): its reservation stays
// on record, so that a later start removes it once it can.
bool leftBehind(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.size() == 0;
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
    if (leftBehind(key))
        ours().remove(key);
    else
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
        if (!leftBehind(key))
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
        } else if (leftBehind(key)) {
            kept.append(key);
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

namespace {

const QString kDestinationsKey = QStringLiteral("takeDestinations");

std::mutex destinationsLock;

void storeDestinations(const QVariantMap& destinations)
{
    UserDefaults& defaults = UserDefaults::standard();
    if (destinations.isEmpty())
        defaults.removeObjectForKey(kDestinationsKey);
    else
        defaults.setObject(kDestinationsKey, destinations);
    // The end of the program may come at any moment after this.
    defaults.synchronize();
}

} // namespace

namespace TakeDestinations {

void record(const QString& temporaryMovie, const QString& finalName)
{
    if (temporaryMovie.isEmpty() || finalName.isEmpty())
        return;
    const QString key = keyFor(temporaryMovie), value = keyFor(finalName);
    std::lock_guard guard(destinationsLock);
    QVariantMap destinations = UserDefaults::standard().dictionaryForKey(kDestinationsKey);
    if (destinations.value(key).toString() == value)
        return;
    destinations.insert(key, value);
    storeDestinations(destinations);
}

QString of(const QString& temporaryMovie)
{
    if (temporaryMovie.isEmpty())
        return {};
    std::lock_guard guard(destinationsLock);
    return UserDefaults::standard().dictionaryForKey(kDestinationsKey).value(keyFor(temporaryMovie)).toString();
}

void forget(const QString& temporaryMovie)
{
    if (temporaryMovie.isEmpty())
        return;
    std::lock_guard guard(destinationsLock);
    QVariantMap destinations = UserDefaults::standard().dictionaryForKey(kDestinationsKey);
    if (destinations.remove(keyFor(temporaryMovie)) > 0)
        storeDestinations(destinations);
}

void forgetVanished()
{
    std::lock_guard guard(destinationsLock);
    QVariantMap destinations = UserDefaults::standard().dictionaryForKey(kDestinationsKey);
    bool changed = false;
    for (auto it = destinations.begin(); it != destinations.end();) {
        if (QFileInfo::exists(it.key())) {
            ++it;
        } else {
            it = destinations.erase(it);
            changed = true;
        }
    }
    if (changed)
        storeDestinations(destinations);
}

} // namespace TakeDestinations
