#pragma once
// What the application asks of the media hosting framework while it has not been built: the
// product name, its notifications and the state of one media item. Main thread.

#include <QString>
#include <QUrl>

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
};
