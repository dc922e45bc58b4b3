#pragma once
// Running processes from /proc: identifiers, the executable's base name and the owner, for the
// worker's process watch and its client. A process's name is the base name of its executable
// (/proc/<pid>/exe, else the first word of its command line); the kernel's "comm" is cut at 15
// bytes and would not tell "VMRQuicktimeProcess" from a longer name.
//
// Every call reads /proc afresh; all functions are thread-safe. A process that ends while it is
// read is left out, never reported half.

#include <QList>
#include <QString>

#include <sys/types.h>

struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;
    QString name;
};

class ProcessList {
public:
    // The calling process.
    static pid_t currentPid();
    // The calling process's user (its real user id).
    static uid_t currentUid();
    // Processes whose name can be read, in increasing pid order; ownOnly keeps those of the
    // calling process's real user.
    static QList<ProcessEntry> runningProcesses(bool ownOnly);
    // The name of one process; null when it does not run or its name cannot be read.
    static QString nameOfProcess(pid_t pid);
    // True while a process with that identifier exists (kill(pid, 0); a process of another user
    // exists too). Identifiers of 0 and below never exist.
    static bool processExists(pid_t pid);
    // One variable of a process's environment (readable for the user's own processes); null when
    // it is not set or cannot be read.
    static QString environmentValue(pid_t pid, const QString& name);
};
