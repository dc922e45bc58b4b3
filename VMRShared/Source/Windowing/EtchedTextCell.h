#pragma once
// Draws a text with a one-unit shadow below it, so that it looks pressed into the surface.
// Main thread (or images on any thread).

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

class EtchedTextCell {
public:
    QColor shadowColor() const { return shadowColor_; }
    void setShadowColor(const QColor& colour) { shadowColor_ = colour; }

    // frame: the painter's (y-down) coordinates. The shadow lies one unit below the text; without
    // a shadow colour the text is drawn alone.
    void drawInteriorWithFrame(QPainter& painter, const QRectF& frame, const QString& text, const QFont& font,
                               const QColor& textColour, Qt::Alignment alignment) const;

private:
    QColor shadowColor_;
};
