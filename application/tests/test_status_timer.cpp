// The timer window: the free-space texts, the status word, the stats it shows, and the automatic
// stop before the disk fills (one stop and one alert per recording), on real file systems.

#include "PreferencesController.h"
#include "TestSupport.h"
#include "TimeController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VerticalProgress.h"
#include "test_status_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

// The window is made only when a test first asks for it, so settings and host state can be
// arranged beforehand. Alerts go to alerts_, which answers them from a script instead of waiting
// for a user.
class TimerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreferencesController::initialize();
        // Clears stored values from earlier tests; the panel is then hidden explicitly, whatever
        // its setting would be without a stored value.
        for (const char* key : {"stopRecordingWhenLowSpace", "lowSpaceThresholdInMb", "timerPanelVisible"})
            defaults().removeObjectForKey(QString::fromLatin1(key));
        defaults().setBool(QStringLiteral("timerPanelVisible"), false);
        VMRAlert::setPresenter(&alerts_);
        ASSERT_TRUE(dir_.isValid());
        // record() copies this path into the session, and the free-space check looks at the volume
        // it lies on.
        host_.movie = dir_.filePath(QStringLiteral("Recording_1.mov"));
    }
    void TearDown() override
    {
        // The window goes first, while the host and the presenter it may use still exist and
        // before the settings change under it.
        window_.reset();
        VMRAlert::setPresenter(nullptr);
        for (const char* key : {"stopRecordingWhenLowSpace", "lowSpaceThresholdInMb", "timerPanelVisible"})
            defaults().removeObjectForKey(QString::fromLatin1(key));
    }
    TimeController& window()
    {
        if (!window_)
            window_ = std::make_unique<TimeController>(&host_);
        return *window_;
    }
    // The threshold above the temporary folder's volume's whole size: it is "low" whatever
    // the other programs on a busy machine write there or remove meanwhile.
    void makeTheVolumeLow()
    {
        // The division drops a part of a megabyte, and the added 50 more than makes up for it: a
        // volume of 10000.5 MB gives a threshold of 10050. Free space cannot exceed the total, so
        // it lies below the threshold.
        const qint64 totalMb = QStorageInfo(dir_.path()).bytesTotal() / 1048576;
        defaults().setInteger(QStringLiteral("lowSpaceThresholdInMb"), totalMb + 50);
    }
    // Free-space ticks across a few seconds of a recording, as the 2 s timer would run them.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            window().updateFreeSpace();
            // Runs the event loop, so that a delayed stop of the host can come due between the
            // ticks.
            spin(250);
            window().updateStats();
        }
    }

    QTemporaryDir dir_;
    FakeStatusHost host_;
    ScriptedAlertPresenter alerts_;
    std::unique_ptr<TimeController> window_;
};

TEST(TimerWindowSizes, NumberAndUnitOfAFreeSize)
{
    // A unit is left only above 1024, hence 1024 bytes stay in b and 1048576 bytes read 1024 Kb.
    // The division drops remainders, so 1048577 bytes also come to 1024 Kb and go no further.
    const struct {
        qint64 bytes;
        qint64 number;
        const char* unit;
    } cases[] = {{500, 500, "b"},          {1024, 1024, "b"},        {2048, 2, "Kb"},
                 {1048576, 1024, "Kb"},    {1048577, 1024, "Kb"},    {2097152, 2, "Mb"},
                 {1073741824, 1024, "Mb"}, {2147483648LL, 2, "G"},   {0, 0, "b"}};
    for (const auto& c : cases) {
        const auto [number, unit] = TimeController::sizeAndUnit(c.bytes);
        EXPECT_EQ(number, c.number) << c.bytes;
        EXPECT_EQ(unit, QString::fromLatin1(c.unit)) << c.bytes;
    }
}

// The flags pile up on one host, which makes the order of the steps part of the test. Paused wins
// over the throttle still set beneath it, and Idle wins over both once the recording ends.
TEST_F(TimerWindowTest, TheStatusWordFollowsRecordingThrottleAndPause)
{
    TimeController& w = window();
    EXPECT_EQ(w.recordingStatusText(), QStringLiteral("Idle"));
    host_.setRecording(true);
    ASSERT_TRUE(waitUntil([&] { return w.recordingStatusText() == QStringLiteral("Recording"); }));
    host_.setThrottled(true);
    ASSERT_TRUE(waitUntil([&] { return w.recordingStatusText() == QStringLiteral("Throttled"); }));
    host_.setPaused(true);
    ASSERT_TRUE(waitUntil([&] { return w.recordingStatusText() == QStringLiteral("Paused"); }));
    host_.setRecording(false);
    ASSERT_TRUE(waitUntil([&] { return w.recordingStatusText() == QStringLiteral("Idle"); }));
}

TEST_F(TimerWindowTest, TheStatsTickShowsTheSessionsReadings)
{
    TimeController& w = window();
    host_.session_->diskStage = true;
    host_.camera_ = true;
    // Set by hand, so that the label's text does not depend on the disk; updateStats() is what
    // brings it to the label.
    w.setFreeSpaceString(QStringLiteral("Free space: 3 G"));
    w.updateStats();
    EXPECT_EQ(w.recordingTimeText(), QStringLiteral("00:00:07"));
    EXPECT_EQ(w.diskStageText(), QStringLiteral("Low CPU Mode: On"));
    EXPECT_EQ(w.freeSpaceText(), QStringLiteral("Free space: 3 G"));
    EXPECT_TRUE(w.cameraIndicatorOn());
    EXPECT_FLOAT_EQ(w.captureLoad()->percentage(), 0.25f);
    EXPECT_FLOAT_EQ(w.audioLevel()->percentage(), 0.5f);

    // session() now returns null, and both updates have to cope with that.
    host_.session_.reset(); // no session at all
    host_.camera_ = false;
    w.updateStats();
    w.updateFreeSpace();
    // Run again after updateFreeSpace(), so that the label takes up the newly made text.
    w.updateStats();
    EXPECT_EQ(w.recordingTimeText(), QStringLiteral("00:00:00"));
    EXPECT_EQ(w.diskStageText(), QStringLiteral("Low CPU Mode: Off"));
    EXPECT_EQ(w.freeSpaceText(), QStringLiteral("Free space: N/A"));
    EXPECT_FALSE(w.cameraIndicatorOn());
}

TEST_F(TimerWindowTest, FreeSpaceOfTheMoviesVolumeIsShownAndAPreviewHasNone)
{
    TimeController& w = window();
    w.updateFreeSpace();
    EXPECT_EQ(w.freeSpaceString(), QStringLiteral("Free space: N/A")); // the preview writes no movie
    // Gives the session a movie path and with it a volume to measure.
    host_.record();
    w.updateFreeSpace();
    const auto [number, unit] = TimeController::sizeAndUnit(QStorageInfo(dir_.path()).bytesAvailable());
    EXPECT_EQ(w.freeSpaceString(), QStringLiteral("Free space: %1 %2").arg(number).arg(unit));
    EXPECT_EQ(alerts_.shown().size(), 0);
}

TEST_F(TimerWindowTest, LowSpaceStopsTheRecordingOnceWithOneAlertEvenWhileTheStopTakesTime)
{
    makeTheVolumeLow();
    // With 250 ms a tick, about six ticks fall inside this delay while the host still reports a
    // recording. Each of them finds the space low, and a repeated stop request would raise
    // host_.stops above 1.
    host_.stopDelayMs = 1500; // the asynchronous stop outlasts the alert and several ticks
    alerts_.setAnswers({QStringLiteral("OK")});
    TimeController& w = window();
    host_.record();
    w.updateStats();
    ticks(10);
    // The host clears its recording flag only when the delayed stop is through.
    ASSERT_TRUE(waitUntil([&] { return !host_.recording(); }));
    ticks(3);
    EXPECT_EQ(host_.stops, 1);
    EXPECT_EQ(host_.records, 2); // the start and the one stop: nothing was started again
    ASSERT_EQ(alerts_.shown().size(), 1);
    EXPECT_EQ(alerts_.shown()[0].messageText, QStringLiteral("Recording stopped due to low space"));
    const qint64 threshold = defaults().integerForKey(QStringLiteral("lowSpaceThresholdInMb"));
    EXPECT_EQ(alerts_.shown()[0].informativeText,
              QStringLiteral("The record has been automatically stopped because the free space has dropped below %1Mb.")
                  .arg(threshold));
    // The stop brought back the preview, whose empty file name has no volume.
    EXPECT_EQ(w.freeSpaceString(), QStringLiteral("Free space: N/A"));

    // The next recording is guarded again.
    alerts_.setAnswers({QStringLiteral("OK")});
    host_.record();
    w.updateStats();
    ticks(3);
    ASSERT_TRUE(waitUntil([&] { return !host_.recording(); }));
    // One stop and one alert more than before: the once-only rule counts for each recording, not
    // for the life of the window.
    EXPECT_EQ(host_.stops, 2);
    EXPECT_EQ(alerts_.shown().size(), 2);
}

TEST_F(TimerWindowTest, NoAutomaticStopWhenSwitchedOffButTheTextStillUpdates)
{
    makeTheVolumeLow();
    defaults().setBool(QStringLiteral("stopRecordingWhenLowSpace"), false);
    TimeController& w = window();
    host_.record();
    ticks(3);
    EXPECT_TRUE(host_.recording());
    EXPECT_EQ(host_.stops, 0);
    EXPECT_TRUE(w.freeSpaceString().startsWith(QStringLiteral("Free space: "))) << w.freeSpaceString().toStdString();
    // The volume was measured although nothing was stopped; N/A would mean that the check had been
    // left out altogether.
    EXPECT_NE(w.freeSpaceString(), QStringLiteral("Free space: N/A"));
    EXPECT_EQ(alerts_.shown().size(), 0);
}

// A volume of its own that the recording fills: 1004 MB, the movie grows by 3 MB a tick; the
// stop comes at the first tick below 1000 MB free and no later.
TEST_F(TimerWindowTest, AFillingVolumeStopsTheRecordingBeforeItIsFull)
{
    QTemporaryDir mountPoint;
    ASSERT_TRUE(mountPoint.isValid());
    // Mounting normally needs root rights; where it fails the test is skipped, not failed.
    const int rc = QProcess::execute(QStringLiteral("mount"),
                                     {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                      QStringLiteral("size=1004m"), QStringLiteral("tmpfs"), mountPoint.path()});
    if (rc != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    // Unmounts on every way out, including an ASSERT that returns early. Locals go in reverse
    // order: the movie file declared below closes first, then the volume is unmounted, and last
    // the temporary folder is removed.
    struct Unmount {
        QString path;
        ~Unmount() { QProcess::execute(QStringLiteral("umount"), {path}); }
    } unmount{mountPoint.path()};

    host_.movie = QDir(mountPoint.path()).filePath(QStringLiteral("Recording_1.mov"));
    alerts_.setAnswers({QStringLiteral("OK")});
    TimeController& w = window();
    host_.record();
    QFile movie(host_.movie);
    ASSERT_TRUE(movie.open(QIODevice::WriteOnly));
    const QByteArray chunk(3 * 1048576, 'x');
    int ticksBeforeStop = 0;
    // Eight ticks write 24 MB at most, so if no stop came the loop would still end, and the check
    // after it would fail.
    for (int i = 0; i < 8 && host_.recording(); ++i) {
        ASSERT_EQ(movie.write(chunk), chunk.size());
        // Empties QFile's buffer into the file system; otherwise the free space would not yet have
        // dropped when it is measured.
        movie.flush();
        w.updateFreeSpace();
        spin(300);
        // Counts only ticks that the recording outlived; the tick that stops it is left out.
        if (host_.recording())
            ++ticksBeforeStop;
    }
    EXPECT_FALSE(host_.recording());
    EXPECT_EQ(ticksBeforeStop, 1); // 1001 MB free, then 998 MB: stopped
    EXPECT_EQ(host_.stops, 1);
    EXPECT_EQ(alerts_.shown().size(), 1);
}

} // namespace
