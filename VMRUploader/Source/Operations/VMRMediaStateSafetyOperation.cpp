/*
 * Overrides cancel to notify the media item before the base class does the actual cancelling.
 */
#include "VMRMediaStateSafetyOperation.h"

#include "VMRMediaTasks.h"

#include <atomic>

VMRMediaStateSafetyOperation::VMRMediaStateSafetyOperation(std::shared_ptr<VMRMediaTasks> media)
    : media_(std::move(media))
{
    setName(QStringLiteral("VMRMediaStateSafetyOperation"));
}

std::shared_ptr<VMRMediaStateSafetyOperation> VMRMediaStateSafetyOperation::operationWithMedia(std::shared_ptr<VMRMediaTasks> media)
{
    return std::make_shared<VMRMediaStateSafetyOperation>(std::move(media));
}

void VMRMediaStateSafetyOperation::cancel()
{
    // Must be tested before the base call: once the operation is cancelled, a repeated cancel no
    // longer notifies the item, nor does one after it has finished.
    if (!isCancelled() && !isFinished() && media_)
        media_->encodeOrUploadStateChange();
    Operation::cancel();
}
