#pragma once
// A rounded translucent caption that shows a short white text 20 points below the top of its
// superlayer, fades in and out, and widens itself to its text; the live preview's feedback.
// Starts hidden. Main thread.

#include "Layer.h"

class TextLayer;

class VMRTextLayer : public Layer {
public:
    VMRTextLayer();

    std::shared_ptr<TextLayer> textLayer() const { return textLayer_; }
    QString string() const;
    void setString(const QString& s);
    void setBackgroundAlpha(float alpha);
    // Nothing when the text is already shown; else the width becomes the text's and the
    // caption shows.
    void setTextAndWidth(const QString& text);
    void hide() { hideInTime(2.0f); }
    void show() { showInTime(0.25f); }
    void hideInTime(float seconds);
    void showInTime(float seconds);
    void setTextBorderWidth(int inset);
    int fontSize() const;
    void setFontSize(int size);
    // Centred horizontally on the superlayer; attribute = the superlayer's attribute + offset.
    void constrainRelativeToSuperY(float offset, LayerConstraint::Attribute attribute);

private:
    std::shared_ptr<TextLayer> textLayer_;
};
