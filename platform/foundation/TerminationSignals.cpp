/*
 * Turns process signals into calls on the Qt event loop through a non-blocking pipe. The signal
 * handler sets a flag and writes the signal number as one byte; a socket notifier on the read end
 * drains the pipe and calls the stored handler once for each byte. Pipe, notifier, handler and
 * flag are single instances shared by the whole process.
 */
#include "TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace TerminationSignals {

namespace {

int pipeFds[2] = {-1, -1};
QSocketNotifier* notifier = nullptr;
std::function<void(int)> installed;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from the signal handler");

void onSignal(int number)
{
    signalled.store(true);
    const unsigned char byte = static_cast<unsigned char>(number);
    // Async-signal-safe; a full pipe drops the byte, and one pending byte is enough.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
}

} // namespace

bool install(std::function<void(int)> handler)
{
    installed = std::move(handler);
    signalled.store(false);
    // Pipe, notifier and signal actions are still in place from the earlier install.
    if (notifier)
        return true;
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        unsigned char byte = 0;
        while (::read(pipeFds[0], &byte, 1) == 1) {
            if (installed)
                installed(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    // sigaction() stands left of && so that each signal is tried even after an earlier one failed.
    for (int s : kSignals)
        ok = ::sigaction(s, &action, nullptr) == 0 && ok;
    return ok;
}

void uninstall()
{
    // Goes before the pipe is closed, so that later signals no longer start onSignal() with a
    // closed descriptor.
    for (int s : kSignals)
        ::signal(s, SIG_DFL);
    delete notifier;
    notifier = nullptr;
    for (int& fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    installed = nullptr;
    signalled.store(false);
}

bool requested() { return signalled.load(); }

} // namespace TerminationSignals
