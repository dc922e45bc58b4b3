/*
 * Carries out the server steps of a media item: getting a key, uploading, completing, updating
 * metadata, renaming and removing. The base vmrMain frames each step: it marks the item busy,
 * checks that the server is reachable, calls the subclass's vmrMediaOperation and then runs
 * operationEnded, also after a caught exception. The steps obtain the client through
 * uploaderForMedia, clear its error and make their request, so the error read afterwards belongs
 * to that request. Results are kept on the item, which links the steps: an upload needs the OID
 * from the key step, and metadata and rename do nothing until completion has set the published
 * flag.
 */
#include "MediaServerOperation.h"

#include "Format.h"
#include "Log.h"
#include "NSString+Additions.h"
#include "Threads.h"
#include "VMRMedia.h"
#include "VMRUploaderFactory.h"
#include "VideoEncoderOperation.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {


} // namespace

// ---- the frame ----

void MediaServerOperation::failWith(const VMRError& error, const QString& fallback)
{
    // Callers come here after a refused request, so a null error still means failure; the fallback
    // text makes sure the operation is marked as failed.
    if (error.isNull())
        operationFailedWithString(fallback);
    else
        operationFailedWithError(error);
}

int MediaServerOperation::operationState() const
{
    // operationStarted asks for this number inside the try block of vmrMain, so a subclass without
    // an override fails with this text before its own work begins.
    throw VMRException(QStringLiteral("OverrideMe"), QStringLiteral("Override this method please - to something that isn't IDLE"));
}

std::shared_ptr<MediaLifecycle> MediaServerOperation::lifecycleFeedback() const
{
    // Null when there is no feedback or when it does not follow the lifecycle; callers test for
    // it.
    return std::dynamic_pointer_cast<MediaLifecycle>(feedback());
}

std::shared_ptr<VMRMedia> MediaServerOperation::media() const
{
    // The lock covers only the pointer. The returned copy keeps the item alive while the caller
    // works with it.
    std::lock_guard lock(mediaMutex_);
    return media_;
}

void MediaServerOperation::setMedia(std::shared_ptr<VMRMedia> media)
{
    std::lock_guard lock(mediaMutex_);
    media_ = std::move(media);
}

void MediaServerOperation::operationStarted()
{
    auto m = media();
    m->setTalkingToServer();
    m->startDoing(operationState());
    VMR_LOG_INFO(Uploader, "Starting %@", className());
}

void MediaServerOperation::operationEnded()
{
    // Undoes operationStarted, so operationState must give the same number at both ends of a run,
    // or the item would stay marked with the first one.
    auto m = media();
    m->resetTalkingToServer();
    m->finishDoing(operationState());
    VMR_LOG_INFO(Uploader, "Completing %@", className());
}

std::shared_ptr<VMRAutomaticallyRefreshingUploader> MediaServerOperation::uploaderForMedia()
{
    auto m = media();
    auto uploader = VMRUploaderFactory::defaultFactory().uploaderForMedia(m.get(), &m->uploaderFactoryMutex());
    // cancel is virtual, so an upload runs its own override here. Callers must test the result and
    // return when it is null.
    if (!uploader)
        cancel();
    return uploader;
}

void MediaServerOperation::vmrMain()
{
    // Checked outside the try block because operationStarted and operationEnded both use the item
    // without a test; throwing here skips both.
    if (!media())
        throw VMRException(QStringLiteral("VMRMedia"), QStringLiteral("No media item to work on"));
    try {
        operationStarted();
        media()->setProgressThreadSafe(0);
        // Thrown inside the try block, so an unreachable server ends as a failed operation and the
        // busy mark is still removed below.
        if (networkOperation_ && !VMRUploader::mediaServerHostIsAvailable())
            throw VMRException(VMRUploaderServerNotAvailable, QStringLiteral("Connection to server cannot be made"));
        vmrMediaOperation();
    } catch (const VMRException& e) {
        operationFailedWithString(e.reason());
    } catch (const std::exception& e) {
        operationFailedWithString(QString::fromUtf8(e.what()));
    }
    // Cleanup has a try block of its own: an error here is only logged and does not replace the
    // outcome already reported.
    try {
        operationEnded();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Uploader, "Error during cleanup of operation: %@", e.reason());
    }
}

// ---- media key ----

int GetMediaKeyOperation::operationState() const
{
    return VMRMedia::Uploading;
}

// Asks the server for an object named after the item and stores its key, public link and OID on
// the item. The returned OID is used only when the client's error is null.
void GetMediaKeyOperation::vmrMediaOperation()
{
    auto holder = uploaderForMedia();
    if (!holder)
        return;
    auto m = media();
    const QString name = m->objectName();
    if (name.isEmpty()) {
        operationFailedWithString(QStringLiteral("Media must have a title before publishing."));
        return;
    }
    VMRUploader& uploader = holder->uploader();
    // Success is judged by the error alone, so one left from an earlier request would make this
    // one look failed.
    uploader.setError({});
    uploader.setObjectName(name);
    const long oid = uploader.mediaObjectFor();
    const VMRError error = uploader.error();
    if (error.isNull()) {
        m->setMediaKey(uploader.mediaKey());
        // The link is the server's public URL, a slash and the key: key "abc" gives a link ending
        // in "/abc".
        m->setURLAndPublishedThreadSafe(QUrl(stringWithFormat("%@/%@", VMRUploader::mediaServerPublicURL(), uploader.mediaKey())));
        m->updateOID(quint32(oid));
        return;
    }
    // The parts are joined only when present: description "Timeout" and reason "no reply" give
    // "Didn't get a new object from the media server. Timeout, reason: no reply".
    QString message = QCoreApplication::translate("VMRUploader", "Didn't get a new object from the media server.");
    if (!error.localizedDescription().isEmpty())
        message += stringWithFormat(" %@", error.localizedDescription());
    if (!error.localizedFailureReason().isEmpty())
        message += stringWithFormat(", reason: %@", error.localizedFailureReason());
    VMR_LOG_ERROR(Uploader, "Error getting media key: %@", error.description());
    operationFailedWithString(message);
}

// ---- upload ----

std::shared_ptr<UploadVideoOperation> UploadVideoOperation::uploadOperationFor(std::shared_ptr<VMRMedia> media,
                                                                               std::shared_ptr<VideoEncoderOperation> encoder)
{
    // The item is its own owner here. The copy is taken first because media is moved from in the
    // next statement.
    std::shared_ptr<VMROperationFeedback> owner = media;
    auto op = operationOn<UploadVideoOperation>(std::move(media), std::move(owner));
    op->setAssociatedEncoder(std::move(encoder));
    return op;
}

int UploadVideoOperation::operationState() const
{
    return VMRMedia::Uploading;
}

std::shared_ptr<VideoEncoderOperation> UploadVideoOperation::associatedEncoder() const
{
    std::lock_guard lock(lock_);
    return encoder_;
}

void UploadVideoOperation::setAssociatedEncoder(std::shared_ptr<VideoEncoderOperation> encoder)
{
    std::lock_guard lock(lock_);
    encoder_ = std::move(encoder);
}

// Sends the encoder's finished file with this operation as the client's delegate, so progress
// arrives while uploadFile runs. The encoder must have run before, which the controller ensures
// with a dependency.
void UploadVideoOperation::vmrMediaOperation()
{
    {
        std::lock_guard lock(lock_);
        doneUpload_ = false;
    }
    auto m = media();
    // An OID of 0 means that the server has no object for the item yet; GetMediaKeyOperation
    // stores the real one.
    if (m->oid() == 0)
        throw VMRException(QStringLiteral("VMRMedia"),
                           QStringLiteral("Cannot initialize an encoder with an object that has no OID yet. Give it an OID first"));
    auto encoder = associatedEncoder();
    if (!encoder)
        throw VMRException(QStringLiteral("VMRMedia"), QStringLiteral("No encoded file to upload"));
    const QString file = encoder->fullPathForVariant(encoder->type());
    const QString extension = VideoEncoderOperation::fullExtensionForVariant(encoder->type());
    // Called without lock_ held: when there is no client it calls cancel, which takes that same
    // non-recursive lock.
    auto holder = uploaderForMedia();
    if (!holder)
        return;
    VMRUploader& uploader = holder->uploader();
    {
        // From here on a cancel from another thread can reach the client. uploader_ keeps the
        // holder alive while the raw pointer inUse_ is set.
        std::lock_guard lock(lock_);
        uploader_ = holder;
        inUse_ = &uploader;
    }
    uploader.setError({});
    m->setupUploaderStateFromSelf(uploader);
    uploader.setDelegate(this);
    // A cancel that came before inUse_ was set could not stop the client, so it is caught here
    // before the transfer starts.
    if (!isCancelled())
        uploader.uploadFile(file, extension);
    // The outcome is read here once; the client's failure call would report it a second time.
    const VMRError error = uploader.error();
    // The error left by a cancelled transfer is not reported as a failure.
    if (!error.isNull() && !isCancelled())
        operationFailedWithError(error);
    {
        // Closes the window for other calls: later progress is ignored and a later cancel no
        // longer touches the client.
        std::lock_guard lock(lock_);
        doneUpload_ = true;
        inUse_ = nullptr;
    }
    uploader.setDelegate(nullptr);
    m->uploadTaskComplete();
}

void UploadVideoOperation::updateUploadProgressAsNumber(double fraction)
{
    // Takes lock_ first and the item's mutex, through media(), second; code that needs both must
    // keep this order to avoid a deadlock.
    std::lock_guard lock(lock_);
    if (doneUpload_)
        return;
    // A cancel that came while the storage target was asked for reaches the transfer here.
    if (isCancelled() && inUse_)
        inUse_->cancelUpload();
    if (auto m = media())
        m->setCurrentUploadProgressThreadSafe(float(fraction));
}

void UploadVideoOperation::cancel()
{
    // The base goes first so that isCancelled already holds when the transfer stops; otherwise the
    // uploading thread could report the stop as an error.
    MediaServerOperation::cancel();
    std::lock_guard lock(lock_);
    if (inUse_)
        inUse_->cancelUpload();
}

// ---- complete ----

int CompleteUploadOperation::operationState() const
{
    return VMRMedia::Uploading;
}

// Tells the server that the upload is finished, sending the metadata and the icon along. Only an
// accepted request marks the item live and published, which later metadata and rename operations
// depend on.
void CompleteUploadOperation::vmrMediaOperation()
{
    auto m = media();
    m->setUploadDateAndMakePublishedNotificationOnMainThread(QDateTime::currentDateTime());
    auto holder = uploaderForMedia();
    if (!holder)
        return;
    VMRUploader& uploader = holder->uploader();
    uploader.setError({});
    m->setupUploaderStateFromSelf(uploader);
    if (uploader.completeUpload(m->metadata(), m->icon())) {
        m->setLiveThreadSafe(true);
        m->setPublishedThreadSafe(true);
        m->setPublishedURL(QUrl(uploader.url()));
    } else {
        failWith(uploader.error(), QStringLiteral("The server did not accept the finished upload"));
    }
    // Reached after acceptance and refusal alike, but not when there was no client.
    if (auto owner = lifecycleFeedback())
        owner->uploadCompleted(m.get());
}

// ---- metadata ----

int UpdateMediaMetadataOperation::operationState() const
{
    return VMRMedia::UpdatingMetadata;
}

void UpdateMediaMetadataOperation::vmrMediaOperation()
{
    auto m = media();
    // An unpublished item is no error: the operation ends without a request and without a failure.
    if (!m->published())
        return;
    m->setProgressThreadSafe(0.5f);
    auto holder = uploaderForMedia();
    if (!holder)
        return;
    VMRUploader& uploader = holder->uploader();
    uploader.setError({});
    const QVariantMap metadata = m->metadata();
    VMR_LOG_INFO(Uploader, "Pushing metadata %@ for %@ to the server",
                 QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(metadata)).toJson(QJsonDocument::Compact)), m->shortDescription());
    // The server finds the object by its name, so this must be the name it currently knows, not
    // the item's title.
    const QString name = m->objectName();
    if (uploader.replaceMetadataFor(name, metadata))
        VMR_LOG_INFO(Uploader, "Updated object: %@", name);
    else
        failWith(uploader.error(), QStringLiteral("Unable to update the media's details on the server"));
}

// ---- rename ----

std::shared_ptr<RenameMediaOperation> RenameMediaOperation::renameOperationOn(std::shared_ptr<VMRMedia> media,
                                                                              std::shared_ptr<VMROperationFeedback> owner)
{
    // The title is fixed when the operation is made; a later change of the item's title does not
    // alter a rename already waiting in the queue.
    const QString title = media ? media->title() : QString();
    if (title.isEmpty())
        throw VMRException(QStringLiteral("InvaldTitle"),
                           QStringLiteral("Cannot rename a media object to nothing. No title was specified on the media object"));
    auto op = operationOn<RenameMediaOperation>(std::move(media), std::move(owner));
    op->setNewTitle(title);
    return op;
}

int RenameMediaOperation::operationState() const
{
    return VMRMedia::Renaming;
}

QString RenameMediaOperation::newTitle() const
{
    std::lock_guard lock(lock_);
    return newTitle_;
}

void RenameMediaOperation::setNewTitle(const QString& title)
{
    std::lock_guard lock(lock_);
    newTitle_ = title;
}

QString RenameMediaOperation::serverNameFrom(const QVariantMap& reply, const QString& url)
{
    const QString name = reply.value(QStringLiteral("obj_name")).toString();
    if (!name.isEmpty())
        return name;
    // Empty parts are skipped, so a trailing slash does no harm: the path "/videos/my-movie/"
    // gives "my-movie". A link without a path gives an empty name, which the caller replaces.
    const QString path = QUrl(url).path();
    return path.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
}

// Compares names as slugs but sends the plain title to the server. An unpublished item or an
// unchanged name ends the operation without a failure, while a title that leaves no usable slug
// fails it.
void RenameMediaOperation::vmrMediaOperation()
{
    auto m = media();
    if (!m->published()) {
        VMR_LOG_INFO(Uploader, "Ignoring name change. The object isn't published yet");
        return;
    }
    const QString title = newTitle();
    const QString slug = NSStringAdditions::slugify(title);
    // The slug rule answers "n-a" when nothing of the title is left.
    static const QRegularExpression wordCharacter(QStringLiteral("[\\p{L}\\p{N}_]"));
    // "n-a" alone is not proof of an empty result. A title like "N A" has letters, so its slug is
    // accepted, while "!!!" has no word character and is refused.
    const bool nothingLeft = slug == QLatin1String("n-a") && !title.contains(wordCharacter);
    if (slug.isEmpty() || slug == QLatin1String("-") || nothingLeft) {
        VMR_LOG_ERROR(Uploader, "Failed to turn the title '%@' into a slug. Slug was nil", title);
        operationFailedWithError(VMRError{
            className(), 0,
            {{kErrorDescriptionKey,
              stringWithFormat("The new object name %@ has translated to '%@' which is invalid. Cannot update the name of the movie", title,
                               slug)}}});
        return;
    }
    const QString current = m->objectName();
    // With the object name "my-movie", changing the title only in ways that give the same slug
    // needs no request.
    if (current == slug) {
        VMR_LOG_INFO(Uploader, "Ignoring name change to '%@', it's the same as existing object name: %@", title, current);
        return;
    }
    m->setProgressThreadSafe(0.5f);
    auto holder = uploaderForMedia();
    if (!holder)
        return;
    VMRUploader& uploader = holder->uploader();
    uploader.setError({});
    if (!uploader.renameObject(current, title)) {
        failWith(uploader.error(), QStringLiteral("Unable to rename the media on the server"));
        return;
    }
    // The server derives the name itself; the item takes what it answered.
    QString name = serverNameFrom(uploader.lastResponse(), uploader.url());
    // The local slug stands in when neither the reply nor the link holds a name.
    if (name.isEmpty())
        name = slug;
    VMR_LOG_INFO(Uploader, "Renamed object from '%@' to '%@'", current, name);
    // Later requests address the object by this name, so it must follow the server's answer.
    m->setObjectName(name);
    m->setPublishedURL(QUrl(uploader.url()));
}

// ---- removal ----

int MediaServerRemoveOperation::operationState() const
{
    return VMRMedia::Removing;
}

void MediaServerRemoveOperation::vmrMediaOperation()
{
    auto m = media();
    m->setProgressThreadSafe(0.5f);
    auto holder = uploaderForMedia();
    if (!holder)
        return;
    VMRUploader& uploader = holder->uploader();
    uploader.setError({});
    // The name is read for the request before the item's published state is reset. removed_
    // carries the confirmed result to operationEnded, which runs after this method.
    if (uploader.remove(m->objectName())) {
        m->resetStateAfterUnpublish();
        removed_ = true;
    } else {
        failWith(uploader.error(), QStringLiteral("Unable to remove media from server"));
    }
}

void MediaServerRemoveOperation::operationEnded()
{
    // The base runs first so that the item is no longer marked busy when the owner is told and may
    // drop it.
    MediaServerOperation::operationEnded();
    // Only a removal the server confirmed lets the owner drop the item (and its file).
    if (removed_)
        if (auto owner = lifecycleFeedback())
            owner->mediaRemovedFromServer(media().get());
}
