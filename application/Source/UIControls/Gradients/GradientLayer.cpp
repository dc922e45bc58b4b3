/*
 * Paints a rounded bezel gradient, if its colour is valid, and then a second gradient inset by one
 * unit, which leaves the bezel uncovered only as a thin rim.
 */
#include "GradientLayer.h"

#include "Gradient.h"

#include <QPainter>
#include <QPainterPath>

GradientLayer::GradientLayer()
    : gradientStart_(QColor::fromRgbF(0.3f, 0.3f, 0.3f)),
      gradientEnd_(QColor::fromRgbF(0.05f, 0.05f, 0.05f)),
      bezelColor_(QColor::fromRgbF(0.7f, 0.7f, 0.7f)),
      bezelEndColor_(Qt::black)
{
    setCornerRadius(10.0);
}

void GradientLayer::drawInContext(QPainter& painter)
{
    painter.save();
    // Multiplied, so a painter at 0.5 and a layer at 0.5 give 0.25.
    painter.setOpacity(painter.opacity() * alpha_);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF b = bounds();
    const double r = cornerRadius();
    if (bezelColor_.isValid()) {
        QPainterPath path;
        path.addRoundedRect(b, r, r);
        // At 0.05 the bezel fades to its end colour between 5% and 10% of the way down.
        const double p = colorStopPosition_;
        Gradient({bezelColor_, bezelEndColor_}, {p, p + 0.05}).drawInBezierPath(painter, path, 270);
    }
    QPainterPath inner;
    inner.addRoundedRect(b.adjusted(1, 1, -1, -1), r, r);
    Gradient(gradientStart_, gradientEnd_).drawInBezierPath(painter, inner, 270);
    painter.restore();
}
