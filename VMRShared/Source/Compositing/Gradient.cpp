/*
 * Holds the colour stops and leaves the painting to NSGradientAdditions, which takes the angle as
 * a float.
 */
#include "Gradient.h"

#include "NSGradient+Additions.h"

Gradient::Gradient(const QColor& start, const QColor& end) : stops_{{0.0, start}, {1.0, end}} {}

Gradient::Gradient(const QList<QColor>& colours, const QList<double>& positions)
{
    // Stops at the end of the shorter list: three colours with two positions give two stops.
    for (int i = 0; i < colours.size() && i < positions.size(); ++i)
        stops_.append({positions[i], colours[i]});
}

void Gradient::drawInRect(QPainter& painter, const QRectF& rect, double angle) const
{
    NSGradientAdditions::fillRect(*this, rect, float(angle), painter);
}

void Gradient::drawInBezierPath(QPainter& painter, const QPainterPath& path, double angle) const
{
    NSGradientAdditions::fillBezierPath(*this, path, float(angle), painter);
}
