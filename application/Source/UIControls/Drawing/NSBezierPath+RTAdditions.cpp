/*
 * Drawing helpers that work on any painter and leave its state as they found it. Both shadow
 * functions reduce to one step: they prepare a shape to cast the shadow and a region to show it
 * in, and paintBlurred() renders the blur in device pixels. The stroke outline is sent through the
 * element list and back, so that subpaths returning to their start come out closed. No state is
 * shared between calls.
 */
#include "NSBezierPath+RTAdditions.h"

#include "ImageEffects.h"

#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>

#include <cmath>

namespace NSBezierPathRTAdditions {

// The pen is doubled because a stroke is centred on the outline and the clip hides its outer half:
// a width of 2 is drawn as 4, of which 2 remain inside.
void strokeInsideWithinRect(const QPainterPath& path, QPainter& painter, const QRectF& clip)
{
    painter.save();
    QPen pen = painter.pen();
    pen.setWidthF(pen.widthF() * 2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Intersecting keeps a clip that the caller has already set; replacing it would let the stroke
    // escape.
    painter.setClipPath(path, Qt::IntersectClip);
    // An empty rectangle means no further clip, which strokeInside() relies on.
    if (clip.width() > 0 && clip.height() > 0)
        painter.setClipRect(clip, Qt::IntersectClip);
    painter.drawPath(path);
    painter.restore();
}

void strokeInside(const QPainterPath& path, QPainter& painter) { strokeInsideWithinRect(path, painter, QRectF()); }

namespace {

// Shadow offsets are visual, y-up whatever the painter's coordinates (as the platform's
// shadows are): +dy moves the shadow up on screen.
QPointF deviceOffset(const QSizeF& offset) { return QPointF(offset.width(), -offset.height()); }

// Fills `shape` (the painter's user space, moved by the visual offset on the device) in the
// colour into a device-space image over the device rectangle of `area`, blurs it by the
// radius and draws it back, clipped to `clip`.
void paintBlurred(QPainter& painter, const QPainterPath& shape, const QSizeF& offset, const QRectF& area,
                  const QPainterPath& clip, const QColor& colour, double radius)
{
    // The offset is added after the mapping, so a flipped or scaled painter neither reverses nor
    // stretches it. An offset of (0, -2) becomes +2 in device y, which is down on screen.
    const QTransform t = painter.transform();
    const QPainterPath device = t.map(shape).translated(deviceOffset(offset));
    // Rounded outwards to whole pixels, so that one mask pixel matches one device pixel: a span of
    // 10.4 to 20.2 becomes 10 to 21.
    const QRect rect = t.mapRect(area).toAlignedRect();
    if (rect.isEmpty())
        return;
    QImage mask(rect.size(), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        // The inner block ends this painter before the mask is read.
        QPainter mp(&mask);
        mp.setRenderHint(QPainter::Antialiasing);
        // Puts the top left of the device rectangle at pixel (0, 0) of the mask.
        mp.translate(-rect.topLeft());
        mp.fillPath(device, Qt::black);
    }
    const QImage shadow = ImageEffects::shadowOf(mask, colour, radius);
    painter.save();
    // The clip is in user space, so it has to be set before the transform is reset; afterwards its
    // coordinates would be taken as device pixels.
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.resetTransform();
    painter.drawImage(rect.topLeft(), shadow);
    painter.restore();
}

} // namespace

void drawBlurWithColor(const QPainterPath& path, QPainter& painter, const QColor& colour, double radius,
                       const QSizeF& offset)
{
    // The same rectangle bounds the mask and the clip. For a shape from 0 to 100 and a radius of 5
    // it runs from -5 to 105, and a shadow displaced further is cut off there.
    const QRectF b = path.boundingRect().adjusted(-radius, -radius, radius, radius);
    QPainterPath clip;
    clip.addRect(b);
    paintBlurred(painter, path, offset, b, clip, colour, radius);
}

void fillWithInnerShadow(const QPainterPath& path, QPainter& painter, const NSShadow& shadow)
{
    // The margin keeps the frame's outer edge, which would blur too, away from the shape. An
    // offset of 2 with radius 4 gives 2 + 12 = 14 on that axis.
    const double dx = shadow.offset.width(), dy = shadow.offset.height(), r = shadow.blurRadius;
    const QRectF g = path.boundingRect().adjusted(-(std::fabs(dx) + 3 * r), -(std::fabs(dy) + 3 * r),
                                                  std::fabs(dx) + 3 * r, std::fabs(dy) + 3 * r);
    // The frame around the shape, cut out by the shape: what casts the shadow inwards.
    QPainterPath frame;
    frame.addRect(g);
    // With odd-even filling, a point inside a simple shape lies within both outlines, an even
    // count, and so becomes the hole.
    frame.setFillRule(Qt::OddEvenFill);
    frame.addPath(path);
    // The clip is the shape itself, so whatever falls on the surrounding frame stays hidden.
    paintBlurred(painter, frame, shadow.offset, path.boundingRect().adjusted(-1, -1, 1, 1), path, shadow.color, r);
}

// Without a painter the stroker's own cap, join and miter settings apply.
QPainterPath pathWithStrokeWidth(const QPainterPath& path, double width, const QPainter* painter)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    if (painter) {
        stroker.setCapStyle(painter->pen().capStyle());
        stroker.setJoinStyle(painter->pen().joinStyle());
        stroker.setMiterLimit(painter->pen().miterLimit());
    }
    return bezierPathWithCGPath(cgPath(stroker.createStroke(path)));
}

// Walks Qt's flat element array, in which a close is not stored and has to be inferred from a
// subpath's last point. A triangle of one move and three lines back to the start gives five
// elements, the last a close.
CGPath cgPath(const QPainterPath& path)
{
    CGPath out;
    QPointF subpathStart;
    int i = 0;
    const int n = path.elementCount();
    // A lone move is excluded: its point equals the subpath start, yet there is nothing to close.
    auto closeIfBack = [&](const QPointF& last) {
        if (!out.isEmpty() && out.last().type != CGPathElement::MoveToPoint && last == subpathStart)
            out.append(CGPathElement{CGPathElement::CloseSubpath, {}});
    };
    QPointF last;
    while (i < n) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
            if (i > 0)
                closeIfBack(last);
            // Set only after the previous subpath was checked against its own start.
            subpathStart = last = e;
            out.append({CGPathElement::MoveToPoint, {QPointF(e)}});
            ++i;
        } else if (e.isLineTo()) {
            last = e;
            out.append({CGPathElement::AddLineToPoint, {QPointF(e)}});
            ++i;
        } else if (e.isCurveTo() && i + 2 < n) {
            // Qt stores one curve as three consecutive elements, two controls and the end, hence
            // the step of three.
            const QPointF c1 = path.elementAt(i), c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
            last = end;
            out.append({CGPathElement::AddCurveToPoint, {c1, c2, end}});
            i += 3;
        } else {
            // Stepping over an element that fits no case keeps the loop from standing still.
            ++i;
        }
    }
    // The last subpath has no following move to trigger its check.
    if (n > 0)
        closeIfBack(last);
    return out;
}

// Replays the elements in order; one with too few points for its type is skipped, and an empty
// list gives an empty path.
QPainterPath bezierPathWithCGPath(const CGPath& path)
{
    QPainterPath out;
    for (const CGPathElement& e : path) {
        switch (e.type) {
        case CGPathElement::MoveToPoint:
            if (e.points.size() >= 1)
                out.moveTo(e.points[0]);
            break;
        case CGPathElement::AddLineToPoint:
            if (e.points.size() >= 1)
                out.lineTo(e.points[0]);
            break;
        case CGPathElement::AddQuadCurveToPoint:
            if (e.points.size() >= 2) {
                // The start point is not part of the element, so it is taken from the path built
                // so far. From (0, 0) with control (3, 6) to (6, 0), the cubic controls are (2, 4)
                // and (4, 4).
                const QPointF p = out.currentPosition(), q = e.points[0], end = e.points[1];
                out.cubicTo((p + 2 * q) / 3, (end + 2 * q) / 3, end);
            }
            break;
        case CGPathElement::AddCurveToPoint:
            if (e.points.size() >= 3)
                out.cubicTo(e.points[0], e.points[1], e.points[2]);
            break;
        case CGPathElement::CloseSubpath:
            out.closeSubpath();
            break;
        }
    }
    return out;
}

} // namespace NSBezierPathRTAdditions
