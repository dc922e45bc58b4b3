/*
 * Drives a preset's capture area frame by frame with a simulated pointer and clock, and checks
 * where each mouse follow mode puts it. The fixture's machine_ supplies pointer, time, screens and
 * the captured state; a test sets these, asks the preset for its area and compares the rectangle.
 * Motion carries over from frame to frame, so a test that wants a fresh start resets it first. The
 * last test leaves the simulated frames and reads the area from a second thread while it is
 * edited.
 */
#include "support/PresetFixture.h"

#include "MouseMovement.h"

#include <atomic>
#include <thread>

using namespace preset_test;

class MouseFollow : public PresetStoreTest {
protected:
    // One frame 1/30 s after the last.
    QRectF frame(Preset* p, const QPointF& pointer)
    {
        machine_->pointer = pointer;
        // The tests advance the clock themselves, so springs and holds are measured in frames, not
        // real time: 300 frames are 10 s.
        machine_->now += 1.0 / 30;
        return p->currentCaptureArea(bounds_);
    }
    Preset* presetWith(int mode, const QRectF& area)
    {
        Preset* p = newPreset();
        p->setCaptureArea(area);
        p->setMouseFollowMode(mode);
        return p;
    }
    QRectF bounds_{0, 0, 1440, 900};
};

TEST_F(MouseFollow, AFixedAreaStaysWhereItIs)
{
    Preset* p = presetWith(0, QRectF(100, 100, 300, 200));
    for (const QPointF& m : {QPointF(0, 0), QPointF(1000, 800), QPointF(250, 200)})
        EXPECT_EQ(frame(p, m), QRectF(100, 100, 300, 200));
    EXPECT_TRUE(p->captureGuideIsStatic());
    EXPECT_FALSE(p->isFollowingMouse());
    // The capture timer asks for the area at every tick: an area that does not move with the
    // pointer does not ask where the pointer is.
    EXPECT_EQ(machine_->pointerAsked, 0);
    p->setMouseFollowMode(2);
    frame(p, QPointF(250, 200));
    EXPECT_EQ(machine_->pointerAsked, 1);
}

TEST_F(MouseFollow, AFollowingAreaStartsOnThePointerAndSettlesAfterAJump)
{
    Preset* p = presetWith(2, QRectF(100, 100, 300, 200));
    EXPECT_EQ(frame(p, QPointF(250, 200)), QRectF(100, 100, 300, 200)) << "pointer on the centre: the stored area";
    p->resetMouseMovement();
    // The first frame after a reset lands on the pointer without a glide: 700 - 300/2 = 550 and
    // 500 - 200/2 = 400.
    expectRect(frame(p, QPointF(700, 500)), QRectF(550, 400, 300, 200), 1e-3);
    expectRect(frame(p, QPointF(700, 500)), QRectF(550, 400, 300, 200), 1e-3);
    const QRectF first = frame(p, QPointF(900, 500));
    EXPECT_GT(first.x(), 550);
    EXPECT_LT(first.x(), 750) << "moves towards the pointer, not onto it";
    QRectF r;
    for (int i = 0; i < 300; ++i)
        r = frame(p, QPointF(900, 500));
    expectRect(r, QRectF(750, 400, 300, 200), 0.05);
}

TEST_F(MouseFollow, AStretchedEdgeIsHeldThreeSecondsThenSpringsBack)
{
    Preset* p = presetWith(1, QRectF(100, 100, 300, 200));
    const QPointF beyond(430, 200); // 30 points past the right edge
    const QRectF wide = frame(p, beyond);
    EXPECT_NEAR(wide.width(), 300 * 1.1, 1.0) << "about 10 % wider";
    EXPECT_EQ(wide.x(), 100) << "to the right only";
    EXPECT_NEAR(frame(p, beyond).width(), wide.width(), 1e-3);
    const double increased = machine_->now;
    // Back inside: held until 3 s after the last increase.
    while (machine_->now < increased + 2.9)
        EXPECT_NEAR(frame(p, QPointF(250, 200)).width(), wide.width(), 1e-3);
    QRectF r;
    for (int i = 0; i < 600; ++i)
        r = frame(p, QPointF(250, 200));
    EXPECT_EQ(r, QRectF(100, 100, 300, 200)) << "back to the stored width";
}

TEST_F(MouseFollow, ASlidingWindowHasTheOutputsShapeAndStaysInsideTheTallArea)
{
    // The area ends at y = 1300, below the usual 900, so both the screen and the bounds have to
    // grow.
    machine_->screens = {QRectF(0, 0, 1440, 2000)};
    bounds_ = QRectF(0, 0, 1440, 2000);
    Preset* p = presetWith(4, QRectF(200, 100, 800, 1200));
    p->setVideoSize(QSizeF(640, 480));
    for (const QPointF& m : {QPointF(600, 1000), QPointF(1400, 50), QPointF(100, 1900)}) {
        p->resetMouseMovement();
        const QRectF r = frame(p, m);
        // The full width of 800 in the output's 4:3 shape gives a height of 600, which leaves y
        // between 100 and 700.
        EXPECT_EQ(r.size(), QSizeF(800, 600));
        EXPECT_EQ(r.x(), 200) << "x stays";
        EXPECT_GE(r.y(), 100);
        EXPECT_LE(r.y() + r.height(), 1300);
    }
    p->resetMouseMovement();
    EXPECT_NEAR(frame(p, QPointF(600, 1000)).y(), 700, 1e-3) << "centred on the pointer vertically";
}

TEST_F(MouseFollow, AreasAreFittedIntoTheScreens)
{
    const QRectF screens(0, 0, 1440, 900);
    // Twice too wide, so both sides are halved to 1440 x 225; the vertical centre stays at 325,
    // hence y = 325 - 112.5.
    EXPECT_EQ(MouseMovement::constrainToScreens(QRectF(-20, 100, 2880, 450), screens, screens), QRectF(0, 212.5, 1440, 225));
    EXPECT_EQ(MouseMovement::constrainToScreens(QRectF(1300, 800, 300, 200), screens, screens), QRectF(1140, 700, 300, 200))
        << "shifted inside, never enlarged";
    // The middle rectangle overlaps neither of the others, and the answer is a null rectangle.
    EXPECT_EQ(MouseMovement::constrainToScreens(QRectF(0, 0, 10, 10), QRectF(2000, 0, 10, 10), screens), QRectF());
    Preset* p = presetWith(2, QRectF(100, 100, 300, 200));
    // Centred on this pointer the area would reach x = 1580 and y = 990, so it must be shifted,
    // keeping its size.
    const QRectF r = frame(p, QPointF(1430, 890));
    EXPECT_LE(r.right(), 1440);
    EXPECT_LE(r.bottom(), 900);
    EXPECT_EQ(r.size(), QSizeF(300, 200));
}

TEST_F(MouseFollow, ACapturedDisplayIsAnsweredUnchanged)
{
    Preset* p = presetWith(2, QRectF(100, 100, 300, 200));
    machine_->captured = true;
    EXPECT_EQ(frame(p, QPointF(700, 500)), QRectF(0, 0, 1440, 900));
}

TEST_F(MouseFollow, ModesAndSpringNames)
{
    const QVariantList modes = Preset::mouseMovementModes();
    ASSERT_EQ(modes.size(), 5);
    EXPECT_EQ(modes[3].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Follow / Stretch"));
    EXPECT_EQ(modes[4].toMap().value(QStringLiteral("mode")).toInt(), 4);
    const struct {
        float force;
        const char* name;
    } cases[] = {{75, "Medium"}, {75.5f, "Firm"}, {25, "Feather"}, {96, "Solid"}, {90, "Hard"}, {30, "Soft"}};
    for (const auto& c : cases)
        EXPECT_EQ(Preset::springForceDescriptionFor(c.force), QString::fromLatin1(c.name)) << c.force;
    EXPECT_TRUE(MouseMovement(3).follows() && MouseMovement(3).stretches());
    EXPECT_FALSE(MouseMovement(1).follows());
    EXPECT_TRUE(MouseMovement(4).slides());
}

TEST_F(MouseFollow, TheTimerThreadReadsTheAreaWhileTheUserChangesIt)
{
    Preset* p = presetWith(3, QRectF(100, 100, 300, 200));
    // Set before the thread starts and left alone after, since the thread asks the preset directly
    // and only the preset's own state is changed meanwhile.
    machine_->pointer = QPointF(250, 200);
    std::atomic<bool> stop{false};
    std::atomic<int> outside{0};
    std::thread timer([&] {
        while (!stop.load()) {
            const QRectF r = p->currentCaptureArea(bounds_);
            // Every area set below fits the bounds, so one reaching outside them would point to a
            // half-updated read. A null answer is accepted.
            if (!r.isNull() && !bounds_.contains(r))
                ++outside;
        }
    });
    for (int i = 0; i < 300; ++i) {
        p->setCaptureArea(QRectF(50 + i, 60 + i, 200 + i, 150));
        p->setMouseFollowMode(i % 5);
    }
    stop = true;
    timer.join();
    EXPECT_EQ(outside.load(), 0);
    // The last pass has i = 299: 50 + 299 = 349, 60 + 299 = 359 and 200 + 299 = 499.
    EXPECT_EQ(p->captureArea(), QRectF(349, 359, 499, 150));
}
