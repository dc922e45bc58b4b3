/*
 * Turns each call into a request message, sends it with a TransportInvocation over the current
 * transport, and turns the reply into a return value, an *error or an exception. Jobs are listed
 * as pending while their call waits, and metadata needs a second request to fetch the result. A
 * class-wide lock guards the default client, and each client has one lock for its transport and
 * one for its pending list; neither of those two is held while a request is sent. After cleanUp()
 * the transport is gone and requests raise "NoTransport".
 */
#include "VMRQuicktimeProcessClient.h"

#include "HTTPServerDiscovery.h"
#include "Logging.h"
#include "ReliabilityProxy.h"
#include "ServerRunner.h"
#include "Threads.h"
#include "TransportInvocation.h"
#include "VMRHTTPClientTransport.h"
#include "VMROperationBase.h"
#include "VMRProcessMonitor.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Guards defaultSlot(). As a function-local static it is built on first use, whichever thread
// comes first.
std::mutex& classLock()
{
    static std::mutex m;
    return m;
}
// Hold classLock() for as long as the returned reference is used. The slot is empty before the
// first client is made and again after destroySingleton().
std::shared_ptr<VMRQTProcessOperations>& defaultSlot()
{
    static std::shared_ptr<VMRQTProcessOperations> c;
    return c;
}

// The folders in the order they were told, each once; take the lock before touching the list.
struct ToldFolders {
    std::mutex lock;
    QStringList folders;
};
ToldFolders& toldFolders()
{
    // Never destroyed: jobs still running on other threads at exit may tell a folder.
    static auto* told = new ToldFolders;
    return *told;
}

// The request with the application's folders, which the worker judges its paths by.
VMROperationPtr withFolders(VMROperationPtr request)
{
    // The list is copied into the message at this moment, so a folder told later reaches only
    // later requests. The message is changed in place and the same pointer returned.
    request->regInfo().folders = VMRQuicktimeProcessClient::allowedFolders();
    return request;
}

} // namespace

void VMRQuicktimeProcessClient::allowFolder(const QString& folder)
{
    // Cleaning gives different spellings one form: "/Movies/a/../b/" and "/Movies/b" both become
    // "/Movies/b", so the duplicate test below sees one folder.
    const QString clean = QDir::cleanPath(folder);
    // An empty or relative folder is ignored without an error.
    if (folder.isEmpty() || !QDir::isAbsolutePath(clean))
        return;
    ToldFolders& told = toldFolders();
    std::lock_guard g(told.lock);
    if (!told.folders.contains(clean))
        told.folders << clean;
}

void VMRQuicktimeProcessClient::allowFolderOf(const QString& file)
{
    // For "/a/b/c.mov" this tells "/a/b"; a relative file is first resolved against the current
    // folder of this process.
    if (!file.isEmpty())
        allowFolder(QFileInfo(file).absolutePath());
}

QStringList VMRQuicktimeProcessClient::allowedFolders()
{
    ToldFolders& told = toldFolders();
    std::lock_guard g(told.lock);
    // Returns a copy made under the lock, so the caller can read it while other threads add
    // folders.
    return told.folders;
}

std::shared_ptr<VMRQTProcessOperations> VMRQuicktimeProcessClient::defaultClient()
{
    std::lock_guard g(classLock());
    if (!defaultSlot()) {
        // Tested only while the slot is empty: once the client exists any thread may ask for it,
        // but after destroySingleton() the next first call must be on the main thread again.
        if (!isMainThread())
            throw VMRException(QStringLiteral("NotMainThread"), QStringLiteral("Please start this object on the main thread first"));
        // Made while classLock() is held, so concurrent first callers share one client. The mutex
        // is not recursive: nothing in this construction may ask for the default client on this
        // thread.
        auto client = std::make_shared<VMRQuicktimeProcessClient>(std::make_shared<VMRHTTPClientTransport>(), true);
        // The slot keeps the proxy, not the bare client, so calls made through defaultClient()
        // pass through the retries.
        defaultSlot() = ReliabilityProxy::proxyForOperations(client);
    }
    return defaultSlot();
}

std::shared_ptr<VMRQTProcessOperations> VMRQuicktimeProcessClient::existingDefaultClient()
{
    std::lock_guard g(classLock());
    return defaultSlot();
}

std::shared_ptr<VMRQuicktimeProcessClient> VMRQuicktimeProcessClient::clientWithTransport(std::shared_ptr<VMRTransport> transport,
                                                                                        bool monitorServer)
{
    std::shared_ptr<VMRQTProcessOperations> old;
    std::shared_ptr<VMRQuicktimeProcessClient> client;
    {
        std::lock_guard g(classLock());
        // Taken out under the lock but cleaned up after it is released: cleanUp() ends the runner,
        // and a thread it waits for could otherwise block on classLock().
        old.swap(defaultSlot());
        client = std::make_shared<VMRQuicktimeProcessClient>(std::move(transport), monitorServer);
        defaultSlot() = client;
    }
    // Callers that still hold the old client keep a valid object, but its requests now raise
    // "NoTransport".
    if (old)
        old->cleanUp();
    return client;
}

void VMRQuicktimeProcessClient::destroySingleton()
{
    std::shared_ptr<VMRQTProcessOperations> old;
    {
        std::lock_guard g(classLock());
        // Leaves the slot empty, so a second call finds nothing to clean up.
        old.swap(defaultSlot());
    }
    if (old)
        old->cleanUp();
}

VMRQuicktimeProcessClient::VMRQuicktimeProcessClient(std::shared_ptr<VMRTransport> transport, bool monitorServer)
    : procMonitor_(std::make_shared<VMRProcessMonitor>()), transport_(std::move(transport))
{
    if (monitorServer) {
        // An HTTP transport shares its discovery with the runner, so both work with the same port
        // and token. For another kind of transport the cast gives null and the process-wide
        // discovery is used.
        auto* http = dynamic_cast<VMRHTTPClientTransport*>(transport_.get());
        std::shared_ptr<HTTPServerDiscovery> discovery =
            http ? http->discoveryPointer() : HTTPServerDiscovery::defaultInstance();
        // The runner gets a plain pointer to this client and so must end before the client does;
        // cleanUp() sees to that.
        serverRunner_ = std::make_unique<ServerRunner>(procMonitor_, this, std::move(discovery));
    }
    VMR_LOG_INFO(QtClient, "VMRQuicktimeProcessClient started");
}

VMRQuicktimeProcessClient::~VMRQuicktimeProcessClient()
{
    cleanUp();
}

void VMRQuicktimeProcessClient::cleanUp()
{
    // The exchange lets one caller through. Later calls, the destructor's after an explicit
    // cleanUp() included, return at once without waiting for the first to finish.
    if (inCleanup_.exchange(true))
        return;
    // The runner's thread calls this client: it ends before anything it uses goes.
    if (serverRunner_)
        serverRunner_->cleanUp();
    serverRunner_.reset();
    procMonitor_.reset();
    // Locked only after the runner has ended, since its thread may need this lock to get the
    // transport. Calls already under way hold their own shared pointer, so the transport lives
    // until they return.
    std::lock_guard g(lock_);
    transport_.reset();
}

std::shared_ptr<VMRTransport> VMRQuicktimeProcessClient::transport() const
{
    std::lock_guard g(lock_);
    return transport_;
}

void VMRQuicktimeProcessClient::setTransport(std::shared_ptr<VMRTransport> transport)
{
    // Calls already running finish on the transport they took; the runner keeps the discovery it
    // was made with.
    std::lock_guard g(lock_);
    transport_ = std::move(transport);
}

std::shared_ptr<VMRTransport> VMRQuicktimeProcessClient::requireTransport() const
{
    // Tests and returns the same copy, so a cleanUp() on another thread between the two cannot
    // give the caller null.
    std::shared_ptr<VMRTransport> t = transport();
    if (!t)
        throw VMRException(QStringLiteral("NoTransport"), QStringLiteral("The worker client has been cleaned up"));
    return t;
}

bool VMRQuicktimeProcessClient::doesOperationNeedToBeReliable(const QString& operationName) const
{
    // Compared exactly, case included, so renaming or adding a job call means changing this list
    // too.
    static const QStringList reliable{QStringLiteral("convertMovie"), QStringLiteral("createThumbnailsFor"),
                                      QStringLiteral("getMetadataFor"), QStringLiteral("muxMovie")};
    return reliable.contains(operationName);
}

bool VMRQuicktimeProcessClient::isServerReadyToTakeRequests()
{
    try {
        const std::shared_ptr<VMRTransport> t = requireTransport();
        // Ready means that the exchange raised nothing; the content of the reply is not looked at.
        TransportInvocation::invocationWith(VMROperationBase::readyToProcessRequestOperation())->invokeOverTransport(*t, nullptr);
        return true;
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(QtClient, "Error invoking 'isServerReadyToTakeRequests' operation: %@", e.what());
        return false;
    }
}

bool VMRQuicktimeProcessClient::amIRegistered()
{
    try {
        const std::shared_ptr<VMRTransport> t = requireTransport();
        const QByteArray data =
            TransportInvocation::invocationWith(VMROperationBase::amIRegisteredOperation())->invokeOverTransport(*t, nullptr);
        const VMROperationPtr reply = VMROperationBase::operationFromData(data);
        // A reply that does not decode counts as not registered, as does a failure, which is
        // logged and not raised.
        return reply && reply->isClientRegistered();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(QtClient, "Error invoking 'amIRegistered:' operation: %@", e.what());
        return false;
    }
}

void VMRQuicktimeProcessClient::registerWithServer()
{
    const std::shared_ptr<VMRTransport> t = requireTransport();
    auto invocation = TransportInvocation::invocationWith(withFolders(VMROperationBase::registerWithServerOperation()));
    // A request that failed for another reason than communication comes back as null data, which
    // is no message, so this check turns it into an exception.
    TransportInvocation::throwExceptionBasedOnResponse(*invocation->input(), invocation->invokeOverTransport(*t, nullptr));
}

void VMRQuicktimeProcessClient::unregisterFromServer()
{
    const std::shared_ptr<VMRTransport> t = requireTransport();
    auto invocation = TransportInvocation::invocationWith(VMROperationBase::unregisterFromServerOperation());
    TransportInvocation::throwExceptionBasedOnResponse(*invocation->input(), invocation->invokeOverTransport(*t, nullptr));
}

// A job in the client's pending list for as long as its call waits.
class VMRQuicktimeProcessClient::PendingJob {
public:
    // Appending keeps the list oldest first. The client is held by reference and must outlive the
    // call.
    PendingJob(VMRQuicktimeProcessClient& client, std::shared_ptr<const VMROperationBase> job) : client_(client), job_(std::move(job))
    {
        std::lock_guard g(client_.pendingLock_);
        client_.pending_.append(job_);
    }
    // Runs on a normal return and when an exception passes through, so no ended call stays listed.
    // Shared pointers compare by address: of two jobs on the same movie, only the one that ended
    // is removed.
    ~PendingJob()
    {
        std::lock_guard g(client_.pendingLock_);
        client_.pending_.removeOne(job_);
    }
    // A copy's destructor would take the job off the list while its call still waits.
    PendingJob(const PendingJob&) = delete;
    PendingJob& operator=(const PendingJob&) = delete;

private:
    VMRQuicktimeProcessClient& client_;
    std::shared_ptr<const VMROperationBase> job_;
};

QVariantList VMRQuicktimeProcessClient::operationsPendingCompletion()
{
    std::lock_guard g(pendingLock_);
    QVariantList out;
    for (const auto& job : std::as_const(pending_))
        out.append(stringWithFormat("%@ %@", job->nameFromType(), job->operationStateDescription()));
    return out;
}

void VMRQuicktimeProcessClient::cancelAllOperations(VMRError* error)
{
    const std::shared_ptr<VMRTransport> t = requireTransport();
    auto invocation = TransportInvocation::invocationWith(VMROperationBase::cancelAllOperationsOperation());
    // A local error shows the failure even when the caller passed no error pointer. Returning on
    // it also keeps the null data from being raised as "TransportCheck" below.
    VMRError own;
    const QByteArray data = invocation->invokeOverTransport(*t, &own);
    if (!own.isNull()) {
        if (error)
            *error = own;
        return;
    }
    TransportInvocation::throwExceptionBasedOnResponse(*invocation->input(), data);
}

void VMRQuicktimeProcessClient::migrateInvocationError(const VMROperationBase* operation, VMRError* error)
{
    // The operation is null when the request itself failed; *error was then set by the invocation
    // and must stay as it is.
    if (!operation || !error)
        return;
    const VMRError e = operation->error();
    // A job without an error leaves *error untouched rather than clearing it, so the caller should
    // pass in an empty one.
    if (!e.isNull())
        *error = e;
}

void VMRQuicktimeProcessClient::runJob(const std::shared_ptr<VMROperationBase>& request, VMRError* error)
{
    // Taken before the job is listed, so a cleaned-up client raises without the job ever showing
    // as pending.
    const std::shared_ptr<VMRTransport> t = requireTransport();
    const PendingJob pending(*this, request);
    auto invocation = TransportInvocation::invocationWith(withFolders(request));
    // Blocks until the job has ended. The time-out is read once here, so
    // setProgressTimeoutDuration() affects later jobs, not this one.
    const VMROperationPtr result =
        invocation->invokeOverTransportGetProgressWaitToComplete(*t, error, progressTimeoutDuration());
    migrateInvocationError(result.get(), error);
}

void VMRQuicktimeProcessClient::createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF& size,
                                                    std::shared_ptr<OperationProgress> progress, VMRError* error)
{
    const VMROperationPtr request = VMROperationBase::createThumbnailsForVideo(movie, folder, size);
    // Set before runJob(), because the polling that reports progress happens inside that call.
    request->setProgressDelegate(std::move(progress));
    // The job's own failure (a time-out included) is handed on like every other job's.
    runJob(request, error);
}

void VMRQuicktimeProcessClient::muxMovie(const QString& source, const QString& destination,
                                         std::shared_ptr<OperationProgress> progress, VMRError* error)
{
    const VMROperationPtr request = VMROperationBase::muxAudioTo2chOperation(source, destination);
    request->setProgressDelegate(std::move(progress));
    runJob(request, error);
}

void VMRQuicktimeProcessClient::convertMovie(const QString& source, const QString& destination, qint32 type, bool flattenOnly,
                                             std::shared_ptr<OperationProgress> progress, VMRError* error)
{
    const VMROperationPtr request = VMROperationBase::encodeVideoOperation(source, destination);
    // The message is made from the two paths alone, so flattenOnly and type must be filled in
    // before runJob() sends it.
    request->encodingInfo().flattenOnly = flattenOnly;
    request->encodingInfo().type = type;
    request->setProgressDelegate(std::move(progress));
    runJob(request, error);
}

// Runs the job to its end, then asks for its result in a second exchange. Failures reported by the
// worker give nothing and set *error; exceptions are logged and passed on.
std::optional<QVariantMap> VMRQuicktimeProcessClient::getMetadataFor(const QString& movie, VMRError* error)
{
    try {
        const std::shared_ptr<VMRTransport> t = requireTransport();
        const VMROperationPtr request = VMROperationBase::provideMetadataFor(movie);
        const PendingJob pending(*this, request);
        auto invocation = TransportInvocation::invocationWith(withFolders(request));
        VMRError own;
        const VMROperationPtr done =
            invocation->invokeOverTransportGetProgressWaitToComplete(*t, &own, progressTimeoutDuration());
        // Tested before the job's own error, since a failed request gives no message to read one
        // from.
        if (!own.isNull()) {
            if (error)
                *error = own;
            return std::nullopt;
        }
        // A failed or timed-out job comes back as a message carrying its error, and no result is
        // asked for.
        if (done && !done->error().isNull()) {
            migrateInvocationError(done.get(), error);
            return std::nullopt;
        }
        // The ID ties this second request to the finished job; it is read from the message the
        // wait returned.
        auto result = TransportInvocation::invocationWith(
            VMROperationBase::returnResultForOperation(done ? done->uniqueID() : QString()));
        // The local error is still empty here, because a set one has already returned above, so it
        // can be used again.
        const QByteArray data = result->invokeOverTransport(*t, &own);
        if (!own.isNull()) {
            if (error)
                *error = own;
            return std::nullopt;
        }
        // A result that is no message fails like every other answer without one: an empty
        // answer here would pass for a movie without metadata.
        const VMROperationPtr reply = TransportInvocation::throwExceptionBasedOnResponse(*result->input(), data);
        // Read before the metadata, so the worker's own error is handed on instead of the general
        // one made below for an empty result.
        if (!reply->error().isNull()) {
            migrateInvocationError(reply.get(), error);
            return std::nullopt;
        }
        const QVariantMap metadata = reply->metadata();
        if (metadata.isEmpty()) {
            // The worker completes the job without metadata when it cannot open the movie; that
            // is a failure to the caller, never an empty success.
            if (error)
                *error = VMRError{QStringLiteral("OperationImplementationBase"), -1,
                                  {{kErrorDescriptionKey, stringWithFormat("Unable to %@", invocation->input()->nameFromType())},
                                   {kErrorFailureReasonKey, stringWithFormat("No metadata could be read from %@", movie)},
                                   {kErrorFilePathKey, movie}}};
            return std::nullopt;
        }
        return metadata;
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(QtClient, "Failed to make call to get metadata, %@", e.what());
        // A bare throw keeps the exception's real type, which isThisACommunicationsFailure() needs
        // for its cast; throwing e would cut it down to std::exception.
        throw;
    }
}
