#pragma once
// The operations that publish and maintain a media item on the hosting service. Each runs on one
// of the item's serial queues, marks the item busy with its state number while it runs, talks to
// the media server through the item's own client and reports to its owner (the item, or the
// operations controller for a blocking removal). A network operation fails with "Connection to
// server cannot be made" before any work when the media server cannot be reached.

#include "VMROperation.h"
#include "VMRUploader.h"

#include <memory>
#include <mutex>

class VMRMedia;
class VMRAutomaticallyRefreshingUploader;
class VideoEncoderOperation;

class MediaServerOperation : public VMROperation {
public:
    template <typename T>
    static std::shared_ptr<T> operationOn(std::shared_ptr<VMRMedia> media, std::shared_ptr<VMROperationFeedback> owner)
    {
        auto op = std::make_shared<T>();
        op->setFeedback(std::move(owner));
        op->setMedia(std::move(media));
        return op;
    }

    QString className() const override { return QStringLiteral("MediaServerOperation"); }
    // The item's state number while this runs; the base throws "OverrideMe".
    virtual int operationState() const;
    // The owner, when it follows the item's lifecycle.
    std::shared_ptr<MediaLifecycle> lifecycleFeedback() const;
    virtual void operationStarted();
    virtual void operationEnded();
    virtual void vmrMediaOperation() {}
    // The item's client; none (no account, server down): this operation and what it depends on
    // are cancelled, and the work stops without an error.
    std::shared_ptr<VMRAutomaticallyRefreshingUploader> uploaderForMedia();

    std::shared_ptr<VMRMedia> media() const;
    void setMedia(std::shared_ptr<VMRMedia> media);
    bool networkOperation() const { return networkOperation_; }
    void setNetworkOperation(bool on) { networkOperation_ = on; }

protected:
    void vmrMain() override;
    // The client's error, or the text when it left none.
    void failWith(const VMRError& error, const QString& fallback);

private:
    mutable std::mutex mediaMutex_;
    std::shared_ptr<VMRMedia> media_;
    std::atomic<bool> networkOperation_{true};
};

class GetMediaKeyOperation : public MediaServerOperation {
public:
    QString className() const override { return QStringLiteral("GetMediaKeyOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;
};

class UploadVideoOperation : public MediaServerOperation, public VMRUploaderFeedback {
public:
    static std::shared_ptr<UploadVideoOperation> uploadOperationFor(std::shared_ptr<VMRMedia> media,
                                                                    std::shared_ptr<VideoEncoderOperation> encoder);
    QString className() const override { return QStringLiteral("UploadVideoOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;
    // Also stops a transfer that runs.
    void cancel() override;
    std::shared_ptr<VideoEncoderOperation> associatedEncoder() const;
    void setAssociatedEncoder(std::shared_ptr<VideoEncoderOperation> encoder);

    // The client's calls, on the uploading thread.
    void uploadFinished(VMRUploader*) override {}
    void uploadFailed(VMRUploader*) override {}
    void updateUploadProgressAsNumber(double fraction) override;

private:
    mutable std::mutex lock_;
    bool doneUpload_ = false;
    std::shared_ptr<VMRAutomaticallyRefreshingUploader> uploader_;
    VMRUploader* inUse_ = nullptr;
    std::shared_ptr<VideoEncoderOperation> encoder_;
};

class CompleteUploadOperation : public MediaServerOperation {
public:
    QString className() const override { return QStringLiteral("CompleteUploadOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;
};

class UpdateMediaMetadataOperation : public MediaServerOperation {
public:
    QString className() const override { return QStringLiteral("UpdateMediaMetadataOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;
};

class RenameMediaOperation : public MediaServerOperation {
public:
    // Throws "InvaldTitle" for an item without title; the new title is the item's title now.
    static std::shared_ptr<RenameMediaOperation> renameOperationOn(std::shared_ptr<VMRMedia> media,
                                                                   std::shared_ptr<VMROperationFeedback> owner);
    QString className() const override { return QStringLiteral("RenameMediaOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;
    QString newTitle() const;
    void setNewTitle(const QString& title);
    // The object name the server gave: the reply's "obj_name", else the last part of its link.
    static QString serverNameFrom(const QVariantMap& reply, const QString& url);

private:
    mutable std::mutex lock_;
    QString newTitle_;
};

class MediaServerRemoveOperation : public MediaServerOperation {
public:
    QString className() const override { return QStringLiteral("MediaServerRemoveOperation"); }
    int operationState() const override;
    void vmrMediaOperation() override;
    // Tells the owner that the item left the server, only when it did.
    void operationEnded() override;

private:
    std::atomic<bool> removed_{false};
};
