#pragma once
// A layer with a thin light bezel at the top over a rounded vertical gradient; the base of the
// capture-area selection layer. None of the setters redraws: callers do. Main thread.

#include "Layer.h"

class GradientLayer : public Layer {
public:
    // Grey 0.3 -> 0.05, bezel 0.7 -> black, corner radius 10.
    GradientLayer();

    QColor gradientStart() const { return gradientStart_; }
    void setGradientStart(const QColor& c) { gradientStart_ = c; }
    QColor gradientEnd() const { return gradientEnd_; }
    void setGradientEnd(const QColor& c) { gradientEnd_ = c; }
    QColor bezelColor() const { return bezelColor_; } // invalid: no bezel
    void setBezelColor(const QColor& c) { bezelColor_ = c; }
    QColor bezelEndColor() const { return bezelEndColor_; }
    void setBezelEndColor(const QColor& c) { bezelEndColor_ = c; }
    float alpha() const { return alpha_; }
    void setAlpha(float a) { alpha_ = a; }
    float colorStopPosition() const { return colorStopPosition_; }

    void drawInContext(QPainter& painter) override;

private:
    QColor gradientStart_;
    QColor gradientEnd_;
    QColor bezelColor_;
    QColor bezelEndColor_;
    float colorStopPosition_ = 0.05f;
    float alpha_ = 1.0f;
};
