#pragma once
// A linear gradient of colour stops, drawn into a painter across a rectangle at an angle
// (degrees counter-clockwise from +x in the painter's coordinates; in a y-up painter 90 runs
// from the bottom to the top). The stand-in for the interface kit's gradient class. Value type;
// drawing on the main thread or into images on any thread.

#include <QColor>
#include <QGradientStops>
#include <QList>
#include <QPainterPath>
#include <QRectF>

class QPainter;

class Gradient {
public:
    Gradient() = default;
    Gradient(const QColor& start, const QColor& end);
    Gradient(const QList<QColor>& colours, const QList<double>& positions);

    QGradientStops stops() const { return stops_; }
    int numberOfColorStops() const { return int(stops_.size()); }
    QColor colorAt(int index) const { return stops_.value(index).second; }
    double locationAt(int index) const { return stops_.value(index).first; }
    bool isNull() const { return stops_.isEmpty(); }

    // Fills the rectangle so that the first colour lies on the side opposite the direction and
    // the last on the side it points to.
    void drawInRect(QPainter& painter, const QRectF& rect, double angle) const;
    // Fills the path with the gradient running across the path's own extent.
    void drawInBezierPath(QPainter& painter, const QPainterPath& path, double angle) const;

    bool operator==(const Gradient&) const = default;

private:
    QGradientStops stops_;
};
