// Click animations: their names, placement at the first frame, the two seconds they play,
// completion and clean-up, and the choice of click compositions and colours.

#include "CompositedImage.h"
#include "GLRenderers.h"
#include "MouseClickAnimation.h"
#include "MouseCompositor.h"
#include "QuartzRenderer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

// Drives click animations through a mouse compositor whose clock and pointer the tests set by
// hand, so that timing and placement can be checked exactly. A click makes the compositor create
// an animation and announce it to its delegate, which stores it. The tests then call the
// animation's pre-render callback themselves, once per frame, and the compositor's clock decides
// whether it plays on or retires. The tests built on the fixture need OpenGL; the one for
// composition time does not.
const QString kLeftClick = QStringLiteral(":/clicks/LeftClick.glsl");
const QString kRightClick = QStringLiteral(":/clicks/RightClick.glsl");

// Both values are read afresh at each call, so a test can change them between a click and a frame.
class ClockedMouse : public MouseCompositor {
public:
    double time = 50;
    QPointF pointer{400, 300};

protected:
    QPointF pointerLocation() override { return pointer; }
    double now() override { return time; }
};

// Shared pointers keep retired animations alive, so a test can still query them and compare them
// by identity.
struct Session : MouseCompositorDelegate {
    QList<std::shared_ptr<MouseClickAnimation>> created, finished;
    void animationCreated(const std::shared_ptr<MouseClickAnimation>& a) override { created << a; }
    void animationFinished(const std::shared_ptr<MouseClickAnimation>& a) override { finished << a; }
};

TEST(ClickAnimationTime, TheFirstSecondOfTheCompositionIsStretchedOverTwo)
{
    // Elapsed time is halved and capped at 1: 0.5 s gives 0.25, and 7 s gives 1 rather than 3.5.
    EXPECT_DOUBLE_EQ(MouseClickAnimation::compositionTime(0.0), 0.0);
    EXPECT_DOUBLE_EQ(MouseClickAnimation::compositionTime(0.5), 0.25);
    EXPECT_DOUBLE_EQ(MouseClickAnimation::compositionTime(2.0), 1.0);
    EXPECT_DOUBLE_EQ(MouseClickAnimation::compositionTime(7.0), 1.0);
}

class ClickAnimations : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!GLRenderers::available())
            GTEST_SKIP() << "needs OpenGL through EGL (Mesa)";
        mouse = std::make_shared<ClockedMouse>();
        mouse->setDelegate(&session);
        mouse->setLeftAnimationColor(QColor(255, 0, 0));
        mouse->setRightAnimationColor(QColor(0, 0, 255));
    }
    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped, and then there is no mouse. The delegate is
        // a plain pointer to a member of this fixture, so it is detached before the members are
        // destroyed.
        if (mouse)
            mouse->setDelegate(nullptr);
    }
    Session session;
    std::shared_ptr<ClockedMouse> mouse;
};

TEST_F(ClickAnimations, AClickWithoutACompositionAnimatesNothing)
{
    // Colours are set but no composition is, so the click is dropped without an announcement.
    mouse->leftMouseClicked();
    EXPECT_TRUE(session.created.isEmpty());
    EXPECT_EQ(mouse->runningAnimationCount(), 0);
}

TEST_F(ClickAnimations, EachClickPlaysTwoSecondsAtThePointerAndThenRetires)
{
    mouse->recordLeftClicksUsingPatch(kLeftClick);
    ASSERT_TRUE(mouse->leftClickRenderer());
    for (int i = 0; i < 3; ++i)
        mouse->leftMouseClicked();
    ASSERT_EQ(session.created.size(), 3);
    // The number the names start from is not assumed, only that it rises by one per click: after 7
    // come 8 and 9.
    const int first = session.created[0]->name().section('-', 1).toInt();
    EXPECT_TRUE(session.created[0]->name().startsWith("MouseAnimation-"));
    EXPECT_EQ(session.created[1]->name(), QStringLiteral("MouseAnimation-%1").arg(first + 1));
    EXPECT_EQ(session.created[2]->name(), QStringLiteral("MouseAnimation-%1").arg(first + 2));

    auto anim = session.created[0];
    EXPECT_EQ(anim->size(), QSizeF(128, 128));
    EXPECT_FALSE(anim->onOutput());
    EXPECT_TRUE(anim->requiresSetup());
    CompositedImage image(128, 128, 3, false);

    // The first frame comes 0.5 s late, after the pointer moved: placed where it is now.
    mouse->time += 0.5;
    mouse->pointer = QPointF(500, 320);
    anim->preRenderCallbackFrom(image);
    // Half the 128-point size is taken off the pointer, which centres the picture on it: 500 - 64
    // = 436 and 320 - 64 = 256. The pointer at the click, (400, 300), would have given (336, 236).
    EXPECT_EQ(anim->clickPoint(), QPointF(436, 256));
    EXPECT_EQ(image.current()->placement().topLeft(), QPointF(436, 256));

    mouse->time += 1.4; // 1.9 s after the click: still playing
    anim->preRenderCallbackFrom(image);
    EXPECT_TRUE(anim->clickDate().has_value());
    // Time counts from the click, not from the first frame: 0.5 + 1.4 + 0.2 = 2.1 s. Counted from
    // the first frame it would be 1.6 s and the animation would still play.
    mouse->time += 0.2; // past two seconds: the last frame, then retired at the next
    anim->preRenderCallbackFrom(image);
    // Retiring takes two callbacks: this one clears the click date, and the next finds it cleared
    // and reports the finish.
    EXPECT_FALSE(anim->clickDate().has_value());
    EXPECT_TRUE(session.finished.isEmpty());
    anim->preRenderCallbackFrom(image);
    ASSERT_EQ(session.finished.size(), 1);
    EXPECT_EQ(session.finished[0], anim);
    // The other two clicks are just as old but have had no frame. An animation retires through its
    // own callback, so they still count as running.
    EXPECT_EQ(mouse->runningAnimationCount(), 2);

    // At stop every running animation completes at once.
    mouse->cleanUpResources();
    // One had finished before and two finish now; reporting the first again would make four.
    EXPECT_EQ(session.finished.size(), 3);
    EXPECT_EQ(mouse->runningAnimationCount(), 0);
    EXPECT_FALSE(mouse->leftClickRenderer());
}

TEST_F(ClickAnimations, CompositionChoicesKeepDropOrReplaceTheRenderer)
{
    mouse->recordLeftClicksUsingPatch(kLeftClick);
    auto r = mouse->leftClickRenderer();
    ASSERT_TRUE(r);
    mouse->recordLeftClicksUsingPatch(kLeftClick);
    EXPECT_EQ(mouse->leftClickRenderer(), r);               // the same path: kept
    mouse->recordLeftClicksUsingPatch(QStringLiteral("/no/such/click.glsl"));
    EXPECT_EQ(mouse->leftClickRenderer(), r);               // no such file: kept
    mouse->recordLeftClicksUsingPatch(QStringLiteral(""));
    EXPECT_EQ(mouse->leftClickRenderer(), r);               // empty: kept
    mouse->recordLeftClicksUsingPatch(kRightClick);
    EXPECT_NE(mouse->leftClickRenderer(), r);               // another file: replaced
    // A null string is the way to switch click animations off, unlike a path that cannot be used,
    // which leaves the current renderer in place.
    mouse->recordLeftClicksUsingPatch(QString());
    EXPECT_FALSE(mouse->leftClickRenderer());               // none: dropped
}

TEST_F(ClickAnimations, AColourChangeNeverAltersARunningAnimation)
{
    mouse->recordLeftClicksUsingPatch(kLeftClick);
    mouse->leftMouseClicked();
    ASSERT_EQ(session.created.size(), 1);
    auto running = session.created[0];
    const auto firstRenderer = running->renderer();
    EXPECT_EQ(running->animationColor(), QColor(255, 0, 0));

    // The colour is an input of the renderer, so changing it on the one in use would recolour the
    // running animation. The next click must get a renderer of its own.
    mouse->setLeftAnimationColor(QColor(0, 255, 0));
    mouse->leftMouseClicked();
    ASSERT_EQ(session.created.size(), 2);
    EXPECT_EQ(running->renderer(), firstRenderer);
    EXPECT_EQ(running->animationColor(), QColor(255, 0, 0));
    EXPECT_NE(session.created[1]->renderer(), firstRenderer);
    EXPECT_EQ(session.created[1]->renderer()->valueForInputKey("color").value<QColor>().green(), 255);
    // Completes both animations while the delegate is still attached.
    mouse->cleanUpResources();
}

} // namespace
