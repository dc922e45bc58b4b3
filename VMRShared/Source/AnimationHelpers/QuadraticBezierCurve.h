#pragma once
// An easing curve for an animation: a quadratic Bézier from 0 through the control point's y to
// the end point's y (the start point does not enter the value). Set as the animation's delegate;
// not owned by it.

#include "Animation.h"

#include <QPointF>

#include <memory>

class QuadraticBezierCurve : public AnimationDelegate {
public:
    QuadraticBezierCurve(const QPointF& p0, const QPointF& p1, const QPointF& p2);
    static std::unique_ptr<QuadraticBezierCurve> curveWithPoints(const QPointF& p0, const QPointF& p1, const QPointF& p2);

    QPointF p0() const { return p0_; }
    QPointF p1() const { return p1_; }
    QPointF p2() const { return p2_; }

    // (1 - t)^2 * s + 2t(1 - t) * c + t^2 * e, in single precision.
    static float calcQuadratic(float s, float c, float e, float t);

    std::optional<float> animationValueForProgress(Animation* animation, float progress) override;

private:
    QPointF p0_, p1_, p2_;
};
