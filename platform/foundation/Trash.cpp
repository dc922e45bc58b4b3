/*
 * Moves items into a freedesktop.org Trash, works out where a trashed item came from, and moves it
 * back. Each operation resolves its path and then asks for the Trash folders that could hold it:
 * the home Trash and those at the top of the item's volume. Trashing first creates an info record,
 * which reserves the name, and then renames the item into files/; restoring renames it out and
 * then deletes the record. Items are moved by rename alone, never copied, so the chosen Trash has
 * to be on the item's own file system.
 */
#include "Trash.h"

#include "FileNames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Numbers tried for a name that is taken in the Trash before giving up.
constexpr int kMaxNameAttempts = 100000;

// topdir also decides how an original path is recorded: relative to topdir for a volume Trash,
// absolute when topdir is empty.
struct TrashDir {
    QString root;   // the Trash folder, holding files/ and info/
    QString topdir; // the volume's top folder for a volume Trash; empty for the home Trash
};

QByteArray enc(const QString& p) { return QFile::encodeName(p); }

bool lstatPath(const QString& p, struct stat& st) { return ::lstat(enc(p).constData(), &st) == 0; }
bool statPath(const QString& p, struct stat& st) { return ::stat(enc(p).constData(), &st) == 0; }

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

QString dataHome()
{
    // A relative value is ignored, as the XDG base-directory specification asks.
    QString d = qEnvironmentVariable("XDG_DATA_HOME");
    if (d.isEmpty() || !QDir::isAbsolutePath(d))
        d = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(d);
}

// The item's absolute path with its folder's links resolved and its own name kept (so that a
// link is trashed as a link).
QString absoluteItemPath(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo fi(path);
    // A path that ends in a slash has an empty file name and is refused here, as are "." and "..".
    const QString name = fi.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    // canonicalFilePath() is empty when the folder does not exist, and the item then has no path
    // either.
    const QString parent = QFileInfo(fi.absolutePath()).canonicalFilePath();
    if (parent.isEmpty())
        return {};
    return parent == QLatin1String("/") ? parent + name : parent + QLatin1Char('/') + name;
}

QString parentOf(const QString& p)
{
    const qsizetype i = p.lastIndexOf(QLatin1Char('/'));
    return i <= 0 ? QStringLiteral("/") : p.left(i);
}

// The top folder of the volume that holds absPath (whose device is dev).
QString mountTop(const QString& absPath, dev_t dev)
{
    // Climbs while the parent is on the same device. With a volume mounted at /media/disk,
    // /media/disk/a/b.txt starts at /media/disk/a, moves up to /media/disk and stops there,
    // because /media has another device number.
    QString cur = parentOf(absPath);
    while (cur != QLatin1String("/")) {
        struct stat st;
        const QString up = parentOf(cur);
        if (!statPath(up, st) || st.st_dev != dev)
            break;
        cur = up;
    }
    return cur;
}

// A folder that belongs to us alone (no link, our own); created with 0700 when missing.
bool ownFolder(const QString& p, bool create)
{
    struct stat st;
    if (!lstatPath(p, st)) {
        // Another thread or process may make it at the same moment.
        if (!create || (::mkdir(enc(p).constData(), 0700) != 0 && errno != EEXIST) || !lstatPath(p, st))
            return false;
    }
    // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool prepareTrash(const TrashDir& t)
{
    // mkdir makes one level only, so t.root must exist by now; trashesFor() with create has made
    // or found it.
    return ownFolder(t.root + QStringLiteral("/files"), true) && ownFolder(t.root + QStringLiteral("/info"), true);
}

QString canonicalOr(const QString& p)
{
    const QString c = QFileInfo(p).canonicalFilePath();
    return c.isEmpty() ? p : c;
}

// The volume Trash folders of topdir; with create, the one to use is made when missing.
std::vector<TrashDir> volumeTrashes(const QString& topdir, bool create)
{
    std::vector<TrashDir> out;
    const QString base = topdir == QLatin1String("/") ? QString() : topdir;
    const QString uid = QString::number(::getuid());
    const QString admin = base + QStringLiteral("/.Trash");
    struct stat st;
    // A shared .Trash counts only as a real folder with the sticky bit, which stops users from
    // renaming or deleting each other's entries.
    if (lstatPath(admin, st) && S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const QString mine = admin + QLatin1Char('/') + uid;
        if (ownFolder(mine, create))
            out.push_back({mine, topdir});
    }
    const QString own = base + QStringLiteral("/.Trash-") + uid;
    // For uid 1000 on /media/disk the candidates are .Trash/1000 and then .Trash-1000. The second
    // is made only when the first gave nothing, but is listed whenever it exists.
    if (ownFolder(own, create && out.empty()))
        out.push_back({own, topdir});
    return out;
}

// Every Trash that could hold absPath; with create, the first one is the one to trash it into.
std::vector<TrashDir> trashesFor(const QString& absPath, dev_t dev, bool create)
{
    std::vector<TrashDir> out;
    const QString data = dataHome();
    if (create)
        QDir().mkpath(data); // tolerates a folder made meanwhile
    struct stat st;
    // The data folder's device stands for the home Trash, which may not exist yet. A rename works
    // only within one file system, so this decides whether the home Trash can take the item.
    const bool homeHere = statPath(data, st) && st.st_dev == dev;
    const QString home = Trash::homeTrashFolder();
    if (homeHere && (!create || ownFolder(home, true)))
        out.push_back({canonicalOr(home), {}});
    // No volume Trash is made while the home Trash is on the same device; existing ones are still
    // listed. Roots are stored with links resolved, because callers compare them as prefixes of
    // paths from absoluteItemPath().
    for (auto& t : volumeTrashes(mountTop(absPath, dev), create && !homeHere))
        out.push_back({canonicalOr(t.root), t.topdir});
    // For lookups only: a home Trash that is a link or a mount of its own can hold the item
    // although the data folder is on another device.
    if (!homeHere && !create && QFileInfo::exists(home))
        out.push_back({canonicalOr(home), {}});
    return out;
}

std::vector<TrashDir> trashesFor(const QString& absPath)
{
    struct stat st;
    // The item itself must exist, since its device selects the volume.
    if (!lstatPath(absPath, st))
        return {};
    return trashesFor(absPath, st.st_dev, false);
}

const QString kInfoSuffix = QStringLiteral(".trashinfo");

// The name the item gets in the Trash for attempt n: "a.mov", "a.2.mov", ... cut so that both it
// in files/ and its record in info/ fit their file systems (the record keeps the whole original
// path, so a cut name loses nothing). The last extension is kept where it is short.
QString numberedName(const QString& name, int n, int room)
{
    const QString number = n <= 1 ? QString() : QLatin1Char('.') + QString::number(n);
    // The search starts at 1 so that a leading dot does not count as an extension: attempt 2 turns
    // "a.tar.gz" into "a.2.tar.gz" and ".bashrc" into ".bashrc.2".
    const qsizetype dot = name.indexOf(QLatin1Char('.'), 1);
    QString whole = n <= 1 || dot < 0 ? name + number : name.left(dot) + number + name.mid(dot);
    if (FileNames::bytesOf(whole) <= room)
        return whole;
    constexpr int kLongestKeptExtension = 16;
    const qsizetype last = name.lastIndexOf(QLatin1Char('.'));
    QString extension = last > 0 ? name.mid(last) : QString();
    if (FileNames::bytesOf(extension) > kLongestKeptExtension)
        extension.clear();
    // In a cut name the number goes before the last extension. With room 245, ".2" and ".mov" take
    // 6 bytes, which leaves 239 for the stem.
    const QString stem = name.left(name.size() - extension.size());
    return FileNames::fitting(stem, room - FileNames::bytesOf(number + extension)) + number + extension;
}

// For an item inside a Trash's files/: the Trash, the top-level name and what follows it.
bool locateInTrash(const QString& absPath, TrashDir& trash, QString& topName, QString& rest)
{
    for (const auto& t : trashesFor(absPath)) {
        const QString prefix = t.root + QStringLiteral("/files/");
        if (!absPath.startsWith(prefix))
            continue;
        // For <root>/files/dir/sub/a.txt, topName becomes "dir" and rest "/sub/a.txt". An empty
        // rest marks an item that lies directly in files/ and so has a record of its own.
        const QString remainder = absPath.mid(prefix.size());
        const qsizetype slash = remainder.indexOf(QLatin1Char('/'));
        trash = t;
        topName = slash < 0 ? remainder : remainder.left(slash);
        rest = slash < 0 ? QString() : remainder.mid(slash);
        return !topName.isEmpty();
    }
    return false;
}

QString infoFile(const TrashDir& t, const QString& name)
{
    return t.root + QStringLiteral("/info/") + name + kInfoSuffix;
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // write() may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// rename(2) that never replaces: EEXIST when the destination is taken.
int renameNoReplace(const QString& from, const QString& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, enc(from).constData(), AT_FDCWD, enc(to).constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS mean that the file system or the kernel lacks the flag, and the plain
    // rename below is tried. Other errors, EEXIST among them, are the answer.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // File systems without the flag: a small window remains between the test and the rename.
    struct stat st;
    if (lstatPath(to, st))
        return EEXIST;
    return std::rename(enc(from).constData(), enc(to).constData()) == 0 ? 0 : errno;
}

} // namespace

QString Trash::homeTrashFolder()
{
    return dataHome() + QStringLiteral("/Trash");
}

std::optional<QString> Trash::moveToTrash(const QString& path, QString* error)
{
    struct stat st;
    const QString abs = absoluteItemPath(path);
    if (abs.isEmpty() || !lstatPath(abs, st)) {
        setError(error, QStringLiteral("%1 does not exist").arg(path));
        return std::nullopt;
    }
    if (isInTrash(abs)) {
        setError(error, QStringLiteral("%1 is already in the Trash").arg(path));
        return std::nullopt;
    }
    const auto trashes = trashesFor(abs, st.st_dev, true);
    if (trashes.empty() || !prepareTrash(trashes.front())) {
        setError(error, QStringLiteral("No Trash can take %1 on its volume").arg(path));
        return std::nullopt;
    }
    const TrashDir& trash = trashes.front();
    // A folder cannot be moved into itself. The added slash keeps /a/b from matching a Trash below
    // /a/bc.
    if (abs == trash.root || trash.root.startsWith(abs + QLatin1Char('/'))) {
        setError(error, QStringLiteral("%1 holds the Trash").arg(path));
        return std::nullopt;
    }

    // A volume Trash records the path relative to its top folder, so the record still holds when
    // the volume is mounted elsewhere: /media/disk/a/b.txt under /media/disk becomes "a/b.txt".
    QString recorded = abs;
    if (!trash.topdir.isEmpty())
        recorded = trash.topdir == QLatin1String("/") ? abs.mid(1) : abs.mid(trash.topdir.size() + 1);
    // Slashes stay readable and other special characters are percent-encoded, so that a line break
    // in a name cannot split the Path line.
    const QByteArray info = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(recorded, "/") + "\nDeletionDate=" +
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() +
                            "\n";
    const QString name = QFileInfo(abs).fileName();
    // One name must fit both folders, and the record's name is 10 bytes longer: with a limit of
    // 255 in both, 245 remain.
    const int room = std::min(FileNames::limitIn(trash.root + QStringLiteral("/files")),
                              FileNames::limitIn(trash.root + QStringLiteral("/info")) - FileNames::bytesOf(kInfoSuffix));
    for (int n = 1; n <= kMaxNameAttempts; ++n) {
        const QString candidate = numberedName(name, n, room);
        if (candidate.isEmpty())
            break;
        const QString infoPath = infoFile(trash, candidate);
        // O_EXCL makes the record the claim on the name: of two processes trashing an "a.mov" at
        // once, one creates it and the other gets EEXIST and goes on to "a.2.mov".
        const int fd = ::open(enc(infoPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            setError(error, QStringLiteral("Cannot write %1: %2").arg(infoPath, errnoText(errno)));
            return std::nullopt;
        }
        const QString target = trash.root + QStringLiteral("/files/") + candidate;
        struct stat taken;
        if (lstatPath(target, taken)) { // left behind without its info file
            ::close(fd);
            ::unlink(enc(infoPath).constData());
            continue;
        }
        // The record is flushed to disk before the item moves, so that its original path is stored
        // by the time it leaves its place.
        const bool written = writeAll(fd, info) && ::fsync(fd) == 0;
        // Saved at once, because close() and unlink() may change errno.
        const int writeErr = errno;
        ::close(fd);
        if (!written) {
            ::unlink(enc(infoPath).constData());
            setError(error, QStringLiteral("Cannot write %1: %2").arg(infoPath, errnoText(writeErr)));
            return std::nullopt;
        }
        // When the move fails the record is removed again, so that none stays behind without an
        // item. EEXIST means the name was taken after the test above, and the next number is
        // tried.
        if (const int err = renameNoReplace(abs, target); err != 0) {
            ::unlink(enc(infoPath).constData());
            if (err == EEXIST)
                continue;
            setError(error, QStringLiteral("Cannot move %1 to the Trash: %2").arg(path, errnoText(err)));
            return std::nullopt;
        }
        return target;
    }
    setError(error, QStringLiteral("No free name in the Trash for %1").arg(path));
    return std::nullopt;
}

bool Trash::isInTrash(const QString& path)
{
    const QString abs = absoluteItemPath(path);
    if (abs.isEmpty())
        return false;
    // The added slash means that the Trash folder itself does not count, while whatever lies below
    // it does, info/ included.
    for (const auto& t : trashesFor(abs))
        if (abs.startsWith(t.root + QLatin1Char('/')))
            return true;
    return false;
}

QString Trash::originalPath(const QString& trashedPath)
{
    const QString abs = absoluteItemPath(trashedPath);
    TrashDir trash;
    QString top, rest;
    if (abs.isEmpty() || !locateInTrash(abs, trash, top, rest))
        return {};
    // Only the top-level item has a record. For a file deeper inside, its remaining path is
    // appended at the end: a recorded /home/u/dir and a rest of "/sub/a.txt" give
    // /home/u/dir/sub/a.txt.
    QFile f(infoFile(trash, top));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    bool inGroup = false;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        // Path lines of other groups are skipped, and the first one in [Trash Info] decides.
        if (line.startsWith('[')) {
            inGroup = line == "[Trash Info]";
            continue;
        }
        if (!inGroup || !line.startsWith("Path="))
            continue;
        QString p = QFile::decodeName(QByteArray::fromPercentEncoding(line.mid(5)));
        if (p.isEmpty())
            return {};
        if (!p.startsWith(QLatin1Char('/'))) {
            if (trash.topdir.isEmpty())
                return {}; // the home Trash records absolute paths only
            // Undoes the shortening made by moveToTrash(): "a/b.txt" with topdir /media/disk
            // becomes /media/disk/a/b.txt.
            p = (trash.topdir == QLatin1String("/") ? QString() : trash.topdir) + QLatin1Char('/') + p;
        }
        return QDir::cleanPath(p) + rest;
    }
    return {};
}

bool Trash::restore(const QString& trashedPath, const QString& destination, QString* error, bool* destinationExists)
{
    // Cleared first, so that it is true only when the rename finds the target taken.
    if (destinationExists)
        *destinationExists = false;
    const QString abs = absoluteItemPath(trashedPath);
    struct stat st;
    if (abs.isEmpty() || !lstatPath(abs, st)) {
        setError(error, QStringLiteral("%1 does not exist").arg(trashedPath));
        return false;
    }
    const QString target = destination.isEmpty() ? originalPath(abs) : destination;
    if (target.isEmpty()) {
        setError(error, QStringLiteral("The original location of %1 is not known").arg(trashedPath));
        return false;
    }
    TrashDir trash;
    QString top, rest;
    // Must be found out before the rename, because the lookup needs the item at its old place.
    // Taking a file out of a trashed folder leaves rest non-empty, and the folder keeps its
    // record.
    const bool trashedItem = locateInTrash(abs, trash, top, rest) && rest.isEmpty();
    // The result is not tested here; if the folder is still missing, the rename fails and supplies
    // the error text.
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (const int err = renameNoReplace(abs, target); err != 0) {
        if (err == EEXIST && destinationExists)
            *destinationExists = true;
        setError(error, QStringLiteral("Cannot move %1 to %2: %3").arg(trashedPath, target, errnoText(err)));
        return false;
    }
    // The record is deleted only after the move, so an item that could not be restored still has
    // its original path.
    if (trashedItem)
        ::unlink(enc(infoFile(trash, top)).constData());
    return true;
}

QStringList Trash::trashFoldersFor(const QString& path)
{
    QStringList out;
    // An empty path asks for the home Trash alone, which is listed only if it exists.
    if (path.isEmpty()) {
        if (QFileInfo(homeTrashFolder()).isDir())
            out << canonicalOr(homeTrashFolder());
        return out;
    }
    QString abs = absoluteItemPath(path);
    // A path that absoluteItemPath() refuses, such as one ending in a slash, is made absolute
    // without resolving links.
    if (abs.isEmpty())
        abs = QFileInfo(path).absoluteFilePath();
    struct stat st;
    // An item that does not exist is judged by its parent folder's device; when neither can be
    // read, the list stays empty.
    if (!statPath(abs, st) && !statPath(parentOf(abs), st))
        return out;
    // Passing false for create keeps this a pure query that makes no folders.
    for (const auto& t : trashesFor(abs, st.st_dev, false))
        out << t.root;
    return out;
}
