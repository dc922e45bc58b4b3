/*
 * Paints button, check box, pop-up and slider parts with QPainter from vector paths. Geometry
 * helpers turn a frame into a rectangle or path, and the draw methods fill it in layers: outer
 * blur, gradient, then inner shadow or outline. Buttons share drawBezel(), which picks the normal
 * or pressed look from the state passed with the call; the check box uses pressedOrNormal()
 * directly, and the slider paints its bar and knob by itself. Looks and gradients are function
 * statics, built on first use and then only read.
 */
#include "PolishedMetalCells.h"

#include "Gradient.h"
#include "NSBezierPath+RTAdditions.h"

#include <QPainter>
#include <QTransform>

#include <cmath>

using namespace NSBezierPathRTAdditions;

namespace {

// A grey of level w, from 0 for black to 1 for white, with opacity a.
QColor white(double w, double a = 1.0) { return QColor::fromRgbF(float(w), float(w), float(w), float(a)); }

QPainterPath roundRect(const QRectF& r, double radius)
{
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// strokeInside() is given no pen, so the pen is set on the painter; save and restore keep it from
// leaking into the caller's drawing. devicePixel is the line width in painter units.
void strokeOnePixel(QPainter& p, const QPainterPath& path, const QColor& colour, double devicePixel)
{
    p.save();
    p.setPen(QPen(colour, devicePixel));
    strokeInside(path, p);
    p.restore();
}

// The look of one bezel kind; built once per process.
struct BezelLook {
    QColor blurColour;
    double blurRadius;
    QSizeF blurOffset;
    Gradient gradient;
    Gradient pressedGradient;
    QColor strokeColor;
};

const NSShadow& innerShadow()
{
    static const NSShadow s = NSShadow::initWithColor(Qt::black, QSizeF(0, 0), 2);
    return s;
}
const NSShadow& innerShadow2()
{
    static const NSShadow s = NSShadow::initWithColor(white(0, 0.5), QSizeF(0, -2), 8);
    return s;
}

// A pressed shape gets the darker gradient and two inner shadows but no outline; a normal one gets
// its gradient and the outline. The caller sets antialiasing and draws the outer blur beforehand.
void pressedOrNormal(QPainter& p, const QPainterPath& shape, const BezelLook& look, const PolishedMetalCellState& s)
{
    if (s.highlighted) {
        look.pressedGradient.drawInBezierPath(p, shape, -90);
        fillWithInnerShadow(shape, p, innerShadow());
        fillWithInnerShadow(shape, p, innerShadow2());
    } else {
        look.gradient.drawInBezierPath(p, shape, -90);
        strokeOnePixel(p, shape, look.strokeColor, s.devicePixel);
    }
}

void drawBezel(QPainter& p, const QPainterPath& shape, const BezelLook& look, const PolishedMetalCellState& s)
{
    // With showsState set no bezel is painted at all, neither blur nor fill.
    if (s.showsState)
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn first, so that the opaque gradient covers whatever part of the blur falls inside the
    // shape.
    drawBlurWithColor(shape, p, look.blurColour, look.blurRadius, look.blurOffset);
    pressedOrNormal(p, shape, look, s);
    p.restore();
}

const BezelLook& buttonLook()
{
    static const BezelLook look{white(0, 0.1), 1, QSizeF(0, -1), Gradient(white(0.75), white(1.0)),
                                Gradient(white(0.5), white(0.4)), white(0.26, 0.72)};
    return look;
}

} // namespace

void PolishedMetalButtonCell::drawBezelWithFrame(QPainter& p, const QRectF& frame, const PolishedMetalCellState& s)
{
    // One unit stays free above and below: a frame 21 high gets a bezel 19 high.
    drawBezel(p, roundRect(frame.adjusted(0, 1, 0, -1), 3.5), buttonLook(), s);
}

void PolishedMetalCheckBoxCell::drawImageWithFrame(QPainter& p, const QRectF& imageFrame, const QRectF& frame, int value,
                                                   const PolishedMetalCellState& s)
{
    static const BezelLook look{white(0, 0.1), 1, QSizeF(0, -1), Gradient(white(0.75), white(1.0)),
                                Gradient(white(0.65), white(0.5)), white(0.26, 0.72)};
    // The box is 2 units smaller on each side than the image frame, so a 14 by 14 frame gives a 10
    // by 10 box. Unlike drawBezel(), this method paints whatever showsState says.
    const QPainterPath box = roundRect(imageFrame.adjusted(2, 2, -2, -2), 2);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    look.gradient.drawInBezierPath(p, box, -90);
    drawBlurWithColor(box, p, look.blurColour, look.blurRadius, look.blurOffset);
    pressedOrNormal(p, box, look, s);
    p.restore();
    // Any other value leaves the box empty.
    if (value == On)
        drawCheckMarkWithFrame(p, frame);
}

// The mark is placed from the right end of the frame, with one unit left over: in a frame at x 0
// that is 18 wide it spans x 4 to 17.
void PolishedMetalCheckBoxCell::drawCheckMarkWithFrame(QPainter& p, const QRectF& frame)
{
    // Its top always at y = 0 of the control view, as the box is laid out.
    const QPainterPath mark = bezierPathWithCheckmarkInRect(QRectF(frame.x() + frame.width() - 14, 0, 13, 13));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(mark, white(0, 0.85));
    p.restore();
}

// Lays out the mark as fractions of the rectangle and rounds each corner to whole units. In a 13
// by 13 rectangle at the origin the corners are (13,0), (5,13), (0,6), (3,6), (5,9) and (10,0);
// the foot lies at the largest y, so the mark stands upright where y runs downwards.
QPainterPath PolishedMetalCheckBoxCell::bezierPathWithCheckmarkInRect(const QRectF& r)
{
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    auto pt = [](double px, double py) { return QPointF(std::round(px), std::round(py)); };
    QPainterPath path;
    path.moveTo(pt(x + w, y));
    path.lineTo(pt(x + 0.363 * w, y + h));
    path.lineTo(pt(x, y + 0.466 * h));
    path.lineTo(pt(x + 0.217 * w, y + 0.466 * h));
    path.lineTo(pt(x + 0.369 * w, y + 0.701 * h));
    path.lineTo(pt(x + 0.787 * w, y));
    path.lineTo(pt(x + w, y));
    path.closeSubpath();
    return path;
}

void PolishedMetalPopUpButtonCell::drawBezelWithFrame(QPainter& p, const QRectF& frame, const PolishedMetalCellState& s)
{
    QRectF r = frame.adjusted(2, 2.5, -2, -2.5);
    // Brings top and height to whole units, so that both horizontal edges fall on unit lines. A
    // frame at y 0 that is 26 high gives y 2.5 and height 21 above, then y 2 and height 21 here.
    r = QRectF(r.x(), std::ceil(r.y() - 1), r.width(), std::round(r.height()));
    drawBezel(p, roundRect(r, 3.5), buttonLook(), s);
}

void PolishedMetalPopUpButtonCell::drawIndicatorWithFrame(QPainter& p, const QRectF& frame, bool pullsDown)
{
    static const Gradient gradient(white(0.4), white(0.3));
    static const NSShadow inner = NSShadow::initWithColor(white(0, 0.5), QSizeF(0, -1), 2);
    // The half unit puts the tip of the 6 wide arrows in the middle of a unit column: a frame at x
    // 0 that is 100 wide gives x 87.5 and a tip at 90.5. Vertically the arrows are centred, so in
    // a height of 26 the double arrows cover y 9 to 17 and the single one y 11 to 15.
    const double x = std::round(frame.x() + frame.width() - 12) - 0.5;
    const QPainterPath arrows =
        pullsDown ? bezierPathWithArrowInRect(QRectF(x, std::round(frame.y() + (frame.height() - 4) * 0.5), 6, 4))
                  : bezierPathWithDoubleArrowsInRect(QRectF(x, std::round(frame.y() + (frame.height() - 8) * 0.5), 6, 8));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    drawBlurWithColor(arrows, p, white(1.0, 0.5), 1, QSizeF(0, -1));
    gradient.drawInBezierPath(p, arrows, -90);
    fillWithInnerShadow(arrows, p, inner);
    p.restore();
}

// The base lies at y and the tip at y + height, which points down where y runs downwards.
QPainterPath PolishedMetalPopUpButtonCell::bezierPathWithArrowInRect(const QRectF& r)
{
    QPainterPath path;
    path.moveTo(r.x(), r.y());
    path.lineTo(r.x() + r.width(), r.y());
    path.lineTo(r.x() + 0.5 * r.width(), r.y() + r.height());
    path.closeSubpath();
    return path;
}

QPainterPath PolishedMetalPopUpButtonCell::bezierPathWithDoubleArrowsInRect(const QRectF& r)
{
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    // a and b are the two bases, 2 units apart even when the middle is fractional, since both are
    // floored from the same value. For y 9 and height 8 the middle is 13, the bases lie at 14 and
    // 12 and the tips at 17 and 9.
    const double m = y + 0.5 * h, a = std::floor(m + 1), b = std::floor(m - 1);
    QPainterPath path;
    path.moveTo(x, a);
    path.lineTo(x + w, a);
    path.lineTo(x + 0.5 * w, y + h);
    path.closeSubpath();
    path.moveTo(x, b);
    path.lineTo(x + w, b);
    path.lineTo(x + 0.5 * w, y);
    path.closeSubpath();
    return path;
}

QRectF PolishedMetalRoundButtonCell::squareForBounds(const QRectF& bounds)
{
    // Centred on the long side; moving by half the difference from the inset square would put
    // a tall button's circle outside its bounds.
    const QRectF r = bounds.adjusted(1, 1, -1, -1);
    // Bounds less than 2 units wide or high would give a negative side, so it is held at 0. Bounds
    // of 30 by 20 give side 18 and a square at (6,1).
    const double side = std::max(0.0, std::min(r.width(), r.height()));
    return QRectF(bounds.x() + (bounds.width() - side) / 2, bounds.y() + (bounds.height() - side) / 2, side, side);
}

void PolishedMetalRoundButtonCell::drawBezelWithFrame(QPainter& p, const QRectF& viewBounds, const PolishedMetalCellState& s)
{
    static const BezelLook look{white(1.0, 0.4), 1, QSizeF(0, -1), Gradient(white(0.56), white(1.0)),
                                Gradient(white(0.5), white(0.4)), white(0.16, 0.72)};
    const QRectF sq = squareForBounds(viewBounds);
    // A radius of half the side turns the square into a circle.
    drawBezel(p, roundRect(sq, sq.width() / 2), look, s);
}

QRectF PolishedMetalRoundButtonCell::imageRect(const QRectF& viewBounds, const QSizeF& imageSize)
{
    const QRectF sq = squareForBounds(viewBounds);
    // Centres the image in the square. In the square at (6,1) with side 18, a 16 by 16 image gets
    // dx 1 and lands at (7,2). A larger image makes dx negative, which grows the rectangle beyond
    // the square about the same centre. Only the origin is rounded below; the size stays that of
    // the image.
    const double dx = (sq.width() - imageSize.width()) / 2, dy = (sq.height() - imageSize.height()) / 2;
    const QRectF r = sq.adjusted(dx, dy, -dx, -dy);
    return QRectF(std::round(r.x()), std::round(r.y()), r.width(), r.height());
}

// This translucent colour is used for the dot of a round knob while it is pressed and
// useColoredDot_ is set.
PolishedMetalSliderCell::PolishedMetalSliderCell() : dotColor_(QColor::fromRgbF(0, 0.5f, 1.0f, 0.65f)) {}

// The bar is 5 units thick and centred across the track. With tick marks it is also longer and
// moves 5 units sideways: down or right for position 1, up or left otherwise. A horizontal track
// of 100 by 21 at the origin gives a bar at (5,8), 90 long; with ticks it is 95 long and lies at y
// 13 for position 1, else at y 3.
QRectF PolishedMetalSliderCell::barRect(const QRectF& t, const Geometry& g)
{
    const bool ticks = g.numberOfTickMarks > 0;
    QRectF bar;
    if (g.vertical) {
        const double inset = ticks ? 3.5 : 5;
        bar = QRectF(std::round(t.x() + (t.width() - 5) * 0.5), t.y() + inset, 5, t.height() - 2 * inset);
        if (ticks)
            bar.translate(g.tickMarkPosition == 1 ? 5 : -5, 0);
    } else {
        const double inset = ticks ? 2.5 : 5;
        bar = QRectF(t.x() + inset, std::round(t.y() + (t.height() - 5) * 0.5), t.width() - 2 * inset, 5);
        if (ticks)
            bar.translate(0, g.tickMarkPosition == 1 ? 5 : -5);
    }
    return bar;
}

void PolishedMetalSliderCell::drawBarInside(QPainter& p, const QRectF& track, const Geometry& g,
                                            const PolishedMetalCellState& s, const QList<QRectF>& tickRects) const
{
    static const Gradient gradient(white(0.31), white(0.2));
    static const NSShadow inner = NSShadow::initWithColor(Qt::black, QSizeF(0, 0), 2);
    static const QColor dropShadow = white(0.86, 0.6);
    static const QColor strokeColor = white(0.2, 0.72);
    const QRectF bar = barRect(track, g);
    const QPainterPath path = roundRect(bar, 3);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(path.translated(0, 1), dropShadow); // a hard light line one point below
    p.fillPath(path, Qt::black);
    // The angle follows the orientation, so that the shading runs across the bar's thickness and
    // not along it.
    gradient.drawInBezierPath(p, path, g.vertical ? 180 : -90);
    fillWithInnerShadow(path, p, inner);
    strokeOnePixel(p, path, strokeColor, s.devicePixel);
    p.restore();
    // Comes after the restore, so the ticks are drawn with the caller's antialiasing setting and
    // not the one switched on above. The rectangles come from the caller and are ignored when the
    // tick count is 0.
    if (g.numberOfTickMarks > 0)
        drawCustomTickMarks(p, tickRects, s.enabled);
}

void PolishedMetalSliderCell::drawCustomTickMarks(QPainter& p, const QList<QRectF>& tickRects, bool enabled) const
{
    const QColor colour = enabled ? white(0, 0.5) : white(0, 0.25);
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const QRectF& r : tickRects)
        p.fillRect(r, colour);
    p.restore();
}

// The outline of the pointed knob before any turning: corners rounded over 5 units at y, straight
// sides down to a little over half the height, then a tip in the middle at y + height.
// knobPathForRect() turns it to the other directions.
QPainterPath PolishedMetalSliderCell::bezierPathWithKnobInRect(const QRectF& r)
{
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    QPainterPath path;
    path.moveTo(x + w, y + 5);
    path.cubicTo(QPointF(x + w, y), QPointF(x + w, y), QPointF(x + w - 5, y));
    path.lineTo(x + 5, y);
    path.cubicTo(QPointF(x, y), QPointF(x, y), QPointF(x, y + 5));
    path.lineTo(x, std::round(y + 0.557 * h));
    path.lineTo(x + 0.5 * w, y + h);
    path.lineTo(x + w, std::round(y + 0.557 * h));
    path.lineTo(x + w, std::round(y + 0.136 * h));
    path.closeSubpath();
    return path;
}

QPainterPath PolishedMetalSliderCell::knobPathForRect(const QRectF& k, const Geometry& g)
{
    QPainterPath path;
    if (g.numberOfTickMarks == 0) {
        // The 12 unit square is inset by half a unit, so the circle is 11 across: a 21 by 21 knob
        // rectangle at the origin gives a circle from 5.5 to 16.5.
        const QRectF sq(std::round(k.x() + (k.width() - 12) * 0.5), std::round(k.y() + (k.height() - 12) * 0.5), 12, 12);
        path.addEllipse(sq.adjusted(0.5, 0.5, -0.5, -0.5));
        return path;
    }
    const double kx = std::round(k.x() + (k.width() - 15) * 0.5), ky = std::round(k.y() + (k.height() - 18) * 0.5);
    QPointF origin;
    // The offsets belong to the turn below, which can push the shape past its rectangle. For a
    // horizontal slider with position 1 the half turn leaves it from 3 units above the origin to
    // 15 below, so ky + 3 brings it back to ky up to ky + 18.
    if (!g.vertical)
        origin = g.tickMarkPosition == 1 ? QPointF(kx, ky + 3) : QPointF(kx, ky - 2);
    else
        origin = g.tickMarkPosition == 1 ? QPointF(kx + 2, ky + 1) : QPointF(kx - 3, ky + 1);
    const QRectF pr(origin, QSizeF(15, 18));
    path = bezierPathWithKnobInRect(pr);
    // The untouched outline points down. Position 1 adds a half turn, so the tip points up on a
    // horizontal slider and left on a vertical one; otherwise it points down or right. That is
    // away from the side to which barRect() moves the bar.
    double angle = g.vertical ? -90 : 0;
    QPointF shift(0, 15);
    if (g.tickMarkPosition == 1) {
        angle += 180;
        shift = g.vertical ? QPointF(15, 0) : QPointF(15, 15);
    }
    // Turns -90 into 270. Without it the vertical knob would fail the test for a positive angle
    // below and stay unturned.
    if (angle < 0)
        angle += 360;
    if (angle > 0.01) {
        // The calls take effect on the path from last to first: move the corner to the origin,
        // turn, shift the result back over its rectangle, and return to the place.
        QTransform t;
        t.translate(pr.x(), pr.y());
        t.translate(shift.x(), shift.y());
        t.rotate(angle);
        t.translate(-pr.x(), -pr.y());
        path = t.map(path);
    }
    return path;
}

QPainterPath PolishedMetalSliderCell::dotPathForRect(const QRectF& k)
{
    QPainterPath path;
    // Rounds like the 12 unit circle square, so both keep the same centre: in a 21 by 21 knob
    // rectangle the dot spans 9 to 13 and the square 5 to 17, each centred on 11.
    path.addEllipse(QRectF(std::round(k.x() + (k.width() - 4) * 0.5), std::round(k.y() + (k.height() - 4) * 0.5), 4, 4));
    return path;
}

// A round knob, used without ticks, shows the pressed state in its dot alone; a pointed knob has
// no dot and changes its gradient instead.
void PolishedMetalSliderCell::drawKnob(QPainter& p, const QRectF& knob, const Geometry& g, const PolishedMetalCellState& s) const
{
    static const Gradient gradient(white(0.7), white(1.0));
    static const Gradient pointedGradient(white(0.53), white(0.86));
    static const Gradient pressedGradient(white(0.38), white(0.71));
    static const QColor strokeColor = white(0.26, 0.79);
    static const NSShadow inner = NSShadow::initWithColor(white(1.0, 0.5), QSizeF(0, -2), 1);
    static const Gradient dotGradient(white(0.91), white(0.2));
    static const NSShadow dotInner = NSShadow::initWithColor(Qt::black, QSizeF(0, 0), 2);
    const bool ticks = g.numberOfTickMarks > 0;
    const QPainterPath path = knobPathForRect(knob, g);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    drawBlurWithColor(path, p, white(0, 0.4), 1, QSizeF(0, -1));
    p.fillPath(path, Qt::black);
    (ticks ? (s.highlighted ? pressedGradient : pointedGradient) : gradient).drawInBezierPath(p, path, -90);
    if (ticks) {
        fillWithInnerShadow(path, p, inner);
        strokeOnePixel(p, path, strokeColor, s.devicePixel);
    } else {
        // The pen runs along the middle of the edge here. With a line one unit wide, the circle of
        // 11 therefore fills its 12 unit square.
        p.strokePath(path, QPen(strokeColor, s.devicePixel));
    }
    // This save has its partner in the second test of s.enabled below; both must stay on the same
    // condition, or the painter's stack gets out of balance.
    if (!s.enabled) {
        p.save();
        p.setOpacity(p.opacity() * 0.45); // only the dot
    }
    if (!ticks) {
        const QPainterPath dot = dotPathForRect(knob);
        drawBlurWithColor(dot, p, white(1.0, 0.8), 1, QSizeF(0, -1));
        dotGradient.drawInBezierPath(p, dot, -90);
        // Pressing lays a translucent colour over the dot's gradient in place of the inner shadow.
        if (s.highlighted)
            p.fillPath(dot, useColoredDot_ ? dotColor_ : white(0, 0.65));
        else
            fillWithInnerShadow(dot, p, dotInner);
    }
    if (!s.enabled)
        p.restore();
    p.restore();
}
