#include "VMROperation.h"

#include "Log.h"

VMROperation::VMROperation() = default;
VMROperation::~VMROperation() = default;

void VMROperation::cancel()
{
    if (inCancelled_.exchange(true))
        return;
    for (const auto& dep : dependencies())
        dep->cancel();
    Operation::cancel();
    VMR_LOG_INFO(Uploader, "%@ was cancelled", className());
}

bool VMROperation::didAnyDependencyCancel(const std::vector<std::shared_ptr<Operation>>& operations)
{
    for (const auto& op : operations) {
        if (op->isCancelled())
            return true;
        if (dynamic_cast<const VMROperation*>(op.get()) && didAnyDependencyCancel(op->dependencies()))
            return true;
    }
    return false;
}

bool VMROperation::didDependencyCancel() const
{
    return isCancelled() || didAnyDependencyCancel(dependencies());
}

QVariantMap VMROperation::depInfoForSelf() const
{
    QVariantMap tree;
    for (const auto& dep : dependencies()) {
        if (auto* op = dynamic_cast<const VMROperation*>(dep.get()))
            tree.insert(op->className(), op->depInfoForSelf());
        else
            tree.insert(dep->name().isEmpty() ? QStringLiteral("Operation") : dep->name(), QVariantMap{});
    }
    return tree;
}

void VMROperation::operationFailedWithString(const QString& text)
{
    operationFailedWithError(VMRError{kVMROperationErrorDomain, -1, {{kErrorDescriptionKey, text}}});
}

void VMROperation::operationFailedWithError(const VMRError& error)
{
    failed_ = true;
    if (auto fb = feedback())
        fb->operationFailedWithError(this, error);
    cancel();
}

void VMROperation::operationSucceeded()
{
    if (auto fb = feedback())
        fb->operationSucceeded();
}

std::shared_ptr<VMROperationFeedback> VMROperation::feedback() const
{
    std::lock_guard lock(feedbackMutex_);
    return feedback_;
}

void VMROperation::setFeedback(std::shared_ptr<VMROperationFeedback> feedback)
{
    std::lock_guard lock(feedbackMutex_);
    feedback_ = std::move(feedback);
}

void VMROperation::main()
{
    failed_ = false;
    if (didDependencyCancel()) {
        // A finished operation forgets its dependencies, so the skip is kept as a cancel of this
        // one: whatever waits for it skips as well.
        inCancelled_ = true;
        Operation::cancel();
        return;
    }
    try {
        vmrMain();
    } catch (const VMRException& e) {
        operationFailedWithString(e.reason());
    } catch (const std::exception& e) {
        operationFailedWithString(QString::fromUtf8(e.what()));
    }
    // A failure was already reported; success after it would tell the owner the opposite. Work
    // that cancelled itself (no client to talk to) did not succeed either.
    if (!failed_ && !isCancelled())
        operationSucceeded();
}
