/*
 * Remembers a file system item by its device, inode, type and, where known, birth time, so that it
 * can be found again after being moved or renamed. create() takes the identity and path; resolve()
 * first tries the two remembered paths and only then searches the Trash and the folders around the
 * original place. Each candidate is confirmed by matches(), and a hit becomes the new last known
 * path. archive() and fromArchive() store and restore the same fields.
 */
#include "FileAlias.h"

#include "Trash.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {
// Counts full searches across all aliases; it orders no other data, so relaxed access is enough.
std::atomic<quint64> searches{0};

// A symbolic link is looked at itself, not its target, so the search never follows a link to a
// folder and cannot go in circles.
bool lstatPath(const QString& p, struct stat& st) { return ::lstat(QFile::encodeName(p).constData(), &st) == 0; }

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so a loop that climbs has to
// stop there by itself.
QString parentOf(const QString& p)
{
    const qsizetype i = p.lastIndexOf(QLatin1Char('/'));
    return i <= 0 ? QStringLiteral("/") : p.left(i);
}

QString join(const QString& dir, const QString& name)
{
    // The root already ends in a slash; adding another would give "//name".
    return dir == QLatin1String("/") ? dir + name : dir + QLatin1Char('/') + name;
}

} // namespace

std::optional<FileAlias::Identity> FileAlias::identify(const QString& path)
{
    struct statx sx;
    if (path.isEmpty() ||
        ::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    Identity id;
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    id.type = sx.stx_mode & S_IFMT;
    // Not every file system records a birth time; the mask tells whether the two fields below mean
    // anything.
    id.hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    id.birthSec = sx.stx_btime.tv_sec;
    id.birthNsec = sx.stx_btime.tv_nsec;
    return id;
}

bool FileAlias::sameItem(const Identity& id) const
{
    if (id.device != id_.device || id.inode != id_.inode || id.type != id_.type)
        return false;
    // An inode number can be reused after a deletion, and the birth time tells the new item from
    // the old. If either side lacks it, device, inode and type decide alone.
    return !(id.hasBirth && id_.hasBirth) || (id.birthSec == id_.birthSec && id.birthNsec == id_.birthNsec);
}

std::optional<FileAlias> FileAlias::create(const QString& path)
{
    const QString abs = QFileInfo(path).absoluteFilePath();
    // An empty path is passed on as it is, so that identify() refuses it whatever
    // absoluteFilePath() makes of it.
    const auto id = identify(path.isEmpty() ? path : abs);
    if (!id)
        return std::nullopt;
    FileAlias a;
    a.originalPath_ = QDir::cleanPath(abs);
    a.lastKnownPath_ = a.originalPath_;
    a.id_ = *id;
    return a;
}

bool FileAlias::matches(const QString& path) const
{
    const auto id = identify(path);
    return id && sameItem(*id);
}

QString FileAlias::resolveAtKnownPaths()
{
    for (const QString& p : {lastKnownPath_, originalPath_}) {
        if (matches(p)) {
            lastKnownPath_ = p;
            return p;
        }
    }
    return QString();
}

quint64 FileAlias::searchesMade()
{
    return searches.load(std::memory_order_relaxed);
}

QString FileAlias::resolve()
{
    if (const QString known = resolveAtKnownPaths(); !known.isEmpty())
        return known;
    searches.fetch_add(1, std::memory_order_relaxed);
    const QString found = search();
    // A failed search leaves the old path in place, so a later call tries it again.
    if (!found.isEmpty())
        lastKnownPath_ = found;
    return found;
}

QString FileAlias::search() const
{
    // The Trash first: that is where most moved items go.
    for (const QString& trash : Trash::trashFoldersFor(originalPath_)) {
        const QString files = trash + QStringLiteral("/files");
        // Only the top level of each Trash is compared, not the contents of trashed folders.
        for (const QString& name : QDir(files).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const QString p = join(files, name);
            if (matches(p))
                return p;
        }
    }

    // Then breadth first below the original folder and each folder above it, each subtree once.
    int budget = kSearchBudget;
    // Kept across the rounds: after "/home/u/docs" has been searched, the round from "/home/u"
    // skips it.
    QSet<QString> searched;
    QString start = parentOf(originalPath_);
    for (;;) {
        struct stat st;
        // Inode numbers mean something only within one device, so the climb ends where the device
        // changes.
        if (!lstatPath(start, st) || st.st_dev != id_.device)
            break;
        std::deque<std::pair<QString, int>> pending{{start, 0}};
        while (!pending.empty() && budget > 0) {
            auto [dir, depth] = pending.front();
            pending.pop_front();
            if (searched.contains(dir))
                continue;
            searched.insert(dir);
            DIR* d = ::opendir(QFile::encodeName(dir).constData());
            if (!d)
                continue;
            while (dirent* e = ::readdir(d)) {
                // Each entry read costs one, over all rounds together, which bounds the time a
                // search can take.
                if (--budget <= 0)
                    break;
                const char* n = e->d_name;
                if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                    continue;
                const QString p = join(dir, QFile::decodeName(n));
                struct stat es;
                if (!lstatPath(p, es) || es.st_dev != id_.device)
                    continue;
                // The inode is compared first because lstat has already fetched it; the second
                // system call in matches() is made only for a likely hit.
                if (es.st_ino == id_.inode && matches(p)) {
                    ::closedir(d);
                    return p;
                }
                // The starting folder has depth 0. Folders at depth kSearchDepth are still read,
                // but their subfolders are not queued.
                if (S_ISDIR(es.st_mode) && depth < kSearchDepth)
                    pending.emplace_back(p, depth + 1);
            }
            ::closedir(d);
        }
        if (budget <= 0 || start == QLatin1String("/"))
            break;
        start = parentOf(start);
    }
    return {};
}

QString FileAlias::description() const
{
    return QStringLiteral("<FileAlias %1 dev %2 ino %3>").arg(lastKnownPath_).arg(qulonglong(id_.device)).arg(qulonglong(id_.inode));
}

namespace {
// Bumped when the stored form changes; older forms stay readable.
constexpr quint32 kArchiveMagic = 0x46414c31; // "FAL1"
} // namespace

QByteArray FileAlias::archive() const
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // The fixed stream version and the casts to fixed widths keep the bytes independent of the Qt
    // release and of the platform's type sizes. The order of fields must stay equal to that in
    // fromArchive().
    s.setVersion(QDataStream::Qt_6_0);
    s << kArchiveMagic << originalPath_ << lastKnownPath_ << quint64(id_.device) << quint64(id_.inode) << quint32(id_.type)
      << id_.hasBirth << qint64(id_.birthSec) << quint32(id_.birthNsec);
    return out;
}

std::optional<FileAlias> FileAlias::fromArchive(const QByteArray& bytes)
{
    QDataStream s(bytes);
    s.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, type = 0, birthNsec = 0;
    quint64 device = 0, inode = 0;
    qint64 birthSec = 0;
    FileAlias a;
    s >> magic;
    // Empty or foreign bytes end here, before any path is read from them.
    if (magic != kArchiveMagic)
        return std::nullopt;
    s >> a.originalPath_ >> a.lastKnownPath_ >> device >> inode >> type >> a.id_.hasBirth >> birthSec >> birthNsec;
    // Truncated data shows only in the stream's status, as the reads themselves do not fail.
    // Whether the item still exists is left to resolve().
    if (s.status() != QDataStream::Ok || a.originalPath_.isEmpty())
        return std::nullopt;
    a.id_.device = dev_t(device);
    a.id_.inode = ino_t(inode);
    a.id_.type = type;
    a.id_.birthSec = birthSec;
    a.id_.birthNsec = birthNsec;
    return a;
}
