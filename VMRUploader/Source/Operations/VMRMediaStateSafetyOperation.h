#pragma once
// Ends a publishing run: when it is cancelled (the run failed) the item learns its state changed,
// so a cancelled chain never leaves the item showing work that will not happen.

#include "OperationQueue.h"

#include <memory>

class VMRMediaTasks;

class VMRMediaStateSafetyOperation : public Operation {
public:
    explicit VMRMediaStateSafetyOperation(std::shared_ptr<VMRMediaTasks> media);
    static std::shared_ptr<VMRMediaStateSafetyOperation> operationWithMedia(std::shared_ptr<VMRMediaTasks> media);
    void cancel() override;

private:
    std::shared_ptr<VMRMediaTasks> media_;
};
