#pragma once
// Plain geometry helpers of the layer kit: pixel snapping, angle conversions and image loading.
// Points are y-up layer coordinates. Any thread.

#include <QImage>
#include <QPointF>
#include <QString>

// The image in a file (the first one of a multi-image file); null for an empty path, an
// unreadable file or one without an image.
QImage CreateCGImageFromFile(const QString& path);
// Each coordinate truncated toward zero through a 32-bit integer. Null: nothing.
void CGIntegralPoint(QPointF* point);
// The half-pixel rule, in single precision: whole values and fractions up to .5 (every negative
// fraction too) go to the half pixel above the truncated value; fractions above .5 to the next
// whole value. 3.0 -> 3.5, 3.7 -> 4.0, -2.3 -> -1.5.
float RoundingOf(float v);
// RoundingOf on each coordinate, through float.
void CGSitPointOnHalfPixelBoundary(QPointF* point);
double radians_from_degrees(double degrees);
double degrees_from_radians(double radians);
