/*
 * Opens an existing file and holds a flock on its descriptor; fd_ is the whole state, set once the
 * lock is taken and back at -1 after unlock().
 */
#include "FileLock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FileLock::~FileLock() { unlock(); }

FileLock::Status FileLock::tryLock(const QString& path, QString* error)
{
    // A lock from an earlier call goes first, so a failed attempt leaves the object unlocked.
    unlock();
    const QByteArray p = QFile::encodeName(path);
    // O_NONBLOCK keeps open() from waiting on a FIFO; O_CLOEXEC keeps the lock's descriptor out of
    // programs started meanwhile.
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return Status::NoFile;
        if (error)
            *error = QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Status::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Status::Busy;
        if (error)
            *error = QStringLiteral("Cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
        return Status::Failed;
    }
    fd_ = fd;
    return Status::Locked;
}

void FileLock::unlock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}
