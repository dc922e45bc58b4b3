/*
 * Hands out free file names, prepares folders, moves items to and from the trash, and runs the
 * privileged helper. Functions that look for a free name loop: they build a candidate, let claim()
 * create it exclusively, and try another number when it is taken. A successful move to the trash
 * can register an undo, which leads to moveFromTrashAndNotify(). executeAuthorized() checks path,
 * arguments and file ownership in turn before it starts pkexec, so a refusal comes before any
 * dialog.
 */
#include "NSFileManager+NameForTempFile.h"

#include "FileNames.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "StandardPaths.h"
#include "Trash.h"
#include "UndoManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace NSFileManagerNameForTempFile {

// Handles "~" alone and "~/..."; a form such as "~name/x" comes back unchanged. Cutting one
// character keeps the slash, so "~/Movies" becomes the home folder plus "/Movies".
QString expandTilde(const QString& path)
{
    if (path == QLatin1String("~"))
        return StandardPaths::homeDirectory();
    if (path.startsWith(QLatin1String("~/")))
        return StandardPaths::homeDirectory() + path.mid(1);
    return path;
}

int fileNameLimit(const QString& folder) { return FileNames::limitIn(expandTilde(folder)); }

QString nameFitting(const QString& name, int bytes) { return FileNames::fitting(name, bytes); }

// Holds back kMovieNameRoom bytes of the folder's limit, so that additions to the name still fit.
QString movieBaseName(const QString& folder, const QString& name)
{
    return nameFitting(name, fileNameLimit(folder) - kMovieNameRoom);
}

namespace {

const QString kLastUpdateKey = QStringLiteral("_.time.lastUpdate");

// Random attempts of newTmpFilePath() before it counts up instead, so that it always ends.
constexpr int kRandomNameAttempts = 1000;
// Highest number of the random attempts, itself included; the counting that follows them starts
// above it.
constexpr int kTmpNameRange = 100000;
// The privileged helper gets at most this many arguments of at most this length.
constexpr int kMaxHelperArguments = 32;
constexpr int kMaxHelperArgumentLength = 4096;
// How long an authorization dialog and the helper may take.
constexpr int kHelperTimeoutMs = 10 * 60 * 1000;
const QString kPkexecPath = QStringLiteral("/usr/bin/pkexec");

QByteArray enc(const QString& p) { return QFile::encodeName(p); }

QString tr(const char* text) { return QCoreApplication::translate("Localizable", text); }

// An empty folder gives the bare name, thus a relative path, and a folder that ends in a slash
// gets no second one.
QString appendComponent(const QString& folder, const QString& name)
{
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Uses lstat(), so a symbolic link counts as present even when its target is gone. A failure of
// any kind reads as absent.
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(enc(path).constData(), &st) == 0;
}

// Created means that our empty file now holds the name, Taken that something else does. Unreserved
// means that no file could be made although nothing was seen there; callers accept such a name
// too.
enum class Claim { Created, Taken, Unreserved };

// Takes the name by creating an empty file there, exclusively.
Claim claim(const QString& path, mode_t mode)
{
    // O_EXCL makes test and creation one step, so two processes cannot both win the same name. The
    // umask still reduces the mode.
    const int fd = ::open(enc(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::close(fd);
        return Claim::Created;
    }
    // The error may be something other than EEXIST although an entry is there, so the path is
    // looked at once more before the name counts as free.
    if (errno == EEXIST || exists(path))
        return Claim::Taken;
    return Claim::Unreserved; // free, but nothing can be created there (yet)
}

// File name limits count encoded bytes, not characters: in UTF-8 "é" is one character but two
// bytes.
qsizetype bytesOf(const QString& text) { return QFile::encodeName(text).size(); }

// The name with its number and extension, the name cut so that the whole fits the limit.
QString numbered(const QString& folder, const QString& name, const QString& ext, int n, int limit = NAME_MAX)
{
    // The first try has no number: "Movie" with "mov" gives "Movie.mov", then "Movie-2.mov" for n
    // = 2.
    const QString number = n <= 1 ? QString() : stringWithFormat("-%d", n);
    const QString extension = ext.isEmpty() ? QString() : QLatin1Char('.') + ext;
    // Only the name is shortened, never number or extension. With a limit of 255, "-2" and ".mov"
    // leave 255 - 2 - 4 = 249 bytes for it.
    const QString base = nameFitting(name, int(limit - bytesOf(number) - bytesOf(extension))) + number;
    return appendComponent(folder, base + extension);
}

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Divides in double and narrows last; 1572864 bytes give 1.5.
float megabytes(qint64 bytes) { return float(double(bytes) / 1024.0 / 1024.0); }

// A path that only root can change: the file and every folder above it owned by root and not
// writable by anyone else.
bool rootsAlone(const QString& path, bool mustBeExecutable)
{
    struct stat st;
    // lstat() does not follow links, so a symbolic link fails the regular-file test even if its
    // target would pass.
    if (::lstat(enc(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || (mustBeExecutable && !(st.st_mode & S_IXUSR)))
        return false;
    QString dir = QFileInfo(path).absolutePath();
    // Climbs to the root and checks that as well: for /usr/bin/pkexec it looks at /usr/bin, /usr
    // and /. One folder writable by group or others is enough to refuse, since whoever may write
    // there could swap the entry below.
    for (;;) {
        if (::lstat(enc(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)))
            return false;
        if (dir == QLatin1String("/"))
            return true;
        dir = QFileInfo(dir).absolutePath();
    }
}

// Refuses empty and overlong arguments, and a leading "-", which the receiving program could take
// for an option.
bool acceptableArgument(const QString& arg)
{
    if (arg.isEmpty() || arg.size() > kMaxHelperArgumentLength || arg.startsWith(QLatin1Char('-')))
        return false;
    // Control characters and line or paragraph separators could make an argument look different in
    // a log or dialog from what is passed.
    for (const QChar c : arg)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return false;
    return true;
}

} // namespace

// ---- Names ----

QString fileOn(const QString& folder, const QString& name, const QString& ext)
{
    return fileOn(folder, name, ext, nullptr, nullptr);
}

// The callbacks frame the creation: willMake hears a name that looked free just before the file is
// made, and lostTo hears the same name if another process was quicker. A caller that noted the
// path in willMake can thus drop it again. Either may be empty.
QString fileOn(const QString& folder, const QString& name, const QString& ext,
               const std::function<void(const QString& path)>& willMake,
               const std::function<void(const QString& path)>& lostTo)
{
    const QString dir = expandTilde(folder);
    const int limit = fileNameLimit(dir);
    // Ends at the first number that is not taken; an Unreserved name is returned as well, so a
    // folder that does not exist yet still yields a path.
    for (int n = 1;; ++n) {
        const QString candidate = numbered(dir, name, ext, n, limit);
        if (exists(candidate))
            continue;
        if (willMake)
            willMake(candidate);
        if (claim(candidate, 0666) != Claim::Taken)
            return candidate;
        if (lostTo)
            lostTo(candidate);
    }
}

// Looks for a name that is free in all the folders but creates it in the last one alone. The
// earlier folders are only looked at, so nothing holds the name there. An empty list gives a null
// string.
QString fileWithin(const QStringList& folders, const QString& prefix, const QString& suffix)
{
    if (folders.isEmpty())
        return {};
    QStringList dirs;
    for (const QString& f : folders)
        dirs << expandTilde(f);
    // The length limit comes from the last folder, where the file is made.
    const int limit = fileNameLimit(dirs.last());
    for (int n = 1;; ++n) {
        // Here the number follows the prefix without a hyphen: "Clip" and ".mov" give "Clip.mov",
        // then "Clip2.mov".
        const QString number = n <= 1 ? QString() : QString::number(n);
        const QString name = nameFitting(prefix, int(limit - bytesOf(number) - bytesOf(suffix))) + number + suffix;
        bool taken = false;
        // Stops one short of the last folder, whose turn comes in claim().
        for (qsizetype i = 0; i + 1 < dirs.size() && !taken; ++i)
            taken = exists(appendComponent(dirs.at(i), name));
        if (taken)
            continue;
        const QString candidate = appendComponent(dirs.last(), name);
        if (claim(candidate, 0666) != Claim::Taken)
            return candidate;
    }
}

QString fileOnFilePrefixSuffix(const QString& folder, const QString& prefix, const QString& suffix)
{
    return fileWithin(QStringList{folder}, prefix, suffix);
}

namespace {

// A free <folder>/<prefix>_<n> from n = first, made with the mode (less the umask).
QString reserveTempName(const QString& folder, const QString& prefix, const QStringList& companionSuffixes, int first, mode_t mode)
{
    QString dir = folder;
    // Tests for a null string, not an empty one; an empty folder passes through and leads to a
    // relative path.
    if (dir.isNull()) {
        VMR_LOG_WARN(Shared, "Defaulted to using NSTemporaryDirectory() because tempDir (as passed in) was nil");
        dir = temporaryDirectory();
    }
    // Negative starts are raised to 0, so no name gets a minus sign after the underscore.
    int n = std::max(first, 0);
    // Room for the number and the longest companion; the prefix (a movie's name) gives way.
    qsizetype companionRoom = 0;
    for (const QString& suffix : companionSuffixes)
        companionRoom = std::max(companionRoom, bytesOf(suffix));
    const int limit = fileNameLimit(dir);
    // Reserves room for the longest possible number, "_2147483647" with 11 bytes, so the cut
    // prefix stays the same through all tries. With a limit of 255 and a longest companion of 10
    // bytes, 234 remain.
    const QString fitted = nameFitting(prefix, int(limit - companionRoom - bytesOf(stringWithFormat("_%i", INT_MAX))));
    for (;;) {
        const QString candidate = appendComponent(dir, stringWithFormat("%@_%i", fitted, n));
        // Advanced before the checks, so that the continue below moves on to a new number; at
        // INT_MAX it starts again from 0 instead of overflowing. The companions are tested before
        // claim(), as a refusal afterwards would leave an empty file behind.
        n = n == INT_MAX ? 0 : n + 1;
        // A file that goes with the name (the frames of an interrupted recording whose movie is
        // being rebuilt) still belongs to the name's earlier owner.
        if (std::any_of(companionSuffixes.cbegin(), companionSuffixes.cend(),
                        [&](const QString& suffix) { return exists(candidate + suffix); }))
            continue;
        if (claim(candidate, mode) != Claim::Taken)
            return candidate;
    }
}

// From the system's random source: the C library's rand() starts from the same value in every
// process, so every run would try the names of the last one first.
int randomStart() { return int(QRandomGenerator::system()->bounded(INT_MAX)); }

} // namespace

// Mode 0600 keeps the file to its owner, unlike the overloads with companions, which use 0666 less
// the umask.
QString nameForTempFile(const QString& folder, const QString& prefix)
{
    return reserveTempName(folder, prefix, {}, randomStart(), 0600);
}

QString nameForTempFile(const QString& folder, const QString& prefix, const QStringList& companionSuffixes)
{
    return nameForTempFile(folder, prefix, companionSuffixes, randomStart());
}

QString nameForTempFile(const QString& folder, const QString& prefix, const QStringList& companionSuffixes, int first)
{
    // The file a movie is made in: the movie it becomes is the user's, made as their new files are.
    return reserveTempName(folder, prefix, companionSuffixes, first, 0666);
}

QString nameForTempFile()
{
    return nameForTempFile(temporaryDirectory(), QStringLiteral("temp"));
}

// Joins the name to the temporary folder and nothing more: no file is made and the name may be in
// use. Empty when there is no such folder.
QString fileInTempDir(const QString& name)
{
    const QString dir = temporaryDirectory();
    return dir.isEmpty() ? QString() : appendComponent(dir, name);
}

// Returns a null string without a temporary folder or an application identifier. Otherwise the
// file usually exists, empty and with mode 0600, when the path is returned.
QString newTmpFilePath()
{
    const QString dir = temporaryDirectory();
    const QString identifier = NSApplicationIdentification::applicationIdentifier();
    if (dir.isEmpty() || identifier.isEmpty())
        return {};
    for (int attempt = 0;; ++attempt) {
        // Attempts 0 to 999 draw from 0 to 100000; attempt 1000 gives 100000 + 1000 = 101000, and
        // counting on from there meets no number already drawn.
        const int n = attempt < kRandomNameAttempts ? std::rand() % (kTmpNameRange + 1) : kTmpNameRange + attempt;
        const QString candidate = QDir::cleanPath(appendComponent(dir, stringWithFormat("%@_%i", identifier, n)));
        if (claim(candidate, 0600) != Claim::Taken)
            return candidate;
    }
}

// Turns the exception into an empty string, which fileInTempDir() and newTmpFilePath() test for.
QString temporaryDirectory()
{
    try {
        return StandardPaths::temporaryDirectory();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Shared, "No temporary folder: %@", e.reason());
        return {};
    }
}

// ---- Folders and files ----

bool ensureDirectoryExists(const QString& path, QString* failure)
{
    // Made absolute and cleaned first, so that "." and ".." are resolved in the text and no folder
    // is created for them. The root alone has no parts and counts as existing.
    const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList parts = full.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString& part : parts) {
        prefix += QLatin1Char('/') + part;
        struct stat st;
        // stat() follows links, so a link to a folder serves as a folder on the way.
        if (::stat(enc(prefix).constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            VMR_LOG_WARN(Shared, "Failed attempting to create %@. Got as far as %@, but that is a file not a directory. Cannot proceed",
                         path, prefix);
            if (failure)
                *failure = stringWithFormat("%@ is a file, not a folder", prefix);
            return false;
        }
        // Parents come before children: "/a/b" tries "/a" first. Folders made before a later
        // failure stay.
        if (::mkdir(enc(prefix).constData(), 0777) != 0) {
            // Saved at once, since the stat() and the logging that follow may change errno.
            const int err = errno;
            // Someone else may have made it meanwhile.
            if (err == EEXIST && ::stat(enc(prefix).constData(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            VMR_LOG_WARN(Shared, "Unable to create directory %@ due to %@", prefix, errnoText(err));
            if (failure)
                *failure = stringWithFormat("%@ cannot be created: %@", prefix, errnoText(err));
            return false;
        }
    }
    return true;
}

// Not a pure question: a missing folder is created with its parents, and a short-lived file is
// written in it. On failure the error, if wanted, carries the reason as text for the user.
bool canWriteTo(const QString& path, VMRError* error)
{
    const QString p = expandTilde(path);
    const QString creationFailure = stringWithFormat(tr("Unable to create directory %@."), p) + QLatin1Char(' ') +
                                    tr("Please change preferences to use another directory");
    auto fail = [&](const QString& reason) {
        if (error)
            *error = VMRError{kFileManagerErrorDomain, kFileManagerErrorCode, {{kErrorFailureReasonKey, reason}}};
        return false;
    };
    struct stat st;
    if (::stat(enc(p).constData(), &st) != 0) {
        if (!ensureDirectoryExists(p))
            return fail(creationFailure);
        // Asked again because the first stat() failed and left st without usable content for the
        // folder test below.
        if (::stat(enc(p).constData(), &st) != 0)
            return fail(creationFailure);
    }
    if (!S_ISDIR(st.st_mode))
        return fail(stringWithFormat(tr("The location %@ exists, but it is a file and not a directory."), p));
    // A quick test that can name missing permission as the reason; passing it is not yet proof,
    // hence the file made afterwards.
    if (::access(enc(p).constData(), W_OK) != 0) {
        if (errno == EACCES || errno == EPERM)
            return fail(stringWithFormat(tr("Unable to write to %@, no permission"), p));
        return fail(stringWithFormat(tr("Unable to write to %@: %@"), p, QString::fromLocal8Bit(::strerror(errno))));
    }
    // The permission bits do not tell everything (an administrator passes them everywhere, and
    // some folders take no files at all): a file is made there and removed again.
    QByteArray probe = enc(p + QStringLiteral("/.glimtra-write-check-XXXXXX"));
    // mkstemp() writes the name it chose into probe, which is why the same buffer can be handed to
    // unlink().
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return fail(stringWithFormat(tr("Unable to write to %@: %@"), p, QString::fromLocal8Bit(::strerror(errno))));
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

// Compares the device numbers of the two files, links followed. If either cannot be read the
// answer is false, so callers treat them as lying apart.
bool fileAreOnSameDevice(const QString& path, const QString& otherFile)
{
    struct stat a, b;
    if (::stat(enc(path).constData(), &a) != 0) {
        VMR_LOG_INFO(Shared, "File %@ doesn't exist - assuming not on same device", path);
        return false;
    }
    if (::stat(enc(otherFile).constData(), &b) != 0) {
        VMR_LOG_INFO(Shared, "File %@ doesn't exist - assuming not on same device", otherFile);
        return false;
    }
    VMR_LOG_INFO(Shared, "%@ and %@ on %@, %@", path, otherFile, QString::number(qulonglong(a.st_dev)),
                 QString::number(qulonglong(b.st_dev)));
    return a.st_dev == b.st_dev;
}

float sizeOfFolderInMb(const QString& folder, FolderSizeDelegate* delegate)
{
    // The map carries the time of the last progress report through the whole recursion, so that
    // subfolders share one clock.
    QVariantMap visited{{kLastUpdateKey, QDateTime::currentDateTimeUtc()}};
    // A stopped count comes back as -1 and is shown to this overload's callers as 0.
    return std::max(0.0f, sizeOfFolderInMb(folder, visited, delegate, 0));
}

// Returns the size of this folder alone, while currentSize is what was counted before it and
// serves the reports: with 5 MB before and 3 MB here, the delegate hears 8 and the caller gets 3.
// When the delegate answers false the result is -1, which the levels above pass on.
float sizeOfFolderInMb(const QString& folder, QVariantMap& visited, FolderSizeDelegate* delegate, float currentSize)
{
    float size = 0;
    DIR* dir = ::opendir(enc(folder).constData());
    if (!dir)
        return 0; // unreadable folders count as empty
    try {
        while (dirent* e = ::readdir(dir)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                continue;
            const QString entry = appendComponent(folder, QFile::decodeName(n));
            struct stat st;
            // Links are not followed: they count with their own size, and a link back to a parent
            // cannot make the recursion endless.
            if (::lstat(enc(entry).constData(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    const float sub = sizeOfFolderInMb(entry, visited, delegate, currentSize + size);
                    // Must be caught before the addition, or the stop signal would be summed up as
                    // a size. The early returns close the folder themselves.
                    if (sub == -1) {
                        ::closedir(dir);
                        return -1;
                    }
                    size += sub;
                } else {
                    size += megabytes(st.st_size);
                }
            }
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // At most about one report a second, checked after an entry is counted; without a
            // delegate just the time moves on.
            if (visited.value(kLastUpdateKey).toDateTime().msecsTo(now) > 1000) {
                if (delegate && !delegate->progressDuringDiscovery(folder, currentSize + size)) {
                    ::closedir(dir);
                    return -1;
                }
                visited.insert(kLastUpdateKey, now);
            }
        }
    } catch (const std::exception& e) {
        // Whatever was counted before the exception is still returned, and the folder is closed
        // below.
        VMR_LOG_ERROR(Shared, "Error enumerating contents of folder (for size): %@", e.what());
    }
    ::closedir(dir);
    return size;
}

// ---- Trash ----

bool isFileInTrash(const QString& path)
{
    return Trash::isInTrash(path);
}

namespace {

// Returns the item's new path in the trash, or nothing. An item already there is refused rather
// than moved again, and why is written only on failure.
std::optional<QString> trash(const QString& path, QString* why = nullptr)
{
    QString error;
    std::optional<QString> trashed;
    if (isFileInTrash(path))
        error = QStringLiteral("%1 is already in the Trash").arg(path);
    else
        trashed = Trash::moveToTrash(path, &error);
    if (!trashed) {
        VMR_LOG_WARN(Shared, "Unable to move %@ to the Trash: %@", path, error);
        if (why)
            *why = error;
    }
    return trashed;
}

} // namespace

bool trashHoldsItemFrom(const QString& path)
{
    // The comparison below is on exact text, so a relative path has to be made absolute first.
    const QString original = QFileInfo(path).absoluteFilePath();
    for (const QString& trash : Trash::trashFoldersFor(path)) {
        const QDir files(trash + QStringLiteral("/files"));
        // Hidden and System bring in dot files and broken links, which entryList() would otherwise
        // leave out.
        for (const QString& name : files.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            if (Trash::originalPath(files.filePath(name)) == original)
                return true;
    }
    return false;
}

bool moveFileToTrash(const QString& path)
{
    return trash(path).has_value();
}

bool moveFileToTrash(const QString& path, UndoManager* undo, std::function<void(const QString& path)> notify, QString* why)
{
    // Taken before the move, while the item is still at this path; afterwards it is told the new
    // place.
    auto alias = FileAlias::create(path);
    // The undo is registered only for an item that really went: undoing a trash that failed
    // would rename the untouched original.
    const auto trashed = trash(path, why);
    if (!trashed)
        return false;
    // Without an alias or an undo manager the move still counts as done, but nothing can bring it
    // back from here.
    if (alias && undo) {
        alias->setLastKnownPath(*trashed);
        auto record = std::make_shared<TrashUndoRecord>();
        record->originalFilename = QFileInfo(path).absoluteFilePath();
        record->currentAliasTiger = alias;
        record->wasMovedToTrash = true;
        record->notify = std::move(notify);
        // The closure shares ownership of the record, which therefore lives as long as the
        // registered undo does.
        undo->registerUndo([record] { moveFromTrashAndNotify(*record); });
    }
    return true;
}

// Moves the item back under its old name or the next free number, then calls notify in any case:
// with the restored path, or with the original one if nothing was restored.
void moveFromTrashAndNotify(TrashUndoRecord& record)
{
    QString restored;
    if (record.wasMovedToTrash && record.currentAliasTiger) {
        try {
            // The alias, not the stored path, says where the item is now; an empty answer means it
            // cannot be found.
            const QString current = record.currentAliasTiger->resolve();
            if (current.isEmpty()) {
                VMR_LOG_INFO(Shared,
                             "Ignored original file %@ because it was in the trash and isn't any longer. Trash been emptied?",
                             record.originalFilename);
            } else {
                const QFileInfo former(record.originalFilename);
                // Split at the last dot: "a.b.mov" gives "a.b" and "mov", so a second copy is
                // named "a.b-2.mov".
                const QString folder = former.absolutePath(), name = former.completeBaseName(), ext = former.suffix();
                for (int n = 1;; ++n) {
                    const QString destination = numbered(folder, name, ext, n);
                    if (exists(destination))
                        continue;
                    VMR_LOG_WARN(Shared, "Undo: Moving %@ to %@", current, destination);
                    QString error;
                    bool taken = false;
                    // The flag taken separates a name lost to someone else, which is worth another
                    // number, from other failures, which would repeat without end and so leave the
                    // loop.
                    if (Trash::restore(current, destination, &error, &taken)) {
                        restored = destination;
                        break;
                    }
                    if (taken)
                        continue; // taken meanwhile
                    VMR_LOG_ERROR(Shared, "Unable to move %@ to %@: %@", current, destination, error);
                    break;
                }
            }
        } catch (const std::exception& e) {
            VMR_LOG_WARN(Shared, "Error moving file back from the trash: %@", e.what());
        }
    }
    if (record.notify)
        record.notify(restored.isEmpty() ? record.originalFilename : restored);
}

// ---- Privileged execution ----

bool setupAuthorizationRights()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        available = rootsAlone(kPkexecPath, true);
        if (!available)
            vmr_consoleMessage(QStringLiteral("Could not get authorization, failing."));
    });
    return available;
}

int32_t executeAuthorized(const QString& tool, const QStringList& args)
{
    // Cleaned before the comparison, so that different spellings of the helper's path are judged
    // alike. Any other program is refused.
    const QString path = QDir::cleanPath(QFileInfo(tool).absoluteFilePath());
    if (path != kPrivilegedHelperPath) {
        VMR_LOG_ERROR(Shared, "Refusing to run %@ with administrator rights: only %@ may", tool, kPrivilegedHelperPath);
        return kAuthorizationToolExecuteFailure;
    }
    // Count and content are tested before the file system is touched, and one bad argument refuses
    // the whole run.
    if (args.size() > kMaxHelperArguments) {
        VMR_LOG_ERROR(Shared, "Refusing to run %@: %d arguments", path, int(args.size()));
        return kAuthorizationBadArguments;
    }
    for (const QString& a : args) {
        if (!acceptableArgument(a)) {
            VMR_LOG_ERROR(Shared, "Refusing to run %@ with the argument '%@'", path, a);
            return kAuthorizationBadArguments;
        }
    }
    if (!rootsAlone(path, true)) {
        VMR_LOG_ERROR(Shared, "Refusing to run %@ with administrator rights: it is missing or not root's alone", path);
        return kAuthorizationToolExecuteFailure;
    }
    if (!setupAuthorizationRights())
        return kAuthorizationDenied;

    QProcess process;
    process.setProgram(kPkexecPath);
    // The arguments travel as a list, the helper's path first, so no shell splits or expands them.
    process.setArguments(QStringList{path} + args);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // An empty input, so a helper that reads gets end of file at once instead of waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted()) {
        VMR_LOG_ERROR(Shared, "Unable to start %@: %@", kPkexecPath, process.errorString());
        return kAuthorizationToolExecuteFailure;
    }
    // Blocks the calling thread for up to 600000 ms, the time the user spends on the dialog
    // included.
    if (!process.waitForFinished(kHelperTimeoutMs)) {
        process.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while it
        // still runs.
        process.waitForFinished();
        VMR_LOG_ERROR(Shared, "%@ did not finish in time", path);
        return kAuthorizationToolExecuteFailure;
    }
    // After a crash the exit code has no meaning, so this test must come before the switch.
    if (process.exitStatus() != QProcess::NormalExit)
        return kAuthorizationToolExecuteFailure;
    // 126 and 127 are pkexec's own answers; other values are taken as the helper's status.
    switch (process.exitCode()) {
    case 0:
        return kAuthorizationSuccess;
    case 126: // the user dismissed the dialog
        return kAuthorizationCanceled;
    case 127: // not authorized
        return kAuthorizationDenied;
    default:
        VMR_LOG_ERROR(Shared, "%@ failed with status %d", path, process.exitCode());
        return kAuthorizationToolExecuteFailure;
    }
}

int32_t authorizedExecuteScript(const QString& script, const QStringList& args)
{
    // No shell: the helper itself is what runs. executeAuthorized() checks it and its arguments
    // before it asks for authorization, so a refused run never shows a dialog.
    return executeAuthorized(script, args);
}

} // namespace NSFileManagerNameForTempFile
