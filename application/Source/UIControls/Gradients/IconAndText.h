#pragma once
// A layer that shows an icon in a square at its left and one line of text beside it, sized to
// fit; the live preview's warnings. Sublayers "iconWithBorder" (holding "icon") and "text"
// are found by name. Main thread.

#include "Layer.h"

#include <QImage>

class IconAndText : public Layer {
public:
    // The information icon; the sublayers made and placed.
    IconAndText();

    QImage image() const { return image_; }
    // Shown at the icon's next display.
    void setImage(const QImage& image) { image_ = image; }
    void setTextValue(const QString& text);

    // Places the icon square (side 0.8 h, inset 0.1 h) and the text column beside it.
    void layoutSublayers() override;
    // Draws the image into the "icon" sublayer, fitted and centred.
    void drawIcon(QPainter& painter, const Layer& icon) const;

private:
    QImage image_;
};
