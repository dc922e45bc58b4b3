/*
 * Prepares a watermark's picture and keeps its placement current. The constructor checks the file
 * and fixes the overlay's size; pixels are made later, in the per-frame call. That call compares
 * the entity's options with those of the last successful build, rebuilds through
 * fastImageFromCGImage when they differ, and then applies position and opacity in either case.
 * Once the entity is gone, the overlay is hidden and the pointer dropped.
 */
#include "WatermarkCompositor.h"

#include "ArchivedValues.h"
#include "CompositedImage.h"
#include "LayerProperties.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "PixelBufferPool.h"
#include "VMRException.h"
#include "PixelFormats.h"
#include "Preset.h"
#include "Watermark.h"

#include <QFileInfo>
#include <QPainter>

#include <cmath>

namespace {

// The options that need a new picture, in a form that compares by value.
QVariantMap mattering(const QVariantMap& options)
{
    // Values are brought to one type, so an integer 2 and a double 2.0 compare equal, and colours
    // compare by their RGBA value rather than their archived form. A missing key stays missing,
    // which differs from a stored 0.
    QVariantMap m;
    for (const QString& key : Watermark::keysThatMatter()) {
        if (!options.contains(key))
            continue;
        const QVariant v = options.value(key);
        if (key == kBorderColor)
            m.insert(key, ArchivedColor::colourOf(v).rgba());
        else
            m.insert(key, v.toDouble());
    }
    return m;
}

} // namespace

// Each side is limited on its own, and a video side of zero or less sets no limit. A 2000 x 500
// image in 1280 x 720 gives 1280 x 500. Fractions are cut before the width is rounded: 100 becomes
// 112, while 96 stays 96.
QSizeF WatermarkCompositor::overlaySizeFor(const QSizeF& videoSize, const QSizeF& imageSize)
{
    const double w = videoSize.width() > 0 ? std::min(videoSize.width(), imageSize.width()) : imageSize.width();
    const double h = videoSize.height() > 0 ? std::min(videoSize.height(), imageSize.height()) : imageSize.height();
    const long wi = long(w), hi = long(h);
    return QSizeF(double((wi + 15) / 16 * 16), double(hi));
}

// A null watermark is accepted. On that and on each early return below, the object stays enabled
// but no size is set. The URL is copied because the destructor logs it without touching the
// entity.
WatermarkCompositor::WatermarkCompositor(Watermark* watermark)
    : BaseCompositor(QStringLiteral("Watermark-%1").arg(watermark ? watermark->url() : QString()))
    , watermark_(watermark)
    , url_(watermark ? watermark->url() : QString())
{
    setOrder(1);
    setOnOutput(true);
    setEnabled(true);
    if (!watermark)
        return;
    const QString path = watermark->expandedURL();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        VMR_LOG_ERROR(Application, "URL %@ does not exist on disk", path);
        return;
    }
    VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Loading watermark %@", path);
    const QImage picture = watermark->cgImage();
    if (picture.isNull()) {
        VMR_LOG_ERROR(Application, "Couldn't load %@ as a CGImage", path);
        return;
    }
    // Without a preset the empty size sets no limit, so the image's own size counts.
    const Preset* preset = watermark->preset();
    const QSizeF size = overlaySizeFor(preset ? preset->videoSize() : QSizeF(), QSizeF(picture.size()));
    VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Will create composited of %ldx%ld", long(size.width()),
                      long(size.height()));
    setSize(size);
}

WatermarkCompositor::~WatermarkCompositor()
{
    // The pointer is also null here after the per-frame call has noticed a deleted entity, not
    // just when none was given.
    if (watermark_)
        VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Watermark %@ removed", url_);
    else
        VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Removing watermark in fault condition");
}

bool WatermarkCompositor::propertiesChanged(const QVariantMap& options) const
{
    // Both sides go through the same reduction, so a change of an option outside the listed keys
    // does not count.
    return mattering(options) != mattering(lastProperties_);
}

std::shared_ptr<PixelBuffer> WatermarkCompositor::fastImageFromCGImage(const QImage& picture,
                                                                       const CompositedImage& image) const
{
    std::shared_ptr<PixelBuffer> buffer;
    try {
        if (const auto pool = PixelBufferPool::initWithWidthAndHeight(image.width(), image.height()))
            buffer = pool->getBuffer();
    } catch (const VMRException&) {
        // A failed pool or buffer ends in the same null result as a missing picture, so the caller
        // has one case to handle and no exception leaves this step.
        buffer.reset();
    }
    if (!buffer || picture.isNull()) {
        VMR_LOG_ERROR(Application, "could not create context");
        return nullptr;
    }
    {
        // The logo keeps its transparency: premultiplied, as the overlay's pictures are; in its
        // own colour space, drawn as it is.
        std::unique_ptr<BitmapContext> context;
        try {
            context = compositor_.allocBitmapContext(*buffer, picture.colorSpace(), BitmapAlphaInfo::PremultipliedFirst);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "could not create context: %@", e.reason());
            return nullptr;
        }
        {
            // This block ends the painter before the context is released; a QPainter must not
            // outlive the image it draws on.
            QImage& drawing = context->image();
            drawing.fill(Qt::transparent);
            QPainter p(&drawing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            // Source mode copies the picture's alpha instead of blending it with what is below.
            // The picture is stretched to the whole buffer, including the columns added by
            // rounding the width.
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.drawImage(QRectF(0, 0, buffer->width(), buffer->height()), picture);
        }
        compositor_.releaseBitmapContext(std::move(context), *buffer);
    }
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Drawing into buffer %ldx%ld", long(buffer->width()),
                         long(buffer->height()));
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "From rect, %ldx%ld", long(picture.width()),
                         long(picture.height()));
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Bytes per row (from buffer): %ld", long(buffer->bytesPerRow()));
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Bytes per row (from image, calculated): %ld",
                         long(picture.width()) * 4);
    return buffer;
}

void WatermarkCompositor::preRenderCallbackFrom(CompositedImage& image)
{
    // Forgetting the pointer means later frames stop at the null test and no longer ask the entity
    // anything. The empty placement with zero alpha hides the overlay.
    if (!watermark_ || watermark_->isDeleted()) {
        image.setAbsolutePlacement(QRectF(), 0.0f);
        watermark_ = nullptr;
        return;
    }
    LayerProperties* properties = watermark_->properties();
    const QVariantMap options = properties ? properties->options() : QVariantMap();
    // Opacity is stored in percent: 40 gives 0.4. A missing option means fully opaque, not
    // invisible.
    const float alpha = options.contains(kOpacity) ? float(options.value(kOpacity).toDouble() / 100.0) : 1.0f;
    if (changed() || propertiesChanged(options)) {
        auto buffer = fastImageFromCGImage(watermark_->cgImage(), image);
        // On failure neither the changed flag nor lastProperties_ is updated, so the next frame
        // tries again. Border width and colour reach the image only in this branch, which is why
        // changing them has to trigger a build.
        if (buffer) {
            const QColor border = ArchivedColor::colourOf(options.value(kBorderColor)).toRgb();
            image.setAlpha(alpha);
            image.setBorderWidth(options.value(kBorderWidth).toInt(), float(border.redF()), float(border.greenF()),
                                 float(border.blueF()));
            image.uploadPixelBuffer(buffer.get());
            setChanged(false);
            lastProperties_ = options;
            ++builds_;
        }
    }
    // Runs at each frame, built or not, so a moved or faded watermark follows without new pixels.
    // Missing properties give an empty rectangle.
    image.setRelativePlacement(properties ? properties->framePosition() : QRectF(), alpha);
}
