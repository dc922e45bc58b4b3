#include "ThumbnailerImplementation.h"

#include "Log.h"
#include "MovieDocument.h"
#include "NSFileManager+NameForTempFile.h"
#include "QTMovie+TimeAdditions.h"
#include "QTMovieCreator.h"
#include "SingleFrame.h"
#include "Threads.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QScopeGuard>
#include <QUrl>

#include <algorithm>
#include <cmath>

long ThumbnailerImplementation::percentFromIndex(long index) const
{
    return index * (100 / numberToCreate_);
}

QString ThumbnailerImplementation::percentToPath(float fraction) const
{
    const long index = std::lround(float(numberToCreate_) * fraction);
    return stringWithFormat("%ld", percentFromIndex(index));
}

QString ThumbnailerImplementation::cachePathFor(const QString& folder, float fraction) const
{
    if (folder.isNull())
        return QString();
    return folder + u'/' + percentToPath(fraction);
}

void ThumbnailerImplementation::perform()
{
    const VMROperationPtr op = operation();
    const QString source = op->encodingInfo().sourceFilename;
    const QString folder = op->encodingInfo().destinationFilename;
    const double height = op->thumbInfo().thumbSize.height();
    if (!(height >= 1 && height <= kMaxHeight))
        throw VMRException(QStringLiteral("BadThumbnailSize"),
                           stringWithFormat("Thumbnails cannot be %@ pixels high", QString::number(height)));
    if (folder.isEmpty())
        throw VMRException(QStringLiteral("NoThumbnailFolder"), QStringLiteral("No folder was given for the thumbnails"));

    // Where the pictures begin after the movie's start (frames reordered for decoding with no
    // edit to hide their delay, as fragmented writers leave them) the start shows nothing: the
    // first thumbnail is the first picture. Asked of a document of its own: the frames' one is
    // decoded on another thread.
    double firstPictureSeconds = 0.0;
    if (const std::shared_ptr<MovieDocument> own = QTMovieCreator(source).open(false); own && own->timeScale() > 0) {
        namespace times = QTMovieTimeAdditions;
        const QTTime first = times::nextInterestingTimeUsing(own.get(), times::kNextTimeStep + times::kNextTimeEdgeOK,
                                                             QTTime{0, long(own->timeScale()), 0}, times::kFixedOne);
        if (first.timeScale > 0)
            firstPictureSeconds = double(first.timeValue) / double(first.timeScale);
    }

    SingleFrame frames(QUrl::fromLocalFile(source), float(height), !isMainThread(), false);
    frames.setTimeout(1.0f);
    const std::shared_ptr<MovieDocument> movie = frames.movie();
    if (!movie)
        throw VMRException(QStringLiteral("CannotOpenMovie"), stringWithFormat("Could not open the movie %@", source));
    const int64_t durationValue = movie->duration();
    const long durationScale = movie->timeScale();
    const QString movieName = QFileInfo(source).fileName();
    // A position whose picture cannot be had or kept is left out and the job goes on: readers
    // accept a missing position, and the other images are worth having. Only a job that could
    // keep none of them fails, with the first reason.
    long written = 0;
    QString firstFailure;
    auto skip = [&](const QString& why) {
        if (firstFailure.isEmpty())
            firstFailure = why;
    };
    for (long i = 0; i <= numberToCreate_; ++i) {
        const long percentage = percentFromIndex(i);
        const float fraction = float(percentage) / 100.0f;
        const int64_t value = int64_t(fraction * float(durationValue));
        const int64_t millis = durationScale > 0 ? value * 1000 / durationScale : 0;
        const QTTime time{millis, 1000, 0};
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingDebug, "Thumbnail #%2.0f at time %@, %@", double(i),
                             QTMovieTimeAdditions::stringFromTime(time), movieName);
        // Every position moves the progress on, whether or not it got its file.
        const auto done = qScopeGuard([&] { op->setProgress(fraction); });

        const double seconds = std::max(double(millis) / 1000.0, firstPictureSeconds);
        QImage image = frames.imageAtTime(seconds);
        if (image.isNull())
            image = frames.imageAtTime(seconds); // a frame late once is usually there the second time
        if (image.isNull()) {
            const QString why = stringWithFormat("No picture of %@ arrived for %2.2fs (thumbnail \"%ld\")", movieName,
                                                 seconds, percentage);
            VMR_LOG_ERROR(QtClient, "%@", why);
            skip(why);
            continue;
        }

        const QString path = cachePathFor(folder, fraction);
        NSFileManagerNameForTempFile::ensureDirectoryExists(QFileInfo(path).absolutePath());

        QByteArray tiff;
        {
            QBuffer buffer(&tiff);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "tiff");
            if (!writer.write(image)) {
                const QString why = writer.errorString();
                VMR_LOG_INFO(QtClient, "TIFF representation not available: %@", why);
                skip(stringWithFormat("TIFF representation not available: %@", why));
                continue;
            }
        }
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(tiff) != tiff.size() || !file.commit()) {
            const QString why = file.errorString();
            VMR_LOG_ERROR(QtClient, " ** Error - unable to save the image for time %2.2f to disk at %@. Err:%@", double(fraction),
                          path, why);
            skip(stringWithFormat("Unable to save the thumbnail %@: %@", path, why));
            continue;
        }
        ++written;
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingDebug, "Wrote image to %@", path);
    }
    if (written == 0)
        throw VMRException(QStringLiteral("NoThumbnails"), stringWithFormat("No thumbnail of %@ could be made: %@", movieName, firstFailure));
}
