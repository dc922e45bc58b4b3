#pragma once
// A running publication of one movie: an upload script for one service, or the built-in hosting
// service's job. The recording attaches it, watches it on a thread of its own and stores its
// result when it has ended.
//
// Threads: going(), updateState() and progress() are called from the recording's watch thread
// and from the main thread; the rest from the main thread.

#include <QString>

class UploadJob {
public:
    virtual ~UploadJob() = default;
    virtual bool going() const = 0;
    virtual void updateState() {}
    virtual float progress() const = 0;
    // The published address once the job has produced one; empty otherwise.
    virtual QString url() const = 0;
    virtual int errNo() const = 0;
    virtual QString failMessage() const = 0;
    virtual QString scriptLog() const = 0;
    virtual QString iconPath() const = 0;
    virtual void cancel() = 0;
};
