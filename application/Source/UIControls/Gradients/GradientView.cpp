/*
 * Fills a rectangle with a gradient and leaves strips of the edge colour along chosen sides.
 * Painting a widget and painting a layer meet in drawUsingRect(), which expects a y-up painter;
 * paintEvent() therefore flips its own first. The colour schemes pass through applyPreset() to the
 * ordinary setters, and those that request a redraw do so through setNeedsDisplay().
 */
#include "GradientView.h"

#include "VMRGradient.h"

#include <QPainter>
#include <QPainterPath>

GradientView::GradientView(QWidget* parent) : QWidget(parent)
{
    // Assigned directly rather than through setGradient(), so the request count starts at zero.
    gradient_ = VMRGradient::presetGradient(VMRGradient::Preset::WhiteButtonBar);
}

void GradientView::setNeedsDisplay()
{
    // Counts requests, not paints: Qt may merge several update() calls into one paint event.
    ++displayRequests_;
    update();
}

void GradientView::setDrawTopEdge(bool flag)
{
    drawTopEdge_ = flag;
    setNeedsDisplay();
}

void GradientView::setDrawBottomEdge(bool flag)
{
    drawBottomEdge_ = flag;
    setNeedsDisplay();
}

void GradientView::setSideEdges(bool flag)
{
    drawSideEdges_ = flag;
    setNeedsDisplay();
}

void GradientView::setGradient(const Gradient& gradient)
{
    if (gradient == gradient_)
        return;
    gradient_ = gradient;
    setNeedsDisplay();
}

// The edge lines are what the gradient leaves uncovered of a full fill in the edge colour. With
// top and bottom edges, a 100 by 20 rectangle at the origin gives a gradient at y 1 with height
// 18. With rounded corners and an edge on, the edge colour shows in the corners as well.
QRectF GradientView::drawUsingRect(QPainter& painter, const QRectF& rect)
{
    QRectF r = rect;
    if (drawTopEdge_ || drawBottomEdge_ || drawSideEdges_) {
        painter.fillRect(r, edgeColor_);
        if (drawTopEdge_)
            r.setHeight(r.height() - 1); // the line runs along the maximum-y side
        // In y-up coordinates the bottom line is at the minimum y, so the origin moves and the
        // height shrinks with it.
        if (drawBottomEdge_)
            r = QRectF(r.x(), r.y() + 1, r.width(), r.height() - 1);
        if (drawSideEdges_)
            r.adjust(1, 0, -1, 0);
    }
    if (cornerRadius_ != 0) {
        QPainterPath path;
        path.addRoundedRect(r, cornerRadius_, cornerRadius_);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        gradient_.drawInBezierPath(painter, path, 270);
        painter.restore();
    } else {
        gradient_.drawInRect(painter, r, 270);
    }
    return r;
}

void GradientView::drawLayer(QPainter& painter, const QRectF& layerBounds)
{
    painter.save();
    drawUsingRect(painter, layerBounds);
    painter.restore();
}

void GradientView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Together these map y to height - y: in a view 20 high, y 20 lands on the widget's top row
    // edge at 0.
    p.translate(0, height());
    p.scale(1, -1);
    drawUsingRect(p, QRectF(rect()));
}

// The preset is cast without a check, so it must be a valid enum value. The edge colour setter
// only stores; the edge setters after it request the redraw even when the gradient is unchanged.
void GradientView::applyPreset(int preset, const QColor& edge, bool top, bool bottom, bool sides)
{
    setGradient(VMRGradient::presetGradient(VMRGradient::Preset(preset)));
    setEdgeColor(edge);
    setDrawTopEdge(top);
    setDrawBottomEdge(bottom);
    setSideEdges(sides);
}

namespace {
QColor grey(double w) { return QColor::fromRgbF(float(w), float(w), float(w)); }
} // namespace

void GradientView::coloriseAsToolbar() { applyPreset(int(VMRGradient::Preset::Toolbar), grey(0.25), false, true, false); }
void GradientView::coloriseForTableView() { applyPreset(int(VMRGradient::Preset::TableView), grey(0.75), true, true, false); }
void GradientView::coloriseAsBlackButtonBar()
{
    applyPreset(int(VMRGradient::Preset::BlackButtonBar), grey(15.0 / 255.0), true, false, false);
}
void GradientView::coloriseAsWhiteButtonBar()
{
    applyPreset(int(VMRGradient::Preset::WhiteButtonBar), grey(151.0 / 255.0), true, false, false);
}
// With all edges off, the edge colour of this and the following schemes is stored but not drawn
// until an edge is switched on.
void GradientView::coloriseUnified() { applyPreset(int(VMRGradient::Preset::Unified), grey(0.9), false, false, false); }
void GradientView::coloriseForPanel() { applyPreset(int(VMRGradient::Preset::Panel), grey(0.9), false, false, false); }
void GradientView::coloriseForDarkGradient() { applyPreset(int(VMRGradient::Preset::DarkGradient), grey(0.9), false, false, false); }
void GradientView::coloriseForHUDHeading() { applyPreset(int(VMRGradient::Preset::HUDHeading), grey(0.9), false, false, false); }
