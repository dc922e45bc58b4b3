#include "CrashHandler.h"

#include <QDir>
#include <QFileInfo>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

char logPath[4096];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void writeText(int fd, const char* text) { (void)!::write(fd, text, strlen(text)); }

void onFatalSignal(int sig)
{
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
