#pragma once
// Programs started as child processes that live on by themselves (a helper such as the worker
// that outlives the request which started it): posix_spawn in a session of its own, with default
// signal handling and an empty signal mask, in the caller's environment, with none of the
// caller's descriptors (its standard input, output and error are /dev/null). A child that has ended
// stays a zombie until reap() is called for it.
//
// Thread-safe.

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

class ChildProcess {
public:
    // The child's process identifier; 0 with *error when it cannot be started.
    static pid_t spawn(const QString& program, const QStringList& arguments, QString* error = nullptr);
    // True when the child has ended (it is reaped now, or was reaped before); false while it runs.
    static bool reap(pid_t pid);

    // This program started anew in place of the running process (the same process id), with
    // these arguments: a relaunch. Descriptors other than standard input, output and error are
    // not handed on. The caller has saved what must be kept; exec() returns only when the
    // program could not be started, with *error set. Prepared before a fork, exec() itself makes
    // only async-signal-safe calls.
    class SelfExec {
    public:
        explicit SelfExec(const QStringList& arguments);
        void exec(QString* error = nullptr);

    private:
        std::vector<QByteArray> args_;
        std::vector<char*> argv_;
    };
};
