#pragma once
// Rounded-rectangle paths whose radius never exceeds half the shorter side. Any thread.

#include <QPainterPath>
#include <QRectF>

namespace NSBezierPathVMR_BeziersAreUs {

// Four quarter arcs of radius r (lowered to half the shorter side) centred on the corners of
// the rectangle inset by r, closed.
QPainterPath bezierPathWithNiceRoundRectInRect(const QRectF& rect, float radius);

} // namespace NSBezierPathVMR_BeziersAreUs
