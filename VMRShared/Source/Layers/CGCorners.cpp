/*
 * Derives eight points from a rectangle and then converts or snaps them in place. initWithCGRect()
 * has to run first, since the other methods work on whatever the array holds. Snapping treats each
 * point alone, so a midpoint can leave the middle of its edge.
 */
#include "CGCorners.h"

#include "Format.h"
#include "Layer.h"
#include "LayerGeometry.h"

void CGCorners::initWithCGRect(const QRectF& r)
{
    auto& p = points_;
    p[0] = QPointF(r.x(), r.y());
    p[1] = QPointF(r.x() + r.width(), r.y());
    p[2] = QPointF(r.x() + r.width(), r.y() + r.height());
    p[3] = QPointF(r.x(), r.y() + r.height());
    // The midpoints come from the corners just stored, so those must be set first: a 10 by 4
    // rectangle at the origin gives (5, 0), (10, 2), (5, 4) and (0, 2).
    p[4] = QPointF(p[0].x() + (p[1].x() - p[0].x()) / 2, p[0].y());
    p[5] = QPointF(p[1].x(), p[1].y() + (p[2].y() - p[1].y()) / 2);
    p[6] = QPointF(p[3].x() + (p[2].x() - p[3].x()) / 2, p[2].y());
    p[7] = QPointF(p[0].x(), p[0].y() + (p[3].y() - p[0].y()) / 2);
}

void CGCorners::convertFromLayer(const Layer* from, const Layer* to)
{
    for (auto& p : points_)
        p = to->convertPointFromLayer(p, from);
}

void CGCorners::convertToSuperlayCoords(Layer* layer) { convertFromLayer(layer, layer->rootLayer()); }

void CGCorners::integralizeCorners()
{
    for (auto& p : points_)
        CGIntegralPoint(&p);
}

void CGCorners::sitOnHalfPixelBoundary()
{
    for (auto& p : points_)
        CGSitPointOnHalfPixelBoundary(&p);
}

QString CGCorners::description() const
{
    return stringWithFormat("bl:%1.0fx%1.0f, br: %1.0fx%1.0f, tr: %1.0fx%1.0f, tl: %1.0fx%1.0f", points_[0].x(),
                            points_[0].y(), points_[1].x(), points_[1].y(), points_[2].x(), points_[2].y(),
                            points_[3].x(), points_[3].y());
}
