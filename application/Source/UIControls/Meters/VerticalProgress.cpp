/*
 * Draws a level bar as an outline with a fill inside it, both in the edge colour. The setters
 * store a value and ask for a redraw.
 */
#include "VerticalProgress.h"

#include <QPainter>
#include <QPainterPath>

VerticalProgress::VerticalProgress(QWidget* parent) : GradientView(parent)
{
    coloriseForHUDHeading(); // kept but not drawn: the bar draws only its outline and fill
    setDrawTopEdge(false);
    setDrawBottomEdge(false);
    setSideEdges(false);
    setEdgeColor(QColor::fromRgbF(0.35f, 0.37f, 0.27f));
}

void VerticalProgress::setPercentage(float fraction)
{
    percentage_ = fraction;
    setNeedsDisplay();
}

void VerticalProgress::setEnabled(bool enabled)
{
    enabled_ = enabled;
    setNeedsDisplay();
}

QPainterPath VerticalProgress::pathForRect(const QRectF& rect) const
{
    QPainterPath path;
    if (cornerRadius() != 0)
        path.addRoundedRect(rect, cornerRadius(), cornerRadius());
    else
        path.addRect(rect);
    return path;
}

QRectF VerticalProgress::drawUsingRect(QPainter& painter, const QRectF& rect)
{
    // pathForRect reads the view's corner radius, so it is set to 4 before the outline and to 2
    // before the fill.
    setCornerRadius(4);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor c = edgeColor();
    c.setAlphaF(enabled_ ? 0.5f : 1.0f);
    painter.setPen(QPen(c, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(pathForRect(rect));
    QRectF fill = rect.adjusted(2, 2, -2, -2);
    // Only the height is scaled, so the fill stays attached to the rectangle's y edge. A rectangle
    // 104 high leaves 100 inside, and 0.25 fills 25.
    fill.setHeight(fill.height() * percentage_);
    setCornerRadius(2);
    painter.fillPath(pathForRect(fill), c);
    painter.restore();
    return rect;
}
