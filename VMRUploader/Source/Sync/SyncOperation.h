#pragma once
// One synchronisation of the library with the server (VMRMediaSync), with the items marked as
// synchronising while it runs; at most one is queued at a time.

#include "VMROperation.h"

class VMRMediaFactory;
class VMRMediaSyncSource;

class SyncOperation : public VMROperation {
public:
    static std::shared_ptr<SyncOperation> syncUsing(std::shared_ptr<VMRMediaSyncSource> source, std::shared_ptr<VMRMediaFactory> mediaFactory,
                                                    std::shared_ptr<VMROperationFeedback> feedback);
    QString className() const override { return QStringLiteral("SyncOperation"); }
    std::shared_ptr<VMRMediaSyncSource> source() const;
    void setSource(std::shared_ptr<VMRMediaSyncSource> source);
    std::shared_ptr<VMRMediaFactory> mediaFactory() const;
    void setMediaFactory(std::shared_ptr<VMRMediaFactory> factory);

protected:
    void vmrMain() override;

private:
    mutable std::mutex lock_;
    std::shared_ptr<VMRMediaSyncSource> source_;
    std::shared_ptr<VMRMediaFactory> mediaFactory_;
};
