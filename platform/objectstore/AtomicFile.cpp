/*
 * Replaces a file's content as a whole: the data goes to a temporary file in the target's folder,
 * is synced, and then takes the target's name by rename, so the old content stays until the new is
 * complete. A failed step removes the temporary and reports through writeError() if the caller
 * passed an error pointer.
 */
#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {

namespace {

// Permission errors and a read-only file system give 513, a full disk or quota 640, anything else
// 512; ENOSPC while writing gives 640 with a reason starting "writing failed:".
VMRError writeError(const QString& path, int err, const char* step)
{
    const long code = (err == EACCES || err == EPERM || err == EROFS) ? 513 : (err == ENOSPC || err == EDQUOT) ? 640 : 512;
    const QString reason = QStringLiteral("%1 failed: %2").arg(QString::fromLatin1(step), QString::fromLocal8Bit(std::strerror(err)));
    VMRError posix{kPOSIXErrorDomain, err, {{kErrorDescriptionKey, QString::fromLocal8Bit(std::strerror(err))}}};
    return VMRError{kCocoaErrorDomain, code,
                    {{kErrorDescriptionKey, QStringLiteral("The file \"%1\" could not be saved.").arg(QFileInfo(path).fileName())},
                     {kErrorFailureReasonKey, reason},
                     {kErrorFilePathKey, path},
                     {kErrorUnderlyingErrorKey, QVariant::fromValue(posix.description())}}};
}

} // namespace

bool write(const QString& path, const QByteArray& data, VMRError* error)
{
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    QByteArray tmpl = folder + '/' + QFile::encodeName(kTemporaryPrefix) + "XXXXXX.tmp";

    auto fail = [&](const char* step, int err) {
        if (error)
            *error = writeError(path, err, step);
        return false;
    };

    // The 4 is the length of ".tmp", the suffix after the six X's that mkostemps fills in.
    const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return fail("creating a temporary file", errno);
    auto abandon = [&](const char* step) {
        // Saved first, since close() and unlink() may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.constData());
        return fail(step, err);
    };

    struct stat st {};
    // mkostemps creates the file as 0600, so an existing target's mode is copied over; a new
    // target keeps 0600.
    if (::stat(target.constData(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0)
        return abandon("keeping the permissions");

    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // May take fewer bytes than asked, hence the loop.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon("writing");
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0)
        return abandon("syncing");
    // Not through abandon(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        return fail("closing", err);
    }
    if (::rename(tmpl.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        return fail("renaming", err);
    }
    // Without this the rename may be lost in a power cut although the data is on disk.
    const int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace AtomicFile
