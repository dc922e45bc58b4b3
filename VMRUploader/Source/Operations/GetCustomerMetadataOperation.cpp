/*
 * Looks up the account's hosting credit with the stored email and password and hands it to the
 * customer feedback, if there is one. A VMRException from any step is logged and turned into a
 * failed operation.
 */
#include "GetCustomerMetadataOperation.h"

#include "CustomerDetail.h"
#include "CustomerMetadata.h"
#include "Log.h"
#include "VMRUploader.h"

std::shared_ptr<GetCustomerMetadataOperation> GetCustomerMetadataOperation::operationWithCustomerFeedback(std::shared_ptr<VMROperationFeedback> feedback)
{
    auto op = operationWithFeedback<GetCustomerMetadataOperation>(feedback);
    op->customerFeedback_.takeFrom(feedback);
    return op;
}

void GetCustomerMetadataOperation::vmrMain()
{
    try {
        CustomerMetadata account;
        // An empty URL leaves the host that CustomerMetadata starts with.
        const QString server = VMRUploader::authServerURL();
        if (!server.isEmpty())
            account.setHost(QUrl(server));
        const QVariantMap stored = account.getUserData();
        auto detail = account.requestAllCustomerDetail(stored.value(kMediaCustomerEmail).toString(), stored.value(kMediaCustomerPass).toString());
        // Missing detail is reported as an empty credit, so the feedback still gets its call.
        if (auto fb = customerFeedback())
            fb->customerHasHostingCredits(detail ? detail->hostingCredit() : QString());
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Uploader, "Failed to get hosting credit info: %@", e.reason());
        operationFailedWithString(QStringLiteral("Failed to get hosting credit info"));
    }
}
