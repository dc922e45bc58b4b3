/*
 * Ends or restarts the application through one route: both relaunch and terminateForFailure finish
 * in terminate, which runs the installed handler or else queues a quit.
 */
#include "NSApplication+NSApplicationAdditions.h"

#include "BundleResources.h"
#include "Log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>

#include <atomic>
#include <mutex>
#include <unistd.h>

namespace NSApplicationAdditions {

namespace {
std::mutex mutex;
TerminationHandler installed;
std::atomic<bool> failure{false};
} // namespace

void setTerminationHandler(TerminationHandler handler)
{
    std::lock_guard lock(mutex);
    installed = std::move(handler);
}

void terminate(const void* sender)
{
    // The handler is copied and called outside the lock, so it may itself call
    // setTerminationHandler without deadlocking.
    TerminationHandler handler;
    {
        std::lock_guard lock(mutex);
        handler = installed;
    }
    if (handler) {
        handler(sender);
        return;
    }
    // Queued, so the current call stack unwinds to the event loop before quit runs.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

void terminateForFailure(const void* sender)
{
    // Set before terminating, so a handler can already see it. Nothing here resets it.
    failure.store(true);
    terminate(sender);
}

bool terminatedForFailure() { return failure.load(); }

void relaunch(const void* sender)
{
    const QString helper = BundleResources::sharedFrameworkResourcePath() + QStringLiteral("/relaunch.app/Contents/MacOS/relaunch");
    const QFileInfo info(helper);
    // Without a runnable helper the application simply stays open.
    if (!info.isFile() || !info.isExecutable())
        return;
    const QStringList args{QCoreApplication::applicationFilePath(), stringWithFormat("%d", int(::getpid()))};
    vmr_consoleMessage(stringWithFormat("Args to relaunch: %@", args.join(u' ')));
    if (!QProcess::startDetached(helper, args))
        return; // the application keeps running when nothing will start it again
    terminate(sender);
}

} // namespace NSApplicationAdditions
