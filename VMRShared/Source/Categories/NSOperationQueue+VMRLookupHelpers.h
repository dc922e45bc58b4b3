#pragma once
// Looking into an operation queue, and appending operations that run one after another even on a
// queue that runs several at a time. Thread-safe.

#include "OperationQueue.h"

#include <memory>

namespace NSOperationQueueVMRLookupHelpers {

// True when an operation of class T (or derived from it) is among the queue's operations.
template <typename T>
bool alreadyQueued(const OperationQueue& queue)
{
    for (const auto& op : queue.operations())
        if (dynamic_cast<const T*>(op.get()))
            return true;
    return false;
}

// Under the queue object's lock: makes the operation depend on the queue's last operation (when
// there is one), then adds it. Operations appended this way run in order, one at a time.
void appendOperation(OperationQueue& queue, const std::shared_ptr<Operation>& operation);

} // namespace NSOperationQueueVMRLookupHelpers
