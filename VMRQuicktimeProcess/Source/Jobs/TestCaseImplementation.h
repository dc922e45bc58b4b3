#pragma once
// The test job (request type 0xDEADBEEF): progress that grows by 0.01 every 0.25 s for the
// request's time to live, then, as the request asks, an error, an exception, or waiting until
// it is cancelled.

#include "OperationImplementationBase.h"

class TestCaseImplementation : public OperationImplementationBase {
public:
    static constexpr int kTickMs = 250;
    void updateProgress();

protected:
    void perform() override;
};
