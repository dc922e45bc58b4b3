#pragma once
// The look shared by the small round buttons (link, lock, hidden media): a grey pill (0.4 while
// pressed, 0.6 otherwise, 0.7 when disabled) and glyph colours. Drawing is y-up. Main thread.

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace RoundButtonLook {

// Makes the painter y-up over the widget.
void beginUpright(QPainter& painter, const QWidget& widget);
void drawBackground(QPainter& painter, const QRectF& bounds, bool highlighted, bool enabled);
QColor grey(double level, double alpha = 1.0);

} // namespace RoundButtonLook
