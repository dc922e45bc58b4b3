/*
 * Converts colours to RGB for a painter; the stroke setter edits a copy of the current pen, which
 * keeps its width and style.
 */
#include "NSColor+VMR_Additions.h"

#include <QPainter>

namespace NSColorVMR_Additions {

QColor allocColorRef(const QColor& colour) { return colour.toRgb(); }

void setStrokeColorForContext(const QColor& colour, QPainter& painter)
{
    QPen pen = painter.pen();
    pen.setColor(allocColorRef(colour));
    painter.setPen(pen);
}

void setFillColorForContext(const QColor& colour, QPainter& painter) { painter.setBrush(allocColorRef(colour)); }

} // namespace NSColorVMR_Additions
