/*
 * Steps through the square frames of a strip image, wrapping round at the end. Each request for a
 * rectangle, an image or a drawing advances the same index, so a caller should use just one of
 * them per tick.
 */
#include "Spinner.h"

#include "BundleResources.h"
#include "LayerGeometry.h"
#include "VMRException.h"

#include <QPainter>

Spinner::Spinner()
{
    const QImage strip = CreateCGImageFromFile(BundleResources::mainBundleResourcePath() + QStringLiteral("/spinner.tif"));
    if (strip.isNull())
        throw VMRException(QStringLiteral("NoImg"), QStringLiteral("No spinner image can be found in resources"));
    setStrip(strip);
}

Spinner::Spinner(const QImage& strip)
{
    if (strip.isNull())
        throw VMRException(QStringLiteral("NoImg"), QStringLiteral("No spinner image can be found in resources"));
    setStrip(strip);
}

void Spinner::setStrip(const QImage& strip)
{
    original_ = strip;
    // A strip lower than it is wide holds at least one frame; guard the division anyway.
    numSegments_ = strip.height() > 0 ? std::max(1, strip.width() / strip.height()) : 1;
}

QRect Spinner::nextRect()
{
    // The index moves before it is used. A strip of 160 x 16 has 10 frames, and the first
    // rectangle starts at x = 16; a single frame keeps index 0.
    currentIndex_ = (currentIndex_ + 1) % numSegments_;
    const int h = original_.height();
    return QRect(h * currentIndex_, 0, h, h);
}

QImage Spinner::nextImage()
{
    segment_ = original_.copy(nextRect());
    return segment_;
}

void Spinner::drawNextSegmentIntoContext(QPainter& painter) { painter.drawImage(QPointF(0, 0), nextImage()); }
