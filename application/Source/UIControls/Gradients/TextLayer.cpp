#include "TextLayer.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

TextLayer::TextLayer() : font_(QFontDatabase::systemFont(QFontDatabase::GeneralFont)) {}

void TextLayer::setFont(const QFont& f)
{
    font_ = f;
    update();
}

void TextLayer::setFontSize(double size)
{
    fontSize_ = size;
    update();
}

QFont TextLayer::effectiveFont() const
{
    QFont f = font_;
    f.setPixelSize(std::max(1, int(fontSize_ + 0.5)));
    return f;
}

void TextLayer::drawInContext(QPainter& painter)
{
    if (string_.isEmpty())
        return;
    const QRectF b = bounds();
    painter.save();
    // Text is drawn in a y-down frame over the layer so that it stands upright.
    painter.translate(b.x(), b.y() + b.height());
    painter.scale(1, -1);
    painter.setFont(effectiveFont());
    painter.setPen(foregroundColor_);
    // Too long for the layer, the text ends in an ellipsis rather than losing its beginning
    // (right-aligned) or its end unseen. Measured in fractions: a layer sized to its text's
    // measured width loses no part of a pixel to rounding, and so no letters to the ellipsis.
    const QString shown = QFontMetricsF(painter.font(), painter.device()).elidedText(string_, Qt::ElideRight, b.width());
    painter.drawText(QRectF(0, 0, b.width(), b.height()), int(alignment_ | Qt::AlignTop) | Qt::TextSingleLine, shown);
    painter.restore();
}
