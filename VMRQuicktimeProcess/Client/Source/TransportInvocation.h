#pragma once
// One request to the worker: sends the request message through the transport and, for a job,
// polls the worker every 0.5 s, passes the progress to the request's progress callback, cancels
// the job when the callback says no or when the progress has not changed for the time-out, and
// answers when the job has ended.
//
// Threads: an invocation is made for one request and runs entirely on its caller's thread.

#include "VMROperationBase.h"

#include <QByteArray>

class VMRTransport;

inline const QString kTransportInvocationErrorDomain = QStringLiteral("TransportInvocation");
inline const QString kTransportCheckErrorDomain = QStringLiteral("TransportCheck");
inline constexpr long kTransportCheckTimedOut = 201;

class TransportInvocation {
public:
    explicit TransportInvocation(VMROperationPtr input);
    static std::unique_ptr<TransportInvocation> invocationWith(VMROperationPtr input);

    // Sends input once: the reply data, or null with *error set ("TransportInvocation", code 0)
    // when the request failed for another reason than communication. Communications failures
    // are raised.
    QByteArray invokeOverTransport(VMRTransport& transport, VMRError* error);
    // Runs a job to its end: the reply of the submission for a completed job, input itself for a
    // failed, cancelled or timed-out one (its error says which), null with *error set when a
    // request failed. Raises communications failures and "TransportCheck" (no reply message).
    VMROperationPtr invokeOverTransportGetProgressWaitToComplete(VMRTransport& transport, VMRError* error,
                                                                  float progressTimeoutSeconds);
    // Sends a cancel request for the job once; failures are only logged. The message is marked
    // cancelled in every case.
    void tryToCancelOperation(VMROperationBase& operation, VMRTransport& transport);
    bool errorBasedOnOperation(VMRError* error, const std::exception& exception) const;

    VMROperationPtr input() const { return input_; }
    void setInput(VMROperationPtr input) { input_ = std::move(input); }
    float progressTimeoutDuration() const { return progressTimeoutDuration_; }
    void setProgressTimeoutDuration(float seconds) { progressTimeoutDuration_ = seconds; }

    static QVariantMap createErrorDictionaryFromException(const QString& name, const std::exception* exception);
    // Null when *error holds an error, else throwExceptionBasedOnResponse().
    static VMROperationPtr throwExceptionIfNoError(const VMRError* error, const VMROperationBase& request,
                                                   const QByteArray& response);
    // The reply decoded; raises "TransportCheck" when it is no message.
    static VMROperationPtr throwExceptionBasedOnResponse(const VMROperationBase& request, const QByteArray& response);

    static constexpr int kPollIntervalMs = 500;

private:
    VMROperationPtr input_;
    float progressTimeoutDuration_ = 60.0f;
};
