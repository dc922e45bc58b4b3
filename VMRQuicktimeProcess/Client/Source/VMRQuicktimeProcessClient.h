#pragma once
// The worker client: encodes or flattens a movie, renders its thumbnails, reads its metadata and
// mixes its audio down by sending jobs to the QuickTime worker, blocking the calling thread until
// each job has ended (see VMRQTProcessOperations). It also registers the process with the worker
// and, when it supervises the worker, keeps one running (ServerRunner).
//
// defaultClient() is the one client of the process, wrapped in the retrying ReliabilityProxy; it
// must first be asked for on the main thread. Job failures come back in the error: transport
// errors ("TransportInvocation" 0), a job whose progress stood still ("TransportCheck" 201) and
// the job's own error from the worker. A job cancelled by its callback ends without an error.

#include "VMRQTProcessOperations.h"

#include <atomic>
#include <mutex>

class ServerRunner;
class VMRProcessMonitor;

class VMRQuicktimeProcessClient : public VMRQTProcessOperations {
public:
    // Raises "NotMainThread" when the first call is not on the main thread.
    static std::shared_ptr<VMRQTProcessOperations> defaultClient();
    // The default client once it has been made; null before (it is not made here).
    static std::shared_ptr<VMRQTProcessOperations> existingDefaultClient();
    // Replaces the default client by a bare one (no proxy) on the transport.
    static std::shared_ptr<VMRQuicktimeProcessClient> clientWithTransport(std::shared_ptr<VMRTransport> transport,
                                                                         bool monitorServer = true);
    static void destroySingleton();

    // The folders where the application keeps the user's movies (its movies folder, each
    // recording's folder, a dropped file's folder), sent with every request; the worker accepts
    // paths under those that belong to the user. Thread-safe; a folder told twice counts once.
    static void allowFolder(const QString& folder);
    // The folder that holds the file (a recording, a dropped movie).
    static void allowFolderOf(const QString& file);
    static QStringList allowedFolders();

    VMRQuicktimeProcessClient(std::shared_ptr<VMRTransport> transport, bool monitorServer);
    ~VMRQuicktimeProcessClient() override;
    VMRQuicktimeProcessClient(const VMRQuicktimeProcessClient&) = delete;
    VMRQuicktimeProcessClient& operator=(const VMRQuicktimeProcessClient&) = delete;

    void convertMovie(const QString& source, const QString& destination, qint32 type, bool flattenOnly,
                      std::shared_ptr<OperationProgress> progress, VMRError* error) override;
    void createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF& size,
                             std::shared_ptr<OperationProgress> progress, VMRError* error) override;
    std::optional<QVariantMap> getMetadataFor(const QString& movie, VMRError* error) override;
    void muxMovie(const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                  VMRError* error) override;

    std::shared_ptr<VMRTransport> transport() const override;
    void setTransport(std::shared_ptr<VMRTransport> transport);
    bool amIRegistered() override;
    bool isServerReadyToTakeRequests() override;
    // The jobs that calls of this client wait for now, oldest first: each its name and its files
    // ("Encode video File: A.mov -> B.mov, type 1"). Nothing is asked of the worker.
    QVariantList operationsPendingCompletion() override;
    void cancelAllOperations(VMRError* error) override;
    void registerWithServer() override;
    void unregisterFromServer() override;
    void cleanUp() override;
    bool doesOperationNeedToBeReliable(const QString& operationName) const override;

    static void migrateInvocationError(const VMROperationBase* operation, VMRError* error);
    float progressTimeoutDuration() const { return progressTimeoutDuration_.load(); }
    void setProgressTimeoutDuration(float seconds) { progressTimeoutDuration_ = seconds; }
    // The runner while the client supervises the worker; null otherwise.
    ServerRunner* serverRunner() const { return serverRunner_.get(); }

private:
    // Runs a job to its end and hands its own error on.
    void runJob(const std::shared_ptr<VMROperationBase>& request, VMRError* error);
    std::shared_ptr<VMRTransport> requireTransport() const;

    std::atomic<bool> inCleanup_{false};
    std::unique_ptr<ServerRunner> serverRunner_;
    std::shared_ptr<VMRProcessMonitor> procMonitor_;
    mutable std::mutex lock_; // transport_
    std::shared_ptr<VMRTransport> transport_;
    std::atomic<float> progressTimeoutDuration_{60.0f};
    // The jobs whose end a call of this client waits for now, oldest first (for the hosting
    // library's queue monitor).
    class PendingJob;
    mutable std::mutex pendingLock_;
    QList<std::shared_ptr<const VMROperationBase>> pending_;
};
