#pragma once
// Reads the account's hosting credit from the account server; runs after each synchronisation.

#include "VMROperation.h"

class VMRCustomerInformationFeedback {
public:
    virtual ~VMRCustomerInformationFeedback() = default;
    // The credit as the account server gives it; empty when it has none.
    virtual void customerHasHostingCredits(const QString& credit) = 0;
};

class GetCustomerMetadataOperation : public VMROperation {
public:
    // The feedback is also asked for the credit when it follows VMRCustomerInformationFeedback.
    static std::shared_ptr<GetCustomerMetadataOperation> operationWithCustomerFeedback(std::shared_ptr<VMROperationFeedback> feedback);
    QString className() const override { return QStringLiteral("GetCustomerMetadataOperation"); }
    std::shared_ptr<VMRCustomerInformationFeedback> customerFeedback() const { return customerFeedback_.get(); }
    void setCustomerFeedback(std::shared_ptr<VMRCustomerInformationFeedback> feedback) { customerFeedback_.set(std::move(feedback)); }

protected:
    void vmrMain() override;

private:
    SideFeedback<VMRCustomerInformationFeedback> customerFeedback_;
};
