/*
 * Loads images and provides the number work behind pixel snapping and angle conversion, as free
 * functions without shared state.
 */
#include "LayerGeometry.h"

#include <QImageReader>

#include <cmath>
#include <cstdint>
#include <numbers>

QImage CreateCGImageFromFile(const QString& path)
{
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    return reader.read(); // null on failure
}

void CGIntegralPoint(QPointF* point)
{
    if (!point)
        return;
    point->setX(double(int32_t(point->x())));
    point->setY(double(int32_t(point->y())));
}

float RoundingOf(float v)
{
    const float t = std::trunc(v);
    // The fraction keeps the sign of v, so a negative one passes the .5 test below. Snapping twice
    // can move a value again: 3.7 gives 4.0, then 4.5.
    const float f = v - t;
    if (f == 0.0f)
        return v + 0.5f;
    if (f <= 0.5f)
        return t + 0.5f;
    return t + 1.0f;
}

// Unlike CGIntegralPoint(), this needs a non-null point.
void CGSitPointOnHalfPixelBoundary(QPointF* point)
{
    point->setX(double(RoundingOf(float(point->x()))));
    point->setY(double(RoundingOf(float(point->y()))));
}

double radians_from_degrees(double degrees) { return degrees * std::numbers::pi / 180.0; }

double degrees_from_radians(double radians) { return radians * 180.0 / std::numbers::pi; }
