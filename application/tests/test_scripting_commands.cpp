#include "GlimtraScripting.h"
#include "PreferencesController.h"
#include "ScriptingTarget.h"
#include "StandardPaths.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// Stands in for the main window's record flow: what scripts asked of it.
struct RecordFlowStandIn : ScriptingTarget {
    bool running = false;
    bool startsRunning = false; // the record command starts a recording at once
    // What recordDirectlyToFile answers: while it is empty the start succeeds, any other text
    // becomes the script's error.
    QString refusal;
    QStringList calls;
    bool recording() const override { return running; }
    void record() override
    {
        calls << QStringLiteral("record");
        // With startsRunning set this is a toggle, so a first call goes from false to true and a
        // second back to false. Without it the result is false whatever the state was, which plays
        // both a stop and a record command that starts nothing.
        running = startsRunning && !running;
    }
    QString recordDirectlyToFile(const QString& path) override
    {
        calls << QStringLiteral("file ") + path;
        return refusal;
    }
};

class ScriptingTest : public ::testing::Test {
protected:
    // Members are built in the order of declaration: the folder must exist before defaults takes a
    // path inside it, and defaults, flow and current come before scripting, which refers to them.
    QTemporaryDir dir;
    UserDefaults defaults{QStringLiteral("com.velmarook.scripting-test"), dir.filePath(QStringLiteral("defaults.plist"))};
    RecordFlowStandIn flow;
    ScriptingTarget* current = &flow;
    // The target is looked up through the closure, not stored once, so a test can set current to
    // null or back and the next command sees it.
    GlimtraScripting scripting{defaults, [this] { return current; }};

    ScriptCommand start(const QVariant& file = QVariant())
    {
        ScriptCommand c;
        // An invalid QVariant leaves the argument out altogether, which is a plain start; an empty
        // string is valid, is passed on, and is refused.
        if (file.isValid())
            c.evaluatedArguments.insert(QStringLiteral("File"), file);
        scripting.scriptingStartCapture(c);
        return c;
    }
};

const QString kBadFile = QStringLiteral("Pass me a string/url argument for file please.");

} // namespace

TEST_F(ScriptingTest, StartRecordsIntoTheNamedMovieOrWithTheUsualNaming)
{
    const QString home = StandardPaths::homeDirectory();
    // The path is normalised before it reaches the record flow: percent signs are decoded, ~
    // becomes the home folder, and /tmp/./sub/../y.mov becomes /tmp/y.mov. The ending is compared
    // without regard to case, so .MOV passes.
    struct Case {
        QVariant file;
        QString call;
    } cases[] = {
        {QVariant(), QStringLiteral("record")},
        {QStringLiteral("/tmp/take.mov"), QStringLiteral("file /tmp/take.mov")},
        {QUrl::fromLocalFile(QStringLiteral("/tmp/a b.mov")), QStringLiteral("file /tmp/a b.mov")},
        {QStringLiteral("file:///tmp/url%20text.MOV"), QStringLiteral("file /tmp/url text.MOV")},
        {QStringLiteral("~/Videos/x.mov"), QStringLiteral("file ") + home + QStringLiteral("/Videos/x.mov")},
        {QStringLiteral("/tmp/./sub/../y.mov"), QStringLiteral("file /tmp/y.mov")},
    };
    for (const Case& c : cases) {
        flow.calls.clear();
        const ScriptCommand command = start(c.file);
        EXPECT_FALSE(command.failed()) << command.scriptErrorString.toStdString();
        // The record command comes after the script's answer, from the event loop.
        EXPECT_TRUE(testsupport::waitUntil([&] { return !flow.calls.isEmpty(); }, 1000));
        EXPECT_EQ(flow.calls, QStringList{c.call});
    }
}

TEST_F(ScriptingTest, AFileThatIsNotAMoviePathIsRefusedAndNothingStarts)
{
    // take.mov has the right ending and fails only for being relative; the last two are absolute
    // and fail for their ending. In /tmp/take.mov.sh the .mov stands in the middle, which does not
    // count.
    struct Case {
        QVariant file;
        QString message;
    } cases[] = {
        {QVariant(42), kBadFile},
        {QVariant(QStringList{QStringLiteral("/tmp/a.mov")}), kBadFile},
        {QUrl(QStringLiteral("http://example.com/take.mov")), kBadFile},
        {QStringLiteral(""), kBadFile},
        {QStringLiteral("take.mov"), QStringLiteral("The file take.mov must be given as an absolute path")},
        {QStringLiteral("/home/someone/.bashrc"), QStringLiteral("The file /home/someone/.bashrc is not a movie: its name must end in .mov")},
        {QStringLiteral("/tmp/take.mov.sh"), QStringLiteral("The file /tmp/take.mov.sh is not a movie: its name must end in .mov")},
    };
    for (const Case& c : cases) {
        const ScriptCommand command = start(c.file);
        EXPECT_EQ(command.scriptErrorNumber, 1024);
        EXPECT_EQ(command.scriptErrorString, c.message);
    }
    EXPECT_TRUE(flow.calls.isEmpty());
}

// A file URL names a folder of this machine only without a host or with localhost; the path
// of a URL with another host is never taken, nor one whose host does not parse.
TEST_F(ScriptingTest, AFolderURLWithAHostOtherThanLocalhostIsRefused)
{
    const QString root = dir.path();
    const struct {
        QString url;
        QString folder; // empty: refused
    } cases[] = {
        {QStringLiteral("file://") + root + QStringLiteral("/plain"), root + QStringLiteral("/plain")},
        {QStringLiteral("file://localhost") + root + QStringLiteral("/local"), root + QStringLiteral("/local")},
        {QStringLiteral("file://LocalHost") + root + QStringLiteral("/upper"), root + QStringLiteral("/upper")},
        {QStringLiteral("file://") + root + QStringLiteral("/with%20space"), root + QStringLiteral("/with space")},
        {QStringLiteral("file://otherhost") + root + QStringLiteral("/remote"), QString()},
        {QStringLiteral("file://~") + root + QStringLiteral("/tilde"), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        // Set anew for every case, so that a refusal can be told from a setter that stored
        // something before it threw.
        defaults.setObject(QStringLiteral("movieDestination"), QStringLiteral("/before"));
        try {
            scripting.setMovieDestination(QUrl(c.url));
            // An accepted URL must be one with an expected folder; the catch block checks the
            // reverse for the refused ones.
            EXPECT_FALSE(c.folder.isEmpty()) << "taken";
            EXPECT_EQ(defaults.stringForKey(QStringLiteral("movieDestination")), c.folder);
            EXPECT_TRUE(QDir(c.folder).exists());
        } catch (const VMRException& e) {
            EXPECT_TRUE(c.folder.isEmpty()) << "refused: " << e.reason().toStdString();
            EXPECT_EQ(e.name(), QStringLiteral("Not compatible"));
            EXPECT_EQ(defaults.stringForKey(QStringLiteral("movieDestination")), QStringLiteral("/before"));
        }
    }
    // Nothing was made where the path of a refused URL points.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/remote")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/tilde")));
}

TEST_F(ScriptingTest, TheRecordFlowsRefusalReachesTheScript)
{
    flow.refusal = QStringLiteral("The file /tmp/x.mov already holds data");
    const ScriptCommand command = start(QStringLiteral("/tmp/x.mov"));
    EXPECT_EQ(command.scriptErrorNumber, 1024);
    EXPECT_EQ(command.scriptErrorString, flow.refusal);
}

TEST_F(ScriptingTest, StartWhileRecordingIsRefusedAndStopWhileIdleOnlyLogs)
{
    flow.running = true;
    // Both commands are run while the list is built, before the first check, so neither form of
    // start gets past a running recording.
    for (const ScriptCommand& c : {start(), start(QStringLiteral("/tmp/x.mov"))}) {
        EXPECT_EQ(c.scriptErrorNumber, 1024);
        EXPECT_EQ(c.scriptErrorString, QStringLiteral("A recording is currently in progress"));
    }
    // A plain start would reach the flow only from the event loop, so the loop has to turn before
    // the empty list means anything.
    testsupport::spin(20);
    EXPECT_TRUE(flow.calls.isEmpty());
    ScriptCommand stop;
    scripting.scriptingStopCapture(stop);
    // No events are run in between: a stop calls the record command directly.
    EXPECT_EQ(flow.calls, QStringList{QStringLiteral("record")}) << "the record command stops a running recording";

    flow.running = false;
    flow.calls.clear();
    ScriptCommand idleStop;
    scripting.scriptingStopCapture(idleStop);
    EXPECT_FALSE(idleStop.failed()) << "a stop while idle only logs";
    EXPECT_TRUE(flow.calls.isEmpty());
}

TEST_F(ScriptingTest, AStartReadsAsRecordingFromItsAnswerUntilItsRecordCommandHasRun)
{
    EXPECT_FALSE(start().failed());
    EXPECT_TRUE(scripting.isMovieBeingRecorded()) << "the record command is still to come";
    for (const ScriptCommand& again : {start(), start(QStringLiteral("/tmp/x.mov"))})
        EXPECT_EQ(again.scriptErrorString, QStringLiteral("A recording is currently in progress"));
    // A stop meanwhile is kept for the recording that the record command starts.
    ScriptCommand stop;
    // The flow is still idle here, yet this stop is not dropped as an idle one, because a start is
    // pending.
    scripting.scriptingStopCapture(stop);
    EXPECT_FALSE(stop.failed());
    // Must be set before events run. The pending record then turns running from false to true, and
    // the kept stop sends the second record, which turns it back.
    flow.startsRunning = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return flow.calls.size() == 2; }, 1000)) << flow.calls.join(u' ').toStdString();
    EXPECT_EQ(flow.calls, (QStringList{QStringLiteral("record"), QStringLiteral("record")})) << "started, then stopped";
    flow.running = flow.startsRunning = false;
    flow.calls.clear();
    EXPECT_FALSE(start().failed());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !flow.calls.isEmpty(); }, 1000));
    // The record command started nothing (no preset, a question answered Cancel): nor does the state.
    EXPECT_FALSE(scripting.isMovieBeingRecorded());
}

TEST_F(ScriptingTest, WithoutTheMainWindowCommandsFailAndNothingRecords)
{
    current = nullptr;
    for (bool starting : {true, false}) {
        ScriptCommand c;
        starting ? scripting.scriptingStartCapture(c) : scripting.scriptingStopCapture(c);
        EXPECT_EQ(c.scriptErrorNumber, 1024);
        EXPECT_EQ(c.scriptErrorString, QStringLiteral("Couldn't get the user presets controller object"));
    }
    // Without a target the answer is no; once the target is back, its own state decides.
    EXPECT_FALSE(scripting.isMovieBeingRecorded());
    current = &flow;
    flow.running = true;
    EXPECT_TRUE(scripting.isMovieBeingRecorded());
}

TEST_F(ScriptingTest, FolderPropertiesMakeMissingFoldersAndRefuseOtherURLs)
{
    // Neither new nor movies exists yet, so the setter has to make the parent as well.
    const QString folder = dir.filePath(QStringLiteral("new/movies"));
    scripting.setMovieDestination(QUrl::fromLocalFile(folder));
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("movieDestination")), folder);
    EXPECT_EQ(scripting.movieDestination(), QUrl::fromLocalFile(folder));

    defaults.setObject(QStringLiteral("temporaryStoragePath"), QStringLiteral("/before"));
    try {
        scripting.setTemporaryStoragePath(QUrl(QStringLiteral("http://example.com/tmp")));
        ADD_FAILURE() << "a web URL was taken";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Not compatible"));
        EXPECT_EQ(e.reason(), QStringLiteral("The url http://example.com/tmp must be a file URL"));
    }
    QFile file(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Neither path can become a folder: one lies below a plain file, the other is that file. This
    // is reported as "Not found", apart from the "Not compatible" of a URL of the wrong kind.
    for (const QString& path : {file.fileName() + QStringLiteral("/below"), file.fileName()}) {
        try {
            scripting.setTemporaryStoragePath(QUrl::fromLocalFile(path));
            ADD_FAILURE() << "a folder inside a file was taken";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("Not found"));
        }
    }
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("temporaryStoragePath")), QStringLiteral("/before"));
}

TEST_F(ScriptingTest, TheCountdownSwitchIsTheEnableCountdownDefault)
{
    // Both values are written, so that neither can pass just by being what an unset default reads
    // as.
    for (bool on : {false, true}) {
        scripting.setCountdownTimerEnabled(on);
        EXPECT_EQ(defaults.boolForKey(QStringLiteral("enableCountdown")), on);
        EXPECT_EQ(scripting.countdownTimerEnabled(), on);
    }
}
