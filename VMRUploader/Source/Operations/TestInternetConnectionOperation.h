#pragma once
// Tells its connection feedback whether the media server can be reached; fails with "No
// internet connection available" when it cannot.

#include "VMROperation.h"

class VMRConnectionFeedback {
public:
    virtual ~VMRConnectionFeedback() = default;
    // On the operation's thread.
    virtual void connectionIsValid(bool valid) = 0;
};

class TestInternetConnectionOperation : public VMROperation {
public:
    // The one object is the feedback and, when it follows VMRConnectionFeedback, the connection
    // feedback too.
    static std::shared_ptr<TestInternetConnectionOperation> operationWith(std::shared_ptr<VMROperationFeedback> feedback);
    QString className() const override { return QStringLiteral("TestInternetConnectionOperation"); }
    std::shared_ptr<VMRConnectionFeedback> connectionFeedback() const { return connectionFeedback_.get(); }
    void setConnectionFeedback(std::shared_ptr<VMRConnectionFeedback> feedback) { connectionFeedback_.set(std::move(feedback)); }

protected:
    void vmrMain() override;

private:
    SideFeedback<VMRConnectionFeedback> connectionFeedback_;
};
