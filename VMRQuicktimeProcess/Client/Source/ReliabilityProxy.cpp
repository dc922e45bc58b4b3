/*
 * A call such as convertMovie() is wrapped in a lambda and given to forwardInvocation(), which
 * takes its own reference to the target, asks that target whether the named operation needs
 * retries, and runs the lambda either directly or through callWithRetry(). Results and errors come
 * back through what the lambda captures, so they are in place when the public method returns.
 * lock_ guards the target pointer alone and is not held during a forwarded call, so cleanUp() can
 * drop the target while other threads finish on their own references.
 */
#include "ReliabilityProxy.h"

#include "Logging.h"
#include "VMRTransport.h"


#include <chrono>
#include <thread>

ReliabilityProxy::ReliabilityProxy(std::shared_ptr<VMRQTProcessOperations> operations)
    : realOperations_(std::move(operations))
{
}

std::shared_ptr<ReliabilityProxy> ReliabilityProxy::proxyForOperations(std::shared_ptr<VMRQTProcessOperations> operations)
{
    return std::make_shared<ReliabilityProxy>(std::move(operations));
}

// Hands out a copy made under the lock; the copy keeps the client alive even if clearTarget() runs
// right afterwards.
std::shared_ptr<VMRQTProcessOperations> ReliabilityProxy::realOperations() const
{
    std::lock_guard g(lock_);
    return realOperations_;
}

void ReliabilityProxy::clearTarget()
{
    std::lock_guard g(lock_);
    realOperations_.reset();
}

// The raising counterpart of realOperations(), for paths that cannot go on without a client.
std::shared_ptr<VMRQTProcessOperations> ReliabilityProxy::target() const
{
    std::shared_ptr<VMRQTProcessOperations> t = realOperations();
    if (!t)
        throw VMRException(QStringLiteral("NoTarget"), QStringLiteral("The worker client has been cleaned up"));
    return t;
}

// The decision belongs to the target and rests on the name string, so the literals passed to
// forwardInvocation() must match the names the target knows. Without a target the answer is false.
bool ReliabilityProxy::doesThisOperationNeedToBeReliable(const char* name) const
{
    const std::shared_ptr<VMRQTProcessOperations> t = realOperations();
    return t && t->doesOperationNeedToBeReliable(QString::fromLatin1(name));
}

bool ReliabilityProxy::doesOperationNeedToBeReliable(const QString& operationName) const
{
    const std::shared_ptr<VMRQTProcessOperations> t = realOperations();
    return t && t->doesOperationNeedToBeReliable(operationName);
}

// Checks readiness about once a second. With quick checks the sleeps end near 1, 2, 3, 4 and 5 s,
// and the loop then stops. With no target or no transport there is nothing to wait for, and it
// returns true at once.
bool ReliabilityProxy::waitForTransporToBecomeAvailable(const char* name)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const std::shared_ptr<VMRQTProcessOperations> t = realOperations();
    const std::shared_ptr<VMRTransport> transport = t ? t->transport() : nullptr;
    while (transport && !transport->serviceReadyToRock() && elapsed() < kWaitSeconds) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPMessaging, "Waiting %2.2fs for operation %s to be available via %@",
                             elapsed(), name, QStringLiteral("VMRHTTPClientTransport"));
    }
    return elapsed() < kWaitSeconds;
}

// Only a communications failure leads to another attempt; any other exception, or any at all when
// there is no transport to judge it, goes straight to the caller. The callable may run up to three
// times, so it must bear being repeated. Each way out shown here lowers inProgress_ again, and
// calls forwarded without retries are not counted in it.
void ReliabilityProxy::callWithRetry(const char* name, const std::function<void()>& invoke)
{
    ++inProgress_;
    // Fetched once for all attempts, so the same transport judges each failure even if
    // clearTarget() runs in between.
    const std::shared_ptr<VMRQTProcessOperations> t = realOperations();
    const std::shared_ptr<VMRTransport> transport = t ? t->transport() : nullptr;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPMessaging, "Attempt %d at calling: %s", attempt, name);
        try {
            invoke();
            --inProgress_;
            return;
        } catch (const std::exception& e) {
            if (!transport || !transport->isThisACommunicationsFailure(e)) {
                --inProgress_;
                throw;
            }
            VMR_LOG_INFO(QtClient, "Failed while trying to call %s... waiting for transport to be ready ...", name);
            // The result is not used: the next attempt is made whether or not the worker became
            // ready. The wait follows the third failure too, so a worker that stays away costs
            // about 3 x 5 = 15 s, plus the time of the calls, before "OperationFailed".
            waitForTransporToBecomeAvailable(name);
        }
    }
    --inProgress_;
    throw VMRException(QStringLiteral("OperationFailed"),
                       stringWithFormat("Call to %s failed. The server couldn't be contacted", name));
}

// The local reference t must outlive the call, because the lambda works on *t while cleanUp() may
// be clearing the member.
void ReliabilityProxy::forwardInvocation(const char* name, const std::function<void(VMRQTProcessOperations&)>& call)
{
    const std::shared_ptr<VMRQTProcessOperations> t = target();
    if (doesThisOperationNeedToBeReliable(name))
        callWithRetry(name, [&] { call(*t); });
    else
        call(*t);
}

void ReliabilityProxy::convertMovie(const QString& source, const QString& destination, qint32 type, bool flattenOnly,
                                    std::shared_ptr<OperationProgress> progress, VMRError* error)
{
    forwardInvocation("convertMovie", [&](VMRQTProcessOperations& o) {
        o.convertMovie(source, destination, type, flattenOnly, progress, error);
    });
}

void ReliabilityProxy::createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF& size,
                                           std::shared_ptr<OperationProgress> progress, VMRError* error)
{
    forwardInvocation("createThumbnailsFor",
                      [&](VMRQTProcessOperations& o) { o.createThumbnailsFor(movie, folder, size, progress, error); });
}

std::optional<QVariantMap> ReliabilityProxy::getMetadataFor(const QString& movie, VMRError* error)
{
    // Assigned inside the lambda, so after retries it holds what the successful attempt returned.
    std::optional<QVariantMap> result;
    forwardInvocation("getMetadataFor", [&](VMRQTProcessOperations& o) { result = o.getMetadataFor(movie, error); });
    return result;
}

void ReliabilityProxy::muxMovie(const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                                VMRError* error)
{
    forwardInvocation("muxMovie", [&](VMRQTProcessOperations& o) { o.muxMovie(source, destination, progress, error); });
}

// Not retried, but it still raises "NoTarget" once the client is gone.
std::shared_ptr<VMRTransport> ReliabilityProxy::transport() const
{
    return target()->transport();
}

bool ReliabilityProxy::amIRegistered()
{
    bool r = false;
    forwardInvocation("amIRegistered", [&](VMRQTProcessOperations& o) { r = o.amIRegistered(); });
    return r;
}

bool ReliabilityProxy::isServerReadyToTakeRequests()
{
    bool r = false;
    forwardInvocation("isServerReadyToTakeRequests", [&](VMRQTProcessOperations& o) { r = o.isServerReadyToTakeRequests(); });
    return r;
}

QVariantList ReliabilityProxy::operationsPendingCompletion()
{
    QVariantList r;
    forwardInvocation("operationsPendingCompletion", [&](VMRQTProcessOperations& o) { r = o.operationsPendingCompletion(); });
    return r;
}

void ReliabilityProxy::cancelAllOperations(VMRError* error)
{
    forwardInvocation("cancelAllOperations", [&](VMRQTProcessOperations& o) { o.cancelAllOperations(error); });
}

void ReliabilityProxy::registerWithServer()
{
    forwardInvocation("registerWithServer", [](VMRQTProcessOperations& o) { o.registerWithServer(); });
}

void ReliabilityProxy::unregisterFromServer()
{
    forwardInvocation("unregisterFromServer", [](VMRQTProcessOperations& o) { o.unregisterFromServer(); });
}

// Uses realOperations() and not target(), so a second clean-up finds null and does nothing instead
// of raising.
void ReliabilityProxy::cleanUp()
{
    if (const std::shared_ptr<VMRQTProcessOperations> t = realOperations())
        t->cleanUp();
    // After the client's clean-up nothing is forwarded.
    clearTarget();
}
