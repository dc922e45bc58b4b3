/*
 * Runs one hosting item's upload as a job whose state can be polled while the item does the work.
 * forRecording finds or makes the item, create starts it, and from then on the item's callbacks
 * drive the job. They end in uploadCompleted or fail, which write the result under lock_ before
 * clearing going_, so a reader that sees going() turn false finds the URL or the error in place. A
 * reported cancellation clears going_ and writes no result.
 */
#include "VMRHostingUploadJob.h"

#include "BundleResources.h"
#include "HostingServices.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Recording.h"
#include "RecordingsBarServices.h"
#include "VMRUploaderClient.h"

#include <QCoreApplication>
#include <QFileInfo>

// A null recording throws, and so does a plug-in that is absent or of another version, through
// windowController(); no job exists then. A start the item refuses is different: the caller still
// gets a job, with errNo() at -1 and a message.
std::shared_ptr<VMRHostingUploadJob> VMRHostingUploadJob::forRecording(Recording* recording)
{
    if (!recording)
        throw UploadJobCreationException(QStringLiteral("UploadTaskLaunchFailed"), QStringLiteral("No recording to publish"));
    std::shared_ptr<HostedMediaService> media = recording->vmrMedia();
    if (!media) {
        // The framework is loaded on its first use.
        VMRUploaderClient& factory = VMRUploaderClient::hasDefaultFactory() ? VMRUploaderClient::defaultFactory()
                                                                            : VMRUploaderClient::shared().windowController();
        // Looked up before newMediaObject, so that a movie the library already has is published
        // through its existing item.
        media = factory.mediaObjectForDomainObjectByPath(recording->filename());
        if (!media)
            media = factory.newMediaObject(recording->filename());
    }
    return create(std::move(media));
}

std::shared_ptr<VMRHostingUploadJob> VMRHostingUploadJob::create(std::shared_ptr<HostedMediaService> media)
{
    // start() calls shared_from_this(), which throws until a shared_ptr owns the job, so it cannot
    // run in the constructor. The constructor is private, which rules out make_shared.
    std::shared_ptr<VMRHostingUploadJob> job(new VMRHostingUploadJob(std::move(media)));
    job->start();
    return job;
}

VMRHostingUploadJob::VMRHostingUploadJob(std::shared_ptr<HostedMediaService> media) : media_(std::move(media)) {}

// The item's observer holds the job weakly, and a later job of the same item has replaced it.
VMRHostingUploadJob::~VMRHostingUploadJob() = default;

void VMRHostingUploadJob::start()
{
    if (!media_) {
        fail(-1, QCoreApplication::translate("VMRHostingUploadJob", "Could not start upload process. It is already started"));
        return;
    }
    // The job owns the item and the item keeps these callbacks, so a strong pointer here would
    // form a cycle that never frees either.
    std::weak_ptr<VMRHostingUploadJob> weak = shared_from_this();
    HostedMediaService::UploadObserver o;
    o.progressChanged = [weak](float f) {
        if (auto job = weak.lock())
            job->setProgress(f);
    };
    o.cancelChanged = [weak](bool c) {
        if (auto job = weak.lock())
            job->setCancelled(c);
    };
    o.uploadCompleted = [weak] {
        if (auto job = weak.lock())
            job->uploadCompleted();
    };
    o.operationFailed = [weak](int code, const QString& e) {
        if (auto job = weak.lock())
            job->operationFailedWithError(code, e);
    };
    media_->setUploadObserver(std::move(o));
    // Set before the start: a report on another thread may end the upload before the call below
    // returns, and a later store of true would hide that end.
    going_.store(true);
    if (!media_->startEncodingAndUploadProcess()) {
        // A missing file and work already queued both refuse the start; the message says which
        // it can be.
        const QString why = QFileInfo::exists(media_->path())
                                ? QCoreApplication::translate("VMRHostingUploadJob", "Could not start upload process. It is already started")
                                : QCoreApplication::translate("VMRHostingUploadJob", "Could not start upload process. The movie file is missing");
        fail(-1, why);
    }
}

QString VMRHostingUploadJob::url() const
{
    std::lock_guard lock(lock_);
    return url_;
}

int VMRHostingUploadJob::errNo() const
{
    std::lock_guard lock(lock_);
    return errNo_;
}

QString VMRHostingUploadJob::failMessage() const
{
    std::lock_guard lock(lock_);
    return failMessage_;
}

QString VMRHostingUploadJob::iconPath() const
{
    return BundleResources::mainBundleResourcePath() + QStringLiteral("/VMR cube logo.png");
}

void VMRHostingUploadJob::cancel()
{
    // A request only; going_ stays true until the item reports back through cancelChanged or one
    // of its final callbacks.
    if (media_)
        media_->setCancelCurrentOperation();
}

void VMRHostingUploadJob::setProgress(float fraction)
{
    progress_.store(fraction);
    if (fraction > 0.05f && media_ && media_->isUploading())
        NotificationCenter::defaultCenter().postNotification(kVMRTandrelRequestIntroWindow, media_.get());
}

void VMRHostingUploadJob::uploadCompleted()
{
    // A completion with a last error on the item counts as a failure, so url() stays empty and
    // errNo() gives the item's code.
    if (media_ && media_->hasLastError()) {
        operationFailedWithError(media_->lastErrorCode(), media_->lastErrorDescription());
        return;
    }
    {
        std::lock_guard lock(lock_);
        url_ = media_ ? media_->publishedURL().toString() : QString();
    }
    going_.store(false);
}

void VMRHostingUploadJob::operationFailedWithError(int code, const QString& error)
{
    VMR_LOG_ERROR(Uploader, "Upload failed with message: %@", error);
    // The error given is the one that ended the upload: the item's own last error is set
    // asynchronously and may not be there yet.
    fail(code, error.isEmpty() ? QCoreApplication::translate("VMRHostingUploadJob", "Unknown") : error);
}

void VMRHostingUploadJob::fail(int errNo, const QString& message)
{
    {
        // The lock ends with this block, before the notification is posted: the mutex is not
        // recursive, and a handler that reads errNo() or failMessage() during the post would block
        // on it.
        std::lock_guard lock(lock_);
        errNo_ = errNo;
        failMessage_ = message;
    }
    going_.store(false);
    NotificationCenter::defaultCenter().postNotification(kVMRTandrelUploadFailed, media_.get());
}
