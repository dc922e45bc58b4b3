#pragma once
// The base of every hosting operation: feedback to its owner, failures that cancel the chain it
// ends, and a run that does nothing once anything it waits for was cancelled. Thread-safe.

#include "OperationQueue.h"
#include "VMRException.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class VMROperation;
class VMRMediaTasks;

inline const QString kVMROperationErrorDomain = QStringLiteral("VMROperation");

// Told on the operation's own thread.
class VMROperationFeedback {
public:
    virtual ~VMROperationFeedback() = default;
    virtual void provideUserFeedback(const QString& status) { (void)status; }
    virtual void operationFailedWithError(VMROperation* operation, const VMRError& error)
    {
        (void)operation;
        (void)error;
    }
    virtual void operationSucceeded() {}
};

// The owner of a media-server operation.
class MediaLifecycle {
public:
    virtual ~MediaLifecycle() = default;
    virtual void mediaRemovedFromServer(VMRMediaTasks* media) { (void)media; }
    virtual void uploadCompleted(VMRMediaTasks* media) { (void)media; }
};

// A second kind of feedback that an operation tells (beside VMROperationFeedback), taken from
// its one feedback object when that object follows it too. Thread-safe.
template <typename T>
class SideFeedback {
public:
    std::shared_ptr<T> get() const
    {
        std::lock_guard lock(lock_);
        return feedback_;
    }
    void set(std::shared_ptr<T> feedback)
    {
        std::lock_guard lock(lock_);
        feedback_ = std::move(feedback);
    }
    void takeFrom(const std::shared_ptr<VMROperationFeedback>& feedback) { set(std::dynamic_pointer_cast<T>(feedback)); }

private:
    mutable std::mutex lock_;
    std::shared_ptr<T> feedback_;
};

class VMROperation : public Operation {
public:
    VMROperation();
    ~VMROperation() override;

    template <typename T>
    static std::shared_ptr<T> operationWithFeedback(std::shared_ptr<VMROperationFeedback> feedback)
    {
        auto op = std::make_shared<T>();
        op->setFeedback(std::move(feedback));
        return op;
    }

    // The name diagnostics and the queue look-ups see.
    virtual QString className() const { return QStringLiteral("VMROperation"); }

    // Cancels every operation this one depends on first, so cancelling the end of a chain cancels
    // the whole chain.
    void cancel() override;
    static bool didAnyDependencyCancel(const std::vector<std::shared_ptr<Operation>>& operations);
    bool didDependencyCancel() const;
    // Class name of each dependency mapped to its own tree.
    QVariantMap depInfoForSelf() const;
    QVariantMap allDeps() const { return depInfoForSelf(); }

    void operationFailedWithString(const QString& text);
    void operationFailedWithError(const VMRError& error);
    void operationSucceeded();
    bool failed() const { return failed_; }

    std::shared_ptr<VMROperationFeedback> feedback() const;
    void setFeedback(std::shared_ptr<VMROperationFeedback> feedback);

protected:
    virtual void vmrMain() {}
    void main() override;

private:
    mutable std::mutex feedbackMutex_;
    std::shared_ptr<VMROperationFeedback> feedback_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> inCancelled_{false};
};
