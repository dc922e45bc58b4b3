#include "DestinationFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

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

MovieStatus failure(int err, const QString& what, const QString& path)
{
    return MovieStatus::failure(codeForErrno(err),
                                QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

} // namespace

int createUniqueFile(const QByteArray& prefix, QByteArray* name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray candidate = prefix + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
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
    QByteArray name = QFile::encodeName(info.fileName());
    if (name.size() > kMaxNameBytes)
        name.truncate(kMaxNameBytes);
    const QByteArray prefix = QFile::encodeName(folder) + "/." + name + ".partial-";
    QByteArray candidate;
    const int fd = createUniqueFile(prefix, &candidate);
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
