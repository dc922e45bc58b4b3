/*
 * Paints progress into a layer's content, either as a picture above a horizontal bar or as a pie.
 * Both painters first measure their area with workOutState, which stores the sides that
 * centerDrawingIn then uses to centre a square, so the order of these two calls matters. The
 * stored sides are overwritten by each drawing. The progress value is only read here, and each
 * painter handles values outside 0 to 1 itself.
 */
#include "Progress.h"

#include "Gradient.h"
#include "LCDPanel.h"
#include "Layer.h"
#include "LayerGeometry.h"
#include "NSBezierPath+RTAdditions.h"
#include "NSGradient+Additions.h"
#include "Utils.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

void Progress::workOutState(const QRectF& rect)
{
    min_ = int(std::min(rect.width(), rect.height()));
    max_ = int(std::max(rect.width(), rect.height()));
    widerThenHeight_ = rect.width() >= rect.height();
}

void Progress::centerDrawingIn(QPainter& painter) const
{
    // The origin of the measured rectangle is not added. An area of 200 x 100 moves the painter 50
    // to the right, one of 100 x 200 moves it 50 up.
    const int shift = (max_ - min_) / 2;
    if (widerThenHeight_)
        painter.translate(shift, 0);
    else
        painter.translate(0, shift);
}

void ProgressBarWithImage::setImagePath(const QString& path)
{
    // The old picture is dropped before loading, so it is never shown under the new path.
    image_ = QImage();
    imagePath_ = path;
    image_ = CreateCGImageFromFile(path);
}

double ProgressBarWithImage::barHeight(double layerHeight) { return std::max(20.0, 0.1 * layerHeight); }

namespace {
void fillRounded(QPainter& p, const QRectF& r, double radius, const Gradient& g)
{
    // Successive insets can leave a narrow bar with no width, and a done part may be zero wide;
    // neither is drawn.
    if (r.width() <= 0 || r.height() <= 0)
        return;
    QPainterPath path;
    cgPathWithRoundedRect(path, r, radius);
    p.save();
    p.setClipPath(path, Qt::IntersectClip);
    NSGradientAdditions::fillRect(g, r, 270, p);
    p.restore();
}
QColor grey(double w) { return QColor::fromRgbF(float(w), float(w), float(w)); }
} // namespace

void ProgressBarWithImage::drawLayer(QPainter& painter, const Layer& layer)
{
    const QRectF bounds = layer.bounds();
    const double x = bounds.x(), y = bounds.y(), w = bounds.width(), h = bounds.height();
    const double b = barHeight(h);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    {
        painter.save();
        // The picture gets what lies above the bar. A layer of 100 x 120 has a bar height of 20,
        // so the area is 100 x 99 and the square 99 x 99.
        workOutState(QRectF(x, 1 + b, w, h - b - 1));
        centerDrawingIn(painter);
        if (!image_.isNull()) {
            const QRectF square(x, 1 + b, min_, min_);
            drawImageUpright(painter, Utils::centerSizeWithinRect(QSizeF(image_.size()), square), image_);
        }
        // Undoes the centring, because the bar is placed in the layer's own coordinates.
        painter.restore();
    }
    // Three nested shapes: border, trough and done part. For a layer 100 wide with a bar height of
    // 20 they are 80 x 14, 78 x 12 and, at full progress, 74 x 8; progress 0.5 makes the last 37
    // wide.
    QRectF bar = QRectF(x, y, w, b).adjusted(0.1 * w, 3, -0.1 * w, -3);
    fillRounded(painter, bar, 3.0, Gradient(grey(0.76), grey(0.46)));
    bar.adjust(1, 1, -1, -1);
    fillRounded(painter, bar, 2.0, Gradient(QColor::fromRgbF(0.31f, 0.35f, 0.35f), QColor::fromRgbF(0.18f, 0.16f, 0.18f)));
    bar.adjust(2, 2, -2, -2);
    if (progress_ != 0) {
        QRectF done = bar;
        done.setWidth(bar.width() * std::clamp(progress_, 0.0f, 1.0f));
        fillRounded(painter, done, 2.0, Gradient(grey(0.64), grey(0.41)));
    }
    painter.restore();
}

void ProgressSlice::drawLayer(QPainter& painter, const Layer& layer)
{
    workOutState(layer.bounds());
    const int m = min_;
    // Whole-number division throughout. With m = 48 the inset is 4, the pie 40 x 40 and, at the
    // default factor of 20, the stroke 2. draw() reads these fields, so they are set first.
    pieRect_ = QRectF(0, 0, m, m).adjusted(m / 10, m / 10, -(m / 10), -(m / 10));
    shadowOffset_ = float(m) / 25;
    stroke_ = m / strokeFactor_;
    draw(painter);
}

void ProgressSlice::draw(QPainter& painter)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    centerDrawingIn(painter);
    QPainterPath disc;
    disc.addEllipse(pieRect_);
    // A soft white edge: above the disc, below the part still to do.
    const QColor glow = QColor::fromRgbF(1, 1, 1, 0.5f);
    NSBezierPathRTAdditions::drawBlurWithColor(disc, painter, glow, 2.0, QSizeF(0, 1));
    Gradient(edgeAndPieColour_, edgeAndPieColour2_).drawInBezierPath(painter, disc, 270);
    QPainterPath todo;
    // At zero or below the whole inner circle is still to do; at 1 or above the path stays empty
    // and the full disc shows.
    if (progress_ <= 0) {
        todo.addEllipse(pieRect_.adjusted(stroke_, stroke_, -stroke_, -stroke_));
    } else if (progress_ < 1) {
        const QPointF c = pieRect_.center();
        const double r = pieRect_.height() / 2 - stroke_;
        // From 12 o'clock counter-clockwise to where the done part ends, so the done part is the
        // clockwise sector from the top. y-up: Qt's arc angles are negated.
        todo.moveTo(c);
        // Progress 0.25 gives end = 0 and sweep = 270, which leaves the quarter from 12 to 3
        // o'clock as done.
        const double start = 90, end = 90 - 360.0 * progress_;
        const double sweep = 360 - (start - end);
        todo.arcTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -start, -sweep);
        todo.lineTo(c);
    }
    if (!todo.isEmpty()) {
        NSBezierPathRTAdditions::drawBlurWithColor(todo, painter, glow, 2.0, QSizeF(0, -1));
        Gradient(interiorColour_, interiorColour2_).drawInBezierPath(painter, todo, 270);
    }
    painter.restore();
}
