#pragma once
// The lighter, glossy two-tone grey variants of the heads-up controls: a hard step in the
// middle of the face, a light grey outline. Each query builds a new gradient or colour, so a
// change of state shows at the next drawing. Main thread.

#include "HUDControls.h"

namespace HUDGradient {
// The outline grey, at 0.7.
QColor strokeGrey();
// The face in the normal and the pressed state, every stop at that alpha.
Gradient normal(float alpha);
Gradient highlight(float alpha);
} // namespace HUDGradient

class HUDGradientButtonCell : public HUDButtonCell {
public:
    // 0.7, 1.0 while pressed; 0.2 less when disabled.
    float alphaValue() const override;
    QColor strokeColor() const override { return HUDGradient::strokeGrey(); }
    Gradient normalGradient() const override { return HUDGradient::normal(alphaValue()); }
    Gradient highlightGradient() const override { return HUDGradient::highlight(alphaValue()); }
};

class HUDGradientPopUpButtonCell : public HUDPopUpButtonCell {
public:
    float alphaValue() const override { return isHighlighted() ? 1.0f : 0.7f; }
    QColor strokeColor() const override { return HUDGradient::strokeGrey(); }
    Gradient normalGradient() const override { return HUDGradient::normal(alphaValue()); }
};

class HUDGradientProgressIndicator : public HUDProgressIndicator {
    Q_OBJECT
public:
    using HUDProgressIndicator::HUDProgressIndicator;
    float alphaValue() const override { return 0.7f; }
    QColor strokeColor() const override { return HUDGradient::strokeGrey(); }
    Gradient normalGradient() const override { return HUDGradient::normal(alphaValue()); }
    Gradient highlightGradient() const override { return HUDGradient::highlight(alphaValue()); }
};

class HUDGradientTextFieldCell : public HUDTextFieldCell {
public:
    // The outline grey, opaque when enabled and at half when not.
    QColor strokeColor() const override;
};
