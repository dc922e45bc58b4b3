/*
 * Announces the test to the general feedback, asks VMRUploader whether the host is available and
 * passes the result on.
 */
#include "TestInternetConnectionOperation.h"

#include "VMRUploader.h"

#include <QCoreApplication>

std::shared_ptr<TestInternetConnectionOperation> TestInternetConnectionOperation::operationWith(std::shared_ptr<VMROperationFeedback> feedback)
{
    auto op = operationWithFeedback<TestInternetConnectionOperation>(feedback);
    op->connectionFeedback_.takeFrom(feedback);
    return op;
}

void TestInternetConnectionOperation::vmrMain()
{
    if (auto fb = feedback())
        fb->provideUserFeedback(QCoreApplication::translate("VMROperation", "Testing connection..."));
    const bool available = VMRUploader::mediaServerHostIsAvailable();
    // Told in both cases, and before the failure below, so the connection feedback has its answer
    // by the time the error is reported.
    if (auto fb = connectionFeedback())
        fb->connectionIsValid(available);
    if (!available)
        operationFailedWithString(QCoreApplication::translate("VMROperation", "No internet connection available"));
}
