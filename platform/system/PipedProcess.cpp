/*
 * Starts a child with a pipe on its standard output and follows it until it has been reaped.
 * start() builds the pipes and spawns, readOutput() takes bytes until the child's end of the pipe
 * is closed, and waitForExit() polls reapNoHang() for the exit status. pid_ and outFd_ are set by
 * a successful start(); ended_ and status_ change when the child is reaped. reapLock_ keeps
 * signalling and reaping apart. run() chains these steps for callers who want just the whole
 * output.
 */
#include "PipedProcess.h"
#include "CleanSpawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The pointers lead into the strings' own buffers, so the vector must outlive the spawn call and
// stay unchanged until then.
std::vector<char*> pointersTo(std::vector<QByteArray>& strings)
{
    std::vector<char*> out;
    for (QByteArray& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

PipedProcess::~PipedProcess()
{
    if (running()) {
        kill();
        waitForExit();
    }
    closeFd(outFd_);
}

QStringList PipedProcess::environmentWith(const QString& name, const QString& value)
{
    QStringList env;
    // With the equals sign in the prefix, setting PATH leaves an entry such as PATH_EXTRA alone.
    const QString prefix = name + QLatin1Char('=');
    for (char** e = environ; e && *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        if (!entry.startsWith(prefix))
            env.append(entry);
    }
    env.append(prefix + value);
    return env;
}

bool PipedProcess::start(const QString& program, const QStringList& arguments, const QStringList& environment,
                         const QByteArray* input, QString* error)
{
    auto fail = [&](int err) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(err));
        return false;
    };
    // pid_ is kept after the child has ended, so one object starts one child at most; after a
    // failed start it is still 0 and another try is allowed.
    if (pid_ > 0)
        return fail(EBUSY);
    if (input && input->size() > kMaxInput)
        return fail(E2BIG);
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(errno);
    if (input && ::pipe2(in, O_CLOEXEC) != 0) {
        const int err = errno;
        closeFd(out[0]);
        closeFd(out[1]);
        return fail(err);
    }
    if (input) {
        // The whole input goes into the pipe now: it fits, and the child finds it there.
        qsizetype done = 0;
        while (done < input->size()) {
            const ssize_t n = ::write(in[1], input->constData() + done, size_t(input->size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        // Closing the write end gives the child end of file after the input.
        closeFd(in[1]);
    }

    const QByteArray path = program.toLocal8Bit();
    std::vector<QByteArray> args{path};
    for (const QString& a : arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<QByteArray> envs;
    for (const QString& e : environment)
        envs.push_back(e.toLocal8Bit());
    std::vector<char*> argv = pointersTo(args);
    std::vector<char*> envp = pointersTo(envs);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    pid_t pid = 0;
    const int rc = cleanSpawn(&pid, path.constData(), &actions, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, readOutput() would never see the end of the output.
    closeFd(out[1]);
    closeFd(in[0]);
    if (rc != 0) {
        closeFd(out[0]);
        return fail(rc);
    }
    pid_ = pid;
    outFd_ = out[0];
    ended_.store(false);
    status_.store(-1);
    return true;
}

qsizetype PipedProcess::readOutput(char* buffer, size_t size)
{
    if (outFd_ < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::read(outFd_, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool PipedProcess::waitForOutput(int timeoutMs)
{
    if (outFd_ < 0)
        return true;
    pollfd p{outFd_, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r != 0;
    }
}

QByteArray PipedProcess::readAllOutput()
{
    QByteArray all;
    char buffer[4096];
    for (;;) {
        const qsizetype n = readOutput(buffer, sizeof buffer);
        if (n <= 0)
            break;
        all.append(buffer, n);
    }
    return all;
}

void PipedProcess::signal(int sig)
{
    // Holding the lock across the test and the kill() keeps reapNoHang() from freeing the
    // identifier in between.
    std::lock_guard lock(reapLock_);
    // Never a signal to a process identifier that may have been handed on after the reap.
    if (pid_ > 0 && !ended_.load())
        ::kill(pid_, sig);
}

void PipedProcess::terminate() { signal(SIGTERM); }
void PipedProcess::kill() { signal(SIGKILL); }

bool PipedProcess::reapNoHang()
{
    std::lock_guard lock(reapLock_);
    if (ended_.load())
        return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // exit(3) gives 3, an end by SIGKILL (9) gives 137. status_ is stored before ended_, so a
        // thread that sees the end also finds the status.
        status_.store(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        ended_.store(true);
        return true;
    }
    // The child was collected elsewhere: its end is known, its code is not, and status_ keeps -1.
    if (r < 0 && errno == ECHILD) {
        ended_.store(true);
        return true;
    }
    return false;
}

bool PipedProcess::waitForExit(int timeoutMs)
{
    if (pid_ <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reapNoHang()) {
        // A negative timeout skips this test, and 0 means a single look at the child.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool PipedProcess::run(const QString& program, const QStringList& arguments, QByteArray* output, int* status,
                       QString* error, const QStringList& environment)
{
    PipedProcess p;
    QStringList env = environment;
    if (env.isEmpty())
        for (char** e = environ; e && *e; ++e)
            env.append(QString::fromLocal8Bit(*e));
    if (!p.start(program, arguments, env, nullptr, error))
        return false;
    // Reading comes first: a child that fills the pipe blocks until someone reads, and waiting for
    // its exit before that would never end.
    const QByteArray out = p.readAllOutput();
    p.waitForExit();
    if (output)
        *output = out;
    if (status)
        *status = p.exitStatus();
    return true;
}
