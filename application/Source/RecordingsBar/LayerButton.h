#pragma once
// The recordings bar's drawn buttons: LayerButton shows a text or an image over an optional round
// or square background (page buttons, a tile's upload and link buttons); CloseButtonLayer is a
// tile's round close button with an X; ButtonWithResizeHandle is the bar's right page button,
// which also draws a resize grip in its lower right corner. Main thread.

#include "ButtonLayer.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSizeF>

class LayerButton : public ButtonLayer {
public:
    LayerButton();
    explicit LayerButton(const QString& text);

    template <class T = LayerButton>
    static std::shared_ptr<T> layerWithText(const QString& text)
    {
        auto button = std::make_shared<T>();
        button->setString(text);
        return button;
    }

    QString string() const { return text_; }
    void setString(const QString& text) { text_ = text; }
    QImage image() const { return image_; }
    void setImage(const QImage& image) { image_ = image; }
    float imageScale() const { return imageScale_; }
    void setImageScale(float scale) { imageScale_ = scale; }
    QFont font() const { return font_; }
    void setFont(const QFont& font) { font_ = font; }
    QColor color() const { return color_; }
    void setColor(const QColor& c) { color_ = c; }
    QColor rolloverColor() const { return rolloverColor_; }
    void setRolloverColor(const QColor& c) { rolloverColor_ = c; }
    QColor clickedColor() const { return clickedColor_; }
    void setClickedColor(const QColor& c) { clickedColor_ = c; }
    bool drawBackground() const { return drawBackground_; }
    void setDrawBackground(bool flag) { drawBackground_ = flag; }
    bool backgroundIsCircular() const { return backgroundIsCircular_; }
    void setBackgroundIsCircular(bool flag) { backgroundIsCircular_ = flag; }
    int lineWidth() const { return lineWidth_; }
    QSizeF textOffset() const { return textOffset_; }
    void setTextOffset(const QSizeF& offset);

    void drawInContext(QPainter& painter) override;
    // Fills and strokes the background for the state; leaves the stroke colour on the painter's
    // pen.
    void drawBackgroundInto(QPainter& painter);

protected:
    // The button's content composited in a picture of its own, so that the image lands only on
    // the drawn background.
    void drawContent(QPainter& painter);

private:
    QString text_;
    QImage image_;
    float imageScale_ = 1.0f;
    QFont font_;
    QColor color_;
    QColor rolloverColor_;
    QColor clickedColor_;
    int lineWidth_ = 1;
    QSizeF textOffset_{0, 0};
    bool drawBackground_ = false;
    bool backgroundIsCircular_ = true;
};

class CloseButtonLayer : public LayerButton {
public:
    CloseButtonLayer();
    void drawInContext(QPainter& painter) override;
};

class ButtonWithResizeHandle : public LayerButton {
public:
    ButtonWithResizeHandle() = default;
    void drawInContext(QPainter& painter) override;
    void drawDiag(int d, QPainter& painter);
    void drawDiag(int d, QPainter& painter, float alpha);
};
