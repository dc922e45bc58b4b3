/*
 * Fetches a movie's metadata from the worker's client, shrinks the poster in the answer and stores
 * the map on the media item. vmrMediaOperation drives this: it hands the map to replaceImageIn,
 * which decodes the poster, has downScaleAndSetIcon reduce it and puts PNG data back under the
 * same key. Errors end in the operation's failure methods, and the item is told that the attempt
 * is over whichever way the method is left.
 */
#include "SetupMovieMetadataOperation.h"

#include "Log.h"
#include "VMRMedia.h"
#include "VMROperationBase.h"
#include "VMRQTProcessOperations.h"
#include "VMRQuicktimeProcessClient.h"
#include "VideoEncoderOperation.h"

#include <QBuffer>
#include <QPainter>

std::shared_ptr<SetupMovieMetadataOperation> SetupMovieMetadataOperation::operationOn(std::shared_ptr<VMRMedia> media,
                                                                                      std::shared_ptr<VMROperationFeedback> owner)
{
    auto op = MediaServerOperation::operationOn<SetupMovieMetadataOperation>(std::move(media), std::move(owner));
    op->setNetworkOperation(false);
    return op;
}

int SetupMovieMetadataOperation::operationState() const
{
    return VMRMedia::GettingInfo;
}

QImage SetupMovieMetadataOperation::downScaleAndSetIcon(const QImage& image)
{
    const int w = image.width(), h = image.height();
    // A null image has no height, so it must leave before the division below. Small images are
    // returned unchanged, never enlarged: 200x100 stays 200x100.
    if (image.isNull() || (w <= kPosterSide && h <= kPosterSide))
        return image;
    // The longer side becomes 256 and the other follows the aspect: 1920x1080 gives 256x144 and
    // 1080x1920 gives 144x256. Fractions are rounded for the pixel size: 640x427 gives a height of
    // 170.8, so the image is 171 high.
    const float aspect = float(w) / float(h);
    const QSizeF size = w >= h ? QSizeF(kPosterSide, kPosterSide / aspect) : QSizeF(kPosterSide * aspect, kPosterSide);
    QImage out(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, and SourceOver blends with what is already there, so
    // the image is cleared before drawing.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawImage(QRectF(QPointF(0, 0), size), image);
    return out;
}

void SetupMovieMetadataOperation::replaceImageIn(QVariantMap& metadata)
{
    if (!metadata.contains(kMediaMetadataPoster))
        return;
    QImage poster;
    // Data that cannot be decoded leaves the entry as it came.
    if (!poster.loadFromData(metadata.value(kMediaMetadataPoster).toByteArray()))
        return;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A poster that is small enough already is still written again, so a decoded poster ends up as
    // PNG whatever its format was.
    downScaleAndSetIcon(poster).save(&buffer, "PNG");
    metadata.insert(kMediaMetadataPoster, png);
}

void SetupMovieMetadataOperation::vmrMediaOperation()
{
    auto m = media();
    // Every way out counts as an attempt, a raised one too, so that the item may ask again (a
    // bounded number of times) instead of waiting for an answer that never comes.
    struct Attempt {
        VMRMedia& media;
        ~Attempt() { media.resolveMetadataCompleted(); }
    } attempt{*m};
    VMRError error;
    const QString movie = m->path();
    VMRQuicktimeProcessClient::allowFolderOf(movie);
    const std::optional<QVariantMap> answer = VideoEncoderOperation::workerClient()->getMetadataFor(movie, &error);
    // The failure is reported first; the return then runs Attempt's destructor, so the item hears
    // that the attempt ended after the error went out.
    if (!error.isNull()) {
        operationFailedWithError(error);
        return;
    }
    try {
        // No error and no answer gives an empty map, which is still stored on the item.
        QVariantMap metadata = answer.value_or(QVariantMap());
        // Scaled here: images are drawn safely on any thread.
        replaceImageIn(metadata);
        m->setMovieMetadata(metadata);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Uploader, "Failed to set movie poster frame and duration: %@", e.reason());
        operationFailedWithString(e.reason());
    }
}
