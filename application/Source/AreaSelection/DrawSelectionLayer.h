#pragma once
// The instruction panel near the bottom of every capture-area selection window: on the left a
// framed icon of the mode with the mode's title and the hint "press space to change modes", on
// the right the keys and mouse use of the mode. Laid out in proportions of its superlayer (the
// screen), so it scales with the screen; its texts are fitted to their layers at each layout.
// Main thread.

#include "GradientLayer.h"

// Lines of text at the largest size that fits the layer (at most 48 pixels). Main thread.
class PanelTextLayer : public Layer {
public:
    QString string() const { return string_; }
    // Stores the text and fits it to the layer's size now.
    void setString(const QString& text);
    int pixelSize() const { return pixelSize_; }
    // Fits the text to the layer's size again.
    void fitText();
    void drawInContext(QPainter& painter) override;

private:
    QString string_;
    int pixelSize_ = 0;
};

class DrawSelectionLayer : public GradientLayer {
public:
    DrawSelectionLayer();
    static std::shared_ptr<DrawSelectionLayer> layer() { return std::make_shared<DrawSelectionLayer>(); }

    QString majorModeTitle() const { return majorModeTitle_; }
    void setMajorModeTitle(const QString& title);
    QString detailedInstructions() const { return detailedInstructions_; }
    void setDetailedInstructions(const QString& text);
    bool iconIsInPointMode() const { return iconIsInPointMode_; }
    // The icon of window-pick mode (YES) or of draw mode.
    void setIconIsInPointMode(bool pointMode);

    // Places the layer in one half of its superlayer: vertically centred, yScale of its height;
    // on the left (scale - 0.05) of its width from 2.8 %, on the right (1 - scale - 0.05) up to
    // 97.2 %.
    static void takeHalfOfSuperlayer(Layer& layer, bool onLeft, double scale = 0.5, double yScale = 0.8);

    std::shared_ptr<Layer> iconography() const { return iconography_; }
    std::shared_ptr<Layer> icon() const { return icon_; }
    std::shared_ptr<PanelTextLayer> majorModeText() const { return majorModeText_; }
    std::shared_ptr<PanelTextLayer> instructions() const { return instructions_; }

    // Lays out, then fits the texts to their layers' new sizes.
    void layoutSublayers() override;

private:
    void setupText();

    std::shared_ptr<Layer> iconography_;
    std::shared_ptr<Layer> icon_;
    std::shared_ptr<Layer> iconImage_;
    std::shared_ptr<PanelTextLayer> majorModeText_;
    std::shared_ptr<PanelTextLayer> instructions_;
    QString majorModeTitle_;
    QString detailedInstructions_;
    bool iconIsInPointMode_ = false;
    QSizeF fittedModeSize_;
    QSizeF fittedInstructionsSize_;
};
