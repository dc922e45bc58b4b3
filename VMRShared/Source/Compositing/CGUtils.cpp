#include "CGUtils.h"

#include <QPainter>

void CGUtils::createRoundedPath(QPainter& painter, QPainterPath& path, const QRectF& rect, float ovalWidth,
                                float ovalHeight)
{
    painter.translate(rect.x(), rect.y());
    painter.scale(ovalWidth, ovalHeight);
    const float fw = float(rect.width()) / ovalWidth;
    const float fh = float(rect.height()) / ovalHeight;
    // Tangent arcs of radius 1 at each corner, starting at the middle of the right edge and
    // going counter-clockwise in y-up terms. QPainterPath's angles are y-down, hence the
    // negative sweeps.
    path.moveTo(fw, fh / 2);
    path.arcTo(QRectF(fw - 2, fh - 2, 2, 2), 0, -90);
    path.arcTo(QRectF(0, fh - 2, 2, 2), 270, -90);
    path.arcTo(QRectF(0, 0, 2, 2), 180, -90);
    path.arcTo(QRectF(fw - 2, 0, 2, 2), 90, -90);
    path.closeSubpath();
}
