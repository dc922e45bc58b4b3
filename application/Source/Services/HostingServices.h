#pragma once
// What the application asks of the media hosting framework (loaded as a plug-in, see
// VMRUploaderClient): the product name, its notifications and one media item. Main thread, except
// where a call says otherwise.

#include <QString>
#include <QUrl>

#include <functional>

inline const QString pn_Glimtra_HD = QStringLiteral("Glimtra HD");
inline const QString kVMRMediaBeingCleanedUp = QStringLiteral("kVMRMediaBeingCleanedUp");         // object: the media
inline const QString kVMRMediaUploaderURLChanged = QStringLiteral("kVMRMediaUploaderURLChanged"); // object: the media

// One media item of the hosting library.
class HostedMediaService {
public:
    virtual ~HostedMediaService() = default;
    virtual QString path() const = 0;
    virtual bool locked() const = 0;
    virtual bool isMarkedForRemoval() const = 0;
    virtual void markForRemoval() = 0;
    virtual void markForTrash() = 0;
    // False while it unpublishes, uploads, encodes or downloads.
    virtual bool isVisuallyIdle() const = 0;
    virtual float progress() const = 0;
    virtual QString currentActionName() const = 0;
    virtual bool published() const = 0;
    virtual bool live() const = 0;
    virtual QUrl publishedURL() const = 0;
    virtual void resolveMovieMetadata() = 0;
    // The item's movie is the file at path now (a new file in the old one's place, or the old
    // one moved there): the item follows it and reads its facts again.
    virtual void movieReplacedAt(const QString& path) { (void)path; }

    // ---- publishing (the hosting upload job) ----
    // What the item reports while it publishes; on any thread.
    struct UploadObserver {
        std::function<void(float)> progressChanged;
        std::function<void(bool)> cancelChanged;
        std::function<void()> uploadCompleted;
        std::function<void(int code, const QString& error)> operationFailed;
    };
    // False when its file is missing or work is already queued for it.
    virtual bool startEncodingAndUploadProcess() { return false; }
    virtual void setCancelCurrentOperation() {}
    virtual bool isUploading() const { return false; }
    virtual bool hasLastError() const { return false; }
    virtual int lastErrorCode() const { return 0; }
    virtual QString lastErrorDescription() const { return {}; }
    // Blocks until the server confirmed the removal.
    virtual bool unpublishBlocking() { return false; }
    // One at a time; an empty one stops the reports.
    virtual void setUploadObserver(UploadObserver observer) { (void)observer; }
};
