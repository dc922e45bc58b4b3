#pragma once
// Writes a crash log when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT): the signal and a backtrace go to one file, written only with async-signal-safe
// calls, and the signal then ends the process as it would have. The next start finds the file.

#include <QString>

namespace CrashHandler {

// Installs the handler for this process, writing to logPath (its folder is made now). Calling it
// again changes the file.
bool install(const QString& logPath);

} // namespace CrashHandler
