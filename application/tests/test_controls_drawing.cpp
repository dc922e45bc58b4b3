// Path and shadow drawing: strokes that stay inside the outline, blurs that never paint the
// shape itself, inner shadows, stroked outlines and the element-list conversion.

#include "NSBezierPath+RTAdditions.h"
#include "test_controls_support.h"

#include <gtest/gtest.h>

using namespace controlstest;
using namespace NSBezierPathRTAdditions;

namespace {

QPainterPath square(double x, double y, double s)
{
    QPainterPath p;
    p.addRect(x, y, s, s);
    return p;
}

TEST(StrokeInside, OnlyTheInnerHalfShowsAndThePenIsRestored)
{
    const QPainterPath path = square(10, 10, 20);
    qreal widthAfter = 0;
    const QImage img = drawYUp(QSize(40, 40), [&](QPainter& p) {
        p.setPen(QPen(Qt::black, 2));
        strokeInside(path, p);
        widthAfter = p.pen().widthF();
    });
    EXPECT_EQ(widthAfter, 2);
    EXPECT_EQ(at(img, 10, 20), QColor(Qt::black)); // inside the outline
    EXPECT_EQ(at(img, 11, 20), QColor(Qt::black));
    EXPECT_TRUE(isClear(at(img, 9, 20)));        // outside: nothing
    EXPECT_TRUE(isClear(at(img, 12, 20)));       // W wide, not 2W
    EXPECT_TRUE(isClear(at(img, 20, 20)));

    // A clip rectangle without area draws what the plain stroke draws; a real one clips.
    for (const QRectF& none : {QRectF(), QRectF(0, 0, 0, 40), QRectF(0, 0, 40, -3)}) {
        const QImage same = drawYUp(QSize(40, 40), [&](QPainter& p) {
            p.setPen(QPen(Qt::black, 2));
            strokeInsideWithinRect(path, p, none);
        });
        EXPECT_EQ(same, img);
    }
    const QImage clipped = drawYUp(QSize(40, 40), [&](QPainter& p) {
        p.setPen(QPen(Qt::black, 2));
        strokeInsideWithinRect(path, p, QRectF(0, 0, 20, 40));
    });
    EXPECT_EQ(at(clipped, 10, 20), QColor(Qt::black));
    EXPECT_TRUE(isClear(at(clipped, 29, 20)));
}

TEST(DrawBlur, ShowsOnlyTheShadowDisplacedAndNothingBeyondTheGrownBounds)
{
    const QPainterPath path = square(20, 20, 20);
    const QImage img = drawYUp(QSize(60, 60), [&](QPainter& p) { drawBlurWithColor(path, p, Qt::black, 3, QSizeF(0, -2)); });
    // Nothing outside the bounds grown by the radius.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            if (x < 17 || x >= 43 || y < 17 || y >= 43) {
                ASSERT_TRUE(isClear(at(img, x, y))) << x << "," << y;
            }
    // The shadow covers the shape's place, darker towards the displaced side.
    EXPECT_GT(at(img, 30, 30).alpha(), 200);
    EXPECT_GT(at(img, 30, 19).alpha(), at(img, 30, 41).alpha());
}

TEST(InnerShadow, DarkensTheInsideAlongTheEdgesOnly)
{
    const QPainterPath path = square(10, 10, 40);
    const NSShadow shadow = NSShadow::initWithColor(Qt::black, QSizeF(0, -3), 2);
    const QImage img = drawYUp(QSize(60, 60), [&](QPainter& p) { fillWithInnerShadow(path, p, shadow); }, Qt::white);
    EXPECT_EQ(at(img, 5, 30), QColor(Qt::white));  // outside untouched
    EXPECT_EQ(at(img, 30, 30), QColor(Qt::white)); // the middle is clear
    // With the offset downwards, the top edge casts the shadow in.
    EXPECT_LT(at(img, 30, 48).red(), 120);
    EXPECT_GT(at(img, 30, 11).red(), at(img, 30, 48).red());
    EXPECT_EQ(shadow.offset, QSizeF(0, -3));
}

TEST(PathConversion, RoundTripKeepsMovesLinesCurvesAndCloses)
{
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(10, 0);
    path.cubicTo(15, 0, 20, 5, 20, 10);
    path.closeSubpath();
    path.moveTo(30, 30);
    path.lineTo(40, 30);
    const CGPath elements = cgPath(path);
    ASSERT_EQ(elements.size(), 7);
    EXPECT_EQ(elements[0].type, CGPathElement::MoveToPoint);
    EXPECT_EQ(elements[1].type, CGPathElement::AddLineToPoint);
    EXPECT_EQ(elements[2].type, CGPathElement::AddCurveToPoint);
    EXPECT_EQ(elements[2].points, (QList<QPointF>{{15, 0}, {20, 5}, {20, 10}}));
    EXPECT_EQ(elements[3].type, CGPathElement::AddLineToPoint); // back to the start
    EXPECT_EQ(elements[4].type, CGPathElement::CloseSubpath);
    EXPECT_EQ(elements[5].type, CGPathElement::MoveToPoint);
    EXPECT_EQ(elements[6].type, CGPathElement::AddLineToPoint);
    EXPECT_EQ(bezierPathWithCGPath(elements), path);
    EXPECT_TRUE(cgPath(QPainterPath()).isEmpty());
}

TEST(PathConversion, QuadraticBecomesTheCubicOfTheSameCurve)
{
    const QPointF P(0, 0), Q(10, 20), E(20, 0);
    const CGPath quad{{CGPathElement::MoveToPoint, {P}}, {CGPathElement::AddQuadCurveToPoint, {Q, E}}};
    const QPainterPath cubic = bezierPathWithCGPath(quad);
    ASSERT_EQ(cubic.elementCount(), 4);
    EXPECT_EQ(QPointF(cubic.elementAt(1)), (P + 2 * Q) / 3);
    EXPECT_EQ(QPointF(cubic.elementAt(2)), (E + 2 * Q) / 3);
    EXPECT_EQ(QPointF(cubic.elementAt(3)), E);
    for (double t : {0.25, 0.5, 0.8}) {
        const QPointF onQuad = (1 - t) * (1 - t) * P + 2 * (1 - t) * t * Q + t * t * E;
        // The cubic's own parameter matches the quadratic's for this conversion.
        const QPointF c1 = QPointF(cubic.elementAt(1)), c2 = QPointF(cubic.elementAt(2));
        const QPointF b = (1 - t) * (1 - t) * (1 - t) * P + 3 * (1 - t) * (1 - t) * t * c1 + 3 * (1 - t) * t * t * c2 + t * t * t * E;
        EXPECT_NEAR(b.x(), onQuad.x(), 1e-9);
        EXPECT_NEAR(b.y(), onQuad.y(), 1e-9);
    }
}

TEST(PathWithStrokeWidth, OutlineCoversTheStrokedArea)
{
    QPainterPath line;
    line.moveTo(10, 20);
    line.lineTo(50, 20);
    const QPainterPath outline = pathWithStrokeWidth(line, 6);
    EXPECT_TRUE(outline.contains(QPointF(30, 22.5)));
    EXPECT_TRUE(outline.contains(QPointF(30, 17.5)));
    EXPECT_FALSE(outline.contains(QPointF(30, 24)));
}

} // namespace
