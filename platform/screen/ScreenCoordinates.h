#pragma once
// Coordinates at the edge of the screen layer: every rectangle and point that this library
// answers or takes is global, in pixels, with the origin at the top left of the X screen
// (which is the top left of the main display's row) and y growing downwards. The callers' model
// keeps y upwards from the bottom of the main display; these helpers convert between the two.
// Pure functions, thread-safe.

#include <QPointF>
#include <QRectF>

namespace ScreenCoordinates {

// y' = H - y - h, with H the height of the main display. The conversion is its own inverse.
inline QRectF flippedRect(const QRectF& r, qreal mainDisplayHeight)
{
    return QRectF(r.x(), mainDisplayHeight - r.y() - r.height(), r.width(), r.height());
}

// y' = H - y for a location (a point has no height).
inline QPointF flippedPoint(const QPointF& p, qreal mainDisplayHeight)
{
    return QPointF(p.x(), mainDisplayHeight - p.y());
}

} // namespace ScreenCoordinates
