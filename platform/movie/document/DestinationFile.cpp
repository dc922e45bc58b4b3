#include "DestinationFile.h"

#include "FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

#include <dirent.h>
#include <limits>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room the temporary name's prefix and suffix leave for the destination's own name within a
// file name's 255 bytes.
constexpr qsizetype kMaxNameBytes = 200;

int codeForErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return MovieErr::fnfErr;
    case EACCES:
    case EPERM:
    case EROFS:
        return MovieErr::permErr;
    case ENOSPC:
    case EDQUOT:
        return MovieErr::dskFulErr;
    default:
        return MovieErr::ioErr;
    }
}

// The temporary files' name: ".NAME" + kPartial + owner + "-" + random digits; a flatten's
// scratch beside one is "." + that name + kFlatten + random digits.
constexpr char kPartial[] = ".partial-";
constexpr char kFlatten[] = ".flatten-";
// Random digits of a temporary name: few, so that a flatten's scratch beside a file of the
// longest destination name (kMaxNameBytes) still fits a file name.
constexpr int kRandomDigits = 6;

struct ProcessState {
    bool exists = false;
    bool ended = false;    // a zombie: it writes nothing more
    uint64_t start = 0;    // clock ticks after boot; 0 when it could not be read
};

ProcessState processState(pid_t pid)
{
    ProcessState st;
    if (pid <= 0)
        return st;
    st.exists = ::kill(pid, 0) == 0 || errno == EPERM;
    if (!st.exists)
        return st;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return st;
    // The name in parentheses may hold anything; the fields after its last ')' are the state
    // (field 3) and, 19 further, the start time (field 22).
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return st;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() > 19) {
        st.ended = fields[0] == "Z" || fields[0] == "X";
        st.start = fields[19].toULongLong();
    }
    return st;
}

// The owner part of this process's temporary names.
QByteArray ownerTag()
{
    const pid_t pid = ::getpid();
    return QByteArray::number(qlonglong(pid), 36) + '.' + QByteArray::number(qulonglong(processState(pid).start), 36);
}

// Whether a temporary name's owner ("<pid>.<start>") has ended. A name that does not read as
// an owner is not ours to judge: false.
bool ownerHasEnded(const QByteArray& owner)
{
    const qsizetype dot = owner.indexOf('.');
    if (dot <= 0)
        return false;
    bool okPid = false, okStart = false;
    const qlonglong pid = owner.left(dot).toLongLong(&okPid, 36);
    const qulonglong start = owner.mid(dot + 1).toULongLong(&okStart, 36);
    if (!okPid || !okStart || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || start == 0)
        return false;
    const ProcessState st = processState(pid_t(pid));
    if (!st.exists || st.ended)
        return true;
    // The identifier now names another process when its start time differs; unreadable, the
    // process is taken to be the owner.
    return st.start != 0 && st.start != start;
}

// The owner in a temporary file's name, or null when the name is not one of ours.
QByteArray ownerOf(const QByteArray& name)
{
    if (!name.startsWith('.'))
        return {};
    QByteArray rest = name;
    // A flatten's scratch beside a temporary file belongs to that file's writer.
    if (const qsizetype f = rest.lastIndexOf(kFlatten); f > 0 && rest.startsWith(".."))
        rest = rest.mid(1, f - 1);
    const qsizetype p = rest.lastIndexOf(kPartial);
    if (p <= 0)
        return {};
    // "<pid>.<start>-<random>", every part base-36 digits as this code writes them.
    const QByteArray tail = rest.mid(p + qsizetype(sizeof(kPartial)) - 1);
    const qsizetype dot = tail.indexOf('.'), dash = tail.indexOf('-');
    auto digits = [&](qsizetype from, qsizetype to) {
        if (to <= from)
            return false;
        for (qsizetype i = from; i < to; ++i)
            if (!((tail[i] >= '0' && tail[i] <= '9') || (tail[i] >= 'a' && tail[i] <= 'z')))
                return false;
        return true;
    };
    if (dot <= 0 || dash <= dot || tail.size() - dash - 1 > kRandomDigits || !digits(0, dot) || !digits(dot + 1, dash) ||
        !digits(dash + 1, tail.size()))
        return {};
    return tail.left(dash);
}

MovieStatus failure(int err, const QString& what, const QString& path)
{
    return MovieStatus::failure(codeForErrno(err),
                                QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

} // namespace

int createUniqueFile(const QByteArray& prefix, QByteArray* name, int suffixDigits)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray suffix = QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        if (suffixDigits > 0)
            suffix.truncate(suffixDigits);
        const QByteArray candidate = prefix + suffix;
        const int fd = ::open(candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

DestinationFile::DestinationFile(QString path) : path_(std::move(path)) {}

DestinationFile::~DestinationFile() { discard(); }

MovieStatus DestinationFile::prepare()
{
    discard();
    committed_ = false;
    if (path_.isEmpty())
        return MovieStatus::failure(MovieErr::paramErr, QStringLiteral("No destination file was given"));
    const QFileInfo info(path_);
    if (info.isDir() && !info.isSymLink())
        return MovieStatus::failure(MovieErr::paramErr, QStringLiteral("The destination %1 is a folder").arg(path_));
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir())
        return MovieStatus::failure(MovieErr::fnfErr, QStringLiteral("The folder %1 does not exist").arg(folder));

    // A temporary name of our own rather than mkstemp's: open() applies the umask itself, so the
    // finished movie gets the mode any file the user saves gets, without changing the
    // process-wide umask under other threads' feet.
    // Cut on a character boundary: a name cut inside a letter would not decode back to itself.
    const QByteArray name = QFile::encodeName(FileNames::fitting(info.fileName(), int(kMaxNameBytes)));
    removeLeftovers(folder);
    const QByteArray prefix = QFile::encodeName(folder) + "/." + name + kPartial + ownerTag() + '-';
    QByteArray candidate;
    const int fd = createUniqueFile(prefix, &candidate, kRandomDigits);
    if (fd < 0)
        return failure(errno, QStringLiteral("Cannot write in the folder of"), path_);
    ::close(fd);
    temporary_ = QFile::decodeName(candidate);
    return MovieStatus::success();
}

MovieStatus DestinationFile::commit()
{
    if (temporary_.isEmpty())
        return MovieStatus::failure(MovieErr::paramErr, QStringLiteral("Nothing was written for %1").arg(path_));
    const QByteArray tmp = QFile::encodeName(temporary_);
    const int fd = ::open(tmp.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        return failure(err, QStringLiteral("Cannot finish"), path_);
    }
    ::close(fd);
    // rename() replaces a symlink at the destination rather than writing through it.
    if (::rename(tmp.constData(), QFile::encodeName(path_).constData()) != 0)
        return failure(errno, QStringLiteral("Cannot put the new file in place at"), path_);
    const QByteArray folder = QFile::encodeName(QFileInfo(path_).absolutePath());
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    committed_ = true;
    temporary_.clear();
    return MovieStatus::success();
}

void DestinationFile::discard()
{
    if (!temporary_.isEmpty() && !committed_)
        ::unlink(QFile::encodeName(temporary_).constData());
    temporary_.clear();
}

int DestinationFile::removeLeftovers(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    const int dirFd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    const uid_t us = ::getuid();
    QHash<QByteArray, bool> ended; // per owner, asked once
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        const QByteArray owner = ownerOf(name);
        if (owner.isEmpty())
            continue;
        auto it = ended.find(owner);
        if (it == ended.end())
            it = ended.insert(owner, ownerHasEnded(owner));
        if (!it.value())
            continue;
        // Only regular files of this user: never through a link, never another user's.
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != us)
            continue;
        if (::unlinkat(dirFd, e->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}
