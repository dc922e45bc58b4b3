#pragma once
// A program run as a child whose standard output the caller reads: posix_spawn, no shell, the
// arguments as separate strings, an environment of the caller's choosing. Standard error stays
// the caller's; standard input is the caller's too unless input is given, which the child then
// reads from a pipe (a secret handed over this way never shows in the process list). The child
// has default signal handling and an empty signal mask.
//
// Threads: one thread reads (readOutput) while another may terminate() or kill(); wait and the
// destructor from one thread at a time. The destructor kills a child that still runs and reaps it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <sys/types.h>

class PipedProcess {
public:
    // At most this much input, so that it fits the pipe before the child starts reading.
    static constexpr qsizetype kMaxInput = 4096;

    PipedProcess() = default;
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // environment: "NAME=value" entries, the child's whole environment. False with *error when the
    // program cannot be started.
    bool start(const QString& program, const QStringList& arguments, const QStringList& environment,
               const QByteArray* input, QString* error);
    // Blocks until some output arrives; the bytes read, 0 at the end of the output, -1 on error.
    qsizetype readOutput(char* buffer, size_t size);
    // True when output (or its end) can be read now; waits at most timeoutMs.
    bool waitForOutput(int timeoutMs);
    // Reads to the end of the output.
    QByteArray readAllOutput();

    void terminate(); // SIGTERM
    void kill();      // SIGKILL
    // Waits for the child's end, at most timeoutMs (-1: without limit); true once it has ended.
    bool waitForExit(int timeoutMs = -1);
    bool running() const { return pid_ > 0 && !ended_.load(); }
    // The exit code, or 128 + the signal that ended it; -1 while it runs.
    int exitStatus() const { return status_.load(); }
    pid_t pid() const { return pid_; }

    // The caller's environment with name set to value.
    static QStringList environmentWith(const QString& name, const QString& value);

    // Runs the program to its end and collects its output. False with *error when it cannot start.
    static bool run(const QString& program, const QStringList& arguments, QByteArray* output, int* status,
                    QString* error, const QStringList& environment = {});

private:
    void signal(int sig);
    bool reapNoHang();

    pid_t pid_ = 0;
    int outFd_ = -1;
    std::mutex reapLock_;
    std::atomic<bool> ended_{false};
    std::atomic<int> status_{-1};
};
