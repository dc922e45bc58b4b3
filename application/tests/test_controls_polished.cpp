// Polished-metal controls: which bezels are drawn, the check mark, the round button's circle,
// the slider's knob shapes and thickness, the dot colour and the scroll wheel.

#include "PolishedMetalControls.h"
#include "test_controls_support.h"

#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace controlstest;

namespace {

// Renders the polished-metal button, check box, round button and slider offscreen and samples
// pixels, and calls the cells' static geometry functions with rectangles small enough to work out
// by hand. Colour checks use margins rather than exact values, since only the contrast between
// states matters. The slider tests also send wheel and mouse events and watch the value together
// with the action signal, which has to fire for user input.
TEST(PolishedMetalButton, ToggleButtonsHaveNoBezelAndPushButtonsDo)
{
    PolishedMetalButton push;
    push.resize(80, 24);
    // On black, whatever the button leaves unpainted stays black, so a light pixel can only come
    // from the bezel.
    const QImage pushed = render(push, Qt::black);
    EXPECT_GT(pushed.pixelColor(40, 20).red(), 150); // the light face

    PolishedMetalButton toggle;
    toggle.resize(80, 24);
    toggle.setCheckable(true);
    const QImage img = render(toggle, Qt::black);
    // Samples every fourth column and second row, 240 points in all, and the assertion stops at
    // the first one that was painted.
    for (int x = 0; x < 80; x += 4)
        for (int y = 0; y < 24; y += 2)
            ASSERT_EQ(img.pixelColor(x, y), QColor(Qt::black)) << x << "," << y;
}

TEST(PolishedMetalButton, PressedFaceIsDarkerThanTheNormalFace)
{
    PolishedMetalButton b;
    b.resize(80, 24);
    const int normal = qGray(render(b).pixel(40, 12));
    b.setDown(true);
    const int pressed = qGray(render(b).pixel(40, 12));
    // Compares grey levels from 0 to 255 at the centre of the face; the margin of 40 asks for a
    // clear difference, not a rounding effect.
    EXPECT_LT(pressed, normal - 40);
}

TEST(PolishedMetalCheckBox, MarkOnlyWhenOn)
{
    PolishedMetalCheckBox box;
    box.setTristate(true);
    box.resize(18, 18);
    // Renders the box afresh and counts the pixels darker than grey 80 among its 18 by 18, so the
    // three states can be compared by number.
    auto darkPixels = [&] {
        const QImage img = render(box);
        int n = 0;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 18; ++x)
                n += qGray(img.pixel(x, y)) < 80;
        return n;
    };
    box.setCheckState(Qt::Unchecked);
    const int off = darkPixels();
    box.setCheckState(Qt::PartiallyChecked);
    const int mixed = darkPixels();
    box.setCheckState(Qt::Checked);
    const int on = darkPixels();
    // The mixed state adds no dark pixels, so it looks like the unchecked box by this measure.
    EXPECT_EQ(mixed, off);
    EXPECT_GT(on, off + 15);
}

TEST(PolishedMetalCheckBox, CheckmarkPointsAreRoundedToWholePoints)
{
    const QPainterPath mark = PolishedMetalCheckBoxCell::bezierPathWithCheckmarkInRect(QRectF(0, 0, 13, 13));
    // Guards the reads below, which go up to element 5 and would be out of range on a shorter
    // path.
    ASSERT_GE(mark.elementCount(), 7);
    EXPECT_EQ(QPointF(mark.elementAt(0)), QPointF(13, 0));
    EXPECT_EQ(QPointF(mark.elementAt(1)), QPointF(5, 13));  // 0.363 * 13 = 4.7
    EXPECT_EQ(QPointF(mark.elementAt(2)), QPointF(0, 6));   // 0.466 * 13 = 6.06
    EXPECT_EQ(QPointF(mark.elementAt(5)), QPointF(10, 0));  // 0.787 * 13 = 10.2
}

TEST(PolishedMetalRoundButton, CircleDiameterIsTheShorterSideLessTwo)
{
    // The shorter side is 20, so the diameter is 18. Centred, x is (100 - 18) / 2 = 41 and y is
    // (20 - 18) / 2 = 1.
    EXPECT_EQ(PolishedMetalRoundButtonCell::squareForBounds(QRectF(0, 0, 100, 20)), QRectF(41, 1, 18, 18));
    EXPECT_EQ(PolishedMetalRoundButtonCell::squareForBounds(QRectF(0, 0, 20, 60)), QRectF(1, 21, 18, 18));
    EXPECT_EQ(PolishedMetalRoundButtonCell::squareForBounds(QRectF(0, 0, 30, 30)), QRectF(1, 1, 28, 28));
    EXPECT_EQ(PolishedMetalRoundButtonCell::imageRect(QRectF(0, 0, 30, 30), QSizeF(16, 16)), QRectF(7, 7, 16, 16));

    PolishedMetalRoundButton b;
    b.resize(60, 30);
    // At 60 by 30 the circle is 28 wide and runs from x = 16 to 44, which leaves x = 5 outside and
    // x = 30 at its centre.
    const QImage img = render(b, Qt::black);
    EXPECT_EQ(img.pixelColor(5, 15), QColor(Qt::black)); // outside the circle
    EXPECT_GT(img.pixelColor(30, 15).red(), 100);
}

TEST(PolishedMetalSlider, KnobIsRoundTwelveWithoutTicksAndPointedFifteenTowardsTheTicks)
{
    PolishedMetalSlider slider(Qt::Horizontal);
    slider.resize(120, 24);
    EXPECT_EQ(slider.knobThickness(), 12);
    auto g = slider.geometryForCell();
    const QRectF k(50, 0, 12, 24);
    const QRectF round = PolishedMetalSliderCell::knobPathForRect(k, g).boundingRect();
    // The circle is one point smaller than the 12 wide knob and centred in the rectangle: x starts
    // at 50.5 and y at (24 - 11) / 2 = 6.5.
    EXPECT_EQ(round, QRectF(50.5, 6.5, 11, 11));
    EXPECT_EQ(PolishedMetalSliderCell::dotPathForRect(k).boundingRect(), QRectF(54, 10, 4, 4));

    slider.setRange(0, 100);
    slider.setTickPosition(QSlider::TicksBelow);
    slider.setTickInterval(10);
    EXPECT_EQ(slider.knobThickness(), 15);
    // g is a copy taken before the ticks were set, so it has to be fetched again to describe the
    // slider as it is now.
    g = slider.geometryForCell();
    // Both ends of the range carry a mark: 100 / 10 + 1 = 11.
    EXPECT_EQ(g.numberOfTickMarks, 11);
    const QRectF kt(50, 0, 15, 24);
    const QPainterPath below = PolishedMetalSliderCell::knobPathForRect(kt, g);
    EXPECT_NEAR(below.boundingRect().width(), 15, 1e-6);
    EXPECT_NEAR(below.boundingRect().height(), 18, 1e-6);
    // The point faces the marks: down (greater y in the control) for marks below, up for marks
    // above.
    auto pointY = [](const QPainterPath& p) {
        QPointF tip = p.elementAt(0);
        // Starts below any real distance, so the first element near the middle is accepted even if
        // it lies at the centre's height.
        double dist = -1;
        const QPointF c = p.boundingRect().center();
        for (int i = 0; i < p.elementCount(); ++i) {
            const QPointF e = p.elementAt(i);
            // Looks only at elements within 0.6 of the horizontal middle and keeps the one
            // farthest from the centre vertically, which is the tip. The returned offset is
            // positive when the tip lies below the centre.
            if (std::abs(e.x() - c.x()) < 0.6 && std::abs(e.y() - c.y()) > dist) {
                dist = std::abs(e.y() - c.y());
                tip = e;
            }
        }
        return tip.y() - c.y();
    };
    EXPECT_GT(pointY(below), 0);
    slider.setTickPosition(QSlider::TicksAbove);
    const QPainterPath above = PolishedMetalSliderCell::knobPathForRect(kt, slider.geometryForCell());
    EXPECT_LT(pointY(above), 0);
}

TEST(PolishedMetalSlider, DotColourDefaultsToLightBlueAndCanBeSwitched)
{
    PolishedMetalSlider slider(Qt::Horizontal);
    EXPECT_FALSE(slider.hasColoredDot());
    EXPECT_EQ(slider.knobDotColor(), QColor::fromRgbF(0, 0.5f, 1.0f, 0.65f));
    slider.setHasColoredDot(true);
    EXPECT_TRUE(slider.hasColoredDot());
    slider.setKnobDotColor(Qt::red);
    // Read through the cell, which shows that a colour set on the slider reaches it.
    EXPECT_EQ(slider.cell().knobDotColor(), QColor(Qt::red));
}

TEST(PolishedMetalSlider, WheelMovesOneHundredthOfTheRangePerUnit)
{
    PolishedMetalSlider slider(Qt::Horizontal);
    slider.setRange(0, 200);
    slider.setValue(100);
    QSignalSpy actions(&slider, &PolishedMetalSlider::action);
    // The cases build on each other, so their order matters. One unit is 120 in the angle delta
    // and moves 200 / 100 = 2: 100 + 2 = 102, then - 4 = 98, then - 4 = 94, then + 2 = 96.
    struct Case {
        QPoint angle;
        int expected;
    } cases[] = {
        {QPoint(0, 120), 102},   // one unit up
        {QPoint(0, -240), 98},   // two down
        {QPoint(240, 120), 94},  // more horizontal: the negated horizontal delta
        {QPoint(-120, 0), 96},
    };
    for (const auto& c : cases) {
        QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), c.angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent() delivers before it returns, so the value can be read on the next line.
        QApplication::sendEvent(&slider, &wheel);
        EXPECT_EQ(slider.value(), c.expected);
    }
    EXPECT_EQ(actions.count(), 4);

    slider.setEnabled(false);
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&slider, &wheel);
    // Still 96 from the last case: a disabled slider neither moves nor sends its action.
    EXPECT_EQ(slider.value(), 96);
    EXPECT_EQ(actions.count(), 4);
}

TEST(PolishedMetalSlider, DraggingTheKnobSetsTheValueAndSendsTheAction)
{
    PolishedMetalSlider slider(Qt::Horizontal);
    // With a knob 12 thick this leaves 100 points of travel, one for each value. A press at 56
    // gives 56 - 6 = 50, and 106 gives 100.
    slider.resize(112, 20);
    slider.setRange(0, 100);
    QSignalSpy actions(&slider, &PolishedMetalSlider::action);
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(56, 10));
    EXPECT_EQ(slider.value(), 50);
    QTest::mouseMove(&slider, QPoint(106, 10));
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(106, 10));
    EXPECT_EQ(slider.value(), 100);
    // The press, the move and the release together send one action.
    EXPECT_EQ(actions.count(), 1);
}

} // namespace
