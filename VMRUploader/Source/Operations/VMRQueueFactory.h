#pragma once
// The named serial queues of the hosting framework: one shared queue for synchronisation and
// account checks, and per media item a queue for local work and one for transfers. Queues live as
// long as the factory. Thread-safe; the registry is locked only to look up, create or snapshot.

#include "OperationQueue.h"

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

inline const QString kVMRSharedQueueName = QStringLiteral("shared-queue");
inline const QString kVMRMediaQueuePrefix = QStringLiteral("vmr-media");
inline const QString kVMRUploadQueuePrefix = QStringLiteral("uploader");

class VMRQueueFactory {
public:
    static VMRQueueFactory& defaultQueueFactory();
    VMRQueueFactory();
    ~VMRQueueFactory();

    // "<prefix>-<identity of the item as a decimal number>".
    static QString stringForMedia(const void* media, const QString& prefix);
    // Created on first request, one operation at a time.
    std::shared_ptr<OperationQueue> operationQueueForName(const QString& name);
    std::shared_ptr<OperationQueue> sharedOperationQueue();
    std::shared_ptr<OperationQueue> operationQueueForMedia(const void* media);
    std::shared_ptr<OperationQueue> uploadOperationQueueForMedia(const void* media);

    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();
    int numberOfOperations();
    QList<std::shared_ptr<OperationQueue>> allQueuesMatching(const QString& prefix);
    QList<std::shared_ptr<OperationQueue>> allMediaQueues() { return allQueuesMatching(kVMRMediaQueuePrefix); }
    QList<std::shared_ptr<OperationQueue>> allUploadQueues() { return allQueuesMatching(kVMRUploadQueuePrefix); }

private:
    QMap<QString, std::shared_ptr<OperationQueue>> snapshot();
    std::mutex mutex_;
    QMap<QString, std::shared_ptr<OperationQueue>> queues_;
};
