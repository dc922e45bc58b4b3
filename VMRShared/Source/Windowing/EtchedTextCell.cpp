#include "EtchedTextCell.h"

#include <QPainter>

void EtchedTextCell::drawInteriorWithFrame(QPainter& painter, const QRectF& frame, const QString& text,
                                           const QFont& font, const QColor& textColour, Qt::Alignment alignment) const
{
    painter.save();
    painter.setFont(font);
    // The shadow's 0.3 blur is below a pixel: a sharp copy one unit down looks the same.
    if (shadowColor_.isValid() && shadowColor_.alpha() > 0) {
        painter.setPen(shadowColor_);
        painter.drawText(frame.translated(0, 1), int(alignment), text);
    }
    painter.setPen(textColour);
    painter.drawText(frame, int(alignment), text);
    painter.restore();
}
