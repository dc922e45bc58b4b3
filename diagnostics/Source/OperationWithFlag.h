#pragma once
// The diagnostics tool's slow work (collecting, sending) as an operation on a thread of its own.
// Its started, progress and finished events reach the delegate on the main thread, and the
// operation's thread waits until each call has returned, so the delegate may read the
// operation's state during the call. The delegate must not destroy the operation inside a call;
// it releases it later (see AppController). The destructor cancels, stops delegate calls and
// joins the thread (serving the main thread's events meanwhile when it runs there).

#include "Threads.h"

#include <QString>

#include <atomic>
#include <mutex>

class OperationWithFlag;

class OperationWithFlagDelegate {
public:
    virtual ~OperationWithFlagDelegate() = default;
    virtual void operationStarted(OperationWithFlag*) {}
    virtual void operationProgress(OperationWithFlag*) {}
    virtual void operationFinished(OperationWithFlag*) {}
};

class OperationWithFlag {
public:
    explicit OperationWithFlag(OperationWithFlagDelegate* delegate = nullptr);
    virtual ~OperationWithFlag();
    OperationWithFlag(const OperationWithFlag&) = delete;
    OperationWithFlag& operator=(const OperationWithFlag&) = delete;

    void fireProgressEvent();
    void fireFinishedEvent();
    void fireStartedEvent();

    void setProgress(double progress);
    double progress() const;
    // Keeps the text and marks the operation as not succeeded.
    void setErrorText(const QString& text);
    QString errorText() const;
    bool finishedOrCancelled() const;
    bool isCancelled() const;
    virtual QString description() const;
    void setOperationSucceeded(bool succeeded);
    bool operationSucceeded() const;

    // Runs main() on a new thread named after description() and returns at once. Once only.
    void start();
    // Sets the cancelled flag; the work looks at it where it can stop.
    void cancel();
    // No more delegate calls after this returns (a call in progress on the main thread ends first).
    void clearDelegate();
    // Blocks until main() has ended; on the main thread it serves events meanwhile.
    void waitUntilFinished();

protected:
    // The work; subclasses call fireStartedEvent() first. fireFinishedEvent() runs after it in
    // any case (without success when main() throws).
    virtual void main() {}
    // The cancelled flag itself, for work that polls it (a transfer's progress callback).
    const std::atomic<bool>* cancelledFlag() const { return &cancelled_; }

private:
    void _start();
    void deliver(void (OperationWithFlagDelegate::*call)(OperationWithFlag*));

    mutable std::mutex mutex_;
    OperationWithFlagDelegate* delegate_;
    QString errorText_;
    bool operationSucceeded_ = false;
    bool finished_ = false;
    std::atomic<bool> cancelled_{false};
    double progress_ = 0;
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    bool finishedEventSent_ = false;
    NamedThread thread_;
};
