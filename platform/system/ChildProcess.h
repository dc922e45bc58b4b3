#pragma once
// Programs started as child processes that live on by themselves (a helper such as the worker
// that outlives the request which started it): posix_spawn in a session of its own, with default
// signal handling and an empty signal mask, in the caller's environment. A child that has ended
// stays a zombie until reap() is called for it.
//
// Thread-safe.

#include <QString>
#include <QStringList>

#include <sys/types.h>

class ChildProcess {
public:
    // The child's process identifier; 0 with *error when it cannot be started.
    static pid_t spawn(const QString& program, const QStringList& arguments, QString* error = nullptr);
    // True when the child has ended (it is reaped now, or was reaped before); false while it runs.
    static bool reap(pid_t pid);
};
