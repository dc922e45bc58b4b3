#pragma once
// The four corners and four edge midpoints of a rectangle, in y-up layer coordinates, kept
// together so that they can be converted between layers and snapped to pixels as one array.
// The midpoints are computed once from the rectangle; later conversions move all eight points
// independently. Main thread (conversions read the layer tree).

#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>

class Layer;

class CGCorners {
public:
    CGCorners() = default;
    explicit CGCorners(const QRectF& rect) { initWithCGRect(rect); }
    void initWithCGRect(const QRectF& rect);

    // Each point from `from`'s coordinates into `to`'s.
    void convertFromLayer(const Layer* from, const Layer* to);
    // From `layer` into the coordinates of its root layer (the top of its tree).
    void convertToSuperlayCoords(Layer* layer);

    // The eight points in the order bottomLeft, bottomRight, topRight, topLeft, bottomMid,
    // rightMid, topMid, leftMid; valid while the object lives.
    const QPointF* allCorners() const { return points_.data(); }
    void integralizeCorners();
    void sitOnHalfPixelBoundary();
    // "bl:%1.0fx%1.0f, br: %1.0fx%1.0f, tr: %1.0fx%1.0f, tl: %1.0fx%1.0f"
    QString description() const;

    QPointF bottomLeft() const { return points_[0]; }
    QPointF bottomRight() const { return points_[1]; }
    QPointF topRight() const { return points_[2]; }
    QPointF topLeft() const { return points_[3]; }
    QPointF bottomMid() const { return points_[4]; }
    QPointF rightMid() const { return points_[5]; }
    QPointF topMid() const { return points_[6]; }
    QPointF leftMid() const { return points_[7]; }

private:
    std::array<QPointF, 8> points_{};
};
