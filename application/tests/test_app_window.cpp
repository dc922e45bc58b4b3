// The main window controller against a presets store of the real model and sessions whose stops
// the tests decide: the window's assembly, the start-up selection, the presets menu, the output
// menu's synchronisation, the preview session's start, stop and rate, and the quit sequence.
#include "support/PresetFixture.h"
#include "TestSupport.h"

#include "AllAdvancedOptionsViewController.h"
#include "CVPBPreviewController.h"
#include "GlimtraAppDelegate.h"
#include "MainWindow.h"
#include "MainWindowSession.h"
#include "MediaBrowserController.h"
#include "MenuKeyEquivalents.h"
#include "NSButton+VMRLayerGoodness.h"
#include "NSScreen+FrameUnion.h"
#include "SelectionLayer.h"
#include "CALayer+Additions.h"
#include "Layer.h"
#include "MicrophoneSettingsController.h"
#include "OutputSettingsController.h"
#include "CaptureSettingsController.h"
#include "SettingsPanes.h"
#include "VMRAnimatedTwoPaneView.h"
#include "VMRSegmentedControl.h"
#include "WidthHeightController.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "PreferencesController.h"
#include "PreviewView.h"
#include "RawFrame.h"
#include "RecordingsBarServices.h"
#include "UserDefaults.h"
#include "PresetsEditorController.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"
#include "VMRToolbar.h"
#include "VMRToolbarButtonCell.h"

#include "NotificationCenter.h"

#include <QAction>
#include <QTest>
#include <QApplication>
#include <QScreen>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QAbstractButton>
#include <QKeyEvent>
#include <QMenuBar>
#include <QTableView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

using namespace preset_test;

namespace {

// Drives the real window controller with fake sessions, scripted alerts and the fixture's presets
// store, mostly by calling it or triggering its actions and then reading the window, the preset or
// a shared log. The controller makes sessions through a factory that the fixture replaces; each
// fake writes to one SessionLog, which outlives it. A stop is answered when the test chooses, so
// the states between asking and stopping can be examined. Work the controller does later needs the
// event loop, which the tests turn for a set time or until a condition holds.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    // Sleeping would hold back the timers and queued calls that the tests wait for, so events are
    // handled until the time is up. A slow handler can make the wait longer than asked, never
    // shorter.
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// What the sessions of one test were asked.
struct SessionLog {
    // Counts the sessions constructed with this log, over all controllers of one test, so
    // replacing a session shows as a step from 1 to 2.
    int made = 0;
    int rebuilds = 0;
    int shutdowns = 0;
    bool observersEnabled = true;
    // No test expects a negative rate, so a rate that was never set fails the comparison.
    double desiredRate = -1;
    float idealRate = 25;
    bool paused = false;
    // Has three states: empty queues the answer, true succeeds and false fails before stopAsync
    // returns.
    std::optional<bool> stopAnswersAtOnce; // else the test answers through pendingStops
    // Each entry keeps the controller's callbacks until the test calls it. An entry dropped
    // without a call is a stop that never answers.
    QList<std::function<void(bool ok)>> pendingStops; // call with true for success
};

// Keeps no state of its own: everything goes to the shared log, so a test can still read it after
// the controller has destroyed the session.
class FakeSession : public MainWindowSession {
public:
    explicit FakeSession(std::shared_ptr<SessionLog> log) : log_(std::move(log))
    {
        ++log_->made;
        // The flag describes the newest session. Without this reset, a false set on the previous
        // session would be taken for the state of its successor.
        log_->observersEnabled = true;
    }
    void schedulePipelineRebuildInFuture() override { ++log_->rebuilds; }
    void cancelPipelineRebuild() override {}
    void doingShutdown() override { ++log_->shutdowns; }
    void stopAsync(std::function<void(Recording*)> success, std::function<void(const VMRError&)> failure) override
    {
        // The callbacks are captured by value because the answer may be given long after stopAsync
        // has returned. Success passes a null recording; failure carries an error whose
        // description the alert is expected to show.
        auto answer = [success, failure](bool ok) {
            if (ok)
                success(nullptr);
            else
                failure(VMRError{QStringLiteral("Capture"), 1, {{kErrorDescriptionKey, QStringLiteral("The stop failed")}}});
        };
        if (log_->stopAnswersAtOnce)
            answer(*log_->stopAnswersAtOnce);
        else
            log_->pendingStops.append(answer);
    }
    bool paused() const override { return log_->paused; }
    // Pausing is a toggle, so asking twice resumes. The controller therefore has to look at
    // paused() before it calls this, and a superfluous call shows up as the wrong state.
    void pause() override { log_->paused = !log_->paused; }
    float idealPreviewRate() const override { return log_->idealRate; }
    void setDesiredCaptureRate(double rate) override { log_->desiredRate = rate; }
    void setObserversEnabled(bool enabled) override { log_->observersEnabled = enabled; }
    void setupCamera() override {}
    void restartAudioRecorder() override {}
    void synchronizeWatermarkCompositorsWithPreset() override {}
    void forceCaptureAreaRecalculation() override {}
    void preventSleepChanged() override {}

private:
    std::shared_ptr<SessionLog> log_;
};

class FakeUploader : public UploaderClientService {
public:
    // The one switch the tests turn: with it set, a quit has uploader work to ask about.
    bool busy = false;
    int cancels = 0;
    bool uploaderAvailable() const override { return true; }
    bool isCurrentlyDoingWork() const override { return busy; }
    void cancelAllOperations() override { ++cancels; }
    int numberOfMediaObjects() const override { return 0; }
    QString newMediaObject(const QString&, const QString&) override { return {}; }
    void selectMediaObject(const QString&) override {}
    void showUploaderUI() override {}
};

class MainWindowTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        PreferencesController::initialize();
        VMRAlert::setPresenter(&alerts_);
        // The defaults outlive a test, so keys left by an earlier one would change the start. They
        // are removed rather than set to false because for killMenu the mere presence of a value
        // counts.
        for (const char* key : {"lastUsedPresetID", "firstTimeStarted", "killMenu", "showCapturePreview", "capturePreview"})
            UserDefaults::standard().removeObjectForKey(QString::fromLatin1(key));
        // The upper limit for the preview's rate; the rate test relies on this 12.
        UserDefaults::standard().setObject(QStringLiteral("maxFpsDuringPreview"), 12);
    }
    void TearDown() override
    {
        // The controller holds a plain pointer to the fixture's context and may show alerts, so it
        // goes before both the presenter and the store.
        controller_.reset();
        VMRAlert::setPresenter(nullptr);
        // A quit the test's delegate queued ends with the test: run later, it would end the
        // event loop of every dialog of the tests after it.
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        PresetStoreTest::TearDown();
    }

    // A controller over the fixture's store, with fake sessions; the window is assembled.
    UserPresetsController& makeController(GlimtraAppDelegate* delegate = nullptr)
    {
        // The new controller is built before the assignment destroys the old one. Tests that make
        // several reset controller_ first, so that two never listen to the same settings and
        // store.
        controller_ = std::make_unique<UserPresetsController>(delegate, nullptr);
        controller_->presetsController().setManagedObjectContext(context_.get());
        // The factory captures a copy of the shared pointer and not the fixture, so the log lives
        // as long as the factory does.
        auto log = log_;
        controller_->setSessionFactory([log](UserPresetsController&, bool, const QString&) {
            return std::make_unique<FakeSession>(log);
        });
        // At 50 ms between tries, a wait of 200 ms leaves room for several retries. This, the
        // context and the factory are set before awakeFromNib, so the window is assembled with
        // them in place.
        controller_->setPreviewRetryDelay(0.05);
        controller_->awakeFromNib();
        return *controller_;
    }
    // Started with its window shown, as the start-up sequence does.
    UserPresetsController& startController(GlimtraAppDelegate* delegate = nullptr)
    {
        UserPresetsController& c = makeController(delegate);
        c.showMainWindow();
        c.applicationStarted();
        return c;
    }
    void addPresets(const QStringList& names)
    {
        for (const QString& n : names)
            newPreset(n);
        // Saved at once, so that the presets are in the store before a controller is made to load
        // them.
        save();
    }
    QStringList presetsMenuTitles() const
    {
        QStringList titles;
        // The presets, not the separator and the editor's item after them.
        for (QAction* a : controller_->mainWindow()->presetsMenu->actions())
            if (a->isCheckable())
                titles.append(a->text());
        return titles;
    }

    ScriptedAlertPresenter alerts_;
    std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
    std::unique_ptr<UserPresetsController> controller_;
};

} // namespace

TEST_F(MainWindowTest, ToolbarTogglesTakeTheSizesOfTheToolbarsSizeMode)
{
    UserPresetsController& c = makeController();
    MainWindow& w = *c.mainWindow();
    // Widths differ from button to button while the height depends on the mode alone: 19 with
    // icons of 16 and 25 with icons of 32.
    struct Case {
        QSize iconSize;
        QSize mic, sysAudio, keyboard, camera;
    } cases[] = {
        {QSize(16, 16), {36, 19}, {37, 19}, {39, 19}, {38, 19}},
        {QSize(32, 32), {40, 25}, {42, 25}, {44, 25}, {44, 25}},
    };
    for (const Case& k : cases) {
        w.toolbar->setSizeMode(k.iconSize); // tells the controller through toolbarSizeChanged
        EXPECT_EQ(w.micButton->size(), k.mic) << k.iconSize.width();
        EXPECT_EQ(w.sysAudioButton->size(), k.sysAudio);
        EXPECT_EQ(w.keyboardButton->size(), k.keyboard);
        EXPECT_EQ(w.cameraButton->size(), k.camera);
    }
    // A view that is no toolbar item is left alone.
    QLabel stray;
    stray.resize(10, 10);
    c.setItemWithFor(&stray, 50, 50);
    EXPECT_EQ(stray.size(), QSize(10, 10));
}

TEST_F(MainWindowTest, AdvancedPaneIsNinetyPointsWiderThanItsLongestTextWithinLimits)
{
    // The width is the text plus 90, cut to a whole number and held between 280 and 800. So 190
    // lands exactly on the lower limit, 250.7 gives 340.7 and thus 340, 709.9 gives 799 and not
    // 800, and 900 would give 990 but stops at 800.
    struct Case {
        double text;
        int width;
    } cases[] = {{0, 280}, {100, 280}, {190, 280}, {250.7, 340}, {709.9, 799}, {900, 800}};
    for (const Case& k : cases)
        EXPECT_EQ(UserPresetsController::clampAdvancedWidth(k.text), k.width) << k.text;

    QWidget pane;
    // The labels sit one level below the pane, so a search of its direct children alone would miss
    // them.
    auto* inner = new QWidget(&pane);
    new QLabel(QStringLiteral("short"), inner);
    auto* longest = new QLabel(QString(200, u'W'), inner);
    const int expected = UserPresetsController::clampAdvancedWidth(
        QFontMetricsF(QApplication::font("QLabel")).horizontalAdvance(longest->text()));
    // Makes sure the long text really reaches the upper limit in the font at hand before the
    // measured pane is compared with it.
    EXPECT_EQ(expected, 800);
    EXPECT_EQ(UserPresetsController::calculateWidthForAdvanced(&pane), expected);
}

TEST_F(MainWindowTest, TheWindowIsCentredOnlyOnTheFirstStart)
{
    // The flag is used up by the first assembly, which centres the window and clears it. The
    // second controller finds it false and leaves the window elsewhere.
    UserDefaults::standard().setBool(QStringLiteral("firstTimeStarted"), true);
    makeController();
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect g = controller_->mainWindow()->geometry();
    // Two pixels are allowed because the centre of an odd width is rounded.
    EXPECT_LE(std::abs(g.center().x() - avail.center().x()), 2);
    EXPECT_FALSE(UserDefaults::standard().boolForKey(QStringLiteral("firstTimeStarted")));

    controller_.reset();
    makeController();
    EXPECT_NE(controller_->mainWindow()->geometry().center(), avail.center());
}

TEST_F(MainWindowTest, StressTestItemsStayOnlyWhenTheKillMenuSettingExists)
{
    // The unset case has to come first, since a value stored in one round stays for the next. The
    // false case shows that the setting's existence decides, not its value.
    for (const QVariant& setting : {QVariant(), QVariant(false), QVariant(true)}) {
        if (setting.isValid())
            UserDefaults::standard().setObject(QStringLiteral("killMenu"), setting);
        makeController();
        const MainWindow& w = *controller_->mainWindow();
        EXPECT_EQ(w.debugMenu->actions().contains(w.killMenuSeparator), setting.isValid()) << setting.toString().toStdString();
        EXPECT_TRUE(w.debugMenu->actions().contains(w.forceRebuildAction));
        // The stress tests go with the separator; the benchmark and the compressor report stay.
        for (QAction* stress : {w.killPipelineAction, w.stopThePainAction, w.killViaRecordingAction,
                                w.stopContinuousRecordingAction, w.countdownTestAction})
            EXPECT_EQ(w.debugMenu->actions().contains(stress), setting.isValid()) << stress->text().toStdString();
        for (QAction* kept : {w.startGraphicsTestAction, w.stopGraphicsTestAction, w.sendCompressorInfoAction})
            EXPECT_TRUE(w.debugMenu->actions().contains(kept)) << kept->text().toStdString();
        controller_.reset();
    }
}

TEST_F(MainWindowTest, StartUpSelectsTheLastUsedPresetElseTheDefaultElseTheFirst)
{
    // Made out of order and in mixed case, so neither the order of creation nor a comparison by
    // letter codes, which puts capitals first, gives the expected menu.
    addPresets({"beta", "Capture for web", "Gamma", "alpha 2", "Alpha"});
    struct Case {
        QVariant lastUsed;
        QString selected;
    } cases[] = {
        {QStringLiteral("Gamma"), QStringLiteral("Gamma")},
        {QStringLiteral("Renamed since"), QStringLiteral("Capture for web")},
        {QVariant(), QStringLiteral("Capture for web")},
    };
    for (const Case& k : cases) {
        if (k.lastUsed.isValid())
            UserDefaults::standard().setObject(QStringLiteral("lastUsedPresetID"), k.lastUsed);
        else
            UserDefaults::standard().removeObjectForKey(QStringLiteral("lastUsedPresetID"));
        startController();
        ASSERT_TRUE(controller_->currentPreset());
        EXPECT_EQ(controller_->currentPreset()->name(), k.selected);
        // The choice is written back: after a start with "Renamed since", which names no preset,
        // the setting holds "Capture for web".
        EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("lastUsedPresetID")), k.selected);
        EXPECT_EQ(controller_->mainWindow()->windowTitle(), "Glimtra HD Plus - " + k.selected);
        controller_.reset();
    }
    // The presets menu lists them without regard to letter case.
    startController();
    EXPECT_EQ(presetsMenuTitles(), QStringList({"Alpha", "alpha 2", "beta", "Capture for web", "Gamma"}));
    // Position 2 counts from zero in the sorted menu: "Alpha", "alpha 2", "beta".
    controller_->mainWindow()->presetsMenu->actions().at(2)->trigger();
    EXPECT_EQ(controller_->currentPreset()->name(), "beta");
    // The menu's last item opens the presets editor.
    QAction* edit = controller_->mainWindow()->presetsMenu->actions().last();
    EXPECT_EQ(edit->text(), "Edit Presets...");
    edit->trigger();
    ASSERT_TRUE(controller_->editorController()->window());
    EXPECT_TRUE(controller_->editorController()->window()->isVisible());

    // Without the default preset and a last one, the first in that order.
    controller_.reset();
    for (Preset* p : presets()) {
        if (p->name() == QLatin1String("Capture for web"))
            context_->deleteObject(p);
    }
    save();
    // The setting names the preset just deleted, so both the last used and the default are
    // missing. "Alpha" wins as the first in menu order although "beta" was made first.
    UserDefaults::standard().setObject(QStringLiteral("lastUsedPresetID"), QStringLiteral("Capture for web"));
    startController();
    EXPECT_EQ(controller_->currentPreset()->name(), "Alpha");
}

TEST_F(MainWindowTest, ABurstOfCaptureChangesSynchronisesTheOutputMenuOnce)
{
    addPresets({"Burst"});
    UserPresetsController& c = startController();
    spin(500); // the catalogue's first answers
    // The spy is attached only after the start has settled, so synchronisations belonging to the
    // start are not counted.
    QSignalSpy synced(&c, &UserPresetsController::outputMenuSynchronized);
    const int rebuildsBefore = log_->rebuilds;
    Preset* p = c.currentPreset();
    // The three changes follow each other without the event loop running between them, so a
    // delayed synchronisation sees them as one burst.
    p->setVideoSize(QSizeF(800, 600));
    p->setCaptureArea(QRectF(10, 10, 400, 300));
    p->setVideoFrameRate(15);
    spin(400);
    EXPECT_EQ(synced.count(), 1);
    // The session hears every change; it folds them into one rebuild itself.
    EXPECT_GE(log_->rebuilds - rebuildsBefore, 3);

    // While a bulk operation runs, nothing reacts.
    c.beginBulkOperation();
    EXPECT_FALSE(log_->observersEnabled);
    p->setVideoSize(QSizeF(1024, 768));
    // Time for a late reaction to arrive; without it the unchanged count would prove nothing.
    spin(300);
    EXPECT_EQ(synced.count(), 1);
    c.endBulkOperation();
    EXPECT_TRUE(log_->observersEnabled);
}

TEST_F(MainWindowTest, APreviewStartWaitsUntilTheEarlierPipelineHasStopped)
{
    addPresets({"Preview"});
    UserPresetsController& c = startController();
    ASSERT_EQ(log_->made, 1);
    ASSERT_TRUE(c.capture());

    // Selecting another preset rebuilds the running session instead of making one.
    newPreset(QStringLiteral("Other"));
    save();
    // The controller has to load the new preset before it can switch to it.
    c.loadPresetsController();
    const int rebuilds = log_->rebuilds;
    // The list is not relied on for an order, so the preset is picked by name. Switching to the
    // one already selected would not test the rebuild.
    c.switchToPreset(presets().at(0)->name() == "Other" ? presets().at(0) : presets().at(1));
    EXPECT_EQ(log_->rebuilds, rebuilds + 1);
    EXPECT_EQ(log_->made, 1);

    c.stopCapturePreviewSession();
    ASSERT_EQ(log_->pendingStops.size(), 1);
    log_->pendingStops.takeFirst()(true);
    // A stop ends in two steps: the session's answer removes the session, and only the pipeline's
    // own report marks the shutdown as complete. Between the two there is neither a session nor
    // leave to start one.
    EXPECT_FALSE(c.capture());
    EXPECT_FALSE(c.capturePipelineShutdownCompleted());
    EXPECT_FALSE(c.startOrReinitializeCaptureSession());
    spin(200);
    EXPECT_EQ(log_->made, 1) << "no session while the old pipeline is still stopping";

    CapturePipelineController* none = nullptr;
    c.pipelineStopped(*none);
    spin(300);
    // Nobody asked again after the refused start; the controller remembered it and made the second
    // session once the pipeline had reported its end.
    EXPECT_EQ(log_->made, 2);
    EXPECT_TRUE(c.capture());

    // Turning the capture preview off stops the session; on starts one.
    UserDefaults::standard().setBool(QStringLiteral("capturePreview"), false);
    spin(50);
    ASSERT_EQ(log_->pendingStops.size(), 1);
    log_->pendingStops.takeFirst()(true);
    c.pipelineStopped(*none);
    EXPECT_FALSE(c.capture());
    UserDefaults::standard().setBool(QStringLiteral("capturePreview"), true);
    spin(50);
    EXPECT_EQ(log_->made, 3);
}

// Building the preview's session may wait for the desktop's screen-capture service with this
// thread's events running; a countdown that ends meanwhile starts the recording's session. The
// preview built around it must not take its place: the recording would never begin.
TEST_F(MainWindowTest, ARecordingThatBeginsWhileThePreviewIsBeingBuiltKeepsItsSession)
{
    addPresets({"Nested"});
    UserPresetsController& c = makeController();
    MainWindowSession* recording = nullptr;
    auto log = log_;
    // Plays the countdown ending in the middle of the build: on the first preview request it
    // installs another session in the controller, then still returns the preview it was asked for.
    // The check on recording keeps this to one time.
    c.setSessionFactory([&recording, log](UserPresetsController& controller, bool preview, const QString&) {
        if (preview && !recording) {
            auto session = std::make_unique<FakeSession>(log);
            // The controller takes ownership in the next step; the plain pointer is kept only to
            // compare identities.
            recording = session.get();
            controller.setCapture(std::move(session));
        }
        return std::make_unique<FakeSession>(log);
    });
    // The first preview is built during the start, so the factory above has to be in place before
    // these calls.
    c.showMainWindow();
    c.applicationStarted();
    ASSERT_NE(recording, nullptr) << "no preview was built";
    EXPECT_EQ(c.capture(), recording);
}

TEST_F(MainWindowTest, ThePreviewGrabsAtThePreviewRateAndNotWhileRecording)
{
    addPresets({"Rate"});
    UserPresetsController& c = startController();
    ASSERT_TRUE(c.capture());
    // The session's ideal rate is held between 2 and the 12 set in SetUp: 30 becomes 12, 8 stays 8
    // and 1 becomes 2.
    struct Case {
        float ideal;
        double rate;
    } cases[] = {{30, 12}, {8, 8}, {1, 2}};
    for (const Case& k : cases) {
        log_->idealRate = k.ideal;
        c.showPreviewFrame(std::make_shared<RawFrame>(QSizeF(), false, 1));
        EXPECT_DOUBLE_EQ(log_->desiredRate, k.rate) << k.ideal;
        EXPECT_DOUBLE_EQ(c.previewFrameRate(), k.rate);
    }
    c.setRecording(true);
    // If this frame were previewed, the rate would rise to 12; it has to stay at the 2 left by the
    // last case.
    log_->idealRate = 30;
    c.showPreviewFrame(std::make_shared<RawFrame>(QSizeF(), false, 2));
    EXPECT_DOUBLE_EQ(log_->desiredRate, 2) << "a recording's frames are not previewed";
    c.setRecording(false);

    // Hiding the window pauses the preview, showing it resumes it; not during a recording.
    c.windowBeingHidden();
    EXPECT_TRUE(log_->paused);
    c.windowBeingShown();
    EXPECT_FALSE(log_->paused);
    // The session runs unpaused at this point, so a pause on hiding would show at once as true.
    c.setRecording(true);
    c.windowBeingHidden();
    EXPECT_FALSE(log_->paused);
}

TEST_F(MainWindowTest, QuitWithoutASessionEndsAtOnce)
{
    addPresets({"Quit"});
    // Set before the start, which would otherwise make a session that the quit has to stop first.
    UserDefaults::standard().setBool(QStringLiteral("capturePreview"), false);
    UserPresetsController& c = startController();
    ASSERT_FALSE(c.capture());
    EXPECT_EQ(c.initiateApplicationTermination(), TerminateReply::Now);
    EXPECT_TRUE(alerts_.shown().isEmpty());
}

// Questions come one after another, the recording before the uploader, and the first refusal ends
// them. Only when all are confirmed is the session asked to stop, and the reply is Later because
// the quit then waits for that stop.
TEST_F(MainWindowTest, RunningWorkIsConfirmedQuestionByQuestion)
{
    addPresets({"Busy"});
    // The controller gets only a pointer to it, so it is declared outside the loop and outlives
    // each round's controller.
    FakeUploader uploader;
    uploader.busy = true;
    struct Case {
        QStringList answers;
        TerminateReply reply;
        int questions;
    } cases[] = {
        {{"Don't quit"}, TerminateReply::Cancel, 1},
        {{"Terminate", "Don't quit"}, TerminateReply::Cancel, 2},
        {{"Terminate", "Terminate"}, TerminateReply::Later, 2},
    };
    for (const Case& k : cases) {
        alerts_.setAnswers(k.answers);
        const qsizetype before = alerts_.shown().size();
        UserPresetsController& c = startController();
        c.setUploaderClient(&uploader);
        c.setRecording(true);
        EXPECT_EQ(c.initiateApplicationTermination(), k.reply);
        const auto shown = alerts_.shown().mid(before);
        ASSERT_EQ(shown.size(), k.questions);
        EXPECT_EQ(shown[0].messageText, "Really quit?");
        EXPECT_EQ(shown[0].buttons, QStringList({"Don't quit", "Terminate"}));
        EXPECT_TRUE(shown[0].informativeText.startsWith("A recording is currently in progress."));
        if (k.questions > 1) {
            EXPECT_TRUE(shown[1].informativeText.startsWith("Tandrel Publishing is currently in progress."));
        }
        EXPECT_EQ(log_->pendingStops.size(), k.reply == TerminateReply::Later ? 1 : 0);
        // A cancelled quit must leave the observers on, or the window would no longer react to
        // changes.
        EXPECT_TRUE(c.observersEnabled() || k.reply == TerminateReply::Later);
        // Drops the unanswered stop before its controller is destroyed and leaves the queue empty
        // for the next round's count.
        log_->pendingStops.clear();
        controller_.reset();
    }
}

TEST_F(MainWindowTest, AFailedFinalStopCancelsTheQuitAndTheWindowGoesBackToWork)
{
    addPresets({"Stop"});
    GlimtraAppDelegate delegate;
    Preset::setSharedUndoManager(&undo_);
    int quits = 0;
    NSApplicationAdditions::setTerminationHandler([&](const void*) { ++quits; });
    UserPresetsController& c = startController(&delegate);
    ASSERT_EQ(log_->made, 1);

    // Returns with the quit still pending: the delegate waits for the session's stop, which the
    // fake holds back.
    delegate.terminate();
    EXPECT_TRUE(delegate.terminationPending());
    EXPECT_EQ(log_->shutdowns, 1);
    EXPECT_FALSE(c.observersEnabled());
    ASSERT_EQ(log_->pendingStops.size(), 1);

    alerts_.setAnswers({"OK"});
    // Everything checked next happens inside this call: the alert is shown and answered, the
    // pending quit is withdrawn and a new session is made. That is why no wait follows.
    log_->pendingStops.takeFirst()(false);
    EXPECT_FALSE(delegate.terminationPending());
    EXPECT_FALSE(delegate.terminating());
    ASSERT_FALSE(alerts_.shown().isEmpty());
    EXPECT_EQ(alerts_.shown().last().messageText, "The stop failed");
    // The observers are on again and a new preview runs.
    EXPECT_TRUE(c.observersEnabled());
    EXPECT_EQ(log_->made, 2);
    ASSERT_TRUE(c.capture());
    EXPECT_TRUE(log_->observersEnabled);

    // A second quit that stops cleanly ends the application.
    bool willTerminate = false;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kApplicationWillTerminate, nullptr, [&](const Notification&) { willTerminate = true; });
    delegate.terminate();
    ASSERT_EQ(log_->pendingStops.size(), 1);
    log_->pendingStops.takeFirst()(true);
    EXPECT_TRUE(delegate.terminating());
    EXPECT_TRUE(willTerminate);
    EXPECT_FALSE(c.capture());
    // The observer writes to a local variable by reference, so it has to be removed before the
    // test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
    // The controller was given a pointer to the local delegate, which is destroyed at the end of
    // this test and thus before TearDown; the controller has to go first.
    controller_.reset();
    NSApplicationAdditions::setTerminationHandler({});
}

// Here the session answers inside stopAsync, so the reply reaches the delegate while terminate()
// is still running. A delegate that marked the quit as pending only afterwards would overwrite the
// reply and wait for good.
TEST_F(MainWindowTest, AFinalStopThatAnswersAtOnceStillDecidesTheQuit)
{
    addPresets({"Quick"});
    GlimtraAppDelegate delegate;
    Preset::setSharedUndoManager(&undo_);
    NSApplicationAdditions::setTerminationHandler([](const void*) {});
    UserPresetsController& c = startController(&delegate);
    ASSERT_TRUE(c.capture());

    alerts_.setAnswers({"OK"});
    log_->stopAnswersAtOnce = false;
    delegate.terminate();
    EXPECT_FALSE(delegate.terminationPending()) << "the failed stop's reply is not lost";
    EXPECT_FALSE(delegate.terminating());
    EXPECT_TRUE(c.observersEnabled());

    // The same path with success: nothing may stay pending, and the delegate goes on to terminate.
    log_->stopAnswersAtOnce = true;
    delegate.terminate();
    EXPECT_FALSE(delegate.terminationPending());
    EXPECT_TRUE(delegate.terminating());
    controller_.reset();
    NSApplicationAdditions::setTerminationHandler({});
}

namespace {

// Searches depth first, testing an item before its submenu, and wants the exact title. An item
// without a submenu passes null down, which ends that branch.
QAction* findItem(QMenu* menu, const QString& title)
{
    if (!menu)
        return nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == title)
            return a;
        if (QAction* inner = findItem(a->menu(), title))
            return inner;
    }
    return nullptr;
}

} // namespace

TEST_F(MainWindowTest, TheSetSizeItemsOpenTheSizeDialogAndOkSetsTheSelectedPreset)
{
    addPresets({"Sized"});
    UserPresetsController& c = startController();
    MainWindow& w = *c.mainWindow();
    Preset* preset = c.currentPreset();
    ASSERT_TRUE(preset);
    preset->setVideoSize(QSizeF(1280, 720));
    preset->setCaptureArea(QRectF(40, 30, 800, 600));
    // The stored function reads the preset anew at each call, so the same case can compare the
    // size before, after Cancel and after OK.
    struct Case {
        NSSegmentedControl* segment;
        QString title;
        QSize typed;
        std::function<QSizeF()> stored;
    } cases[] = {
        {w.outputSegment, QStringLiteral("Set output size"), QSize(640, 360), [&] { return preset->videoSize(); }},
        {w.captureSegment, QStringLiteral("Set capture size"), QSize(500, 300), [&] { return preset->captureSize(); }},
    };
    for (const Case& k : cases) {
        QAction* item = nullptr;
        // The menu may be filled only after the start, so the search is repeated while events run,
        // for at most ten seconds. The condition also assigns item, which is what the rest of the
        // round uses.
        ASSERT_TRUE(testsupport::waitUntil([&] { return (item = findItem(k.segment->menuForSegment(1), QStringLiteral("Set size..."))); }, 10000))
            << k.title.toStdString();
        const QSizeF before = k.stored();
        item->trigger();
        WidthHeightController* dialog = c.sizeDialog();
        ASSERT_TRUE(dialog->window()->isVisible()) << k.title.toStdString();
        EXPECT_EQ(dialog->window()->windowTitle(), k.title);
        // The dialog has to open with the preset's present size, 1280 by 720 for the output and
        // 800 by 600 for the capture area.
        EXPECT_EQ(QSizeF(dialog->width(), dialog->height()), before);
        // Cancel keeps the preset; OK closes the dialog and sets it.
        dialog->setWidth(k.typed.width());
        dialog->setHeight(k.typed.height());
        dialog->cancelButton()->click();
        EXPECT_FALSE(dialog->window()->isVisible());
        EXPECT_EQ(k.stored(), before);
        // The values are typed again after reopening, so the result does not depend on whether the
        // dialog remembers cancelled input.
        item->trigger();
        dialog->setWidth(k.typed.width());
        dialog->setHeight(k.typed.height());
        dialog->okButton()->click();
        EXPECT_FALSE(dialog->window()->isVisible());
        EXPECT_EQ(k.stored(), QSizeF(k.typed));
    }
    EXPECT_EQ(preset->captureArea().topLeft(), QPointF(40, 30)) << "the capture area keeps its origin";

    // "Video Options..." asks for the output's video settings.
    QAction* options = findItem(w.outputSegment->menuForSegment(1), QStringLiteral("Video Options\u2026"));
    ASSERT_TRUE(options);
    QString asked;
    // Queued before the trigger, because a modal dialog keeps trigger() from returning. The timer
    // fires inside the dialog's own event loop, notes its title and closes it, which lets the test
    // go on.
    QTimer::singleShot(0, [&] {
        testsupport::waitUntil([] { return QApplication::activeModalWidget() != nullptr; }, 10000);
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            // A dialog without a title is noted as "untitled", so an empty text can only mean that
            // none appeared.
            asked = dialog->windowTitle().isEmpty() ? QStringLiteral("untitled") : dialog->windowTitle();
            dialog->close();
        }
    });
    options->trigger();
    EXPECT_FALSE(asked.isEmpty()) << "no video settings dialog";
}

// A capture size the screens cannot give (none across, far more than the screens high) is kept
// within them, as a drawn selection is: the preview and the takes have something to show.
TEST_F(MainWindowTest, TheCaptureSizeDialogKeepsTheAreaWithinTheScreens)
{
    addPresets({"Sized"});
    UserPresetsController& c = startController();
    Preset* preset = c.currentPreset();
    ASSERT_TRUE(preset);
    preset->setCaptureArea(QRectF(40, 30, 400, 300));
    const QRectF screens = NSScreenFrameUnion::allScreensFrame();
    ASSERT_FALSE(screens.isEmpty());
    // In the first case the width 0 is raised to the minimum and the height is cut to that of all
    // screens together; such an area fits only from their top, so y moves there while x stays 40.
    // In the second, both -5 and 10 are raised to the minimum side. The third fits and is kept as
    // typed.
    const struct {
        QSize typed;
        QRectF kept;
    } cases[] = {
        {QSize(0, 999999), QRectF(40, screens.y(), SelectionLayer::kMinimumSide, screens.height())},
        {QSize(-5, 10), QRectF(40, 30, SelectionLayer::kMinimumSide, SelectionLayer::kMinimumSide)},
        {QSize(200, 100), QRectF(40, 30, 200, 100)},
    };
    QAction* item = findItem(c.mainWindow()->captureSegment->menuForSegment(1), QStringLiteral("Set size..."));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (item = findItem(c.mainWindow()->captureSegment->menuForSegment(1), QStringLiteral("Set size..."))); }, 10000));
    for (const auto& k : cases) {
        // Each case starts from the same area, as the one before may have moved the origin.
        preset->setCaptureArea(QRectF(40, 30, 400, 300));
        item->trigger();
        WidthHeightController* dialog = c.sizeDialog();
        dialog->setWidth(k.typed.width());
        dialog->setHeight(k.typed.height());
        dialog->okButton()->click();
        EXPECT_EQ(preset->captureArea(), k.kept) << k.typed.width() << " x " << k.typed.height();
        EXPECT_TRUE(screens.contains(preset->captureArea())) << k.typed.width() << " x " << k.typed.height();
    }
}

TEST_F(MainWindowTest, TheViewMenuAndTheAdvancedControlsButtonShowTheirWindows)
{
    addPresets({"Viewed"});
    UserPresetsController& c = startController();
    MainWindow& w = *c.mainWindow();
    // The advanced controls: every settings pane on the selected preset.
    w.previewOffButton->click();
    EXPECT_EQ(w.mainTabView->currentWidget(), w.propertiesView);
    AllAdvancedOptionsViewController* all = c.allPropertiesView();
    ASSERT_TRUE(all);
    // Visibility is asked relative to the properties view, so the answer does not depend on
    // whether the window itself is on the screen.
    EXPECT_TRUE(all->isVisibleTo(w.propertiesView));
    for (VMRNSViewController* pane : {static_cast<VMRNSViewController*>(all->captureSettings()),
                                      static_cast<VMRNSViewController*>(all->micSettings()),
                                      static_cast<VMRNSViewController*>(all->outputSettings())}) {
        EXPECT_EQ(SettingsPanes::presetFrom(pane->representedObject()), c.currentPreset());
        EXPECT_TRUE(pane->view()->isVisibleTo(w.propertiesView));
        // A single child would be no more than an empty container.
        EXPECT_GT(pane->view()->findChildren<QWidget*>().size(), 1) << "an empty pane";
    }
    w.previewOnButton->click();
    EXPECT_EQ(w.mainTabView->currentIndex(), 0);

    // The media browser and the compression preview come and go with their items.
    struct Case {
        QAction* item;
        std::function<QWidget*()> window;
        QString shownTitle, hiddenTitle;
    } cases[] = {
        {w.mediaBrowserMenu, [&]() -> QWidget* { return c.mediaController() ? c.mediaController()->window() : nullptr; },
         QStringLiteral("Hide Media Browser..."), QStringLiteral("Show Media Browser...")},
        {w.compressionPreviewMenu, [&]() -> QWidget* { return c.compressionPreview(); },
         QStringLiteral("Hide Compression Preview..."), QStringLiteral("Show Compression Preview...")},
    };
    for (const Case& k : cases) {
        k.item->trigger();
        ASSERT_TRUE(k.window()) << k.shownTitle.toStdString();
        EXPECT_TRUE(k.window()->isVisible()) << k.shownTitle.toStdString();
        EXPECT_EQ(k.item->text(), k.shownTitle);
        k.item->trigger();
        EXPECT_FALSE(k.window()->isVisible()) << k.hiddenTitle.toStdString();
        EXPECT_EQ(k.item->text(), k.hiddenTitle);
    }
}

TEST_F(MainWindowTest, TheAdvancedPaneIsAsWideAsItsTabLabelsAndItsWidestPaneNeed)
{
    addPresets({"Wide"});
    UserPresetsController& c = startController();
    MainWindow& w = *c.mainWindow();
    const int width = w.previewAndProperties->rhsWidth();
    // Open, as the user sees it (closed, the pane is hidden).
    w.previewAndProperties->setRhsIsOpen(true, false);
    double labels = 0;
    // The pane has to be at least as wide as all its tabs side by side, so their widths are added
    // up.
    for (int i = 0; i < w.advancedSegment->segmentCount(); ++i)
        labels += w.advancedSegment->widthForSegment(i);
    EXPECT_GE(width, labels) << "a tab label is cut";
    // Laid out at that width, every pane shows each label and button whole.
    for (VMRNSViewController* pane : {static_cast<VMRNSViewController*>(c.captureSettingsController()),
                                      static_cast<VMRNSViewController*>(c.micSettings()),
                                      static_cast<VMRNSViewController*>(c.outputSettings())}) {
        QWidget* view = pane->view();
        // Only the width is under test; the height is made generous, at least 400, so that lack of
        // room downwards does not disturb the layout.
        view->resize(width, std::max(view->sizeHint().height(), 400));
        view->show();
        QCoreApplication::processEvents();
        for (QWidget* child : view->findChildren<QWidget*>()) {
            const bool text = qobject_cast<QLabel*>(child) || qobject_cast<QAbstractButton*>(child);
            // Labels that wrap are left out since they break their text into lines and may be
            // narrower than the whole. Hidden controls are left out because the layout gives them
            // no proper size.
            if (!text || !child->isVisibleTo(view) || (qobject_cast<QLabel*>(child) && qobject_cast<QLabel*>(child)->wordWrap()))
                continue;
            EXPECT_GE(child->width(), child->minimumSizeHint().width())
                << view->objectName().toStdString() << ": " << child->objectName().toStdString() << " is cut";
        }
    }
}

TEST_F(MainWindowTest, TheToolbarTogglesLightUpWithThePresetsSettings)
{
    addPresets({"Lit"});
    UserPresetsController& c = startController();
    MainWindow& w = *c.mainWindow();
    Preset* preset = c.currentPreset();
    ASSERT_TRUE(preset);
    // The lit face is green over the button, the unlit one nearly clear.
    auto greenness = [](QAbstractButton* b) {
        const QImage face = b->grab().toImage();
        const QColor centre = face.pixelColor(face.width() / 2, face.height() - 4);
        return centre.green() - (centre.red() + centre.blue()) / 2;
    };
    for (QToolButton* b : {static_cast<QToolButton*>(w.micButton), static_cast<QToolButton*>(w.cameraButton)}) {
        const bool before = b->isChecked();
        const int faceBefore = greenness(b);
        b->click(); // flips the preset's setting
        EXPECT_NE(b->isChecked(), before) << b->objectName().toStdString();
        const auto overlay = CALayerAdditions::sublayerWithName(*NSButtonVMRLayerGoodness::layerOf(b), QStringLiteral("overlay"));
        ASSERT_TRUE(overlay);
        // Compares the layer's picture as well as the grabbed pixels, which tells a wrong picture
        // from one that is set but not drawn.
        EXPECT_EQ(overlay->contents(), b->isChecked() ? NSButtonVMRLayerGoodness::onImage() : NSButtonVMRLayerGoodness::offImage());
        // The button may start in either state, so the direction expected follows from the state
        // after the click. The margin of 20 keeps small differences in drawing from passing as a
        // change.
        if (b->isChecked())
            EXPECT_GT(greenness(b), faceBefore + 20) << b->objectName().toStdString() << " does not light up";
        else
            EXPECT_LT(greenness(b), faceBefore - 20) << b->objectName().toStdString() << " stays lit";
    }
    EXPECT_EQ(w.micButton->isChecked(), preset->captureMicEnabled());
}

// The main menu's Undo while the presets editor has the keyboard and the main window is hidden:
// the application's one history takes back a removed preset. The keys reach the menu as in the
// program (MainWindowHotKeys gives the main menu bar's items to every window of ours).
TEST_F(MainWindowTest, CommandZInThePresetsEditorUndoesThroughTheMainMenu)
{
    addPresets({"Kept", "Removed"});
    GlimtraAppDelegate delegate;
    UserPresetsController& c = startController(&delegate);
    MenuKeyEquivalents keys;
    keys.addMenus(c.mainWindow()->menuBar());
    // With the main window hidden, its menu bar cannot receive the key by itself; it has to come
    // through the key equivalents registered above.
    c.mainWindow()->hide();
    c.mainWindow()->editPresetsAction->trigger();
    PresetsEditorController* editor = c.editorController();
    ASSERT_TRUE(editor && editor->window()->isVisible());
    Preset* removed = nullptr;
    for (Preset* p : presets())
        if (p->name() == QLatin1String("Removed"))
            removed = p;
    ASSERT_TRUE(removed);
    editor->selectPreset(removed);
    editor->removePreset();
    // Reads the presets anew at each call, so the same function serves before and after the undo.
    auto names = [&] {
        QStringList out;
        for (Preset* p : presets())
            out.append(p->name());
        return out;
    };
    // Without proof that the preset is gone, the last check would pass even if neither the removal
    // nor the undo did anything.
    ASSERT_FALSE(names().contains(QStringLiteral("Removed")));

    QWidget* table = editor->tableView();
    ASSERT_TRUE(table);
    editor->window()->activateWindow();
    // Activation is granted by the window system some time after it is requested; a key sent
    // earlier could miss the shortcut handling of the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor->window()));
    // Sent to the table and not to the menu, so the key takes the way it takes for a user working
    // in the list. Qt's ControlModifier is the Command key on macOS.
    QTest::keyClick(table, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(names().contains(QStringLiteral("Removed"))) << names().join(u',').toStdString();
}
