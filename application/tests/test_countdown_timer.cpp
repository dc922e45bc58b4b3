/*
 * Runs countdowns in real time and checks what their owner gets to see. Observer owns a
 * CountdownTimer and is its delegate as well: start() builds the timer, puts a counter in place of
 * the beep and calls go(), and timerFinished() copies the final state into fields before it
 * destroys the timer. After that call the timer pointer is null, so the tests read only those
 * fields. The fixture switches three settings on in the shared UserDefaults, and they must hold
 * their values before a timer is built. The area and drawing tests never start their timer.
 */
#include "CountdownTimer.h"
#include "CountdownView.h"
#include "CountdownWindow.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRException.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <gtest/gtest.h>

#include <memory>

namespace {

class CountdownTest : public ::testing::Test {
protected:
    // The application's factory values, set for this test only (the registered table is left
    // alone: other tests in this process rely on it).
    void SetUp() override
    {
        for (const QString& key : keys())
            UserDefaults::standard().setBool(key, true);
    }
    void TearDown() override
    {
        // Removing the keys, instead of storing false, lets lookups fall back to the registered
        // values again.
        for (const QString& key : keys())
            UserDefaults::standard().removeObjectForKey(key);
    }
    static QStringList keys()
    {
        return {QStringLiteral("enableCountdown"), QStringLiteral("playCountdownSounds"),
                QStringLiteral("showCountdownOnCapturedDisplays")};
    }
};

// What the owner sees of one countdown: steps, beeps, and the windows at the delegate call.
struct Observer : CountdownTimerDelegate {
    // The timer is given this object's address as its delegate, so an Observer must not be moved
    // or copied once started.
    std::unique_ptr<CountdownTimer> timer;
    int beeps = 0;
    int finished = 0;
    // Tells a call that never came from a countdown that ended after 0 steps.
    int stepsAtFinish = -1;
    bool windowsGoneAtFinish = false;
    bool viewsReleasedAtFinish = false;
    size_t windowCount = 0;

    void start(int time, bool bySeconds)
    {
        timer = std::make_unique<CountdownTimer>(time, bySeconds, this);
        // Set before go(), so that no beep is missed.
        timer->setBeep([this] { ++beeps; });
        // Read before go() because the windows already exist after construction, and kept because
        // the timer may be gone when a test looks.
        windowCount = timer->windows().size();
        timer->go();
    }
    void timerFinished(CountdownTimer* t) override
    {
        ++finished;
        // For a countdown from 3 that has reached 0 this gives 3 - 0 = 3.
        stepsAtFinish = t->time() - t->timeToGo();
        // Both start true and one visible window or one view still holding its timer clears them;
        // with no windows at all they stay true.
        windowsGoneAtFinish = viewsReleasedAtFinish = true;
        for (const auto& w : t->windows()) {
            windowsGoneAtFinish &= !w->isVisible();
            viewsReleasedAtFinish &= w->contentView()->timer() == nullptr;
        }
        // Has to be the last statement, since t points at the object destroyed here. For the same
        // reason the timer must not touch its members once this call returns.
        timer.reset(); // the owner lets go of the timer from inside the call
    }
};

} // namespace

TEST_F(CountdownTest, ATimeBelowOneIsRefused)
{
    for (int time : {0, -3}) {
        try {
            CountdownTimer t(time, true, nullptr);
            // Reached only if the constructor did not throw; 0 is the first value below the
            // allowed range.
            ADD_FAILURE() << "time " << time << " was accepted";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("Countdown"));
            EXPECT_EQ(e.reason(), QStringLiteral("Time must be > 0"));
        }
    }
}

TEST_F(CountdownTest, TheDialAndThePanelSitAtTheCentreOfEachScreen)
{
    // The dial is a square of half the screen height: for 1920x1080 its side is 540, x = (1920 -
    // 540) / 2 = 690 and y = 270. The third screen adds its origin: x = 1920 + 384, y = -200 +
    // 256. The panel is a quarter of the width, and its y is the middle of the screen itself, not
    // moved up by half its height.
    struct Case {
        QRectF screen;
        bool bySeconds;
        QRectF area;
    } cases[] = {
        {{0, 0, 1920, 1080}, true, {690, 270, 540, 540}},
        {{0, 0, 1920, 1080}, false, {720, 540, 480, 135}},
        {{1920, -200, 1280, 1024}, true, {2304, 56, 512, 512}},
        // Odd sizes: the panel's width and height are whole pixels, its offset an integer half.
        {{0, 0, 1366, 771}, false, {683 - 170, 385.5, 341, 96}},
    };
    CountdownTimer timer(2, true, nullptr);
    for (const Case& c : cases) {
        timer.setCountDownBySeconds(c.bySeconds);
        EXPECT_EQ(timer.timerArea(c.screen), c.area) << c.screen.width() << "x" << c.screen.height();
    }
}

TEST_F(CountdownTest, ThreeSecondsTakeThreeStepsWithTwoBeepsAndTellTheOwnerAfterTheWindowsWent)
{
    Observer o;
    o.start(3, true);
    EXPECT_EQ(o.windowCount, size_t(QGuiApplication::screens().size()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return o.finished > 0; }, 6000));
    // Keeps events running a little longer, so that a second delegate call would show in the
    // count.
    testsupport::spin(100);
    EXPECT_EQ(o.finished, 1);
    EXPECT_EQ(o.stepsAtFinish, 3);
    EXPECT_EQ(o.beeps, 2);
    EXPECT_TRUE(o.windowsGoneAtFinish);
    EXPECT_TRUE(o.viewsReleasedAtFinish);
}

TEST_F(CountdownTest, WithoutWindowsOrSoundsTheStepsAndTheCallStay)
{
    // The beeps are one fewer than the steps, 3 gives 2 and 2 gives 1, and hiding the windows does
    // not change that; only the sound setting brings them to 0.
    struct Case {
        bool enableCountdown;
        bool sounds;
        int time;
        bool bySeconds;
        int beeps;
    } cases[] = {
        {false, true, 3, true, 2},
        {true, false, 2, true, 0},
        {true, true, 2, false, 1}, // the panel the owner shows when seconds are off
    };
    for (const Case& c : cases) {
        // Stored before start(), because the windows are counted straight after construction.
        UserDefaults::standard().setBool(QStringLiteral("enableCountdown"), c.enableCountdown);
        UserDefaults::standard().setBool(QStringLiteral("playCountdownSounds"), c.sounds);
        Observer o;
        o.start(c.time, c.bySeconds);
        EXPECT_EQ(o.windowCount == 0, !c.enableCountdown);
        ASSERT_TRUE(testsupport::waitUntil([&] { return o.finished > 0; }, 6000));
        EXPECT_EQ(o.stepsAtFinish, c.time);
        EXPECT_EQ(o.beeps, c.beeps) << "time " << c.time << " sounds " << c.sounds;
    }
}

TEST_F(CountdownTest, AStopTakesTheWindowsAwayAtOnceAndTellsNobody)
{
    Observer o;
    o.start(3, true);
    // Lets one step pass, so that the stop falls into a running countdown.
    ASSERT_TRUE(testsupport::waitUntil([&] { return o.timer->timeToGo() < 3; }));
    for (const auto& w : o.timer->windows())
        EXPECT_TRUE(w->isVisible());
    o.timer->stop();
    EXPECT_TRUE(o.timer->stopped());
    for (const auto& w : o.timer->windows())
        EXPECT_FALSE(w->isVisible());
    testsupport::spin(1500);
    EXPECT_EQ(o.finished, 0);
    o.timer->stop(); // a second stop, and one of a timer never started, are harmless
    // Shares the first observer as delegate, so a call from this timer would raise the same count.
    CountdownTimer unstarted(2, false, &o);
    unstarted.stop();
    EXPECT_TRUE(unstarted.stopped());
    EXPECT_EQ(o.finished, 0);
}

TEST_F(CountdownTest, TheDialIsRoundWithTheNumberInsideAndThePanelSaysStarting)
{
    CountdownTimer timer(3, true, nullptr);
    timer.setBeep({});
    const QRect frame(0, 0, 200, 200);
    CountdownView view(frame, &timer);
    QImage dial(frame.size(), QImage::Format_ARGB32_Premultiplied);
    dial.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the image before pixels
        // are read.
        QPainter p(&dial);
        view.doCircleDrawing(p, frame);
    }
    // This corner is about 139 pixels from the centre, beyond the radius of 100 that fits the
    // frame; the next point is 98 away and lies on the rim.
    EXPECT_EQ(qAlpha(dial.pixel(2, 2)), 0) << "outside the circle";
    EXPECT_EQ(dial.pixel(100, 2), qRgb(255, 255, 255)) << "the white rim at the top";
    EXPECT_GT(qAlpha(dial.pixel(100, 100)), 0);

    timer.setCountDownBySeconds(false);
    EXPECT_EQ(CountdownView::startingTitle(), QStringLiteral("Starting..."));
    const QRect panelFrame(0, 0, 480, 135);
    CountdownView panel(panelFrame, &timer);
    EXPECT_GT(panel.fontSize(), 5);
    QImage image(panelFrame.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        panel.doCircleDrawing(p, panelFrame);
    }
    // Counts nearly white pixels instead of comparing a picture, since glyph shapes differ between
    // installed fonts.
    int whiteText = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            whiteText += qRed(image.pixel(x, y)) > 240;
    EXPECT_GT(whiteText, 50) << "the white title over the dark panel";
    // From here the view has no timer to ask, so drawing must return early. The image is cleared
    // first, or the old panel would still show at its centre, 240, 67.
    panel.releaseController();
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        panel.doCircleDrawing(p, panelFrame);
    }
    EXPECT_EQ(qAlpha(image.pixel(240, 67)), 0) << "a released view draws nothing";
}
