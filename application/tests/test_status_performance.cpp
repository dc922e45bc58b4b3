// The performance monitor: indicator maxima that only rise, values capped at the maximum, the
// watched recording (its name, "Not found", back to the session when aborted or finished), the
// task summary of the preset, and the timer that follows the window.

#include "LevelIndicator.h"
#include "PerformanceMonitor.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "support/PresetFixture.h"
#include "test_recordings_support.h"
#include "test_status_support.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

using Readings = PerformanceMonitor::Readings;

// Leaves the other fields of Readings, such as the load factor and the disk stage, at their
// defaults, so a test built on it exercises the three queue indicators alone.
Readings queues(int preCompress, int gl, int idle, bool running = true)
{
    Readings r;
    r.preCompressFrames = preCompress;
    r.glFrames = gl;
    r.idleFrames = idle;
    r.running = running;
    return r;
}

class PerformanceMonitorTest : public ::testing::Test {
protected:
    // Set before a test makes its monitor, because the timer follows this setting: the hiding test
    // expects a timer at rest right after construction. TearDown removes the key so that no later
    // test inherits it.
    void SetUp() override { UserDefaults::standard().setBool(QStringLiteral("showPerformancePanel"), false); }
    void TearDown() override { UserDefaults::standard().removeObjectForKey(QStringLiteral("showPerformancePanel")); }
    FakeStatusHost host_;
};

TEST_F(PerformanceMonitorTest, RaisedMaximaNeverShrinkAndValuesAreCappedAtTheMaximum)
{
    PerformanceMonitor monitor(&host_);
    // Read from the indicator rather than written down, so the overflow check further on holds
    // whatever maximum the monitor gives it.
    const double idleMax = monitor.idleIndicator()->maxValue();
    // One monitor takes the rows in turn, so their order matters. Row 1 raises both maxima to 40,
    // row 3 lifts only the compress queue to 60 because its gl count is 10, and row 4 empties both
    // queues while the maxima stay at 60 and 40.
    const struct {
        int preCompress, gl, idle;
        double compressMax, compressShown, glMax, glShown;
    } steps[] = {
        {40, 40, 0, 40, 40, 40, 40},
        {5, 3, 0, 40, 5, 40, 3},
        {60, 10, 0, 60, 60, 40, 10},
        {0, 0, 0, 60, 0, 40, 0},
    };
    for (const auto& s : steps) {
        monitor.updateState(queues(s.preCompress, s.gl, s.idle));
        EXPECT_EQ(monitor.compressIndicator()->maxValue(), s.compressMax) << s.preCompress;
        EXPECT_EQ(monitor.compressIndicator()->value(), s.compressShown) << s.preCompress;
        EXPECT_EQ(monitor.inflightIndicator()->maxValue(), s.glMax) << s.gl;
        EXPECT_EQ(monitor.inflightIndicator()->value(), s.glShown) << s.gl;
    }
    // The compress queue's levels sit at its maximum; the others' at 0.8 and 0.9 of it.
    EXPECT_EQ(monitor.compressIndicator()->warningValue(), 60);
    EXPECT_EQ(monitor.compressIndicator()->criticalValue(), 60);
    // The in-flight maximum stands at 40 after the steps, so the levels are 0.8 * 40 = 32 and 0.9
    // * 40 = 36.
    EXPECT_DOUBLE_EQ(monitor.inflightIndicator()->warningValue(), 32);
    EXPECT_DOUBLE_EQ(monitor.inflightIndicator()->criticalValue(), 36);

    // A non-raising indicator shows a higher value at its maximum.
    monitor.updateState(queues(0, 0, int(idleMax * 5)));
    EXPECT_EQ(monitor.idleIndicator()->maxValue(), idleMax);
    EXPECT_EQ(monitor.idleIndicator()->value(), idleMax);
    Readings load;
    // A factor of 1.7 would read as 170 percent; the indicator must stop at 100.
    load.loadFactor = 1.7;
    monitor.updateState(load);
    EXPECT_EQ(monitor.captureLoadIndicator()->value(), 100);
}

TEST_F(PerformanceMonitorTest, TheNameTellsPreviewFromRecordingAndTheDiskQueueFollowsTheDiskStage)
{
    PerformanceMonitor monitor(&host_);
    monitor.updateState(Readings{});
    EXPECT_EQ(monitor.nameText(), QStringLiteral("-- Preview --"));
    EXPECT_FALSE(monitor.diskIndicator()->isEnabled());
    // Written straight to the field, so no change notification goes out; the monitor learns of it
    // from the updateState() call below.
    host_.recording_ = true;
    Readings r;
    r.diskStageOn = true;
    r.usingDMA = true;
    monitor.updateState(r);
    EXPECT_EQ(monitor.nameText(), QStringLiteral("-- Recording --"));
    EXPECT_TRUE(monitor.diskIndicator()->isEnabled());
    EXPECT_TRUE(monitor.dmaLamp());
}

TEST_F(PerformanceMonitorTest, HidingStopsTheTimerAndShowingRestartsIt)
{
    PerformanceMonitor monitor(&host_);
    EXPECT_FALSE(monitor.timerRunning());
    UserDefaults::standard().setBool(QStringLiteral("showPerformancePanel"), true);
    // Polled, so the test holds whether the monitor reacts to the setting at once or only after
    // some events have run.
    ASSERT_TRUE(waitUntil([&] { return monitor.timerRunning(); }));
    UserDefaults::standard().setBool(QStringLiteral("showPerformancePanel"), false);
    ASSERT_TRUE(waitUntil([&] { return !monitor.timerRunning(); }));
    monitor.show();
    EXPECT_TRUE(monitor.timerRunning());
    // QWidget::hide() is not virtual, so the qualified call runs the base version even if the
    // monitor declares its own.
    monitor.QWidget::hide(); // hidden some other way: the next refresh stops the timer
    monitor.updateState(Readings{});
    EXPECT_FALSE(monitor.timerRunning());
}

// Adds the hidden panel to a real recordings store. The base is set up first and torn down last,
// so context_ and dir_ exist for as long as a test uses them.
class PerformanceMonitorRecordingTest : public recordings_test::RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        UserDefaults::standard().setBool(QStringLiteral("showPerformancePanel"), false);
    }
    void TearDown() override
    {
        UserDefaults::standard().removeObjectForKey(QStringLiteral("showPerformancePanel"));
        RecordingsStoreTest::TearDown();
    }
    FakeStatusHost host_;
};

TEST_F(PerformanceMonitorRecordingTest, AWatchedRecordingShowsItsNameUntilAbortedOrFinished)
{
    PerformanceMonitor monitor(&host_);
    Recording* recording = Recording::createWithMovie(dir_.filePath(QStringLiteral("Recording_3.mov")), context_.get());
    ASSERT_NE(recording, nullptr);
    monitor.switchToRecording(recording);
    monitor.updateState(queues(0, 0, 0, /*running=*/true));
    // The host is not recording, so the session alone would give the preview text; the name can
    // only come from the watched recording.
    EXPECT_EQ(monitor.nameText(), QStringLiteral("Recording_3.mov"));
    EXPECT_FALSE(monitor.desiredIndicator()->isEnabled());
    EXPECT_EQ(monitor.captureLoadIndicator()->maxValue(), 100);
    EXPECT_TRUE(monitor.monitorRecording());

    recording->setAborted(true);
    monitor.updateState(); // at once back to the session
    EXPECT_FALSE(monitor.monitorRecording());
    EXPECT_EQ(monitor.nameText(), QStringLiteral("-- Preview --"));
    EXPECT_TRUE(monitor.desiredIndicator()->isEnabled());

    // A recording with no file name; its pipeline then stops: watched no longer.
    Recording* nameless = Recording::createWithMovie(dir_.filePath(QStringLiteral("Gone.mov")), context_.get());
    ASSERT_NE(nameless, nullptr);
    // Emptied after creation, because createWithMovie() is what needs a path.
    nameless->setFilename(QString());
    monitor.switchToRecording(nameless);
    // A pipeline that no longer runs but is still stopping keeps the recording watched. Only the
    // later reading, with both flags false, ends the watch.
    Readings stopping = queues(0, 0, 0, false);
    stopping.stopping = true;
    monitor.updateState(stopping);
    EXPECT_EQ(monitor.nameText(), QStringLiteral("Not found"));
    EXPECT_TRUE(monitor.monitorRecording());
    monitor.updateState(queues(0, 0, 0, false));
    EXPECT_FALSE(monitor.monitorRecording());

    monitor.switchToRecording(recording);
    // Switching to null ends the watch directly, with no updateState() in between.
    monitor.switchToRecording(nullptr);
    EXPECT_FALSE(monitor.monitorRecording());
}

class PerformanceMonitorPresetTest : public preset_test::PresetStoreTest {};

TEST_F(PerformanceMonitorPresetTest, TheTaskSummaryGivesOutputSizeAndCaptureArea)
{
    FakeStatusHost host;
    UserDefaults::standard().setBool(QStringLiteral("showPerformancePanel"), false);
    Preset* preset = newPreset();
    // Fractions on purpose: the summary cuts them off, so 1280.7 gives 1280 and 1920.9 gives 1920,
    // where rounding would give 1281 and 1921.
    preset->setVideoSize(QSizeF(1280.7, 720.2));
    preset->setCaptureArea(QRectF(0, 0, 1920.9, 1080.5));
    host.preset = preset;
    PerformanceMonitor monitor(&host);
    monitor.updateState(Readings{});
    EXPECT_EQ(monitor.taskSummaryText(), QStringLiteral("1280x720 from capture area 1920x1080"));
    EXPECT_EQ(monitor.videoSummaryText(), preset->videoSettingsDescription());
    // Removed here because this fixture has no TearDown of its own for the key.
    UserDefaults::standard().removeObjectForKey(QStringLiteral("showPerformancePanel"));
}

} // namespace
