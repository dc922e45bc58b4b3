/*
 * Supplies an animation's value from a one-dimensional Bézier, using progress directly as the
 * curve parameter; the points' x coordinates play no part.
 */
#include "QuadraticBezierCurve.h"

QuadraticBezierCurve::QuadraticBezierCurve(const QPointF& p0, const QPointF& p1, const QPointF& p2)
    : p0_(p0), p1_(p1), p2_(p2)
{
}

std::unique_ptr<QuadraticBezierCurve> QuadraticBezierCurve::curveWithPoints(const QPointF& p0, const QPointF& p1,
                                                                            const QPointF& p2)
{
    return std::make_unique<QuadraticBezierCurve>(p0, p1, p2);
}

float QuadraticBezierCurve::calcQuadratic(float s, float c, float e, float t)
{
    const float u = 1.0f - t;
    // For s = 0, c = 2, e = 1 and t = 0.5 this is 0 + 1 + 0.25 = 1.25, so a high control point
    // overshoots the end.
    return u * u * s + 2.0f * t * u * c + t * t * e;
}

std::optional<float> QuadraticBezierCurve::animationValueForProgress(Animation* animation, float progress)
{
    (void)animation;
    return calcQuadratic(0.0f, float(p1_.y()), float(p2_.y()), progress);
}
