#include "NSBezierPath+VMR_BeziersAreUs.h"

#include <algorithm>

namespace NSBezierPathVMR_BeziersAreUs {

QPainterPath bezierPathWithNiceRoundRectInRect(const QRectF& rect, float radius)
{
    const float shorter = float(std::min(rect.width(), rect.height()));
    const float r = std::min(radius, shorter / 2.0f);
    const QRectF in = rect.adjusted(r, r, -r, -r);
    const double d = 2.0 * r;
    // Corners in y-up terms (lower left at the rectangle's minimum), 180-270, 270-360, 0-90 and
    // 90-180 degrees; QPainterPath counts its angles the other way round.
    QPainterPath path;
    path.arcMoveTo(QRectF(in.left() - r, in.top() - r, d, d), -180);
    path.arcTo(QRectF(in.left() - r, in.top() - r, d, d), -180, -90);
    path.arcTo(QRectF(in.right() - r, in.top() - r, d, d), -270, -90);
    path.arcTo(QRectF(in.right() - r, in.bottom() - r, d, d), 0, -90);
    path.arcTo(QRectF(in.left() - r, in.bottom() - r, d, d), -90, -90);
    path.closeSubpath();
    return path;
}

} // namespace NSBezierPathVMR_BeziersAreUs
