#pragma once
// The built-in hosting service's upload: the recording's hosting item encodes and uploads itself
// (through the hosting framework); the job mirrors its progress, cancellation and outcome for the
// recording that polls it.
//
// Threads: made on the main thread; the item reports on any thread; going(), progress() and the
// results are read from any thread.

#include "UploadJob.h"
#include "UploadJobFactory.h"

#include <atomic>
#include <memory>
#include <mutex>

class HostedMediaService;
class Recording;

// The hosting sheet's description: the recording to publish (its file is path).
class VMRMediaUploadJobDescription : public UploadJobDescription {
public:
    Recording* recording = nullptr;
};

class VMRHostingUploadJob : public UploadJob, public std::enable_shared_from_this<VMRHostingUploadJob> {
public:
    // The recording's item, or a new one from the hosting bridge; the started job.
    static std::shared_ptr<VMRHostingUploadJob> forRecording(Recording* recording);
    // Starts the item's encode-and-upload; a refused start ends the job at once.
    static std::shared_ptr<VMRHostingUploadJob> create(std::shared_ptr<HostedMediaService> media);
    ~VMRHostingUploadJob() override;

    bool going() const override { return going_.load(); }
    float progress() const override { return progress_.load(); }
    QString url() const override;
    int errNo() const override;
    QString failMessage() const override;
    QString scriptLog() const override { return {}; }
    QString iconPath() const override;
    void cancel() override;

    // The item's reports. Progress above 5 % while the item uploads posts
    // kVMRTandrelRequestIntroWindow (object: the item), each time: the main window lets the
    // hosting framework show its first-time publishing prompt.
    void setProgress(float fraction);
    void setCancelled(bool cancelled) { going_.store(!cancelled); }
    void uploadCompleted();
    void operationFailedWithError(int code, const QString& error);

    const std::shared_ptr<HostedMediaService>& media() const { return media_; }

private:
    explicit VMRHostingUploadJob(std::shared_ptr<HostedMediaService> media);
    void start();
    void fail(int errNo, const QString& message);

    std::shared_ptr<HostedMediaService> media_;
    std::atomic<bool> going_{false};
    std::atomic<float> progress_{0};
    mutable std::mutex lock_;
    QString url_, failMessage_;
    int errNo_ = 0;
};
