/*
 * Runs one encode for a media item and keeps the result in the item's cache folder, next to
 * helpers that build, parse and delete the names used there. An encode starts only when the cached
 * file is missing or stale; the worker then fills a partial file, reports progress back to this
 * object, and the partial is renamed on success. Failures are recorded on the operation, and the
 * item is told that the encode step is over in each of these cases. The worker client is shared by
 * all encoders and can be replaced.
 */
#include "VideoEncoderOperation.h"

#include "Format.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSFileManager+NameForTempFile.h"
#include "StandardPaths.h"
#include "VMRMedia.h"
#include "VMRQuicktimeProcessClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <mutex>

namespace {

// Guards the pointer below; a null pointer means that no client was set and the default one is
// used.
std::mutex gWorkerMutex;
std::shared_ptr<VMRReliableQTProcessOperations> gWorker;

} // namespace

std::shared_ptr<VMRReliableQTProcessOperations> VideoEncoderOperation::workerClient()
{
    {
        std::lock_guard lock(gWorkerMutex);
        if (gWorker)
            return gWorker;
    }
    // Asked for after the lock is gone, so making the default client does not hold up other users
    // of the pointer.
    return VMRQuicktimeProcessClient::defaultClient();
}

std::shared_ptr<VMRReliableQTProcessOperations> VideoEncoderOperation::existingWorkerClient()
{
    std::lock_guard lock(gWorkerMutex);
    return gWorker;
}

void VideoEncoderOperation::setWorkerClient(std::shared_ptr<VMRReliableQTProcessOperations> client)
{
    std::lock_guard lock(gWorkerMutex);
    gWorker = std::move(client);
}

std::shared_ptr<VideoEncoderOperation> VideoEncoderOperation::encoderFor(std::shared_ptr<VMRMedia> media, int variant)
{
    // The item is both what the operation works on and its feedback object. This copy has to be
    // made before media is moved from.
    std::shared_ptr<VMROperationFeedback> owner = media;
    auto op = operationOn<VideoEncoderOperation>(std::move(media), std::move(owner));
    op->setType(variant);
    return op;
}

void VideoEncoderOperation::operationStarted()
{
    // Checked before the base class starts, so a missing movie throws before any of the base's
    // start work is done.
    const QString path = media()->path();
    if (path.isEmpty() || !QFileInfo::exists(path))
        throw VMRException(QStringLiteral("VMRMedia"), stringWithFormat("Cannot encode %@, no files exists at this path", path));
    MediaServerOperation::operationStarted();
}

int VideoEncoderOperation::operationState() const
{
    return VMRMedia::Encoding;
}

bool VideoEncoderOperation::isCachedFileOld() const
{
    const QString encoded = fullPathForVariant(type());
    const QString movie = media()->path();
    const QFileInfo e(encoded), m(movie);
    // An empty path, from a missing caches folder, also ends here; the encode then reports the
    // missing folder itself.
    if (!e.exists())
        return true;
    // Equal times count as old: a movie saved in the same clock tick as the encode may have
    // changed after it, so it is encoded again.
    if (m.lastModified() >= e.lastModified()) {
        VMR_LOG_INFO(Uploader, "%@ is later than %@", encoded, movie);
        return true;
    }
    return false;
}

bool VideoEncoderOperation::operation(VMROperationBase&, float progress)
{
    // Called through the pointer handed to convertMovie. Progress is dropped when there is no
    // item, but the answer about cancelling is still given.
    if (auto m = media())
        m->setCurrentEncodeProgressThreadSafe(progress);
    return !isCancelled();
}

QString VideoEncoderOperation::destFolderUsingName(const QString& name)
{
    const QString caches = StandardPaths::cachesDirectory();
    if (caches.isEmpty())
        return {};
    return stringWithFormat("%@/%@/%@", caches, NSApplicationIdentification::applicationName(), name);
}

QString VideoEncoderOperation::destFolder() const
{
    return destFolderUsingName(stringWithFormat("%ld", long(media()->oid())));
}

QString VideoEncoderOperation::fullPathForVariant(int variant) const
{
    const QString folder = destFolder();
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + filenameVariant(variant);
}

QString VideoEncoderOperation::filenameVariant(int variant) const
{
    return filenameVariantAndFilePath(variant, media()->path());
}

void VideoEncoderOperation::removeVariant(int variant) const
{
    // Without a movie path the name would still come out as something like ".h264.mov", which
    // belongs to no movie.
    if (media()->path().isEmpty())
        return;
    const QString file = fullPathForVariant(variant);
    if (file.isEmpty() || !QFileInfo::exists(file))
        return;
    QFile f(file);
    if (!f.remove())
        VMR_LOG_ERROR(Uploader, "Error removing %@, %@", file, f.errorString());
}

void VideoEncoderOperation::removeCachedFiles() const
{
    for (int v : {VideoConversion::kTypeH264, VideoConversion::kTypeIPad, VideoConversion::kTypeIPod})
        removeVariant(v);
    const QString folder = destFolder();
    // Removes the folder only if it is empty, so it stays when a variant could not be deleted or
    // something else lies in it.
    if (!folder.isEmpty())
        QDir().rmdir(folder);
}

bool VideoEncoderOperation::extensionListContainsType(const QStringList& list, int variant)
{
    const QString name = VideoConversion::nameForType(variant);
    // A substring test, so both "ipad.m4v" and "clip.ipad.m4v" match the iPad variant.
    for (const QString& s : list)
        if (s.contains(name))
            return true;
    return false;
}

int VideoEncoderOperation::bestExtensionFromList(const QStringList& list)
{
    // Tested in order of preference, whatever the order of the list: "ipod.m4v" followed by
    // "ipad.m4v" gives iPad. A list with no known variant, or an empty one, gives H.264.
    if (extensionListContainsType(list, VideoConversion::kTypeH264))
        return VideoConversion::kTypeH264;
    if (extensionListContainsType(list, VideoConversion::kTypeIPad))
        return VideoConversion::kTypeIPad;
    if (extensionListContainsType(list, VideoConversion::kTypeIPod))
        return VideoConversion::kTypeIPod;
    return VideoConversion::kTypeH264;
}

QString VideoEncoderOperation::fullExtensionForVariant(int variant)
{
    const bool m4v = variant == VideoConversion::kTypeIPod || variant == VideoConversion::kTypeIPad;
    return stringWithFormat("%@.%@", VideoConversion::nameForType(variant), m4v ? QStringLiteral("m4v") : QStringLiteral("mov"));
}

QString VideoEncoderOperation::filenameVariantAndFilePath(int variant, const QString& moviePath)
{
    // Drops just the last extension of the movie, so "trip.day1.mov" becomes "trip.day1.h264.mov".
    return stringWithFormat("%@.%@", QFileInfo(moviePath).completeBaseName(), fullExtensionForVariant(variant));
}

int VideoEncoderOperation::typeForFilePath(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const QStringList parts = name.split(QLatin1Char('.'));
    // "clip.ipad.m4v" splits into three parts and the one before the last names the variant.
    // "clip" fails this test, "clip.mov" the next one.
    if (parts.size() < 2)
        throw VMRException(QStringLiteral("CannotDeriveType"), stringWithFormat("Cannot derive type of path %@, has no extension", path));
    if (parts.size() < 3)
        throw VMRException(QStringLiteral("CannotDeriveType2"),
                           stringWithFormat("Cannot derive type of path %@, has no secondary extension", path));
    return VideoConversion::typeForName(parts.at(parts.size() - 2));
}

QString VideoEncoderOperation::encodedSizeProblem(const QString& path)
{
    const QFileInfo info(path);
    // A missing file counts as 0 bytes and so raises no size problem; callers check that it
    // exists.
    const qint64 bytes = info.exists() ? info.size() : 0;
    const double gb = double(bytes) / 1024.0 / 1024.0 / 1024.0;
    if (bytes <= VMRUploader::kMaximumUploadSize) {
        VMR_LOG_INFO(Uploader, "File %@ is OK, it's only %2.2lfGb", info.fileName(), gb);
        return {};
    }
    return stringWithFormat("Sorry - we can only upload files that are 5GB or less in length. The encoding to %@ produced a file of %2.2lfGb",
                            info.fileName(), gb);
}

void VideoEncoderOperation::vmrMediaOperation()
{
    auto m = media();
    if (isCachedFileOld()) {
        // Declared outside the try block so that the handler can delete the file; still empty if
        // the failure came before a name was chosen.
        QString partial;
        try {
            const int variant = type();
            // True only for H.264 from a source that is already compressed; the iPad and iPod
            // variants pass false.
            const bool flattenOnly = variant == VideoConversion::kTypeH264 && m->isSourceMediaCompressed();
            const QString destination = fullPathForVariant(variant);
            if (destination.isEmpty())
                throw VMRException(QStringLiteral("VMRMedia"), QStringLiteral("There is no caches folder for the encoded movie"));
            const QString folder = QFileInfo(destination).path();
            if (!NSFileManagerNameForTempFile::ensureDirectoryExists(folder))
                throw VMRException(QStringLiteral("VMRMedia"), stringWithFormat("Unable to create the folder %@", folder));
            // Written under a name no later run takes for a finished encode.
            partial = stringWithFormat("%@/%@.partial.%@", folder, QFileInfo(destination).completeBaseName(),
                                       fullExtensionForVariant(variant));
            // A leftover from an interrupted run would pass the existence test below as if the
            // worker had written it. For clip.mov in H.264 the name is
            // "clip.h264.partial.h264.mov".
            QFile::remove(partial);
            VMR_LOG_INFO(Uploader, "Starting encode of %@ to %@", m->shortDescription(), destination);
            VMRError error;
            auto self = std::static_pointer_cast<VideoEncoderOperation>(shared_from_this());
            // The worker may have been started by another program with other folders of its own.
            VMRQuicktimeProcessClient::allowFolderOf(m->path());
            VMRQuicktimeProcessClient::allowFolder(folder);
            workerClient()->convertMovie(m->path(), partial, variant, flattenOnly, self, &error);
            // The order of these tests matters: a reported error wins over a cancel, and a
            // cancelled job is not blamed for having produced no file.
            if (!error.isNull()) {
                VMR_LOG_ERROR(Uploader, "Conversion failed with %@", error.description());
                QFile::remove(partial);
                operationFailedWithError(error);
            } else if (isCancelled()) {
                QFile::remove(partial); // the worker stopped mid-way
            } else if (!QFileInfo::exists(partial)) {
                throw VMRException(QStringLiteral("VMRMedia"), stringWithFormat("The encoding to %@ produced no file", destination));
            } else {
                // Both names are in one folder, so the rename replaces an older encode in one step
                // instead of copying. With the error code a failure does not throw a filesystem
                // exception, which the handler below would not catch.
                std::error_code ec;
                std::filesystem::rename(partial.toStdString(), destination.toStdString(), ec);
                if (ec)
                    throw VMRException(QStringLiteral("VMRMedia"),
                                       stringWithFormat("Unable to move the encoded file to %@: %@", destination, QString::fromStdString(ec.message())));
                // The size is known only now. Too large a result fails the operation, but the file
                // keeps its place in the cache.
                const QString problem = encodedSizeProblem(destination);
                if (!problem.isEmpty())
                    operationFailedWithString(problem);
            }
        } catch (const VMRException& e) {
            if (!partial.isEmpty())
                QFile::remove(partial);
            VMR_LOG_ERROR(Uploader, "Video encoding failed with: %@", e.reason());
            operationFailedWithString(e.reason());
        }
    }
    // Reached with a reused cache file as well as after success, failure or a cancel, because a
    // VMRException is turned into a recorded failure above.
    m->encodeTaskComplete();
}
