#pragma once
// The worker's dispatcher: answers every decoded request at once, keeps the registered clients,
// starts jobs on two queues (at most 15 general jobs and 2 thumbnail jobs at a time), keeps each
// accepted job's message as its progress and result record, and trims the records.
//
// Threads: requests arrive on the HTTP server's threads, several at once. The records and the
// client list are guarded by one process-wide recursive lock; the queues are thread-safe. The
// clean-up timer runs on the thread that called awakeFromNib() (the main thread).

#include "OperationImplementationBase.h"
#include "RequestPathPolicy.h"
#include "VMROperationBase.h"

#include <QList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

class QTimer;
class VMRProcessMonitor;

class ServerProtocolManager {
public:
    static constexpr int kGeneralQueueWidth = 15;
    static constexpr int kThumbnailQueueWidth = 2;
    static constexpr int kDefaultHighWaterMark = 250;
    static constexpr int kCleanUpIntervalMs = 60000;
    static constexpr int kClientWatchIntervalMs = 1000;

    ServerProtocolManager();
    // Cancels every job and waits for the running ones (serving the main thread's events
    // meanwhile when called there).
    ~ServerProtocolManager();
    ServerProtocolManager(const ServerProtocolManager&) = delete;
    ServerProtocolManager& operator=(const ServerProtocolManager&) = delete;

    // The jobs waiting or running in both queues.
    int numOps() const;
    int numOpResults() const;
    QVariantList clientList() const;

    // Starts the clean-up every 60 s and the watch of the clients every second on the calling
    // thread's event loop.
    void awakeFromNib();
    // A client process that has ended is forgotten as if it had unregistered: its entry goes and
    // its jobs are cancelled (a cancelled encode removes what it had begun to write). The
    // clients are those registered and those whose jobs wait or run.
    void watchClients();
    // Drops the oldest records beyond the high-water mark; a record whose job still waits or
    // runs is never dropped.
    void cleanUpQueue();
    // Cancels every waiting and running job (marking its record cancelled).
    void cancelAllJobs();
    // General queue first, then the thumbnail queue.
    std::vector<JobPtr> copyOfAllOperations() const;

    // The reply to one request; null when it cannot be answered (unknown type).
    VMROperationPtr processClientRequest(const VMROperationPtr& request);
    bool isClientRegistered(const PIDRegInfo& info) const;
    // The client's entry {"pid": "<decimal>"}; empty when it is not registered.
    QVariantMap findClientForPid(long pid) const;
    // Queues a job of the request's type, or answers the running thumbnail job of the same movie
    // and folder.
    VMROperationPtr setupAndStartAsyncJobForClass(const JobPtr& job, const VMROperationPtr& request);

    void setProcMonitor(VMRProcessMonitor* monitor) { procMonitor_ = monitor; }
    VMRProcessMonitor* procMonitor() const { return procMonitor_; }
    void setPathPolicy(const RequestPathPolicy& policy);
    QList<VMROperationPtr> operationResults() const;
    void setOperationResults(const QList<VMROperationPtr>& records);
    QList<QVariantMap> clients() const;
    int operationResultsHighWaterMark() const { return highWaterMark_; }
    void setOperationResultsHighWaterMark(int mark) { highWaterMark_ = mark; }
    OperationQueue& opQueue() { return *opQueue_; }
    OperationQueue& thumbnailOpQueue() { return *thumbnailOpQueue_; }

    // The dispatcher's lock.
    static std::recursive_mutex& classLock();
    // A new process-wide unique identifier for a job.
    static QString globallyUniqueString();

private:
    JobPtr jobForType(qint32 type) const;
    // False with the reason and the refused path when a path of the request may not be used.
    bool pathsAllowed(const VMROperationBase& request, QString* why, QString* refused) const;
    void cancelJobsOfClient(long pid);
    // Removes the client's entry and cancels its jobs; then, when no client is registered any
    // more, removes the records (for a client without an entry only with `purgeWithoutEntry`,
    // as an unregistration does). False when the client had no entry.
    bool forgetClient(long pid, bool purgeWithoutEntry);
    // Removes records, oldest first, at most `count` (all when negative), keeping those of jobs
    // that still wait or run. Caller holds the lock.
    void removeRecords(int count);

    VMRProcessMonitor* procMonitor_ = nullptr;
    QList<VMROperationPtr> operationResults_;
    QList<QVariantMap> clients_;
    int highWaterMark_ = kDefaultHighWaterMark;
    std::unique_ptr<OperationQueue> opQueue_;
    std::unique_ptr<OperationQueue> thumbnailOpQueue_;
    mutable std::mutex policyLock_;
    RequestPathPolicy pathPolicy_;
    std::unique_ptr<QTimer> cleanUpTimer_;
    std::unique_ptr<QTimer> clientWatchTimer_;
};
