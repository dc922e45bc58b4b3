#pragma once
// Drawing a gradient at an angle into a given painter: across a rectangle (clipped to it),
// across the current clip, or across a path. Angles are degrees counter-clockwise from +x in the
// painter's coordinates. Main thread for widgets; any thread for images.

#include "Gradient.h"

#include <QLineF>

namespace NSGradientAdditions {

// The axis of the gradient across the rectangle: through the centre, as long as the
// rectangle's extent along the direction. 0 and 90 are exact.
QLineF axisForRect(const QRectF& rect, float angle);
void fillRect(const Gradient& gradient, const QRectF& rect, float angle, QPainter& painter);
// Over the bounding box of the painter's clip (the device without one); callers clip to their
// path first.
void fillCGPath(const Gradient& gradient, float angle, QPainter& painter);
// The gradient runs along the angle across the path's own extent.
void fillBezierPath(const Gradient& gradient, const QPainterPath& path, float angle, QPainter& painter);

} // namespace NSGradientAdditions
