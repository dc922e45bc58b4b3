// What the status displays and the graphics benchmark read of a real main window controller over
// a presets store of the real model, with a session whose preroll, load and frame count the test
// sets: the benchmark's run (with a clock the test moves), the status item's countdown state, and
// the performance window following a stopped recording.
#include "support/PresetFixture.h"

#include "MainWindowStatusHost.h"
#include "MenuBarController.h"
#include "PerformanceMonitor.h"
#include "Recording.h"
#include "UserPresetsControllerRecordHost.h"

#include "GraphicsTestController.h"
#include "support/QuietSession.h"
#include "PreferencesController.h"
#include "StatusHost.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "Watermark.h"
#include "VMRAlert.h"

#include <QScopeGuard>

using namespace preset_test;

namespace {

// Stands in as both the session and its readings. The members are read at each call, so a test can
// change them in the middle of a run.
class LoadedSession : public QuietSession, public SessionReadings {
public:
    double loadValue = 0.25;
    qint64 frames = 0;
    bool preroll = false;
    bool prerollCompleted() const override { return preroll; }
    // SessionReadings
    QString recordingTime() const override { return QStringLiteral("00:00:07"); }
    double load() const override { return loadValue; }
    float globalAudioLevel() const override { return 0; }
    bool diskStageOn() const override { return false; }
    QString recordingFilename() const override { return {}; }
    qint64 totalUsedFrames() const override { return frames; }
};

class MainWindowStatusTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        PreferencesController::initialize();
        UserDefaults::standard().removeObjectForKey(QStringLiteral("lastUsedPresetID"));
        mine_ = newPreset(QStringLiteral("Mine"));
        // storedNames() reads the file through another context, so the preset has to be written
        // before it can be seen there.
        save();
        controller_ = std::make_unique<UserPresetsController>(nullptr, nullptr);
        controller_->presetsController().setManagedObjectContext(context_.get());
        controller_->presetsController().fetch();
        controller_->switchToPreset(mine_);
        auto session = std::make_unique<LoadedSession>();
        // The controller takes ownership in setCapture; this plain pointer stays only to let tests
        // change the readings and is invalid once the controller is gone.
        session_ = session.get();
        controller_->setCapture(std::move(session));
        test_ = std::make_unique<GraphicsTestController>(controller_.get());
        // With the timer off, time passes only through tick(), which keeps the number of samples
        // and the measured time exact.
        test_->setTimerEnabled(false);
        test_->setClock([this] { return now_; });
        // The idle figure decides the expected load: 100 - 60 gives the 40.00% in the report,
        // whereas 50 + 10 would give 60.
        test_->setProcessorSampler([this] { return QList<ProcessorUsage>{{50, 10, idle_}}; });
    }
    void TearDown() override
    {
        // The benchmark holds a plain pointer to the controller, and the controller uses the base
        // fixture's context, so they are taken down in that order.
        test_.reset();
        controller_.reset();
        PresetStoreTest::TearDown();
    }
    // Names of the presets as a fresh context reads them from the store file.
    QStringList storedNames()
    {
        // A separate context sees only what was saved, so unsaved changes in context_ cannot make
        // a test pass.
        std::unique_ptr<ObjectContext> other;
        store_test::open(QStringLiteral("DataModel.momd"), storePath(), other);
        QStringList names;
        for (Preset* p : store_test::fetchAll<Preset>(*other, QStringLiteral("Preset"), QStringLiteral("name")))
            names.append(p->name());
        return names;
    }
    void tick(double seconds = 1.0)
    {
        // The clock moves before the handler runs, so the first tick after a start at 100 sees
        // 101, one second elapsed.
        now_ += seconds;
        test_->testTimer();
    }

    Preset* mine_ = nullptr;
    LoadedSession* session_ = nullptr;
    std::unique_ptr<UserPresetsController> controller_;
    std::unique_ptr<GraphicsTestController> test_;
    double now_ = 100.0;
    long idle_ = 60;
};

} // namespace

TEST_F(MainWindowStatusTest, RunsOnAFullScreenTestPresetAndEndsAfterTheFifteenthTick)
{
    test_->startTest();
    ASSERT_TRUE(test_->testRunning());
    Preset* testing = controller_->currentPreset();
    ASSERT_NE(testing, mine_);
    EXPECT_EQ(testing->name(), QStringLiteral("Testing"));
    EXPECT_FALSE(testing->factorySetting());
    EXPECT_EQ(testing->captureArea(), QRectF(0, 0, 1440, 900));
    EXPECT_EQ(testing->videoSize(), QSizeF(1280, 720));
    EXPECT_FALSE(testing->captureMicEnabled() || testing->recordSystemAudio() || testing->captureCameraEnabled());
    ASSERT_EQ(testing->watermarks().size(), 1);
    EXPECT_EQ(testing->watermarks().first()->url(), Preset::defaultWatermarkFilename());
    EXPECT_FALSE(controller_->limitPreviewRate());
    // The test preset is saved in the store while the benchmark runs, so the end of the run has to
    // delete it from there as well as switch back.
    EXPECT_EQ(storedNames(), (QStringList{QStringLiteral("Mine"), QStringLiteral("Testing")}));

    // Fourteen ticks bring the elapsed time to exactly 14 s. The limit must be exceeded, so the
    // run goes on until the fifteenth tick.
    for (int i = 1; i <= 14; ++i)
        tick();
    EXPECT_TRUE(test_->testRunning()) << "14 s is not yet over 14 s";
    // Set just before the last tick, so the total must be read at the end of the run: 375 frames
    // over 15 s make 25 per second.
    session_->frames = 375;
    tick();
    EXPECT_FALSE(test_->testRunning());
    EXPECT_EQ(controller_->currentPreset(), mine_);
    EXPECT_TRUE(controller_->limitPreviewRate());
    EXPECT_EQ(storedNames(), QStringList{QStringLiteral("Mine")});
    const QStringList expected{QStringLiteral("Test time: 15.00s"), QStringLiteral("Total number of frames captured: 375"),
                               QStringLiteral("Average FPS: 25.000"), QStringLiteral("Average CPU time: 40.00%"),
                               QStringLiteral("Average capture load: 25.00%")};
    // Only the first five lines are compared; whatever follows them in the report is left open.
    EXPECT_EQ(test_->report().mid(0, 5), expected);
}

TEST_F(MainWindowStatusTest, AStopByHandReportsItsTimeAndRestoresThePreset)
{
    test_->startTest();
    for (int i = 0; i < 5; ++i)
        tick();
    test_->stopTest();
    EXPECT_FALSE(test_->testRunning());
    // Five ticks move the clock from 100 to 105. value(0) gives an empty string for an empty
    // report, so a missing line fails the comparison instead of reading out of range.
    EXPECT_EQ(test_->report().value(0), QStringLiteral("Test time: 5.00s"));
    EXPECT_EQ(controller_->currentPreset(), mine_);
    EXPECT_EQ(storedNames(), QStringList{QStringLiteral("Mine")});
    // A second stop, or a tick after the end, changes nothing.
    test_->stopTest();
    tick();
    EXPECT_EQ(controller_->currentPreset(), mine_);
}

TEST_F(MainWindowStatusTest, EveryIntervalOfOneReadingCounts)
{
    test_->startTest();
    // Replaced after the start, so the fixture's 40% must not have been counted already: (10 + 50)
    // / 2 is 30, while a 40 from the start would make it 33.3.
    test_->setProcessorSampler([] { return QList<ProcessorUsage>{{5, 5, 90}, {30, 20, 50}}; });
    tick();
    // Busy 10 and 50: both in the average, neither alone.
    EXPECT_DOUBLE_EQ(test_->averageCpu(), 30.0);
    test_->stopTest();
}

TEST_F(MainWindowStatusTest, WithoutAPresetsStoreNothingStarts)
{
    // Only the controller lets go of the context; the fixture still owns it, so mine_ stays valid
    // for the comparison below.
    controller_->presetsController().setManagedObjectContext(nullptr);
    test_->startTest();
    EXPECT_FALSE(test_->testRunning());
    EXPECT_EQ(controller_->currentPreset(), mine_);
}

TEST_F(MainWindowStatusTest, WithTheLivePreviewTurnedOffNothingStartsAndTheUserIsTold)
{
    ScriptedAlertPresenter alerts;
    VMRAlert::setPresenter(&alerts);
    // Declared after alerts, so it runs first on leaving and the presenter is cleared before the
    // object it points to is destroyed. It also runs when an assertion ends the test early.
    auto restore = qScopeGuard([] {
        VMRAlert::setPresenter(nullptr);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("capturePreview"));
    });
    UserDefaults::standard().setBool(QStringLiteral("capturePreview"), false);
    test_->startTest();
    EXPECT_FALSE(test_->testRunning());
    EXPECT_TRUE(test_->report().isEmpty()) << "a report of nothing measured";
    EXPECT_EQ(controller_->currentPreset(), mine_);
    EXPECT_EQ(storedNames(), QStringList{QStringLiteral("Mine")});
    // Fatal, because the next line takes the first alert and there must be one.
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_TRUE(alerts.shown().first().informativeText.contains(QLatin1String("live preview")));
}

TEST_F(MainWindowStatusTest, TheStatusItemShowsTheCountdownUntilTheRecordingsPrerollIsOver)
{
    MainWindowStatusHost host(controller_.get());
    MenuBarController item(&host);
    int told = 0;
    // Counts the notifications for this key, not the changes of the value; the two differ in the
    // third case below.
    controller_->addObserver(QStringLiteral("prerolling"), [&told](const Observable::Change&) { ++told; });
    struct Case {
        bool recording, prerollCompleted;
        bool prerolling;
        const char* icon;
        const char* time;
    } cases[] = {
        {false, false, false, "warning-off", "00:00:07"},
        {true, false, true, "preroll", "00:00:00"},
        {true, true, false, "allgood", "00:00:07"},
        {false, true, false, "warning-off", "00:00:07"},
    };
    for (const Case& c : cases) {
        // Set before setRecording, so that whatever reacts to the change already finds the preroll
        // state of this case.
        session_->preroll = c.prerollCompleted;
        controller_->setRecording(c.recording);
        EXPECT_EQ(controller_->prerolling(), c.prerolling) << c.recording << c.prerollCompleted;
        EXPECT_EQ(controller_->valueForKey(QStringLiteral("prerolling")).toBool(), c.prerolling);
        item.updateIcon();
        EXPECT_EQ(MenuBarController::iconName(item.icon()), QString::fromLatin1(c.icon)) << c.recording << c.prerollCompleted;
        EXPECT_EQ(item.timeText(), QString::fromLatin1(c.time));
    }
    // Only the second and fourth cases change the recording flag. In the third, prerolling turns
    // false because the session's answer changed, and nobody is told, so the value has to be
    // worked out on each read.
    EXPECT_EQ(told, 2) << "told at the start and at the end of the recording";
}

TEST_F(MainWindowStatusTest, ThePerformanceWindowFollowsAStoppedRecordingUnlessItWasAborted)
{
    Recording::registerClasses();
    std::unique_ptr<ObjectContext> recordings;
    store_test::open(QStringLiteral("Recordings.momd"), dir_.path() + QStringLiteral("/GlimtraRecordings.xml"), recordings);
    Recording* kept = Recording::createWithMovie(dir_.path() + QStringLiteral("/Kept.mov"), recordings.get());
    Recording* aborted = Recording::createWithMovie(dir_.path() + QStringLiteral("/Aborted.mov"), recordings.get());
    aborted->setAborted(true);

    UserPresetsControllerRecordHost recordHost(*controller_);
    MainWindowStatusHost host(controller_.get(), &recordHost);
    PerformanceMonitor monitor(&host);
    // Closes the circle: the monitor reads through host, host was given recordHost, and recordHost
    // needs the monitor to pass arriving recordings on. The monitor can therefore be set only
    // after all three exist.
    recordHost.setPerformanceMonitor(&monitor);
    recordHost.recordingArrived(kept);
    EXPECT_TRUE(monitor.monitorRecording());
    // Comes after the kept recording on purpose: an aborted one must clear what the monitor was
    // showing, not merely fail to be shown.
    recordHost.recordingArrived(aborted);
    EXPECT_FALSE(monitor.monitorRecording());
}
