/*
 * Paints three nested rounded rectangles, each with its own gradient, into an image the size of
 * the widget and copies that image on each paint. A null image or one of another size marks the
 * cache as stale, so setGlass() only has to drop it. The panel is painted y-up; the flip into
 * image coordinates happens once, while the cache is built.
 */
#include "LCDPanel.h"

#include "Gradient.h"
#include "NSGradient+Additions.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace {
QColor rgb255(int r, int g, int b) { return QColor(r, g, b); }
const QColor kDarkTop = rgb255(79, 81, 71);
const QColor kLightBottom = rgb255(212, 212, 212);
const QColor kDarkLcd = rgb255(153, 162, 109);
const QColor kLcd = rgb255(210, 215, 185);
const QColor kMidLcd = rgb255(198, 205, 169);
const QColor kNonGlassUpper = QColor::fromRgbF(0.98f, 0.99f, 0.9f);
const QColor kNonGlassLower = QColor::fromRgbF(0.83f, 0.85f, 0.74f);
} // namespace

void cgPathWithRoundedRect(QPainterPath& path, const QRectF& rect, double radius)
{
    // A 10 by 4 rectangle with radius 3 gets radius 2, so opposite arcs meet but do not cross.
    const double r = std::min(radius, std::min(rect.width(), rect.height()) / 2);
    const QRectF in = rect.adjusted(r, r, -r, -r);
    // Arcs in y-up terms; QPainterPath angles run counter-clockwise in a y-up frame when
    // negated, so each arc is given by its start and sweep in degrees.
    auto arc = [&](double cx, double cy, double startDeg) {
        const QRectF box(cx - r, cy - r, 2 * r, 2 * r);
        // Without a starting point arcTo() would first draw a line from the origin; for the later
        // arcs that joining line is the straight edge.
        if (path.elementCount() == 0) {
            const double a = startDeg * std::numbers::pi / 180;
            path.moveTo(cx + r * std::cos(a), cy + r * std::sin(a));
        }
        path.arcTo(box, -startDeg, -90);
    };
    arc(in.left(), in.top(), 180);
    arc(in.right(), in.top(), 270);
    arc(in.right(), in.bottom(), 0);
    arc(in.left(), in.bottom(), 90);
    path.closeSubpath();
}

void LCDPanel::setGlass(bool glass)
{
    glass_ = glass;
    layer_ = QImage();
    update();
}

bool LCDPanel::layerNeedsRedraw() const { return layer_.isNull() || layer_.size() != size(); }

void LCDPanel::reinitLayers()
{
    layer_ = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the corners outside the arcs are not painted.
    layer_.fill(Qt::transparent);
    QPainter p(&layer_);
    p.translate(0, height());
    p.scale(1, -1);
    drawLCDOn(p, QRectF(rect()), glass_);
    ++cacheBuilds_;
}

void LCDPanel::drawLCDOn(QPainter& painter, const QRectF& rect, bool glass)
{
    painter.setRenderHint(QPainter::Antialiasing);
    auto step = [&](const QRectF& r, const Gradient& g) {
        painter.save();
        QPainterPath path;
        cgPathWithRoundedRect(path, r, 3.0);
        painter.setClipPath(path, Qt::IntersectClip);
        NSGradientAdditions::fillRect(g, path.boundingRect(), 270, painter);
        painter.restore();
    };
    // Each step covers the one before except for a one-point rim: a 100 by 20 panel gets faces of
    // 98 by 18 and 96 by 16.
    step(rect, Gradient(kDarkTop, kLightBottom));
    step(rect.adjusted(1, 1, -1, -1), Gradient(kDarkLcd, kLcd));
    if (glass)
        step(rect.adjusted(2, 2, -2, -2), Gradient({kLcd, kLcd, kMidLcd, kLcd}, {0, 0.52, 0.53, 1.0}));
    else
        step(rect.adjusted(2, 2, -2, -2), Gradient(kNonGlassUpper, kNonGlassLower));
}

void LCDPanel::paintEvent(QPaintEvent*)
{
    if (layerNeedsRedraw())
        reinitLayers();
    QPainter p(this);
    p.drawImage(0, 0, layer_);
}
