#pragma once
// Folders where users keep movies that the worker does not know by itself: one outside the
// movies, caches and temporary folders (under /var/tmp), and a second file system (a tmpfs the
// test mounts, as a USB drive would be). Header-only: the application's and the hosting
// framework's tests use it as well.

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <iostream>

namespace workertest {

// A new folder outside every folder the worker allows by itself; removed with the object.
class OutsideFolder {
public:
    OutsideFolder() : dir_(QStringLiteral("/var/tmp/glimtra-movies-XXXXXX")) {}
    bool valid() const { return dir_.isValid() && !dir_.path().startsWith(QDir::tempPath() + u'/'); }
    QString path() const { return dir_.path(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// A tmpfs mounted on a new outside folder; mounted() is false where mounting is not allowed.
class MountedFolder {
public:
    MountedFolder()
    {
        if (!point_.valid())
            return;
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=64m,mode=0700"), QStringLiteral("glimtra-test"), point_.path()});
        mounted_ = mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    }
    ~MountedFolder()
    {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), point_.path()});
    }
    MountedFolder(const MountedFolder&) = delete;
    MountedFolder& operator=(const MountedFolder&) = delete;
    bool mounted() const { return mounted_; }
    QString path() const { return point_.path(); }
    QString filePath(const QString& name) const { return point_.filePath(name); }

private:
    OutsideFolder point_;
    bool mounted_ = false;
};

// The outside folder, and the mounted one where mounting is allowed (said on standard error
// when it is not).
inline QStringList foldersToTry(const OutsideFolder& outside, const MountedFolder& drive)
{
    QStringList folders{outside.path()};
    if (drive.mounted())
        folders << drive.path();
    else
        std::cerr << "No second file system: mounting a tmpfs is not allowed here\n";
    return folders;
}

} // namespace workertest
