/*
 * Runs a job around its message. main() takes the message, calls the subclass's perform(), turns a
 * standard exception into the message's error and marks the message completed as its last step.
 * Progress and cancellation pass through the same message, while lock_ guards only the pointer to
 * it.
 */
#include "OperationImplementationBase.h"

#include "Log.h"
#include "Threads.h"

#include <exception>

namespace {
const QString kDomain = QStringLiteral("OperationImplementationBase");
} // namespace

VMROperationPtr OperationImplementationBase::operation() const
{
    // The returned copy shares ownership, so a caller's message stays alive even if setOperation()
    // replaces it meanwhile.
    std::lock_guard g(lock_);
    return operation_;
}

void OperationImplementationBase::setOperation(VMROperationPtr operation)
{
    std::lock_guard g(lock_);
    operation_ = std::move(operation);
}

QString OperationImplementationBase::description() const
{
    const VMROperationPtr op = operation();
    return op ? stringWithFormat("%@ - id:%@", op->operationName(), op->uniqueID()) : QStringLiteral("(no operation)");
}

bool OperationImplementationBase::jobCancelled() const
{
    const VMROperationPtr op = operation();
    return isCancelled() || (op && op->cancelled());
}

bool OperationImplementationBase::reportConverterProgress(double fraction)
{
    const VMROperationPtr op = operation();
    // Read once, so the logged state and the returned answer agree.
    const bool cancelled = jobCancelled();
    if (op) {
        op->setProgress(float(fraction));
        VMR_LOG_VERBOSE(QtClient, "Server encode progress for %@ is at %2.2f. Cancelled: %d", op->uniqueID(), fraction,
                        cancelled ? 1 : 0);
    }
    return !cancelled;
}

void OperationImplementationBase::perform()
{
    throw VMRException(QStringLiteral("ImplementMe"), QStringLiteral("Please implement this method (and don't call super!)"));
}

void OperationImplementationBase::main()
{
    const VMROperationPtr op = operation();
    if (!op)
        return;
    try {
        perform();
    } catch (const std::exception& e) {
        // Describing or storing the failure can raise as well; this inner try makes sure that such
        // a second exception still leads to setCompleted().
        try {
            // The client gets the short reason, the log the fuller description where there is one.
            const auto* named = dynamic_cast<const VMRException*>(&e);
            const QString reason = named ? named->reason() : QString::fromUtf8(e.what());
            VMR_LOG_ERROR(QtClient, "Operation %@ failed with %@", op->operationName(),
                          named ? named->description() : reason);
            op->setError(VMRError{kDomain, -1, {{kErrorDescriptionKey, reason}}});
        } catch (const std::exception& again) {
            VMR_LOG_ERROR(QtClient, "Error handling exception during operation: %@", again.what());
        }
    }
    // Comes after setError(), so a client that sees the job completed also finds its error.
    op->setCompleted(true);
}

void OperationImplementationBase::performOnMainThreadAndWait(const std::function<void()>& fn)
{
    std::exception_ptr failure;
    performOnMainThread(
        [&] {
            // The exception is carried back to the waiting thread instead of escaping into the
            // main thread's own work.
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        true);
    if (failure)
        std::rethrow_exception(failure);
}
