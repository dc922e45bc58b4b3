#include "MainWindowRecordFlow.h"
#include "MediaCheckpointer.h"
#include "RecordFlowHost.h"
#include "SavePanelPresenter.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace {

// The main window controller as the flow sees it, with sessions whose stops the test answers.
struct MainWindowStandIn : RecordFlowHost {
    // The address is made up, so nothing may dereference it; a test sets null to play a window
    // with no preset.
    Preset* preset = reinterpret_cast<Preset*>(0x1); // only compared with null by the flow
    bool session = true;                             // the live preview runs
    // Set beside session when a recording is built, so a test can tell a recording from the
    // preview, which has session alone.
    bool recordingSession = false;
    bool firstResponder = true;
    bool stopLabel = false;
    bool recording = false;
    bool buttonEnabled = true;
    bool abortOnly = false;
    bool endMarked = false;
    bool sessionIsPaused = false;
    bool useSummary = false;
    QString sessionName;
    // Noted at the moment the session is built, since a look at the disk afterwards could not tell
    // when the file appeared.
    bool placeholderAtSessionStart = false;
    int previewRestarts = 0;
    QString buildFailure; // the recording session's build fails with this reason
    int failuresShown = 0;
    QStringList feedback;
    // Holds a callback exactly while a stop is asked for and not yet answered, so the tests also
    // read it to see whether the flow asked for a stop at all.
    std::function<void(Recording*)> pendingSuccess;
    std::function<void(const VMRError&)> pendingFailure;

    bool makeMainWindowFirstResponder() override { return firstResponder; }
    QWidget* mainWindow() override { return nullptr; }
    void bringMainWindowToFront() override {}
    void setRecordLabelToStop(bool stop) override { stopLabel = stop; }
    void setLightsOnToolbarButtons() override {}
    void rebindMenuShortcuts() override {}
    void setPreviewRecording(bool) override {}
    void showFeedback(const QString& text) override { feedback << text; }
    Preset* currentPreset() override { return preset; }
    void setRecording(bool r) override { recording = r; }
    void setPaused(bool) override {}
    void setRecordButtonEnabled(bool enabled) override { buttonEnabled = enabled; }
    void setCaptureIsThrottled(bool) override {}
    bool hasSession() override { return session; }
    // Nothing is stopped here and neither callback runs; the flow stays in its stopping state
    // until the test answers.
    void stopSessionAsync(std::function<void(Recording*)> success, std::function<void(const VMRError&)> failure) override
    {
        pendingSuccess = std::move(success);
        pendingFailure = std::move(failure);
    }
    // Plays the build of a recording session: with a reason in buildFailure it fails and leaves no
    // session, otherwise it notes what the flow passed in.
    bool startRecordingSession(const QString& finalName, bool summary) override
    {
        if (!buildFailure.isEmpty()) {
            session = false;
            return false;
        }
        session = recordingSession = true;
        sessionName = finalName;
        useSummary = summary;
        // Each new session starts without these marks, so a true value seen later was set during
        // the present take and is not left from the one before.
        abortOnly = endMarked = false;
        // An existing file of zero bytes is the reserved name; a missing file or one with content
        // gives false.
        placeholderAtSessionStart = QFileInfo(finalName).isFile() && QFileInfo(finalName).size() == 0;
        return true;
    }
    QString startFailure() const override { return buildFailure; }
    void showStartFailure() override { ++failuresShown; }
    void releaseSession() override { session = recordingSession = false; }
    void restartPreview() override
    {
        ++previewRestarts;
        session = true;
    }
    bool sessionPaused() override { return sessionIsPaused; }
    // One call serves both pausing and resuming, so two calls in a row bring the session back to
    // where it was.
    void pauseSession() override { sessionIsPaused = !sessionIsPaused; }
    void setSessionAbortOnly() override { abortOnly = true; }
    void setSessionEndOfRecordingTimeToNow() override { endMarked = true; }

    // The session's stop thread ends.
    void finishStop()
    {
        // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
        ASSERT_TRUE(pendingSuccess);
        // The callback is moved out and both members are emptied before it runs, because it may
        // ask for another stop at once. Clearing them afterwards would wipe out that new request.
        auto done = std::move(pendingSuccess);
        pendingSuccess = nullptr;
        pendingFailure = nullptr;
        // Null stands for the recording, so the flow has to finish a take without one.
        done(nullptr);
    }
    void failStop()
    {
        ASSERT_TRUE(pendingFailure);
        auto fail = std::move(pendingFailure);
        // Both callbacks belong to one stop: once it has failed, its success must not be left for
        // a later finishStop() to call.
        pendingSuccess = nullptr;
        pendingFailure = nullptr;
        fail(VMRError{QStringLiteral("Capture"), 1, {}});
    }
};

// Gives each test a fresh flow, host and movies folder, so names start again at GLMHD.mov and no
// state passes between tests. The settings and presenters are shared by the whole process, which
// is why SetUp() places them and TearDown() takes them back.
class RecordFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only this test's own values: the registered table is left alone.
        UserDefaults& d = UserDefaults::standard();
        // With seconds on, the timer's 3 is the countdown's length; tests that only need a
        // countdown to be over turn this off and wait 2 seconds instead.
        d.setBool(QStringLiteral("countdownUsingSeconds"), true);
        d.setInteger(QStringLiteral("countdownTimer"), 3);
        d.setBool(QStringLiteral("hideWindowBeforeRecording"), true);
        d.setObject(QStringLiteral("movieDestination"), movies.path());
        d.setObject(QStringLiteral("recordingPrefix"), QString());
        // Method 2 numbers the names one after another. Single tests change it to 3 for the save
        // panel or to 1 for smart naming.
        d.setInteger(QStringLiteral("recordingNamingMethod"), 2);
        // The countdown still runs with this off, and the tests wait for it to complete.
        d.setBool(QStringLiteral("enableCountdown"), false); // the steps without windows
        d.setBool(QStringLiteral("playCountdownSounds"), false);
        d.setBool(QStringLiteral("tellMeAboutDefaultWatermark"), false); // the stand-in has no real preset
        // Both presenters are registered by address and are members of this fixture, so they must
        // be unregistered before it is destroyed.
        VMRAlert::setPresenter(&alerts);
        SavePanelPresenter::setCurrent(&panel);
    }
    void TearDown() override
    {
        VMRAlert::setPresenter(nullptr);
        SavePanelPresenter::setCurrent(nullptr);
        UserDefaults& d = UserDefaults::standard();
        // The list mirrors the keys set in SetUp(); a key added there belongs here too, or its
        // value would reach the tests that run later in the same process.
        for (const char* key : {"movieDestination", "recordingPrefix", "recordingNamingMethod", "enableCountdown",
                                "playCountdownSounds", "countdownUsingSeconds", "countdownTimer",
                                "tellMeAboutDefaultWatermark", "hideWindowBeforeRecording"})
            d.removeObjectForKey(QString::fromLatin1(key));
    }

    // From the record command to a running recording session with its countdown.
    void startRecording()
    {
        flow.record();
        // A start with no session running asks for no stop, and finishStop() would then fail its
        // own assertion, hence the check.
        if (host.pendingSuccess)
            host.finishStop(); // the preview's stop
        // A refused start is told to the user in an alert, so the last alert's text is printed as
        // the likely reason.
        ASSERT_TRUE(flow.recording()) << (alerts.shown().isEmpty() ? std::string() : alerts.shown().last().informativeText.toStdString());
    }
    // Asks the flow the question that holds back the media: false while the countdown runs, true
    // once it has completed.
    bool prerollDone() { return flow.checkpointParticipant()->prerollingCompleted(nullptr); }

    // Declared first and so destroyed last: the folder is still there while the flow and the host
    // are torn down.
    QTemporaryDir movies;
    ScriptedAlertPresenter alerts;
    ScriptedSavePanelPresenter panel;
    MainWindowStandIn host;
    // Built with a reference to host, so it has to stay declared after it; members are destroyed
    // in reverse order, and the flow goes first.
    MainWindowRecordFlow flow{host};
};

} // namespace

// Follows one whole take and the start of a second. The empty prefix falls back to GLMHD, and the
// first take carries no number, so the second is 2.
TEST_F(RecordFlowTest, AnEmptyPrefixNamesTheTakesGLMHDThenGLMHD2AndTheNameIsTakenBeforeTheCountdown)
{
    startRecording();
    EXPECT_EQ(host.sessionName, movies.filePath(QStringLiteral("GLMHD.mov")));
    // The reserved file is on disk before the session is built, which keeps the name from being
    // taken during the countdown.
    EXPECT_TRUE(host.placeholderAtSessionStart);
    EXPECT_FALSE(host.useSummary) << "sequential numbering";
    ASSERT_NE(flow.countdown(), nullptr);
    EXPECT_FALSE(prerollDone()) << "the media wait for the countdown";
    // The countdown is 3 seconds long here; the limit of 6000 ms leaves room for a slow machine.
    ASSERT_TRUE(testsupport::waitUntil([&] { return flow.countdownCompleted(); }, 6000));
    EXPECT_TRUE(prerollDone());

    // The same command that starts a take ends it while one is recording.
    flow.record(); // stop
    EXPECT_FALSE(host.buttonEnabled);
    host.finishStop();
    EXPECT_FALSE(flow.recording());
    EXPECT_FALSE(host.recording);
    EXPECT_TRUE(host.buttonEnabled);
    EXPECT_FALSE(host.stopLabel);
    // The preview returns once, after the take's stop, and not also after the preview's own stop
    // at the start.
    EXPECT_EQ(host.previewRestarts, 1);

    startRecording();
    EXPECT_EQ(host.sessionName, movies.filePath(QStringLiteral("GLMHD2.mov")));
}

// The recording prefix is the user's text: a movie's name is made of it within the movies
// folder, neither hidden nor longer than the file system takes.
TEST_F(RecordFlowTest, TheRecordingPrefixMakesANameInTheMoviesFolder)
{
    // Slashes, leading dots and control characters are dropped, and a prefix with nothing left
    // falls back to GLMHD. In the last row 251 letters and the 4 of ".mov" make 255, the usual
    // limit for a file name. The literal is split after \x01 because a hex escape would take the
    // following c as another digit.
    const struct {
        QString prefix, name;
    } cases[] = {
        {QStringLiteral("Takes/of/today"), QStringLiteral("Takesoftoday.mov")},
        {QStringLiteral("..hidden"), QStringLiteral("hidden.mov")},
        {QStringLiteral("a\tb\x01" "c"), QStringLiteral("abc.mov")},
        {QStringLiteral("/"), QStringLiteral("GLMHD.mov")},
        {QString(300, u'p'), QString(251, u'p') + QStringLiteral(".mov")},
    };
    // Each call leaves its reserved file behind, so the expected names must differ from row to
    // row; a repeated one would already be taken.
    for (const auto& c : cases) {
        UserDefaults::standard().setObject(QStringLiteral("recordingPrefix"), c.prefix);
        const QString made = MainWindowRecordFlow::nextMovieName(UserDefaults::standard());
        EXPECT_EQ(made, movies.filePath(c.name)) << c.prefix.left(20).toStdString();
        EXPECT_TRUE(QFileInfo(made).isFile()) << "the name is reserved with its file";
    }
}

// With seconds on, the timer counts but is raised to 2 when lower, so 1 gives 2 and 7 stays 7.
// With seconds off the timer is ignored: 9 still gives 2.
TEST_F(RecordFlowTest, TheCountdownLastsAtLeastTwoSeconds)
{
    struct Case {
        bool seconds;
        int timer;
        int length;
    } cases[] = {{true, 1, 2}, {true, 3, 3}, {true, 7, 7}, {false, 1, 2}, {false, 9, 2}};
    UserDefaults& d = UserDefaults::standard();
    for (const Case& c : cases) {
        d.setBool(QStringLiteral("countdownUsingSeconds"), c.seconds);
        d.setInteger(QStringLiteral("countdownTimer"), c.timer);
        EXPECT_EQ(MainWindowRecordFlow::countdownLength(d), c.length) << c.seconds << " " << c.timer;
    }
    // The lower limit must also reach the countdown that a real take creates, not just the static
    // function.
    d.setBool(QStringLiteral("countdownUsingSeconds"), true);
    d.setInteger(QStringLiteral("countdownTimer"), 1);
    startRecording();
    ASSERT_NE(flow.countdown(), nullptr);
    EXPECT_EQ(flow.countdown()->time(), 2);
}

// A take still in its countdown holds nothing worth a question, so the retake marks it for
// discarding at once. After the countdown the user decides, and only "No" discards.
TEST_F(RecordFlowTest, ARetakeDuringTheCountdownDiscardsSilentlyAndAfterItAsks)
{
    startRecording();
    flow.beginRetake();
    EXPECT_TRUE(host.abortOnly);
    EXPECT_TRUE(host.endMarked);
    EXPECT_TRUE(alerts.shown().isEmpty());
    EXPECT_EQ(flow.countdown(), nullptr) << "the countdown's windows go with the take";
    host.finishStop();
    EXPECT_FALSE(flow.recording());
    EXPECT_EQ(host.previewRestarts, 0) << "no preview between takes";
    // No finishStop() is needed for this start: the preview was not restarted, so there is no
    // session to stop.
    ASSERT_TRUE(testsupport::waitUntil([&] { return flow.recording(); }, 3000)) << "the next take starts by itself";
    EXPECT_EQ(host.sessionName, movies.filePath(QStringLiteral("GLMHD2.mov")));

    // Each pass ends with the next take recording, and the following pass waits for that take's
    // countdown, since an earlier retake would ask nothing.
    for (const QString& answer : {QStringLiteral("Yes"), QStringLiteral("No")}) {
        ASSERT_TRUE(testsupport::waitUntil([&] { return flow.countdownCompleted(); }, 6000));
        alerts.setAnswers({answer});
        flow.beginRetake();
        ASSERT_FALSE(alerts.shown().isEmpty());
        EXPECT_EQ(alerts.shown().last().messageText, QStringLiteral("Retake recording"));
        EXPECT_EQ(alerts.shown().last().informativeText,
                  QStringLiteral("Would you like to keep the last take?\r\nClicking No will remove the take."));
        // The first, silent retake had set abortOnly, but each new session clears it. "Yes" must
        // therefore leave it false, and "No" must set it anew.
        EXPECT_EQ(host.abortOnly, answer == QLatin1String("No"));
        host.finishStop();
        ASSERT_TRUE(testsupport::waitUntil([&] { return flow.recording(); }, 3000));
    }
    EXPECT_EQ(alerts.unexpectedCount(), 0);
}

// Three ways for a record command to end before it touches the preview: a cancelled save panel, no
// preset, and an editor that keeps the focus.
TEST_F(RecordFlowTest, CancelledQuestionsLeaveTheSessionAndTheLabelAsTheyWere)
{
    UserDefaults::standard().setInteger(QStringLiteral("recordingNamingMethod"), 3);
    flow.record(); // the save panel is cancelled
    // The panel has no scripted answer, which counts as cancelling; the request is still logged,
    // so the suggested name can be checked.
    ASSERT_EQ(panel.requests.size(), 1);
    EXPECT_EQ(panel.requests.first().fileName, QStringLiteral("GLMHD.mov"));
    EXPECT_EQ(panel.requests.first().frameAutosaveName, QStringLiteral("takeSavePanel"));
    EXPECT_FALSE(host.stopLabel);
    EXPECT_FALSE(host.pendingSuccess) << "the preview was left alone";
    // The panel's suggestion reserves no file, unlike a name the flow picks itself.
    EXPECT_FALSE(QFileInfo::exists(movies.filePath(QStringLiteral("GLMHD.mov"))));

    host.preset = nullptr;
    flow.record();
    EXPECT_FALSE(host.stopLabel);
    EXPECT_FALSE(host.pendingSuccess);

    host.firstResponder = false; // an editor that cannot end its editing
    // The preset is put back so that the refusal can come from the first responder alone.
    host.preset = reinterpret_cast<Preset*>(0x1);
    flow.record();
    // Still the one request from the first attempt: neither the missing preset nor the busy editor
    // got as far as the panel.
    EXPECT_EQ(panel.requests.size(), 1);
    // A script gets its refusal as the returned text, with no alert; an empty string means the
    // start was accepted.
    EXPECT_EQ(flow.recordDirectlyToFile(movies.filePath(QStringLiteral("x.mov"))),
              QStringLiteral("The main window is busy: a field is being edited"));
}

TEST_F(RecordFlowTest, AChosenNameGetsTheMovieExtensionAndItsFolderBecomesTheMoviesFolder)
{
    UserDefaults::standard().setInteger(QStringLiteral("recordingNamingMethod"), 3);
    QDir(movies.path()).mkpath(QStringLiteral("chosen"));
    // Assigning to the member keeps its address, so the registration made in SetUp() still holds.
    panel = ScriptedSavePanelPresenter({movies.filePath(QStringLiteral("chosen/My take"))});
    startRecording();
    EXPECT_EQ(host.sessionName, movies.filePath(QStringLiteral("chosen/My take.mov")));
    EXPECT_EQ(UserDefaults::standard().stringForKey(QStringLiteral("movieDestination")), movies.filePath(QStringLiteral("chosen")));
}

// A path given by a script is used exactly or refused with a reason; it is never numbered to avoid
// a clash, as a prefix name would be.
TEST_F(RecordFlowTest, AScriptsFileIsNeverOverwrittenAndNeverRenamed)
{
    UserDefaults::standard().setInteger(QStringLiteral("recordingNamingMethod"), 1); // smart naming
    const QString movie = movies.filePath(QStringLiteral("keep.mov"));
    QFile existing(movie);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("an earlier movie");
    existing.close();
    // The link's target does not exist, so a plain existence check that follows links would call
    // the path free, and writing there would create "elsewhere" outside the name the script gave.
    const QString link = movies.filePath(QStringLiteral("link.mov"));
    ASSERT_TRUE(QFile::link(movies.filePath(QStringLiteral("elsewhere")), link));

    struct Case {
        QString path;
        QString refusal;
    } refused[] = {
        {movie, QStringLiteral("The file %1 already exists and is not empty; a recording never replaces a file").arg(movie)},
        {link, QStringLiteral("%1 is in the way: a recording is only written to a new or empty movie file").arg(link)},
        {movies.filePath(QStringLiteral("missing/x.mov")), QStringLiteral("The folder %1 doesn't exist").arg(movies.filePath(QStringLiteral("missing")))},
    };
    for (const Case& c : refused)
        EXPECT_EQ(flow.recordDirectlyToFile(c.path), c.refusal);
    EXPECT_FALSE(host.pendingSuccess) << "nothing started";
    // The refusal must also leave the content alone: the file is read back to show that it was not
    // truncated while being checked.
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("an earlier movie"));
    existing.close();
    EXPECT_FALSE(QFileInfo::exists(movies.filePath(QStringLiteral("elsewhere"))));

    const QString fresh = movies.filePath(QStringLiteral("fresh.mov"));
    EXPECT_EQ(flow.recordDirectlyToFile(fresh), QString());
    host.finishStop();
    EXPECT_TRUE(flow.recording());
    EXPECT_EQ(host.sessionName, fresh);
    EXPECT_TRUE(host.placeholderAtSessionStart);
    // Smart naming is switched on above, so false here shows that the script's path overrides the
    // setting.
    EXPECT_FALSE(host.useSummary) << "a script's file is never renamed after a window title";
    EXPECT_EQ(flow.recordDirectlyToFile(movies.filePath(QStringLiteral("second.mov"))),
              QStringLiteral("A recording is currently in progress"));
}

// A movies folder that cannot be made, or a script's folder out of reach, is refused with the
// reason the system gave, not as a folder that is missing.
TEST_F(RecordFlowTest, AFolderThatCannotBeMadeOrReachedIsRefusedWithItsReason)
{
    QFile file(movies.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString locked = movies.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir(movies.path()).mkdir(QStringLiteral("locked")));
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Root may write in spite of the mode bits, so the row that relies on them is skipped there
    // instead of failing.
    const bool permissionsApply = !QFileInfo(locked).isWritable(); // not for root

    struct Case {
        const char* name;
        QString folder;
        QString reason;
        bool applies;
    } cases[] = {
        {"a file in the path", file.fileName() + QStringLiteral("/movies"),
         file.fileName() + QStringLiteral(" is a file, not a folder"), true},
        {"a parent not writable", locked + QStringLiteral("/movies"),
         locked + QStringLiteral("/movies cannot be created: Permission denied"), permissionsApply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.applies)
            continue;
        UserDefaults::standard().setObject(QStringLiteral("movieDestination"), c.folder);
        alerts.setAnswers({QStringLiteral("OK")});
        // The alerts of earlier rows stay in the list, so a new one is recognised by the count
        // growing by exactly one.
        const qsizetype shown = alerts.shown().size();
        flow.record();
        EXPECT_FALSE(host.pendingSuccess) << "nothing started";
        EXPECT_FALSE(host.stopLabel);
        // Told once the flow is idle again.
        ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.shown().size() > shown; }, 5000));
        ASSERT_EQ(alerts.shown().size(), shown + 1);
        EXPECT_EQ(alerts.shown().last().informativeText,
                  QStringLiteral("The movies folder %1 cannot be made: %2").arg(c.folder, c.reason));
    }

    // When the direct parent is a file, the message names that file. One level deeper the parent
    // itself cannot be looked up, and the system's reason is given instead.
    EXPECT_EQ(flow.recordDirectlyToFile(file.fileName() + QStringLiteral("/x.mov")),
              QStringLiteral("%1 is a file, not a folder").arg(file.fileName()));
    EXPECT_EQ(flow.recordDirectlyToFile(file.fileName() + QStringLiteral("/in/x.mov")),
              QStringLiteral("The folder %1/in cannot be reached: Not a directory").arg(file.fileName()));
    EXPECT_FALSE(host.pendingSuccess) << "nothing started";
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Zero bytes is the line between taken and refused: a script may create its file beforehand and
// still record under that very name.
TEST_F(RecordFlowTest, AnEmptyFileLeftForTheRecordingIsTaken)
{
    const QString movie = movies.filePath(QStringLiteral("made-by-script.mov"));
    QFile empty(movie);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_EQ(flow.recordDirectlyToFile(movie), QString());
    host.finishStop();
    EXPECT_EQ(host.sessionName, movie);
}

// The flow has to remember whether it created the file itself. In both halves the path ends up as
// an empty file, so its size cannot tell which one to remove.
TEST_F(RecordFlowTest, AStartThatFailsGivesBackOnlyTheNameItTook)
{
    const QString made = movies.filePath(QStringLiteral("made-here.mov"));
    EXPECT_EQ(flow.recordDirectlyToFile(made), QString());
    host.failStop(); // the preview does not stop
    EXPECT_FALSE(flow.recording());
    EXPECT_FALSE(QFileInfo::exists(made));

    const QString left = movies.filePath(QStringLiteral("left-by-script.mov"));
    QFile empty(left);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    // Accepted right after the failure, which shows that a failed start leaves the flow ready for
    // another.
    EXPECT_EQ(flow.recordDirectlyToFile(left), QString());
    host.failStop();
    EXPECT_TRUE(QFileInfo::exists(left)) << "the script's own empty file stays";
}

// The question comes even though the countdown is still running, unlike a retake at that point.
TEST_F(RecordFlowTest, AbortAsksUnlessShiftIsHeld)
{
    startRecording();
    alerts.setAnswers({QStringLiteral("Continue recording")});
    flow.abort(false);
    EXPECT_FALSE(host.abortOnly);
    // With "Continue recording" no stop is asked for, so the same take can be aborted by the next
    // call.
    EXPECT_FALSE(host.pendingSuccess);
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown().first().messageText, QStringLiteral("Abort capture?"));

    alerts.setAnswers({QStringLiteral("Abort")});
    flow.abort(false);
    EXPECT_TRUE(host.abortOnly);
    EXPECT_EQ(host.feedback, QStringList{QStringLiteral("Capture aborted")});
    host.finishStop();
    EXPECT_FALSE(flow.recording());

    startRecording();
    flow.abort(true);
    // Two alerts came from the two questions above; the abort with Shift held adds none.
    EXPECT_EQ(alerts.shown().size(), 2) << "Shift held: no question";
    EXPECT_TRUE(host.abortOnly);
    host.finishStop();
    EXPECT_FALSE(flow.recording());
}

// The two stops fail differently: without the preview's stop there is no take and its name is
// released, while a recording that does not stop stays current so that it can be stopped again.
TEST_F(RecordFlowTest, FailedStopsLeaveWhatTheUserCanTryAgain)
{
    // The preview does not stop: no recording, the name given back.
    flow.record();
    host.failStop();
    EXPECT_FALSE(flow.recording());
    EXPECT_FALSE(flow.starting());
    EXPECT_FALSE(host.stopLabel);
    // Told once the flow is idle again, from the event loop.
    EXPECT_TRUE(testsupport::waitUntil([&] { return alerts.shown().size() == 1; }, 5000));
    EXPECT_FALSE(QFileInfo::exists(movies.filePath(QStringLiteral("GLMHD.mov"))));

    // The recording does not stop: the button comes back, the session stays.
    startRecording();
    flow.stop();
    EXPECT_FALSE(host.buttonEnabled);
    flow.stop(); // a second press while stopping is not a second stop
    host.failStop();
    EXPECT_TRUE(host.buttonEnabled);
    EXPECT_TRUE(flow.recording());
    EXPECT_TRUE(host.recordingSession);
}

// Checks the order of undoing a start: the flow goes idle, waiting callers hear the reason, and
// only later does the event loop show the failure and bring the preview back.
TEST_F(RecordFlowTest, ASessionThatCannotBeBuiltLeavesTheFlowIdleBeforeTheUserIsTold)
{
    host.buildFailure = QStringLiteral("Cannot create the movie file: Read-only file system");
    QStringList settled;
    flow.record();
    // Asked while the start is still under way, so the callback is kept until the outcome is
    // known.
    flow.whenStartSettles([&](const QString& why) { settled << why; });
    EXPECT_TRUE(flow.starting()) << "the preview stops first";
    EXPECT_TRUE(settled.isEmpty());
    // The preview stops well, then the build fails inside this same call, so the checks below need
    // no event loop.
    host.finishStop();
    EXPECT_EQ(settled, QStringList{host.buildFailure}) << "the waiting script hears why";
    EXPECT_FALSE(flow.starting());
    EXPECT_FALSE(flow.recording());
    EXPECT_FALSE(host.stopLabel);
    EXPECT_FALSE(QFileInfo::exists(movies.filePath(QStringLiteral("GLMHD.mov")))) << "the name is given back";
    EXPECT_EQ(host.failuresShown, 0) << "not while the start is being undone";
    EXPECT_EQ(host.previewRestarts, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return host.failuresShown == 1; }, 5000));
    // The preview comes back once the user has read why.
    EXPECT_EQ(host.previewRestarts, 1);
    // Asked afterwards, the flow answers with the same reason; a start that works answers empty.
    flow.whenStartSettles([&](const QString& why) { settled << why; });
    // With no start pending the answer comes during the call itself, from the last outcome.
    EXPECT_EQ(settled.last(), host.buildFailure);
    host.buildFailure.clear();
    startRecording();
    flow.whenStartSettles([&](const QString& why) { settled << why; });
    EXPECT_EQ(settled.last(), QString());
}

// A running preview is not enough to pause: the first call comes before any take and must not
// reach the session.
TEST_F(RecordFlowTest, PauseTogglesTheSession)
{
    flow.pause();
    EXPECT_FALSE(host.sessionIsPaused) << "nothing to pause";
    startRecording();
    flow.pause();
    EXPECT_TRUE(flow.paused());
    flow.pause();
    EXPECT_FALSE(flow.paused());
}

namespace {

// Answers each question only after what the row does meanwhile (a modal alert's own event loop
// serves the session bus while it is up, so a script acts then).
struct AnsweredLate : VMRAlertPresenter {
    // Runs inside present(), while the flow is still waiting for the answer to its question.
    std::function<void()> meanwhile;
    QString answer;
    int present(const VMRAlert& alert) override
    {
        // Emptied before it is called, so an alert raised by the action itself, or after it, does
        // not run it again.
        if (auto m = std::exchange(meanwhile, nullptr))
            m();
        // A title the alert does not have gives -1 from indexOf(), which becomes 0, the first
        // button.
        return std::max(0, int(alert.buttonTitles().indexOf(answer)));
    }
};

} // namespace

// The take can end, and another begin, while a question about it is open. The flow must then
// notice that its take is gone and let the answer change nothing.
TEST_F(RecordFlowTest, AQuestionAnsweredAfterItsTakeEndedActsOnNothing)
{
    UserDefaults::standard().setBool(QStringLiteral("countdownUsingSeconds"), false);
    // This presenter is local to the test, so the fixture's is put back at the end; should an
    // ASSERT leave early, TearDown() still unregisters it.
    AnsweredLate late;
    VMRAlert::setPresenter(&late);
    struct Case {
        const char* what;
        bool retake;
        const char* answer;
        bool nextTake; // a script begins another take while the question is up
    } cases[] = {{"retake, Yes", true, "Yes", false}, {"retake, No", true, "No", false},   {"retake, No, next take", true, "No", true},
                 {"abort", false, "Abort", false},   {"abort, next take", false, "Abort", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startRecording();
        // A retake during the countdown asks nothing, and the action meant to run during the
        // question would never happen.
        ASSERT_TRUE(testsupport::waitUntil([&] { return flow.countdownCompleted(); }, 6000));
        late.answer = QString::fromLatin1(c.answer);
        // Captures by reference are fine here, because the action runs before beginRetake() or
        // abort() returns.
        late.meanwhile = [&] {
            flow.stop();
            host.finishStop();
            if (c.nextTake) {
                // Ending the first take restarted the preview, so the script's start again waits
                // for a stop that has to be answered.
                EXPECT_EQ(flow.recordDirectlyToFile(movies.filePath(QString::fromLatin1(c.what) + QStringLiteral(".mov"))), QString());
                host.finishStop(); // the preview's
            }
        };
        if (c.retake)
            flow.beginRetake();
        else
            flow.abort(false);
        // Only a script's take may be recording now. For "retake, Yes" this also means that no
        // follow-up take was started.
        EXPECT_EQ(flow.recording(), c.nextTake);
        EXPECT_FALSE(host.pendingSuccess) << "the answer stopped a session";
        // Building the script's session cleared the mark, so true here could only come from the
        // late answer hitting the wrong take.
        EXPECT_FALSE(host.abortOnly) << "the answer discarded a take it did not ask about";
        EXPECT_FALSE(flow.starting());
        if (c.nextTake) {
            // The script's take is ended so that the next row starts from an idle flow.
            flow.stop();
            host.finishStop();
        }
    }
    VMRAlert::setPresenter(&alerts);
}

// A retake's stop leaves a delayed start behind. It must give way when a script has begun a take
// in between, for a record command given during a take would end it.
TEST_F(RecordFlowTest, TheTakeAfterARetakeDoesNotStopAScriptsTakeBegunMeanwhile)
{
    UserDefaults::standard().setBool(QStringLiteral("countdownUsingSeconds"), false);
    startRecording();
    ASSERT_TRUE(testsupport::waitUntil([&] { return flow.countdownCompleted(); }, 6000));
    alerts.setAnswers({QStringLiteral("Yes")});
    flow.beginRetake();
    host.finishStop();
    // Recording begins within this call, as no preview runs between a retake's stop and its next
    // take.
    ASSERT_EQ(flow.recordDirectlyToFile(movies.filePath(QStringLiteral("script.mov"))), QString());
    ASSERT_TRUE(flow.recording());
    // The retake's own start would come half a second after its stop, and stop this take.
    EXPECT_FALSE(testsupport::waitUntil([&] { return bool(host.pendingSuccess); }, 1500));
    EXPECT_TRUE(flow.recording());
}
