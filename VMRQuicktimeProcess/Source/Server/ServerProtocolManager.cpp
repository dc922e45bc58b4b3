/*
 * Answers each client request without waiting for the job it may start. processClientRequest
 * handles the bookkeeping itself, while job requests pass pathsAllowed and go on to
 * setupAndStartAsyncJobForClass. There the request object becomes both the job's operation and its
 * stored record, so later progress and result requests find by unique ID the very object the job
 * holds. Two timers, started by awakeFromNib, trim old records and drop clients whose process has
 * ended. Records and clients are touched under classLock, whereas jobs are reached through
 * snapshots of the two queues.
 */
#include "ServerProtocolManager.h"

#include "AudioMuxerImplementation.h"
#include "EncodeMovieImplementation.h"
#include "Log.h"
#include "MetadataImplementation.h"
#include "TestCaseImplementation.h"
#include "ThumbnailerImplementation.h"
#include "VMRProcessMonitor.h"

#include "Threads.h"

#include <QCoreApplication>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const QString kGeneralQueueName = QStringLiteral("General Operation Queue");
const QString kThumbnailQueueName = QStringLiteral("Thumbnail Operation Queue");
// The pid is stored as decimal text, so look-ups compare strings and watchClients turns it back
// into a number.
const QString kPidKey = QStringLiteral("pid");

VMRError protocolError(long code)
{
    return VMRError{kVMRQuicktimeProcessErrorDomain, code, {}};
}

bool isThumbnailJob(const JobPtr& job) { return dynamic_cast<ThumbnailerImplementation*>(job.get()) != nullptr; }

} // namespace

// Recursive because locked methods call each other: registration holds it while isClientRegistered
// takes it again through findClientForPid, which would deadlock with a plain mutex.
std::recursive_mutex& ServerProtocolManager::classLock()
{
    static std::recursive_mutex lock;
    return lock;
}

QString ServerProtocolManager::globallyUniqueString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The standard policy is read once here; a later change of the allowed folders' user default has
// no effect until setPathPolicy is called.
ServerProtocolManager::ServerProtocolManager()
    : opQueue_(std::make_unique<OperationQueue>(kGeneralQueueName)),
      thumbnailOpQueue_(std::make_unique<OperationQueue>(kThumbnailQueueName)),
      pathPolicy_(RequestPathPolicy::standard())
{
    opQueue_->setMaxConcurrentOperationCount(kGeneralQueueWidth);
    thumbnailOpQueue_->setMaxConcurrentOperationCount(kThumbnailQueueWidth);
}

ServerProtocolManager::~ServerProtocolManager()
{
    // The timers go first, because processEvents below would otherwise still fire them and run
    // watchClients or cleanUpQueue during the teardown.
    cleanUpTimer_.reset();
    clientWatchTimer_.reset();
    cancelAllJobs();
    // Jobs hand movie work to the main thread; waiting there without serving it would never end.
    while (numOps() > 0) {
        if (isMainThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    opQueue_.reset();
    thumbnailOpQueue_.reset();
}

void ServerProtocolManager::cancelAllJobs()
{
    // The flag is set on the message as well as cancelling in the queue, so that the record shows
    // the cancellation and watchClients passes over the job.
    for (const JobPtr& job : copyOfAllOperations())
        if (const VMROperationPtr op = job->operation())
            op->setCancelled(true);
    opQueue_->cancelAllOperations();
    thumbnailOpQueue_->cancelAllOperations();
}

// The two counts are taken one after the other, so with jobs coming and going the sum is a
// momentary figure.
int ServerProtocolManager::numOps() const { return opQueue_->operationCount() + thumbnailOpQueue_->operationCount(); }

int ServerProtocolManager::numOpResults() const
{
    std::lock_guard g(classLock());
    return int(operationResults_.size());
}

QVariantList ServerProtocolManager::clientList() const
{
    std::lock_guard g(classLock());
    QVariantList out;
    for (const QVariantMap& c : clients_)
        out << c;
    return out;
}

QList<QVariantMap> ServerProtocolManager::clients() const
{
    std::lock_guard g(classLock());
    return clients_;
}

// The list is a copy, but its pointers lead to the live records, which running jobs may still hold
// as their operations.
QList<VMROperationPtr> ServerProtocolManager::operationResults() const
{
    std::lock_guard g(classLock());
    return operationResults_;
}

void ServerProtocolManager::setOperationResults(const QList<VMROperationPtr>& records)
{
    std::lock_guard g(classLock());
    operationResults_ = records;
}

void ServerProtocolManager::setPathPolicy(const RequestPathPolicy& policy)
{
    std::lock_guard g(policyLock_);
    pathPolicy_ = policy;
}

void ServerProtocolManager::awakeFromNib()
{
    cleanUpTimer_ = std::make_unique<QTimer>();
    cleanUpTimer_->setInterval(kCleanUpIntervalMs);
    // The timer is also the connection's context object, so resetting it ends the connection and
    // no call can reach a destroyed manager.
    QObject::connect(cleanUpTimer_.get(), &QTimer::timeout, cleanUpTimer_.get(), [this] { cleanUpQueue(); });
    cleanUpTimer_->start();
    clientWatchTimer_ = std::make_unique<QTimer>();
    clientWatchTimer_->setInterval(kClientWatchIntervalMs);
    QObject::connect(clientWatchTimer_.get(), &QTimer::timeout, clientWatchTimer_.get(), [this] { watchClients(); });
    clientWatchTimer_->start();
}

void ServerProtocolManager::watchClients()
{
    // Works on copies, since forgetClient changes the client list and takes the lock itself.
    QList<long> pids;
    for (const QVariantMap& c : clients())
        pids << c.value(kPidKey).toString().toLong();
    // Jobs already cancelled are on their way out; their client was dealt with.
    for (const JobPtr& job : copyOfAllOperations())
        if (const VMROperationPtr op = job->operation(); op && !job->isFinished() && !op->cancelled())
            pids << op->regInfo().pid;
    // unique removes only neighbouring duplicates, hence the sort. A registered client 500 with
    // two jobs gives 500 three times and is checked once.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    for (long pid : pids) {
        if (VMRProcessMonitor::processWithPIDExists(pid))
            continue;
        VMR_LOG_INFO(QtClient, "Client with PID %ld has gone; its jobs are cancelled", pid);
        // False keeps the records when the ended process was never registered; other unregistered
        // clients may still ask for their results.
        forgetClient(pid, false);
    }
}

// The shared pointers keep each job alive while a caller walks the list, even if its queue lets go
// of it meanwhile.
std::vector<JobPtr> ServerProtocolManager::copyOfAllOperations() const
{
    std::vector<JobPtr> out;
    for (OperationQueue* q : {opQueue_.get(), thumbnailOpQueue_.get()})
        for (const auto& op : q->operations())
            if (auto job = std::dynamic_pointer_cast<OperationImplementationBase>(op))
                out.push_back(job);
    return out;
}

void ServerProtocolManager::removeRecords(int count)
{
    // Compared by address, which works because setupAndStartAsyncJobForClass stores the same
    // object as record and as the job's operation.
    QSet<const VMROperationBase*> active;
    for (const JobPtr& job : copyOfAllOperations())
        if (!job->isFinished())
            active.insert(job->operation().get());
    int removed = 0;
    // Skipped records don't count towards the limit: with count 2 and records A, B, C, D, where A
    // is still running, B and C go.
    for (auto it = operationResults_.begin(); it != operationResults_.end() && (count < 0 || removed < count);) {
        if (active.contains(it->get())) {
            ++it;
            continue;
        }
        it = operationResults_.erase(it);
        ++removed;
    }
}

void ServerProtocolManager::cleanUpQueue()
{
    std::lock_guard g(classLock());
    // With 260 records and a mark of 250, ten are to go. If fewer than ten belong to finished
    // jobs, the list stays above the mark until a later run.
    const int excess = int(operationResults_.size()) - highWaterMark_;
    if (excess > 0)
        removeRecords(excess);
}

// Only the pid decides; the other fields of info play no part.
bool ServerProtocolManager::isClientRegistered(const PIDRegInfo& info) const
{
    return !findClientForPid(info.pid).isEmpty();
}

QVariantMap ServerProtocolManager::findClientForPid(long pid) const
{
    std::lock_guard g(classLock());
    const QString text = stringWithFormat("%d", pid);
    for (const QVariantMap& c : clients_)
        if (c.value(kPidKey).toString() == text)
            return c;
    return {};
}

// A new job type needs a case here and in processClientRequest. Listed only there, it would get a
// null job and so a null reply.
JobPtr ServerProtocolManager::jobForType(qint32 type) const
{
    switch (type) {
    case VMROperationBase::kEncodeVideo:
        return std::make_shared<EncodeMovieImplementation>();
    case VMROperationBase::kCreateThumbnails:
        return std::make_shared<ThumbnailerImplementation>();
    case VMROperationBase::kProvideMetadata:
        return std::make_shared<MetadataImplementation>();
    case VMROperationBase::kMuxAudioTo2ch:
        return std::make_shared<AudioMuxerImplementation>();
    case VMROperationBase::kHTTPServerTesting:
        return std::make_shared<TestCaseImplementation>();
    default:
        return nullptr;
    }
}

bool ServerProtocolManager::pathsAllowed(const VMROperationBase& request, QString* why, QString* refused) const
{
    const qint32 type = request.operationType();
    if (type == VMROperationBase::kHTTPServerTesting)
        return true;
    RequestPathPolicy policy;
    {
        // Copied under its own lock, so the file checks below hold up nobody and a setPathPolicy
        // in the meantime cannot change the rules halfway through a request.
        std::lock_guard g(policyLock_);
        policy = pathPolicy_;
    }
    QStringList ignored;
    // The client's folders widen this local copy only, so they count for this one request and
    // never for another client's.
    policy = policy.withToldFolders(request.regInfo().folders, &ignored);
    for (const QString& reason : ignored)
        VMR_LOG_WARN(QtClient, "Not using a folder of client %ld: %@", request.regInfo().pid, reason);
    using Use = RequestPathPolicy::Use;
    *refused = request.encodingInfo().sourceFilename;
    // *refused is set before each check, so after a false return it names the path that failed.
    if (!policy.allows(*refused, Use::Read, why))
        return false;
    // A metadata request is judged by its source alone; the other types go on to their
    // destination.
    if (type == VMROperationBase::kProvideMetadata)
        return true;
    *refused = request.encodingInfo().destinationFilename;
    return policy.allows(*refused, Use::Write, why);
}

void ServerProtocolManager::cancelJobsOfClient(long pid)
{
    for (const JobPtr& job : copyOfAllOperations()) {
        const VMROperationPtr op = job->operation();
        if (op && op->regInfo().pid == pid) {
            // Marked before cancel(), so a job that reacts at once already finds its message
            // cancelled.
            op->setCancelled(true);
            job->cancel();
        }
    }
}

bool ServerProtocolManager::forgetClient(long pid, bool purgeWithoutEntry)
{
    qsizetype gone = 0;
    {
        // The lock is released before the jobs are cancelled, so this method does not hold it
        // while it calls into them, and is taken again for the records.
        std::lock_guard g(classLock());
        const QString text = stringWithFormat("%d", pid);
        gone = clients_.removeIf([&](const QVariantMap& c) { return c.value(kPidKey).toString() == text; });
    }
    cancelJobsOfClient(pid);
    std::lock_guard g(classLock());
    // While clients 10 and 20 are registered, the leaving of 10 keeps all records; when 20 leaves
    // too, those of finished jobs are removed. Records of cancelled jobs that are still winding
    // down stay for a later clean-up.
    if (clients_.isEmpty() && (gone > 0 || purgeWithoutEntry))
        removeRecords(-1);
    return gone > 0;
}

// For most types the reply is the request object itself, filled in; progress and result requests
// get a new message. Null comes back for a null request or an unknown type.
VMROperationPtr ServerProtocolManager::processClientRequest(const VMROperationPtr& request)
{
    if (!request)
        return nullptr;
    const long pid = request->regInfo().pid;
    switch (request->operationType()) {
    case VMROperationBase::kNumberOfOperations: {
        QStringList names;
        for (const JobPtr& job : copyOfAllOperations()) {
            const VMROperationPtr op = job->operation();
            if (op && op->regInfo().pid == pid)
                names << op->operationName();
        }
        request->numOps().opNames = names;
        // Counts the asking client's jobs only, unlike numOps, which counts both queues in full.
        request->numOps().numberOnServer = names.size();
        return request;
    }
    case VMROperationBase::kReadyToProcessRequests:
        return request;
    case VMROperationBase::kRegisterWithServer: {
        // Held over both the check and the append, so that two simultaneous registrations of one
        // pid cannot both succeed.
        std::lock_guard g(classLock());
        if (isClientRegistered(request->regInfo())) {
            request->setError(protocolError(kVMRQuicktimeProcessAlreadyRegistered));
        } else {
            clients_.append({{kPidKey, stringWithFormat("%d", pid)}});
            if (procMonitor_)
                procMonitor_->monitorPID(pid);
        }
        return request;
    }
    case VMROperationBase::kUnregisterFromServer:
        // True clears the finished records even for a client without an entry, provided nobody is
        // registered; that client still gets the error.
        if (!forgetClient(pid, true))
            request->setError(protocolError(kVMRQuicktimeProcessNotRegistered));
        return request;
    case VMROperationBase::kAmIRegistered:
        request->setIsClientRegistered(isClientRegistered(request->regInfo()));
        return request;
    case VMROperationBase::kEncodeVideo:
    case VMROperationBase::kCreateThumbnails:
    case VMROperationBase::kProvideMetadata:
    case VMROperationBase::kMuxAudioTo2ch:
    case VMROperationBase::kHTTPServerTesting: {
        QString why, refused;
        // Checked before a job exists, so a refused request gets no new ID, no record and no place
        // in a queue.
        if (!pathsAllowed(*request, &why, &refused)) {
            VMR_LOG_WARN(QtClient, "Refused %@: %@", request, why);
            request->setError(VMRError{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessPathRefused,
                                       {{kErrorDescriptionKey, why}, {kErrorFilePathKey, refused}}});
            return request;
        }
        return setupAndStartAsyncJobForClass(jobForType(request->operationType()), request);
    }
    case VMROperationBase::kCancelOperation: {
        const QString id = request->uniqueID();
        for (const JobPtr& job : copyOfAllOperations()) {
            const VMROperationPtr op = job->operation();
            // The null test keeps a request without an ID from matching an operation without one.
            // The reply is the same whether or not a job was found.
            if (op && !id.isNull() && op->uniqueID() == id) {
                op->setCancelled(true);
                job->cancel();
                break;
            }
        }
        return request;
    }
    case VMROperationBase::kCancelAllOperations:
        cancelJobsOfClient(pid);
        return request;
    case VMROperationBase::kProgressAndCompletion:
    case VMROperationBase::kReturnResult: {
        const bool progressOnly = request->operationType() == VMROperationBase::kProgressAndCompletion;
        const QString id = request->uniqueID();
        VMROperationPtr reply = progressOnly ? VMROperationBase::progressAndCompletionOperation(id)
                                             : VMROperationBase::returnResultForOperation(id);
        // Held from the search to the end of the copy, so the records cannot be trimmed or
        // replaced in between.
        std::lock_guard g(classLock());
        VMROperationPtr record;
        for (const VMROperationPtr& r : operationResults_)
            if (!id.isNull() && r->uniqueID() == id) {
                record = r;
                break;
            }
        // An ID whose record has already been trimmed is answered like one that never existed, so
        // a client must fetch its result before the clean-up drops it.
        if (!record)
            reply->setError(protocolError(kVMRQuicktimeProcessUnknownJob));
        else if (progressOnly)
            reply->copyProgressInfoFrom(record.get());
        else
            reply->copyFrom(record.get());
        return reply;
    }
    default:
        VMR_LOG_ERROR(QtClient, "Don't know what to do on server with: %@", request);
        return nullptr;
    }
}

VMROperationPtr ServerProtocolManager::setupAndStartAsyncJobForClass(const JobPtr& job, const VMROperationPtr& request)
{
    if (!job || !request)
        return nullptr;
    // One lock spans the search for a duplicate and the queueing; otherwise two equal thumbnail
    // requests arriving together could both find nothing and write the same files.
    std::lock_guard g(classLock());
    OperationQueue* queue = opQueue_.get();
    if (isThumbnailJob(job)) {
        for (const auto& waiting : thumbnailOpQueue_->operations()) {
            const auto other = std::dynamic_pointer_cast<OperationImplementationBase>(waiting);
            const VMROperationPtr op = other ? other->operation() : nullptr;
            // Both source and destination must match: the same movie into another folder is a new
            // job. A finished job still listed in the queue does not count, so the thumbnails can
            // be made again.
            if (op && !other->isFinished() && op->encodingInfo().sourceFilename == request->encodingInfo().sourceFilename
                && op->encodingInfo().destinationFilename == request->encodingInfo().destinationFilename) {
                VMR_LOG_VERBOSE(QtClient, "Skipping request %@ - we're already doing it", request);
                // The client follows the job that is already writing these files.
                request->setUniqueID(op->uniqueID());
                return request;
            }
        }
        queue = thumbnailOpQueue_.get();
    }
    // The server's ID replaces any the client sent, and must be in place before addOperation,
    // since the job may start at once.
    request->setUniqueID(globallyUniqueString());
    job->setOperation(request);
    job->setName(request->nameFromType());
    // Appended before the job is queued, so even a very short job has its record from the start.
    // The lock keeps removeRecords from seeing the record while its job is not yet in a queue and
    // would look finished.
    operationResults_.append(request);
    VMR_LOG_AREA_INFO(QtClient, kLoggingDebug, "Queued job %@ into %@", job->description(), queue->name());
    queue->addOperation(job);
    return request;
}
