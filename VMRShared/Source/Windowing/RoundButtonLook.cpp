/*
 * Shared drawing helpers for small round buttons; beginUpright must come first, since the shapes
 * are laid out y-up.
 */
#include "RoundButtonLook.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace RoundButtonLook {

QColor grey(double level, double alpha) { return QColor::fromRgbF(float(level), float(level), float(level), float(alpha)); }

void beginUpright(QPainter& painter, const QWidget& widget)
{
    painter.setRenderHint(QPainter::Antialiasing);
    // Move, then flip: at height 20, y = 5 lands on row 15. In the other order everything would
    // fall outside the widget.
    painter.translate(0, widget.height());
    painter.scale(1, -1);
}

void drawBackground(QPainter& painter, const QRectF& b, bool highlighted, bool enabled)
{
    // Half the inset width: 16 by 16 leaves 14 by 14 with radius 7, a circle.
    const double radius = (b.width() - 2) / 2;
    QPainterPath pill;
    pill.addRoundedRect(QRectF(b.x() + 1, b.y() + 1, b.width() - 2, b.height() - 2), radius, radius);
    painter.fillPath(pill, grey(!enabled ? 0.7 : highlighted ? 0.4 : 0.6));
}

} // namespace RoundButtonLook
