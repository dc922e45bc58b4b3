#pragma once
// The logging package: lines are handed to a writer thread of its own, formatted there by each
// output's formatter and written to standard error and to the system log. A synchronous line is
// formatted and written by its caller once the lines queued before it are written; it never
// waits for lines that other threads queue meanwhile. Thread-safe. Lines accepted before the
// process ends normally are all written (the queue drains when the package is destroyed).

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct LogMessage {
    QString text;     // the message, format already filled in
    QString file;     // source file name without folder and extension
    QString function; // name of the method that wrote the line
    int line = 0;
    int level = 0;
    int flag = 0;
    int context = 0;
    qint64 time = 0;  // microseconds since the epoch when the line was written; 0: not yet known
};

class LogFormatter {
public:
    virtual ~LogFormatter() = default;
    virtual QString formatLogMessage(const LogMessage& message) = 0;
};

class LogOutput {
public:
    virtual ~LogOutput() = default;
    void setFormatter(std::shared_ptr<LogFormatter> f) { formatter_ = std::move(f); }
    LogFormatter* formatter() const { return formatter_.get(); }
    // Formats with the output's formatter (or the bare text) and writes.
    void log(const LogMessage& message);

protected:
    virtual void write(const QString& line, int flag) = 0;

private:
    std::shared_ptr<LogFormatter> formatter_;
};

// Standard error (or any file descriptor), one line each with a line end.
class StandardErrorOutput : public LogOutput {
public:
    explicit StandardErrorOutput(int fd = 2) : fd_(fd) {}

protected:
    void write(const QString& line, int flag) override;

private:
    int fd_;
};

// syslog(3); the priority follows the message flag.
class SystemLogOutput : public LogOutput {
public:
    using Sink = std::function<void(int priority, const QByteArray& line)>;
    // Without a sink: the process default (syslog(3) unless setDefaultSink gave another).
    explicit SystemLogOutput(Sink sink = {});
    // Replaces syslog(3) for outputs made from now on (tests read the system-log lines this way).
    static void setDefaultSink(Sink sink);

protected:
    void write(const QString& line, int flag) override;

private:
    Sink sink_;
};

class LogPackage {
public:
    static LogPackage& shared();
    ~LogPackage();

    void addOutput(std::shared_ptr<LogOutput> output);
    // Waits for the lines queued so far, then removes every output.
    void removeAllOutputs();
    // The outputs become `outputs` at once; queued lines go to whichever are in place when they
    // are written (flush() first to send them to the old ones).
    void replaceOutputs(std::vector<std::shared_ptr<LogOutput>> outputs);
    void log(bool synchronous, LogMessage message);
    // Waits until the lines queued before the call have been written (not those queued after).
    void flush();

private:
    LogPackage();
    void run();
    void writeToOutputs(const LogMessage& m);
    // Waits until line `sequence` (and so every line before it) has been written.
    void waitForLine(uint64_t sequence);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<LogMessage> queue_;
    uint64_t queuedCount_ = 0;  // lines ever queued; a line's sequence number is the count after it
    uint64_t writtenCount_ = 0; // lines written, in queue order
    int waiters_ = 0;
    bool stopping_ = false;
    std::mutex outputsMutex_;
    std::vector<std::shared_ptr<LogOutput>> outputs_;
    std::thread thread_;
};

// Writes a message straight to standard error and the system log, outside the package's queue.
void writeConsoleMessage(const QString& message);

// The wall clock in microseconds since the epoch, as lines are stamped with it.
qint64 logTimeNow();

// A line's time as "yyyy-MM-dd HH:mm:ss.zzz" in local time. Needs nothing of Qt's locale or
// time zone data, which may already be gone while the last lines are written at exit.
QString formatLogTime(qint64 microseconds);
