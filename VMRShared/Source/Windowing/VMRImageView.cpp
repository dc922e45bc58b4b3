/*
 * Paints in layers: a black rounded shape, the image clipped to it, then a gradient seen only
 * through a thin ring along the edge. The setters store a value and ask for a repaint, and
 * paintEvent works everything out again from the current size.
 */
#include "VMRImageView.h"

#include "Layer.h"
#include "NSGradient+Additions.h"
#include "VMRGradient.h"

#include <QPainter>
#include <QPainterPath>

VMRImageView::VMRImageView(QWidget* parent) : QWidget(parent) {}

void VMRImageView::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void VMRImageView::setRadius(int radius)
{
    radius_ = radius;
    update();
}

void VMRImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // From here the origin is at the bottom left and y grows upwards; a plain drawImage would come
    // out upside down.
    p.translate(0, height());
    p.scale(1, -1);
    const QRectF b(rect());
    const double r = radius_;
    QPainterPath rounded;
    rounded.addRoundedRect(b, r, r);
    p.save();
    p.setClipPath(rounded);
    p.fillPath(rounded, Qt::black);
    if (!image_.isNull()) {
        QSizeF s = image_.size();
        // Only shrinks, never enlarges: 400 x 200 in a 100 x 100 view becomes 100 x 50 at (0, 25).
        if (s.width() > b.width() || s.height() > b.height())
            s.scale(b.size(), Qt::KeepAspectRatio);
        const QRectF target(b.center() - QPointF(s.width() / 2, s.height() / 2), s);
        drawImageUpright(p, target, image_);
    }
    p.restore();

    // The rim: a one-unit ring between the outline and the outline inset by one.
    QPainterPath ring;
    ring.addRoundedRect(b, r - 0.5, r - 0.5);
    ring.addRoundedRect(b.adjusted(1, 1, -1, -1), r - 0.5, r - 0.5);
    ring.setFillRule(Qt::OddEvenFill);
    p.save();
    p.setClipPath(ring);
    VMRGradient rim;
    // Stops are fractions of the height: at 100 high, white holds to 0.01, is transparent at 0.05
    // and then darkens to black.
    const float h = float(b.height());
    rim.addColor(Qt::white, 0.0f);
    rim.addColor(Qt::white, 1.0f / h);
    rim.addColor(QColor::fromRgbF(1, 1, 1, 0), 5.0f / h);
    rim.addColor(Qt::black, 1.0f);
    NSGradientAdditions::fillRect(rim.gradient(), b, 270, p);
    p.restore();
}
