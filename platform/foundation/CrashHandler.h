#pragma once
// Writes a crash log when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT): the signal and a backtrace go to one file, written only with async-signal-safe
// calls, and the signal then ends the process as it would have. The next start finds the file.
// A command set with setCommandAtCrash is started first (a process of its own, not waited for).

#include <QString>
#include <QStringList>

namespace CrashHandler {

// Installs the handler for this process, writing to logPath (its folder is made now). Calling it
// again changes the file.
bool install(const QString& logPath);

// The command the handler starts when the process dies: what must not stay as the process left it
// (the sound server's default output, say). An empty program clears it. At most 15 arguments of
// 4 KiB in all. Any thread.
void setCommandAtCrash(const QString& program, const QStringList& arguments);

} // namespace CrashHandler
