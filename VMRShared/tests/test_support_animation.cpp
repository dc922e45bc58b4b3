// Animation helpers and the alert.
#include "Animation.h"
#include "NSAnimationIntegrator.h"
#include "NotificationCenter.h"
#include "PropertyAnimator.h"
#include "QuadraticBezierCurve.h"
#include "VMRAlert.h"
// The audio services' presenter beside the alert's: one name each, so both compile in one file.
#include "AlertPresenter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>

namespace {

// A target whose methods are looked up by name at run time, which is why they are marked
// Q_INVOKABLE. It keeps the values in call order. Q_OBJECT in a source file needs the moc include
// at the end of this file.
class Gauge : public QObject {
    Q_OBJECT
public:
    QList<float> levels;
    int finished = 0;
    Q_INVOKABLE void setLevel(float level) { levels.append(level); }
    Q_INVOKABLE void setWide(double level) { levels.append(float(level)); }
    Q_INVOKABLE void done() { ++finished; }
};

// Counts natural ends and stops apart, so a test can tell that a finished animation was not
// reported as stopped.
class EndCounter : public AnimationDelegate {
public:
    void animationDidEnd(Animation*) override { ++ended; }
    void animationDidStop(Animation*) override { ++stopped; }
    int ended = 0;
    int stopped = 0;
};

TEST(PropertyAnimatorTest, CallsTheTargetFromStartToEndAndAnnouncesEveryStep)
{
    Gauge gauge;
    int fired = 0;
    // The observer captures local variables by reference, so it has to be removed before the test
    // returns. The token is what identifies it for that.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kPropertyAnimatorAnimationFired, &gauge, [&](const Notification& n) {
            ++fired;
            EXPECT_EQ(n.object.value<QObject*>(), &gauge);
        });
    auto animator = PropertyAnimator::animateTarget(&gauge, "setLevel");
    animator->setCompletionSelector("done", &gauge);
    animator->startAnimationFrom(10, 20, 0.05f);
    // No events have been processed since the start, so the first value must have been set within
    // startAnimationFrom() itself.
    ASSERT_FALSE(gauge.levels.isEmpty());
    EXPECT_EQ(gauge.levels.first(), 10.0f); // already at the start
    ASSERT_TRUE(testsupport::waitUntil([&] { return !animator->isAnimating(); }));
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(gauge.levels.last(), 20.0f);
    EXPECT_GE(gauge.levels.size(), 2);
    // One notification for each call of the setter, including the one made at the start.
    EXPECT_EQ(fired, gauge.levels.size());
    EXPECT_EQ(gauge.finished, 1);
    // Values may repeat but must not fall back between 10 and 20.
    EXPECT_TRUE(std::is_sorted(gauge.levels.begin(), gauge.levels.end()));

    // A double parameter works too.
    Gauge wide;
    auto other = PropertyAnimator::animateTarget(&wide, "setWide");
    other->setStartValue(1, 3);
    other->setCurrentProgress(0.5f);
    // Halfway from 1 to 3 is 1 + 0.5 × 2 = 2, and a single progress change makes a single call.
    EXPECT_EQ(wide.levels, QList<float>({2.0f}));
}

TEST(PropertyAnimatorTest, TargetsWithoutTheMethodGetNothing)
{
    Gauge gauge;
    int fired = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kPropertyAnimatorAnimationFired, nullptr,
                                                                       [&](const Notification&) { ++fired; });
    // An unknown method name is accepted here without an error; progress then leads to neither a
    // call nor a notification.
    auto animator = PropertyAnimator::animateTarget(&gauge, "setNothing");
    animator->setCurrentProgress(0.5f);
    animator->setSelector("done", &gauge); // takes no value
    animator->setCurrentProgress(0.7f);
    EXPECT_TRUE(gauge.levels.isEmpty());
    EXPECT_EQ(gauge.finished, 0);
    EXPECT_EQ(fired, 0);

    // A valid selector is set first, so the silence after stopAnimation() can only come from the
    // target having been dropped.
    animator->setSelector("setLevel", &gauge);
    animator->stopAnimation(); // forgets target and selector
    animator->setCurrentProgress(0.9f);
    EXPECT_TRUE(gauge.levels.isEmpty());
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(AnimationTest, BlockingAnimationEndsAtOneAndTellsItsDelegate)
{
    Animation a(0.03, Animation::Curve::EaseInOut);
    EndCounter counter;
    a.setDelegate(&counter);
    a.startAnimation(); // blocking by default
    EXPECT_FALSE(a.isAnimating());
    EXPECT_EQ(a.currentProgress(), 1.0f);
    EXPECT_EQ(a.currentValue(), 1.0f);
    // The delegate has been told by the time the blocking call returns, without any event loop in
    // the test.
    EXPECT_EQ(counter.ended, 1);
    EXPECT_EQ(counter.stopped, 0);

    // The points are ones where each curve's value is plain: a quarter for linear, the middle of
    // the symmetric curve, and an end point for the two one-sided ones. The shape in between is
    // left open.
    const struct {
        Animation::Curve curve;
        float at;
        float value;
    } curves[] = {
        {Animation::Curve::Linear, 0.25f, 0.25f},
        {Animation::Curve::EaseInOut, 0.5f, 0.5f},
        {Animation::Curve::EaseIn, 0.0f, 0.0f},
        {Animation::Curve::EaseOut, 1.0f, 1.0f},
    };
    for (const auto& c : curves) {
        a.setAnimationCurve(c.curve);
        // Setting the progress by hand updates the value without running the animation.
        a.setCurrentProgress(c.at);
        EXPECT_NEAR(a.currentValue(), c.value, 1e-6);
    }
}

TEST(AnimationTest, IntegratorSumsTheCurveAtMidpoints)
{
    auto linear = std::make_shared<Animation>(1.0, Animation::Curve::Linear);
    auto integrator = NSAnimationIntegrator::integratorFor(linear);
    EXPECT_EQ(integrator->slices(), 500);
    // The range from 0 to 1 divided by 500 slices gives 0.002.
    EXPECT_DOUBLE_EQ(integrator->partitionIncrement(), 0.002);
    EXPECT_NEAR(integrator->integralForProgress(1.0), 0.499999, 1e-6);
    // 0.0005 lies before the first midpoint at 0.001, so no slice is added and the result is
    // exactly 0.
    EXPECT_EQ(integrator->integralForProgress(0.0005), 0.0);
    EXPECT_NEAR(integrator->integralForProgress(2.0), 0.499999, 1e-6); // clamped
    // The linear curve rises by as much as the progress does, so its slope is 1 everywhere.
    EXPECT_NEAR(integrator->rateOfChangeForProgress(0.3), 1.0, 1e-4);

    integrator->setInverted(true);
    integrator->setScale(true);
    integrator->setMinimum(10);
    integrator->setMaximum(20);
    // Inverting turns 0.25 into 0.75, and scaling to the range from 10 to 20 gives 10 + 0.75 × 10
    // = 17.5.
    EXPECT_DOUBLE_EQ(integrator->currentValueForProgress(0.25f), 17.5);
}

TEST(AnimationTest, QuadraticBezierCurveEasesFromZeroThroughTheControlPoint)
{
    // With t = 0.5 the terms are 0.25 × 0 + 2 × 0.25 × 1 + 0.25 × 1 = 0.75. In the next check t =
    // 0 leaves the first point alone.
    EXPECT_FLOAT_EQ(QuadraticBezierCurve::calcQuadratic(0, 1, 1, 0.5f), 0.75f);
    EXPECT_FLOAT_EQ(QuadraticBezierCurve::calcQuadratic(2, 4, 6, 0.0f), 2.0f);
    // The first point is treated as zero. If the 5 were used, the value at 0.5 would be larger by
    // 0.25 × 5 = 1.25.
    auto curve = QuadraticBezierCurve::curveWithPoints({5, 5}, {0, 1}, {1, 1}); // p0 does not count
    Animation a(1.0, Animation::Curve::Linear);
    // The animation's own linear curve would give 0.5 at this progress, so 0.75 shows that the
    // delegate supplies the value. The curve is declared before the animation and therefore
    // outlives it.
    a.setDelegate(curve.get());
    a.setCurrentProgress(0.5f);
    EXPECT_FLOAT_EQ(a.currentValue(), 0.75f);
    EXPECT_TRUE(curve->animationShouldStart(&a));
}

// Both presenters of the library, installed side by side: each kind of alert reaches its own.
TEST(AlertTest, TheAlertAndTheAudioServicesHaveEachTheirOwnPresenter)
{
    // Notes the text of each request and returns a default response, so the test sees which
    // requests arrive here.
    struct AudioAlerts : AlertPresenter {
        AlertResponse runModal(const AlertRequest& r) override
        {
            seen << r.messageText;
            return {};
        }
        QStringList seen;
    } audio;
    ScriptedAlertPresenter script({"OK"});
    // The two registrations are separate; setting one must not replace the other. Each is checked
    // by sending one message through its own route.
    AlertPresenter::setCurrent(&audio);
    VMRAlert::setPresenter(&script);
    VMRAlert alert;
    alert.setMessageText(QStringLiteral("from the alert"));
    alert.addButtonWithTitle("OK");
    alert.runModal();
    AlertPresenter::current().runModal(AlertRequest{QStringLiteral("from the audio services"), {}, {"OK"}, {}});
    // Both presenters are local objects, so the global pointers have to be cleared before they go
    // out of scope.
    AlertPresenter::setCurrent(nullptr);
    VMRAlert::setPresenter(nullptr);
    EXPECT_EQ(audio.seen, QStringList{QStringLiteral("from the audio services")});
    ASSERT_EQ(script.shown().size(), 1);
    EXPECT_EQ(script.shown()[0].messageText, QStringLiteral("from the alert"));
}

TEST(AlertTest, CarriesTheApplicationIconAndAnswersTheChosenButton)
{
    // The window icon is global to the application and is put back at the end, so other tests are
    // not affected.
    const QIcon previous = QGuiApplication::windowIcon();
    QPixmap red(16, 16);
    red.fill(Qt::red);
    QGuiApplication::setWindowIcon(QIcon(red));
    // The answers are used up in order, one for each runModal() call, across both alerts below:
    // two for the legacy one and two for the modern one.
    ScriptedAlertPresenter script({"Alternate", "Other", "Second", "Nobody"});
    VMRAlert::setPresenter(&script);

    auto legacy = VMRAlert::alertWithMessageText("Message", "Default", "Alternate", "Other", "Details");
    QPixmap blue(16, 16);
    blue.fill(Qt::blue);
    legacy->setIcon(QIcon(blue));
    EXPECT_EQ(legacy->runModal(), VMRAlert::kAlertAlternateReturn);
    EXPECT_EQ(legacy->runModal(), VMRAlert::kAlertOtherReturn);
    VMRAlert modern;
    modern.addButtonWithTitle("First");
    modern.addButtonWithTitle("Second");
    EXPECT_EQ(modern.runModal(), VMRAlert::kAlertSecondButtonReturn);
    // An answer that matches no title falls back to the first button, and the script counts it as
    // unexpected.
    EXPECT_EQ(modern.runModal(), VMRAlert::kAlertFirstButtonReturn); // "Nobody" is no button
    EXPECT_EQ(script.unexpectedCount(), 1);

    const auto shown = script.shown();
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0].messageText, "Message");
    EXPECT_EQ(shown[0].informativeText, "Details");
    EXPECT_EQ(shown[0].buttons, QStringList({"Default", "Alternate", "Other"}));
    // The alert was given a blue icon, yet both the request and the alert carry the red
    // application icon. Equal cache keys mean the same icon contents.
    EXPECT_EQ(shown[0].iconCacheKey, QGuiApplication::windowIcon().cacheKey());
    EXPECT_EQ(legacy->icon().cacheKey(), QGuiApplication::windowIcon().cacheKey());

    // The description becomes the message and the failure reason the informative text. With no
    // buttons named, a single OK is supplied.
    auto fromError = VMRAlert::alertWithError(
        VMRError{"Glimtra", 1, {{kErrorDescriptionKey, "Cannot write"}, {kErrorFailureReasonKey, "The disk is full."}}});
    EXPECT_EQ(fromError->messageText(), "Cannot write");
    EXPECT_EQ(fromError->informativeText(), "The disk is full.");
    EXPECT_EQ(fromError->buttonTitles(), QStringList({"OK"}));
    // Empty titles add no buttons, so even the legacy form ends up with the one OK.
    EXPECT_EQ(VMRAlert::alertWithMessageText("m", "", "", "", "")->buttonTitles(), QStringList({"OK"}));

    VMRAlert::setPresenter(nullptr);
    QGuiApplication::setWindowIcon(previous);
}

} // namespace

#include "test_support_animation.moc"
