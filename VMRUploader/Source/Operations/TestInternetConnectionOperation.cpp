#include "TestInternetConnectionOperation.h"

#include "VMRUploader.h"

#include <QCoreApplication>

std::shared_ptr<TestInternetConnectionOperation> TestInternetConnectionOperation::operationWith(std::shared_ptr<VMROperationFeedback> feedback)
{
    auto op = operationWithFeedback<TestInternetConnectionOperation>(feedback);
    op->setConnectionFeedback(std::dynamic_pointer_cast<VMRConnectionFeedback>(feedback));
    return op;
}

std::shared_ptr<VMRConnectionFeedback> TestInternetConnectionOperation::connectionFeedback() const
{
    std::lock_guard lock(lock_);
    return connectionFeedback_;
}

void TestInternetConnectionOperation::setConnectionFeedback(std::shared_ptr<VMRConnectionFeedback> feedback)
{
    std::lock_guard lock(lock_);
    connectionFeedback_ = std::move(feedback);
}

void TestInternetConnectionOperation::vmrMain()
{
    if (auto fb = feedback())
        fb->provideUserFeedback(QCoreApplication::translate("VMROperation", "Testing connection..."));
    const bool available = VMRUploader::mediaServerHostIsAvailable();
    if (auto fb = connectionFeedback())
        fb->connectionIsValid(available);
    if (!available)
        operationFailedWithString(QCoreApplication::translate("VMROperation", "No internet connection available"));
}
