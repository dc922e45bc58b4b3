/*
 * Looks queues up in a map by name and builds a missing one on the spot. The per-item lookups
 * derive a name from the item's address and go through the same path. Waiting, counting and prefix
 * matching work on a copy of the map, so they hold no lock while they touch the queues.
 */
#include "VMRQueueFactory.h"

#include "Format.h"
#include "Log.h"

VMRQueueFactory& VMRQueueFactory::defaultQueueFactory()
{
    // Made under the compiler's static-initialisation lock, and never destroyed: at exit its
    // queues' operations would be freed after the objects they refer to.
    static auto* factory = new VMRQueueFactory;
    return *factory;
}

VMRQueueFactory::VMRQueueFactory() = default;
VMRQueueFactory::~VMRQueueFactory() = default;

QString VMRQueueFactory::stringForMedia(const void* media, const QString& prefix)
{
    // Built from the item's address, so the name stands for the item only while that object lives.
    return stringWithFormat("%@-%ld", prefix, static_cast<long>(reinterpret_cast<quintptr>(media)));
}

std::shared_ptr<OperationQueue> VMRQueueFactory::operationQueueForName(const QString& name)
{
    std::lock_guard lock(mutex_);
    // For an unknown name this inserts a null pointer, which is replaced below before the lock is
    // released.
    auto& q = queues_[name];
    if (!q) {
        q = std::make_shared<OperationQueue>(name);
        q->setMaxConcurrentOperationCount(1);
        VMR_LOG_INFO(Uploader, "Created new operaton queue for %@", name);
    }
    return q;
}

std::shared_ptr<OperationQueue> VMRQueueFactory::sharedOperationQueue()
{
    auto q = operationQueueForName(kVMRSharedQueueName);
    q->setMaxConcurrentOperationCount(1);
    return q;
}

std::shared_ptr<OperationQueue> VMRQueueFactory::operationQueueForMedia(const void* media)
{
    return operationQueueForName(stringForMedia(media, kVMRMediaQueuePrefix));
}

std::shared_ptr<OperationQueue> VMRQueueFactory::uploadOperationQueueForMedia(const void* media)
{
    return operationQueueForName(stringForMedia(media, kVMRUploadQueuePrefix));
}

QMap<QString, std::shared_ptr<OperationQueue>> VMRQueueFactory::snapshot()
{
    std::lock_guard lock(mutex_);
    return queues_;
}

void VMRQueueFactory::cancelAllOperations()
{
    // Held through the whole loop, so nothing reached from a queue's cancel may call back into
    // this factory: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    for (const auto& q : std::as_const(queues_))
        q->cancelAllOperations();
}

void VMRQueueFactory::waitUntilAllOperationsAreFinished()
{
    // Waiting under the mutex would deadlock with a running operation that asks for a queue.
    // Queues made after the copy are not waited for.
    for (const auto& q : snapshot())
        q->waitUntilAllOperationsAreFinished();
}

int VMRQueueFactory::numberOfOperations()
{
    int n = 0;
    for (const auto& q : snapshot())
        n += q->operationCount();
    return n;
}

QList<std::shared_ptr<OperationQueue>> VMRQueueFactory::allQueuesMatching(const QString& prefix)
{
    QList<std::shared_ptr<OperationQueue>> out;
    const auto all = snapshot();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it.key().startsWith(prefix))
            out.append(it.value());
    return out;
}
