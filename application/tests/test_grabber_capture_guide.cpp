// The capture guide's rules: its frame around the area, the timer rate, accepting areas only
// while visible and allowed, one move per completed grab, and moves that wait for the lock.
#include "CaptureGuide.h"
#include "CaptureGuideColour.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <thread>

namespace {

class Lock : public CaptureGuideLock {
public:
    std::recursive_timed_mutex& movementGuideLock() override { return mutex; }
    std::recursive_timed_mutex mutex;
};

} // namespace

TEST(CaptureGuide, FrameAroundTheArea)
{
    EXPECT_EQ(CaptureGuide::windowFrameForArea(QRectF(100, 100, 641.5, 480.2)), QRectF(98, 98, 645.5, 485));
    EXPECT_EQ(CaptureGuide::windowFrameForArea(QRectF(0, 0, 10, 10)), QRectF(-2, -2, 14, 14));
}

TEST(CaptureGuide, SpeedIsLimitedAndSetsTheTimer)
{
    CaptureGuide guide(std::make_shared<Lock>());
    EXPECT_EQ(guide.speed(), 30);
    EXPECT_EQ(guide.timerInterval(), 33);
    const struct {
        int asked, speed, intervalMs;
    } cases[] = {{0, 1, 1000}, {-5, 1, 1000}, {1000, 500, 2}, {60, 60, 17}};
    for (const auto& c : cases) {
        guide.setSpeed(c.asked);
        EXPECT_EQ(guide.speed(), c.speed) << c.asked;
        guide.captureMovementHandler(); // a running timer takes the change at its next tick
        EXPECT_EQ(guide.timerInterval(), c.intervalMs) << c.asked;
    }
    guide.prepareForClose();
    guide.setSpeed(10);
    EXPECT_EQ(guide.timerInterval(), 0) << "a closing guide starts no timer";
}

TEST(CaptureGuide, MovesOncePerCompletedGrab)
{
    auto lock = std::make_shared<Lock>();
    CaptureGuide guide(lock);
    EXPECT_EQ(guide.setCaptureArea(QRectF(10, 10, 100, 100)), QRectF()) << "hidden: the session captures its own area";
    guide.setVisible(true);
    EXPECT_EQ(guide.setCaptureArea(QRectF(10, 10, 100, 100)), QRectF());
    guide.captureMovementHandler();
    EXPECT_EQ(guide.lastSetArea(), QRectF(10, 10, 100, 100));
    EXPECT_FALSE(guide.canReposition());

    // Not accepted until a grab completes.
    EXPECT_EQ(guide.setCaptureArea(QRectF(20, 10, 100, 100)), QRectF(10, 10, 100, 100));
    guide.captureMovementHandler();
    EXPECT_EQ(guide.lastSetArea(), QRectF(10, 10, 100, 100));
    guide.setCanReposition(true);
    guide.setCaptureArea(QRectF(20, 10, 100, 100));

    // A lock held elsewhere for longer than a third of a second skips the tick.
    std::thread holder([&] {
        std::lock_guard held(lock->mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    guide.captureMovementHandler();
    EXPECT_EQ(guide.lastSetArea(), QRectF(10, 10, 100, 100));
    holder.join();
    guide.captureMovementHandler();
    EXPECT_EQ(guide.lastSetArea(), QRectF(20, 10, 100, 100));
    guide.prepareForClose();
}

TEST(CaptureGuide, ColourArchivesAndTheDefault)
{
    const QColor red = QColor::fromRgbF(1, 0, 0, 0.5f);
    EXPECT_EQ(CaptureGuideColour::colourFromArchive(CaptureGuideColour::archivedColour(red)).rgba(), red.rgba());
    EXPECT_FALSE(CaptureGuideColour::colourFromArchive(QByteArray("not an archive")).isValid());
    EXPECT_EQ(CaptureGuideColour::defaultColour().alphaF(), 0.6f);
}
