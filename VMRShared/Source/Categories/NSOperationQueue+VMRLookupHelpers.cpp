/*
 * Chains each appended operation to the queue's current last one, under one lock so that two
 * appenders here cannot pick the same predecessor.
 */
#include "NSOperationQueue+VMRLookupHelpers.h"

#include <mutex>

namespace NSOperationQueueVMRLookupHelpers {

void appendOperation(OperationQueue& queue, const std::shared_ptr<Operation>& operation)
{
    if (!operation)
        return;
    std::lock_guard lock(queue.objectLock());
    const auto ops = queue.operations();
    if (!ops.empty())
        operation->addDependency(ops.back());
    queue.addOperation(operation);
}

} // namespace NSOperationQueueVMRLookupHelpers
