#pragma once
// The library tiles' progress bar: a dark rounded track and a light rounded bar that is never
// narrower than it is high, so that a small value still shows a round cap. Drawn with QPainter.

#include <QRectF>

class QPainter;

class VMRProgressBar {
public:
    // The track inside the bounds.
    static QRectF trackRect(const QRectF& bounds);
    // The bar for a value in 0..1; empty for 0.
    static QRectF barRect(const QRectF& bounds, double value);
    static void draw(QPainter& painter, const QRectF& bounds, double value);
};
