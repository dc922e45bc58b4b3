#pragma once
// Interface colours as painter colours: converted to RGB with their alpha. Any thread.

#include <QColor>

class QPainter;

namespace NSColorVMR_Additions {

QColor allocColorRef(const QColor& colour);
void setStrokeColorForContext(const QColor& colour, QPainter& painter);
void setFillColorForContext(const QColor& colour, QPainter& painter);

} // namespace NSColorVMR_Additions
