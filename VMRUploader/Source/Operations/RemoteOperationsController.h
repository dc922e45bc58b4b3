#pragma once
// Builds the chains of hosting operations for a media item (above all the encode-and-upload graph)
// and queues them on the item's queues. One shared controller; thread-safe.

#include "VMROperation.h"
#include "VMRQueueFactory.h"

#include <condition_variable>
#include <memory>
#include <mutex>

class RemoteOperationsFactory;
class VMRMediaFactory;
class VMRMediaSyncSource;

class RemoteOperationsController : public VMROperationFeedback,
                                   public MediaLifecycle,
                                   public std::enable_shared_from_this<RemoteOperationsController> {
public:
    // How long a blocking removal waits for the server before it gives up.
    static constexpr int kDefaultRemoveTimeoutMs = 120000;

    static std::shared_ptr<RemoteOperationsController> remoteOperationsController();
    static void setRemoteOperationsController(std::shared_ptr<RemoteOperationsController> controller);
    RemoteOperationsController();

    // Who makes the operations; null: the built-in maker (VMRHostingOperations), which throws
    // "NotImplemented" for items that are not media items of the library.
    static void setOperationsFactory(std::shared_ptr<RemoteOperationsFactory> factory);
    static std::shared_ptr<RemoteOperationsFactory> operationsFactory();

    VMRQueueFactory& defaultQueueFactory() { return VMRQueueFactory::defaultQueueFactory(); }

    // Nothing when a synchronisation is already queued or running.
    void syncAllMedia(const std::shared_ptr<VMRMediaSyncSource>& source, const std::shared_ptr<VMRMediaFactory>& mediaFactory,
                      const std::shared_ptr<VMROperationFeedback>& feedback);
    std::shared_ptr<VMROperation> removeMediaFromServer(const std::shared_ptr<VMRMediaTasks>& media,
                                                        const std::shared_ptr<MediaLifecycle>& owner);
    // Keeps the calling thread's events flowing; true once the removal has reported, been skipped or
    // been dropped, false after timeoutMs.
    bool removeMediaFromServerBlocking(const std::shared_ptr<VMRMediaTasks>& media, int timeoutMs = kDefaultRemoveTimeoutMs);
    std::shared_ptr<VMROperation> createUpdateMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media);
    void updateMetadataOnServer(const std::shared_ptr<VMRMediaTasks>& media);
    void encodeAndUploadFor(const std::shared_ptr<VMRMediaTasks>& media);
    void renameMediaToCurrentObjectName(const std::shared_ptr<VMRMediaTasks>& media);
    void setMovieMetadataOn(const std::shared_ptr<VMRMediaTasks>& media);
    bool conversionBeingPerformedFor(const std::shared_ptr<VMRMediaTasks>& media);

    void provideUserFeedback(const QString&) override {}
    void operationFailedWithError(VMROperation*, const VMRError&) override { setRemoveMediaCommandComplete(true); }
    void operationSucceeded() override { setRemoveMediaCommandComplete(true); }
    void mediaRemovedFromServer(VMRMediaTasks*) override { setRemoveMediaCommandComplete(true); }
    void uploadCompleted(VMRMediaTasks*) override {}

    bool removeMediaCommandComplete() const;
    void setRemoveMediaCommandComplete(bool done);

private:
    std::shared_ptr<MediaLifecycle> ownerFor(const std::shared_ptr<VMRMediaTasks>& media);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool removeMediaCommandComplete_ = false;
};
