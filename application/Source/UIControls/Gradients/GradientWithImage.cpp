/*
 * Adds a centred picture on top of the base class's gradient. A picture set by name is loaded,
 * faded and scaled once, then handed to setImage(), which requests the redraw.
 */
#include "GradientWithImage.h"

#include "Layer.h"
#include "NSImage+Additions.h"

#include <QPainter>

void GradientWithImage::setImage(const QImage& image)
{
    if (image == image_)
        return;
    image_ = image;
    setNeedsDisplay();
}

// Scaling uses the view's size at the time of the call, so the view should have its size first;
// repeating the same name returns early and does not rescale.
void GradientWithImage::setPdfImageName(const QString& name)
{
    if (name == pdfImageName_)
        return;
    pdfImageName_ = name;
    QImage img = NSImageAdditions::imageForPDFInBundleFromClass(name);
    if (!img.isNull()) {
        img = NSImageAdditions::imageWithAlpha(img, 0.7f, QPainter::CompositionMode_SourceOver);
        NSImageAdditions::scaleKeepingAspectRatioTo(img, QSizeF(size()), 0.9f);
    }
    // A null image is passed on too, which clears the previous picture.
    setImage(img);
}

QRectF GradientWithImage::drawUsingRect(QPainter& painter, const QRectF& rect)
{
    const QRectF g = GradientView::drawUsingRect(painter, rect);
    if (!image_.isNull()) {
        // A 20 by 20 picture on a 100 by 40 gradient is placed at (40, 10).
        const QSizeF s = image_.size();
        // From the view's origin, not the gradient's: the edges do not move the picture.
        const QRectF target(g.width() * 0.5 - s.width() * 0.5, g.height() * 0.5 - s.height() * 0.5, s.width(), s.height());
        painter.save();
        painter.setOpacity(opacity_);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drawImageUpright(painter, target, image_);
        painter.restore();
    }
    return g;
}
