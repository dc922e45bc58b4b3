#pragma once
// One upload through a service's script (see UploadJobFactory.h for the protocol): the script
// runs as a child process, a reader thread turns its report lines into the job's state, and the
// script is stopped (TERM, then KILL after a grace period) on that thread once the job has ended.
//
// Threads: made and cancelled on the main thread; the state is read from any thread (the
// recording's watch thread polls it) and written by the reader thread, under one lock.

#include "PipedProcess.h"
#include "Threads.h"
#include "UploadJob.h"

#include <QFile>
#include <QList>

#include <atomic>
#include <mutex>

class UploadJobDescription;

// The report lines of a script's output: bytes in as they arrive, events out per whole line. A
// character or line split across reads is held back until it is whole. After a result, an
// error or a line that breaks the protocol no further line is examined. Work and memory are
// linear in the output: only the end of the log is kept, and of an overlong line only its start.
class ScriptOutputReader {
public:
    struct Event {
        enum Kind { Progress, Error, Result, ProtocolError };
        Kind kind;
        double progress = 0; // 0 to 1
        int errNo = 0;
        QString text; // the failure text, the link, or what broke the protocol
        bool operator==(const Event&) const = default;
    };
    // The end of the output kept as the log: enough for the last reports and any traceback,
    // small enough to be stored with a recording.
    static constexpr qsizetype kKeptLogBytes = 64 * 1024;
    // A report line is short; beyond this a line's rest is not examined.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

    QList<Event> feed(const QByteArray& bytes);
    // The last kKeptLogBytes of what the script printed (from a character's start), as text.
    QString log() const;
    bool finished() const { return finished_; }

    static Event parseLine(QStringView line, bool* isReport);

private:
    QByteArray tail_;
    QByteArray pending_;
    qsizetype scanned_ = 0;    // pending_ holds no line end before this
    bool overlong_ = false;    // the rest of the pending line is being dropped
    bool finished_ = false;
};

class ScriptUploadJob : public UploadJob {
public:
    // How long a script has to end after TERM before it is killed.
    static constexpr int kTerminateGraceMs = 3000;

    // Starts the script; throws UploadJobCreationException "UploadTaskLaunchFailed".
    ScriptUploadJob(const QString& script, const QString& iconPath, const UploadJobDescription& description,
                    const QString& developerKey = QString());
    ~ScriptUploadJob() override;

    static QStringList argumentsFor(const UploadJobDescription& description, const QString& developerKey);
    // The caller's environment with the script's folder on PYTHONPATH (after an existing value).
    static QStringList environmentFor(const QString& script);

    bool going() const override { return going_.load(); }
    float progress() const override { return progress_.load(); }
    QString url() const override;
    int errNo() const override;
    QString failMessage() const override;
    // The end of the output (see ScriptOutputReader::kKeptLogBytes).
    QString scriptLog() const override;
    // The whole output, written as it arrives; null when the file could not be made.
    QString scriptLogPath() const { return logPath_; }
    // The folder of those files: "Upload Logs" in the caches folder.
    static QString scriptLogFolder();
    QString iconPath() const override { return iconPath_; }
    void cancel() override;

private:
    void openLogFile(const QString& movie);
    void readLoop();
    void apply(const ScriptOutputReader::Event& event);
    void fail(int errNo, const QString& message);

    const QString iconPath_;
    PipedProcess process_;
    ScriptOutputReader reader_; // under lock_
    std::atomic<bool> going_{false}, stopRequested_{false};
    std::atomic<float> progress_{0};
    mutable std::mutex lock_;
    QString url_, failMessage_;
    QString logPath_;
    QFile logFile_; // the reader thread's
    int errNo_ = 0;
    NamedThread readerThread_;
};
