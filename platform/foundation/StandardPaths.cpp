/*
 * Finds the user's standard folders and makes private ones. Locations come from the XDG
 * environment variables first, for videos and desktop then from user-dirs.dirs, and last from a
 * default below the home directory. Private folders must belong to the effective user with mode
 * 0700, which checkPrivateFolder tests and, where it can, repairs. temporaryDirectory falls back
 * to a random folder, remembered under a mutex, when its usual one fails that test, and
 * makeUniquePrivateFolder builds on it. Names of the user come from the password database.
 */
#include "StandardPaths.h"

#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The base-directory rules ignore relative values.
QString absoluteEnv(const char* name)
{
    // An unset variable reads as empty, which is not absolute either, so callers see one result,
    // an empty string, for both and use their default.
    const QString v = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(v) ? QDir::cleanPath(v) : QString();
}

// cleanPath also settles a home of "/": "//Videos" becomes "/Videos".
QString underHome(const char* relative) { return QDir::cleanPath(StandardPaths::homeDirectory() + '/' + relative); }

// One entry of user-dirs.dirs: lines like XDG_VIDEOS_DIR="$HOME/Videos" or "/abs/path", written
// as shell double-quoted strings.
QString userDirFromFile(const QString& key)
{
    QFile f(StandardPaths::preferencesDirectory() + QStringLiteral("/user-dirs.dirs"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString found;
    QTextStream in(&f);
    while (!in.atEnd()) {
        // The '=' belongs to the match, so a longer variable name that merely begins with key is
        // not taken for it.
        const QString line = in.readLine().trimmed();
        if (line.startsWith('#') || !line.startsWith(key + '='))
            continue;
        QString value = line.mid(key.size() + 1);
        // A lone quote mark both starts and ends the value; the size test keeps it from passing as
        // a quoted string.
        if (value.size() < 2 || !value.startsWith('"') || !value.endsWith('"'))
            continue;
        value = value.mid(1, value.size() - 2);
        QString unescaped;
        // A backslash is dropped and the character after it taken literally, so a\"b becomes a"b.
        // A backslash at the very end has nothing to escape and is kept.
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped += value[i];
        }
        // $HOME counts only as a whole word: "$HOME" and "$HOME/Videos" are expanded, "$HOMES/x"
        // is not. Any other value that is not absolute is skipped and leaves an earlier match in
        // place.
        if (unescaped.startsWith(QStringLiteral("$HOME")) && (unescaped.size() == 5 || unescaped[5] == '/'))
            found = StandardPaths::homeDirectory() + unescaped.mid(5);
        else if (unescaped.startsWith('/'))
            found = unescaped;
        // Later lines win, as when the shell sources the file.
    }
    return found.isEmpty() ? QString() : QDir::cleanPath(found);
}

QString userDir(const char* envName, const char* fallback)
{
    QString dir = absoluteEnv(envName);
    if (dir.isEmpty())
        dir = userDirFromFile(QString::fromLatin1(envName));
    return dir.isEmpty() ? underHome(fallback) : dir;
}

// Checks that path is a folder (not a link to one) that only this user can use, narrowing its
// mode when it is ours. Answers an empty string when it is fine, else why not.
QString checkPrivateFolder(const QByteArray& path)
{
    // O_PATH: a folder of ours with mode 0000 must still be checked and repaired.
    const int fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot open it as a folder (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    QString problem;
    // The mode must be exactly 0700, so setuid, setgid and sticky bits count as wrong too. chmod
    // goes by path because fchmod refuses an O_PATH descriptor; the second fstat then confirms
    // that the folder opened above is the one that changed.
    if (::fstat(fd, &st) != 0)
        problem = QStringLiteral("cannot read its owner (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("it belongs to user %1").arg(st.st_uid);
    else if ((st.st_mode & 07777) != 0700) {
        // Others cannot swap a folder we own in a sticky /tmp, so the name still means this one.
        if (::chmod(path.constData(), 0700) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0700)
            problem = QStringLiteral("cannot make it private (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return problem;
}

std::mutex fallbackMutex;
// Guarded by fallbackMutex. The key contains the base folder, so a changed TMPDIR gets an entry of
// its own.
QHash<QString, QString> fallbackFolders; // preferred path -> the private folder made instead

} // namespace

QString StandardPaths::homeDirectory()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return QDir::cleanPath(home);
    // The strings in pw point into buf, so buf must live until they are copied. getpwuid_r also
    // returns 0 when the user has no entry, which only a null result reveals.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return QDir::cleanPath(QString::fromLocal8Bit(result->pw_dir));
    return QStringLiteral("/");
}

QString StandardPaths::moviesDirectory() { return userDir("XDG_VIDEOS_DIR", "Videos"); }

QString StandardPaths::desktopDirectory() { return userDir("XDG_DESKTOP_DIR", "Desktop"); }

QString StandardPaths::makeDesktopDirectory(QString* why)
{
    const QString dir = desktopDirectory();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(dir.toStdString()), error);
    // The folder's presence decides, not the error code, so one that existed already, or a link to
    // one, is accepted.
    if (QFileInfo(dir).isDir())
        return dir;
    if (why)
        *why = QStringLiteral("The folder %1 could not be made: %2")
                   .arg(dir, error ? QString::fromStdString(error.message()) : QStringLiteral("a file of that name is in the way"));
    return {};
}

QString StandardPaths::applicationSupportDirectory()
{
    const QString dir = absoluteEnv("XDG_DATA_HOME");
    return dir.isEmpty() ? underHome(".local/share") : dir;
}

QString StandardPaths::cachesDirectory()
{
    const QString dir = absoluteEnv("XDG_CACHE_HOME");
    return dir.isEmpty() ? underHome(".cache") : dir;
}

QString StandardPaths::preferencesDirectory()
{
    const QString dir = absoluteEnv("XDG_CONFIG_HOME");
    return dir.isEmpty() ? underHome(".config") : dir;
}

QString StandardPaths::trashDirectory() { return applicationSupportDirectory() + QStringLiteral("/Trash"); }

QString StandardPaths::temporaryDirectory()
{
    // Not $XDG_RUNTIME_DIR: recordings keep their temporary movies here, and the runtime folder is
    // a small memory-backed file system.
    QString base = absoluteEnv("TMPDIR");
    if (base.isEmpty() || !QDir(base).exists())
        base = QStringLiteral("/tmp");
    // The user id in the name keeps users who share /tmp apart; for user 1000 it ends in "-1000".
    // It is the effective id, the same one checkPrivateFolder compares with the owner.
    const QString path = base + QStringLiteral("/glimtra-") + QString::number(::geteuid());
    const QByteArray native = QFile::encodeName(path);

    QString problem;
    // An existing folder is no failure here, but somebody else may have made it, so it goes
    // through the check. A new one does too, as the umask can strip bits from 0700.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        problem = QStringLiteral("cannot create it (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    else
        problem = checkPrivateFolder(native);
    if (problem.isEmpty())
        return path;

    // Held until the new folder is recorded, so that two threads failing at once end up with the
    // same fallback instead of one each.
    std::lock_guard lock(fallbackMutex);
    const QString previous = fallbackFolders.value(path);
    // The remembered folder may have been deleted or changed since, so it is checked on every use.
    // If it fails, a new one is made and replaces the entry.
    if (!previous.isEmpty() && checkPrivateFolder(QFile::encodeName(previous)).isEmpty())
        return previous;
    // mkdtemp writes the chosen name over the X characters, so pattern must be writable and
    // afterwards holds the real path.
    QByteArray pattern = native + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw VMRException(QStringLiteral("TemporaryDirectory"),
                           QStringLiteral("No private temporary folder: %1 is unusable (%2) and %3 failed (%4)")
                               .arg(path, problem, QFile::decodeName(pattern),
                                    QString::fromLocal8Bit(std::strerror(errno))));
    const QString made = QFile::decodeName(pattern);
    std::fprintf(stderr, "Temporary folder %s is unusable (%s); using %s\n", qPrintable(path), qPrintable(problem),
                 qPrintable(made));
    fallbackFolders.insert(path, made);
    return made;
}

QString StandardPaths::ensurePrivateFolder(const QString& path)
{
    // Cleaning removes a trailing slash, without which the parent of "/a/b/" would come out as
    // "/a/b" instead of "/a". Missing parents get ordinary permissions; only the last folder is
    // made private. An empty result means success.
    const QString clean = QDir::cleanPath(path);
    const QString parent = QFileInfo(clean).absolutePath();
    if (!QDir().mkpath(parent))
        return QStringLiteral("cannot create %1").arg(parent);
    const QByteArray native = QFile::encodeName(clean);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create it (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return checkPrivateFolder(native);
}

bool StandardPaths::isOwnFolder(const QString& path)
{
    // stat follows links, so a link to a folder of this user passes, unlike in checkPrivateFolder.
    // The mode is not looked at.
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Every call makes a new folder, which nothing here deletes. It throws VMRException when the
// folder cannot be made, or when temporaryDirectory finds no usable place.
QString StandardPaths::makeUniquePrivateFolder(const QString& prefix)
{
    QByteArray pattern = QFile::encodeName(temporaryDirectory() + u'/' + prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw VMRException(QStringLiteral("TemporaryDirectory"),
                           QStringLiteral("Cannot make a private folder %1 (%2)")
                               .arg(QFile::decodeName(pattern), QString::fromLocal8Bit(std::strerror(errno))));
    return QFile::decodeName(pattern);
}

namespace {

// pick runs while buf is still alive and must return a QString with its own copy of the text,
// because the entry's pointers dangle once this function returns.
template <typename Pick>
QString fromPasswordEntry(Pick pick)
{
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result)
        return {};
    return pick(*result);
}

} // namespace

QString StandardPaths::loginName()
{
    // The password entry of the real user id goes before USER, which serves only when there is no
    // usable entry.
    const QString name = fromPasswordEntry([](const passwd& p) { return QString::fromLocal8Bit(p.pw_name); });
    return name.isEmpty() ? qEnvironmentVariable("USER") : name;
}

QString StandardPaths::fullUserName()
{
    const QString gecos =
        fromPasswordEntry([](const passwd& p) { return p.pw_gecos ? QString::fromLocal8Bit(p.pw_gecos) : QString(); });
    // The field is a comma-separated list with the name first: "Full Name,Room 12" gives "Full
    // Name". One such as ",,," gives nothing, and the login name is used.
    const QString full = gecos.section(u',', 0, 0).trimmed();
    return full.isEmpty() ? loginName() : full;
}
