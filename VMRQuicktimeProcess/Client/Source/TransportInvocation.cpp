/*
 * Sends an operation through a VMRTransport and turns the response into a reply operation or an
 * error. A long job is submitted once and then followed with separate polling invocations until it
 * completes, fails, is cancelled or stops making progress. Communications failures leave as
 * exceptions, so that a caller can retry, while other send failures become a VMRError. input_
 * gathers the job's identifier, progress and error along the way, and must not be null when
 * something is sent.
 */
#include "TransportInvocation.h"

#include "Logging.h"
#include "VMRTransport.h"

#include <chrono>
#include <thread>

TransportInvocation::TransportInvocation(VMROperationPtr input) : input_(std::move(input)) {}

std::unique_ptr<TransportInvocation> TransportInvocation::invocationWith(VMROperationPtr input)
{
    return std::make_unique<TransportInvocation>(std::move(input));
}

// Without an exception the failure reason is left out; a VMRException supplies its reason(), any
// other exception its what() text.
QVariantMap TransportInvocation::createErrorDictionaryFromException(const QString& name, const std::exception* exception)
{
    QVariantMap info{{kErrorDescriptionKey, stringWithFormat("Unable to %@", name)}};
    if (exception) {
        const auto* e = dynamic_cast<const VMRException*>(exception);
        info.insert(kErrorFailureReasonKey, e ? e->reason() : QString::fromUtf8(exception->what()));
    }
    return info;
}

// Returns false when the caller passed no place for the error, and the details are then dropped.
bool TransportInvocation::errorBasedOnOperation(VMRError* error, const std::exception& exception) const
{
    if (!error)
        return false;
    *error = VMRError{kTransportInvocationErrorDomain, 0,
                      createErrorDictionaryFromException(input_ ? input_->nameFromType() : QString(), &exception)};
    return true;
}

QByteArray TransportInvocation::invokeOverTransport(VMRTransport& transport, VMRError* error)
{
    try {
        return transport.sendOperation(*input_);
    } catch (const std::exception& e) {
        // Rethrown because ReliabilityProxy::callWithRetry() applies this same test to exceptions;
        // turned into a VMRError, the failure would never reach it.
        if (transport.isThisACommunicationsFailure(e))
            throw;
        errorBasedOnOperation(error, e);
        return QByteArray();
    }
}

// Raises only when the data yields no operation. A reply that carries an error is returned
// normally, so callers must look at error().
VMROperationPtr TransportInvocation::throwExceptionBasedOnResponse(const VMROperationBase& request, const QByteArray& response)
{
    VMROperationPtr reply = VMROperationBase::operationFromData(response);
    if (!reply)
        throw VMRException(kTransportCheckErrorDomain,
                           stringWithFormat("Unable to %@, no response returned from server.", request.nameFromType()));
    return reply;
}

// A null error pointer counts as no error, and the response is then examined.
VMROperationPtr TransportInvocation::throwExceptionIfNoError(const VMRError* error, const VMROperationBase& request,
                                                             const QByteArray& response)
{
    if (error && !error->isNull())
        return nullptr;
    return throwExceptionBasedOnResponse(request, response);
}

void TransportInvocation::tryToCancelOperation(VMROperationBase& operation, VMRTransport& transport)
{
    try {
        TransportInvocation cancel(VMROperationBase::cancelOperation(operation.uniqueID()));
        VMRError error;
        cancel.invokeOverTransport(transport, &error);
        if (!error.isNull())
            VMR_LOG_ERROR(QtClient, "Attempting to cancel %@ failed with %@. Ignoring.", operation.description(),
                          error.description());
    } catch (const std::exception&) {
        VMR_LOG_ERROR(QtClient, "Tried to cancel operation %@, but couldn't. Ignoring", operation.description());
    }
    // Set even when the worker could not be told, so the polling loop ends either way.
    operation.setCancelled(true);
}

// Gives null, with the error filled in, when a send fails; the accepted reply on completion; and
// input_ when the job is refused, fails, is cancelled or stalls. Callers must therefore check the
// returned operation's error as well. A communications failure is thrown, even in the middle of
// polling.
VMROperationPtr TransportInvocation::invokeOverTransportGetProgressWaitToComplete(VMRTransport& transport, VMRError* error,
                                                                                 float progressTimeoutSeconds)
{
    using Clock = std::chrono::steady_clock;
    progressTimeoutDuration_ = progressTimeoutSeconds;
    // Kept apart from the caller's pointer, which may be null, because the checks below must see
    // the failure in any case.
    VMRError own;
    const QByteArray submitted = invokeOverTransport(transport, &own);
    if (!own.isNull()) {
        if (error)
            *error = own;
        return nullptr;
    }
    const VMROperationPtr accepted = throwExceptionBasedOnResponse(*input_, submitted);
    // Must precede the polling, which asks for the job by input_'s identifier.
    input_->copyFrom(accepted.get());
    // A refused job has no identifier to poll: the worker's reason is the answer.
    if (!accepted->error().isNull()) {
        VMR_LOG_ERROR(QtClient, "The worker refused %@: %@", input_->operationName(), accepted->error().localizedDescription());
        if (error)
            *error = accepted->error();
        return input_;
    }

    float lastProgress = 0.0f;
    auto lastChange = Clock::now();
    for (;;) {
        TransportInvocation poll(VMROperationBase::progressAndCompletionOperation(input_->uniqueID()));
        const QByteArray data = poll.invokeOverTransport(transport, &own);
        if (!own.isNull()) {
            if (error)
                *error = own;
            return nullptr;
        }
        const VMROperationPtr reply = throwExceptionBasedOnResponse(*poll.input(), data);
        input_->copyProgressInfoFrom(reply.get());
        // Tested before completion, so a job that reports both counts as failed.
        if (!input_->error().isNull())
            return input_;
        if (input_->completed()) {
            VMR_LOG_INFO(QtClient, "Operation %@ completed", input_->description());
            return accepted;
        }
        const float progress = reply->progress();
        if (const std::shared_ptr<OperationProgress> delegate = input_->progressDelegate()) {
            // Only the delegate sees the clamped value: 1.2 is reported as 1.0, while the stall
            // check below compares the raw number. A false return asks for the job to be
            // cancelled.
            if (!delegate->operation(*input_, std::clamp(progress, 0.0f, 1.0f)))
                tryToCancelOperation(*input_, transport);
        }
        if (input_->cancelled())
            return input_;
        const auto now = Clock::now();
        // The time-out limits standstill, not total duration, and any change restarts it, even a
        // backward one. With a limit of 60 s, a job whose progress last changed at 10 s is given
        // up shortly after 70 s; one that never leaves 0 is timed from its acceptance.
        if (progress != lastProgress) {
            lastProgress = progress;
            lastChange = now;
        }
        const double still = std::chrono::duration<double>(now - lastChange).count();
        if (still > double(progressTimeoutDuration_)) {
            // The reason is stored on the operation before the cancel attempt, whose own failure
            // is merely logged.
            input_->setError(VMRError{kTransportCheckErrorDomain, kTransportCheckTimedOut,
                                      {{kErrorDescriptionKey,
                                        stringWithFormat("Unable to %@. Timed out while monitoring progress (at %2.2f)",
                                                         input_->nameFromType(), still)}}});
            tryToCancelOperation(*input_, transport);
            return input_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
}
