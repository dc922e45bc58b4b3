#pragma once
// Drawing additions of the custom controls: a soft drop blur under a shape, an inner shadow
// that makes a shape look pressed in, a stroke that stays inside the outline, a path's stroked
// outline, and conversion to and from an element list that keeps quadratic segments and
// closes. The line width of a path is the painter's pen width. All operations draw into the
// given painter (y-up or y-down) and keep no state; shadow offsets are visual, +y up on screen,
// in either. Main thread, or any thread for image painters.

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

class QPainter;

// A shadow: colour, offset and blur radius.
struct NSShadow {
    QColor color = QColor(0, 0, 0, 85);
    QSizeF offset;
    double blurRadius = 0;

    static NSShadow initWithColor(const QColor& colour, const QSizeF& offset, double blurRadius)
    {
        NSShadow s;
        s.color = colour;
        s.offset = offset;
        s.blurRadius = blurRadius;
        return s;
    }
};

// One element of a path in the element-list form (what other drawing code hands around).
struct CGPathElement {
    enum Type { MoveToPoint, AddLineToPoint, AddQuadCurveToPoint, AddCurveToPoint, CloseSubpath };
    Type type = MoveToPoint;
    QList<QPointF> points; // 1, 1, 2 (control, end), 3 (control, control, end), 0
};
using CGPath = QList<CGPathElement>;

namespace NSBezierPathRTAdditions {

// Only the inner half of a stroke of the painter's pen width shows; clipped to clip as well
// when it has a positive width and height. The pen is as before afterwards.
void strokeInsideWithinRect(const QPainterPath& path, QPainter& painter, const QRectF& clip);
void strokeInside(const QPainterPath& path, QPainter& painter);
// A blurred shadow of the shape, displaced by offset, without the shape itself; nothing shows
// outside the shape's bounds grown by the radius.
void drawBlurWithColor(const QPainterPath& path, QPainter& painter, const QColor& colour, double radius,
                       const QSizeF& offset = QSizeF());
// The shadow that the area outside the shape would cast into it.
void fillWithInnerShadow(const QPainterPath& path, QPainter& painter, const NSShadow& shadow);
// The area that stroking the path with that width covers; cap and join are the painter's.
QPainterPath pathWithStrokeWidth(const QPainterPath& path, double width, const QPainter* painter = nullptr);
// The element list of a path; a subpath that ends where it started is given a close.
CGPath cgPath(const QPainterPath& path);
// A quadratic segment from P with control Q to E becomes the cubic with controls (P + 2Q) / 3
// and (E + 2Q) / 3.
QPainterPath bezierPathWithCGPath(const CGPath& path);

} // namespace NSBezierPathRTAdditions
