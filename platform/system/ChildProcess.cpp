#include "ChildProcess.h"

#include "CleanSpawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

pid_t ChildProcess::spawn(const QString& program, const QStringList& arguments, QString* error)
{
    const QByteArray path = program.toLocal8Bit();
    std::vector<QByteArray> args{path};
    for (const QString& a : arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // It keeps none of our descriptors: a child that outlives us holding our standard output
    // (a pipe into another command) would keep that command waiting for its end, and one holding
    // our sockets or locks would keep them from being let go. Its output goes to the system log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    // Its own session: a terminal's interrupt for the parent does not end the child.
    const int rc = cleanSpawn(&pid, path.constData(), &actions, argv.data(), environ, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(rc));
        return 0;
    }
    return pid;
}

bool ChildProcess::reap(pid_t pid)
{
    if (pid <= 0)
        return true;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
        return true;
    return r < 0 && errno == ECHILD;
}

namespace {
const char kSelf[] = "/proc/self/exe";
} // namespace

ChildProcess::SelfExec::SelfExec(const QStringList& arguments)
{
    args_.push_back(QByteArray(kSelf));
    for (const QString& a : arguments)
        args_.push_back(a.toLocal8Bit());
    for (QByteArray& a : args_)
        argv_.push_back(a.data());
    argv_.push_back(nullptr);
}

void ChildProcess::SelfExec::exec(QString* error)
{
    // Locks, sockets and files of this run must not stay open, unseen, in the next one.
    const long limit = sysconf(_SC_OPEN_MAX);
    const int last = int(limit > 0 && limit < 65536 ? limit : 65536);
    for (int fd = 3; fd < last; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    execv(kSelf, argv_.data());
    const int failure = errno;
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(failure));
}
