/*
 * Answers questions about processes by reading entries below /proc and keeps no state between
 * calls. The listing takes the numeric directory names as pids, the directory's owner as the user
 * and nameOfProcess for the name. A process can end between any two of these steps, so a failed
 * read means leaving it out and going on.
 */
#include "ProcessList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString procPath(pid_t pid, const char* entry)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// An unreadable file and an empty one both give an empty array; contents past 262144 bytes are
// dropped.
QByteArray readSmallFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(256 * 1024);
}

QString baseName(const QByteArray& path)
{
    QByteArray p = path;
    // A replaced executable reads back with this suffix; its name is still the program's.
    static const QByteArray deleted(" (deleted)");
    if (p.endsWith(deleted))
        p.chop(deleted.size());
    // "/usr/bin/foo (deleted)" has lost its suffix by now and gives "foo"; a path without a slash
    // is returned whole.
    const int slash = p.lastIndexOf('/');
    return QFile::decodeName(slash >= 0 ? p.mid(slash + 1) : p);
}

} // namespace

pid_t ProcessList::currentPid() { return ::getpid(); }

uid_t ProcessList::currentUid() { return ::getuid(); }

QString ProcessList::nameOfProcess(pid_t pid)
{
    if (pid <= 0)
        return {};
    const QByteArray exe = QFile::encodeName(procPath(pid, "exe"));
    char buf[4096];
    // readlink writes no terminating zero, so the name is built from the returned length.
    const ssize_t n = ::readlink(exe.constData(), buf, sizeof(buf) - 1);
    if (n > 0)
        return baseName(QByteArray(buf, int(n)));
    // Another user's process (or a kernel thread): the command line's first word, when any.
    const QByteArray cmdline = readSmallFile(procPath(pid, "cmdline"));
    // Arguments are separated by zero bytes: "/usr/bin/foo\0-v\0" yields "/usr/bin/foo".
    const int end = cmdline.indexOf('\0');
    const QByteArray first = end >= 0 ? cmdline.left(end) : cmdline;
    if (first.isEmpty())
        return {};
    return baseName(first);
}

QList<ProcessEntry> ProcessList::runningProcesses(bool ownOnly)
{
    QList<ProcessEntry> out;
    const uid_t me = ::getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        // Directories such as "sys" do not convert and are skipped.
        const long pid = e.toLong(&ok);
        if (!ok || pid <= 0)
            continue;
        struct stat st {};
        if (::stat(QFile::encodeName(QStringLiteral("/proc/") + e).constData(), &st) != 0)
            continue;
        if (ownOnly && st.st_uid != me)
            continue;
        const QString name = nameOfProcess(pid_t(pid));
        if (name.isEmpty())
            continue;
        out.append(ProcessEntry{pid_t(pid), st.st_uid, name});
    }
    // Pids compare as numbers; as text, 10 would come before 9.
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

bool ProcessList::processExists(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    // A process that has ended but is not yet reaped is gone for its watchers.
    const QByteArray stat = readSmallFile(procPath(pid, "stat"));
    // The program name stands in parentheses and may itself hold one, so the last is searched. In
    // "7 (a) b) Z 1" it is at index 7 and the state at 9.
    const int close = stat.lastIndexOf(')');
    // When the state cannot be read, the answer of kill stands and the process counts as existing.
    return close < 0 || close + 2 >= stat.size() || stat.at(close + 2) != 'Z';
}

QString ProcessList::environmentValue(pid_t pid, const QString& name)
{
    const QByteArray env = readSmallFile(procPath(pid, "environ"));
    // With the "=" included, asking for PATH does not match PATHEXT.
    const QByteArray prefix = name.toUtf8() + '=';
    for (const QByteArray& entry : env.split('\0')) {
        if (entry.startsWith(prefix))
            return QFile::decodeName(entry.mid(prefix.size()));
    }
    return {};
}
