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

#include <QList>
#include <QStringDecoder>

#include <atomic>
#include <mutex>

class UploadJobDescription;

// The report lines of a script's output: bytes in as they arrive, events out per whole line. A
// character or line split across reads is held back until it is whole. After a result, an
// error or a line that breaks the protocol no further line is examined. A line longer than
// kMaxLineLength is no report: it goes to the log only, and no more of it is held back.
class ScriptOutputReader {
public:
    static constexpr qsizetype kMaxLineLength = 64 * 1024;

    struct Event {
        enum Kind { Progress, Error, Result, ProtocolError };
        Kind kind;
        double progress = 0; // 0 to 1
        int errNo = 0;
        QString text; // the failure text, the link, or what broke the protocol
        bool operator==(const Event&) const = default;
    };

    QList<Event> feed(const QByteArray& bytes);
    // Whatever the script printed, as text.
    const QString& log() const { return log_; }
    bool finished() const { return finished_; }

    static Event parseLine(const QString& line, bool* isReport);

private:
    QStringDecoder decoder_{QStringDecoder::Utf8};
    QString log_, pending_;
    qsizetype scanned_ = 0; // of pending_, searched for a line end already
    bool overlong_ = false; // the line being read was too long to be a report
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
    QString scriptLog() const override;
    QString iconPath() const override { return iconPath_; }
    void cancel() override;

private:
    void readLoop();
    void apply(const ScriptOutputReader::Event& event);
    void fail(int errNo, const QString& message);

    const QString iconPath_;
    PipedProcess process_;
    ScriptOutputReader reader_;
    std::atomic<bool> going_{false}, stopRequested_{false};
    std::atomic<float> progress_{0};
    mutable std::mutex lock_;
    QString url_, failMessage_, log_;
    int errNo_ = 0;
    NamedThread readerThread_;
};
