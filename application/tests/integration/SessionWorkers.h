#pragma once
// The worker processes of the running session, found in /proc by the session bus they were
// given, for tests that hold or end a program's worker.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <sys/types.h>

#include <utility>

// The worker processes of this session (other sessions on the machine have their own), each
// with the process that started it.
inline QList<std::pair<pid_t, qint64>> sessionWorkers()
{
    const QByteArray bus = "DBUS_SESSION_BUS_ADDRESS=" + qgetenv("DBUS_SESSION_BUS_ADDRESS");
    QList<std::pair<pid_t, qint64>> found;
    for (const QFileInfo& p : QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(p.filePath() + QStringLiteral("/stat")), environ(p.filePath() + QStringLiteral("/environ"));
        if (!stat.open(QIODevice::ReadOnly) || !environ.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (line.contains("(VMRQuicktimePro") && rest.size() > 1 && rest[0] != "Z" && environ.readAll().split('\0').contains(bus))
            found.append({pid_t(p.fileName().toInt()), rest[1].toLongLong()});
    }
    return found;
}

// The worker the program started (its child), 0 while there is none.
inline pid_t workerOf(qint64 program)
{
    for (const auto& [pid, parent] : sessionWorkers())
        if (parent == program)
            return pid;
    return 0;
}
