// The upload state of a recording: the attached upload job and its watch thread, the stored
// result, the hosting library's media item and the link action.

#include "Recording.h"

#include "HostingServices.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "UploadJob.h"

#include <QCoreApplication>
#include <QUrl>

#include <chrono>
#include <thread>

namespace {

QString localizedUpload()
{
    const QString t = QCoreApplication::translate("Recording", "upload");
    return t;
}

} // namespace

std::shared_ptr<UploadJob> Recording::uploader() const
{
    std::lock_guard lock(stateLock_);
    return uploader_;
}

bool Recording::hasUploaderStage() const { return uploader() != nullptr; }

bool Recording::uploaderHasFinished() const
{
    const auto job = uploader();
    return !job || !job->going();
}

void Recording::setUploader(std::shared_ptr<UploadJob> job)
{
    {
        std::lock_guard lock(stateLock_);
        if (job == uploader_)
            return;
        uploader_ = job;
    }
    announce(QStringLiteral("uploader"));
    announce(QStringLiteral("hasUploaderStage"));
    announce(QStringLiteral("uploaderHasFinished"));
    lastUploaderProgress_.store(0);
    setLastErrorAction(localizedUpload());
    // The previous watch ends within one pass once its job is no longer the current one.
    if (uploadWatchThread_.joinable())
        uploadWatchThread_.join();
    if (job)
        uploadWatchThread_ = NamedThread(QStringLiteral("Upload watch"), [this] { updateUploader(); });
}

void Recording::updateUploader()
{
    try {
        const std::shared_ptr<UploadJob> watched = uploader();
        for (;;) {
            // Kept for the pass, so that detaching the job on the main thread cannot free it here.
            const std::shared_ptr<UploadJob> job = uploader();
            if (!job || job != watched)
                break;
            try {
                job->updateState();
                lastUploaderProgress_.store(job->progress());
            } catch (const std::exception& e) {
                VMR_LOG_ERROR(Uploader, "Update of uploader failed - %@", QString::fromUtf8(e.what()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Uploader, "Unable to update uploader: %@", QString::fromUtf8(e.what()));
    }
}

float Recording::uploaderProgress()
{
    const std::shared_ptr<UploadJob> job = uploader();
    if (!job)
        return 0;
    if (job->going()) {
        job->updateState();
        return job->progress();
    }
    const QString url = job->url();
    setHasBeenUploaded(!url.isEmpty());
    setUploadURL(url);
    setLastErrorCode(job->errNo());
    setLastErrorMessage(job->failMessage().isEmpty() ? QString() : job->failMessage());
    setLastUploadLog(job->scriptLog());
    if (!uploadURL().isEmpty()) {
        VMR_LOG_INFO(Uploader, "Uploader finished - the video is at %@", uploadURL());
        ping();
    } else {
        VMR_LOG_ERROR(Uploader, "Uploader failed. Error %@", lastErrorMessage());
    }
    setUploader(nullptr);
    return 0;
}

std::shared_ptr<HostedMediaService> Recording::vmrMedia()
{
    if (isFault())
        return nullptr;
    const auto services = RecordingServices::current();
    if (isDeleted())
        return services->mediaForRecording ? services->mediaForRecording(this) : nullptr;
    if (!media_ && services->mediaForRecording) {
        try {
            media_ = services->mediaForRecording(this);
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Uploader, "Error resolving media: %@", QString::fromUtf8(e.what()));
            return nullptr;
        }
    }
    if (media_ && media_->published() && media_->live())
        updateUploadURLFromMedia(media_);
    return media_;
}

void Recording::removeVMRMediaReference() { media_.reset(); }

void Recording::updateUploadURLFromMedia(const std::shared_ptr<HostedMediaService>& media)
{
    if (!media)
        return;
    const QUrl published = media->publishedURL();
    const QString address = published.isEmpty() ? QString() : published.toString(QUrl::FullyEncoded);
    if (address == uploadURL())
        return;
    setUploadURL(address);
}

bool Recording::doingVisualTandrelWork() const { return media_ && !media_->isVisuallyIdle(); }

bool Recording::publishedViaTandrel() const
{
    // Under the media server's address: its scheme, host and port, and a path below its own (an
    // address that merely mentions the server's, in its query or as a longer host name, is not).
    const QUrl url(uploadURL());
    const QUrl base(RecordingServices::current()->mediaServerBaseURL);
    if (url.isEmpty() || base.isEmpty() || !url.isValid() || !base.isValid())
        return false;
    if (url.scheme().compare(base.scheme(), Qt::CaseInsensitive) != 0 || url.host().compare(base.host(), Qt::CaseInsensitive) != 0
        || url.port(-1) != base.port(-1))
        return false;
    QString prefix = base.path();
    if (!prefix.endsWith(u'/'))
        prefix += u'/';
    return url.path() == base.path() || url.path().startsWith(prefix) || base.path().isEmpty();
}

void Recording::showOnWebOrShowError()
{
    if (!lastErrorMessage().isEmpty()) {
        NotificationCenter::defaultCenter().postNotification(kShowUploadError, this, {}, QVariant::fromValue<ManagedObject*>(this));
        return;
    }
    const QString address = uploadURL();
    if (address.isEmpty())
        return;
    // The address comes from an upload script's output: only web pages go to the browser, never
    // a file, a program or another handler.
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
        VMR_LOG_ERROR(Uploader, "Not opening the upload address %@: only web pages are opened", address);
        return;
    }
    if (const auto services = RecordingServices::current(); services->openURL)
        services->openURL(url);
}

void Recording::clearUploadInformation()
{
    setUploadURL(QString());
    setLastErrorMessage(QString());
    setValue(QStringLiteral("lastErrorCode"), QVariant());
    setLastUploadLog(QString());
}
