#include "CrashHandler.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

char logPath[4096];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The command at a crash, in two slots: a new one is written into the slot the handler does not
// read, then published.
struct CrashCommand {
    char text[4096];
    char* argv[16];
};
CrashCommand commands[2];
std::atomic<int> publishedCommand{-1};
std::mutex commandLock;

void startCommandAtCrash()
{
    const int slot = publishedCommand.load();
    if (slot < 0)
        return;
    // vfork and execve only: the crashed process's locks (the allocator's among them) may be held.
    char** argv = commands[slot].argv;
    if (::vfork() == 0) {
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
}

void writeText(int fd, const char* text) { (void)!::write(fd, text, strlen(text)); }

void onFatalSignal(int sig)
{
    // First: the log's backtrace may itself fail.
    startCommandAtCrash();
    const int fd = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char number[16];
        int n = sig, i = sizeof number - 1;
        number[i] = '\0';
        do {
            number[--i] = char('0' + n % 10);
            n /= 10;
        } while (n && i > 0);
        writeText(fd, "Crashed with signal ");
        writeText(fd, number + i);
        writeText(fd, "\n\nBacktrace:\n");
        void* frames[128];
        const int count = ::backtrace(frames, 128);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // The default action ends the process with the same signal (and a core where enabled).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

bool CrashHandler::install(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.size() >= qsizetype(sizeof logPath) || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    memcpy(logPath, native.constData(), size_t(native.size()) + 1);
    // The first backtrace loads the unwinder; that must not happen inside the handler.
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int sig : kSignals)
        ::sigaction(sig, &action, nullptr);
    return true;
}

void CrashHandler::setCommandAtCrash(const QString& program, const QStringList& arguments)
{
    std::lock_guard lock(commandLock);
    if (program.isEmpty() || arguments.size() > 14) {
        publishedCommand.store(-1);
        return;
    }
    const int slot = publishedCommand.load() == 0 ? 1 : 0;
    CrashCommand& c = commands[slot];
    size_t used = 0;
    int n = 0;
    for (const QString& part : QStringList{program} + arguments) {
        const QByteArray bytes = QFile::encodeName(part);
        if (used + size_t(bytes.size()) + 1 > sizeof c.text) {
            publishedCommand.store(-1);
            return;
        }
        memcpy(c.text + used, bytes.constData(), size_t(bytes.size()) + 1);
        c.argv[n++] = c.text + used;
        used += size_t(bytes.size()) + 1;
    }
    c.argv[n] = nullptr;
    publishedCommand.store(slot);
}
