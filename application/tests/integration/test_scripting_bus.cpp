// The scripting interface on a real session bus, driven the way scripts drive it: through
// glimtra-ctl, and through a plain D-Bus call for what the client never sends.

#include "GlimtraScripting.h"
#include "ScriptingInterface.h"
#include "ScriptingService.h"
#include "ScriptingTarget.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct RecordFlowStandIn : ScriptingTarget {
    bool running = false;
    QStringList calls;
    bool recording() const override { return running; }
    void record() override
    {
        calls << QStringLiteral("record");
        running = !running;
    }
    QString recordDirectlyToFile(const QString& path) override
    {
        calls << QStringLiteral("file ") + path;
        running = true;
        return {};
    }
};

struct CtlRun {
    int status = -1;
    QString out, err;
};

class ScriptingBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (run under scripts/with-session)";
        ASSERT_TRUE(service.registerOnSessionBus());
    }

    // Runs glimtra-ctl while this thread keeps answering the bus.
    CtlRun ctl(const QStringList& args, const QString& cwd = QString())
    {
        QProcess p;
        if (!cwd.isEmpty())
            p.setWorkingDirectory(cwd);
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        EXPECT_TRUE(testsupport::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                QString::fromUtf8(p.readAllStandardError()).trimmed()};
    }

    QTemporaryDir dir;
    UserDefaults defaults{QStringLiteral("com.velmarook.scripting-bus-test"), dir.filePath(QStringLiteral("d.plist"))};
    RecordFlowStandIn flow;
    GlimtraScripting scripting{defaults, [this] { return &flow; }};
    ScriptingService service{scripting};
};

} // namespace

TEST_F(ScriptingBus, StartStopAndTheRecordingStateThroughTheClient)
{
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out, QStringLiteral("false"));
    CtlRun r = ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("0.3")});
    EXPECT_EQ(r.status, 4);

    r = ctl({QStringLiteral("start"), QStringLiteral("--file"), QStringLiteral("takes/one.mov")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(flow.calls, QStringList{QStringLiteral("file ") + dir.filePath(QStringLiteral("takes/one.mov"))})
        << "a relative name is the script's, not the recorder's";
    EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording")}).status, 0);
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out, QStringLiteral("true"));

    r = ctl({QStringLiteral("start")});
    EXPECT_EQ(r.status, 1) << "a second start is refused";
    EXPECT_EQ(r.err, QStringLiteral("glimtra-ctl: error 1024: A recording is currently in progress"));
    testsupport::spin(20);
    EXPECT_EQ(flow.calls.size(), 1);

    EXPECT_EQ(ctl({QStringLiteral("stop")}).status, 0);
    EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle")}).status, 0);
    EXPECT_EQ(ctl({QStringLiteral("stop")}).status, 0) << "a stop while idle only logs";
    EXPECT_EQ(flow.calls, (QStringList{QStringLiteral("file ") + dir.filePath(QStringLiteral("takes/one.mov")), QStringLiteral("record")}));
}

TEST_F(ScriptingBus, RefusalsReachTheScriptWithTheirReasons)
{
    CtlRun r = ctl({QStringLiteral("start"), QStringLiteral("--file"), QStringLiteral("/etc/notes.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, QStringLiteral("glimtra-ctl: error 1024: The file /etc/notes.txt is not a movie: its name must end in .mov"));

    r = ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), QStringLiteral("http://example.com/movies")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, QStringLiteral("glimtra-ctl: Not compatible: The url http://example.com/movies must be a file URL"));
    EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("isMovieBeingRecorded"), QStringLiteral("true")}).status, 1);

    // A "File" that is neither text nor a URL, as another D-Bus client could send it.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("scripting-test-client"));
    QDBusMessage call = QDBusMessage::createMethodCall(ScriptingInterface::kService, ScriptingInterface::kPath,
                                                       ScriptingInterface::kInterface, ScriptingInterface::kStartRecording);
    call.setArguments({QVariantMap{{QStringLiteral("File"), QVariant::fromValue(QDBusVariant(7))}}});
    QDBusPendingCall pending = other.asyncCall(call);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pending.isFinished(); }));
    EXPECT_EQ(pending.error().name(), ScriptingInterface::kScriptErrorName);
    EXPECT_EQ(pending.error().message(), QStringLiteral("Pass me a string/url argument for file please."));
    QDBusConnection::disconnectFromBus(QStringLiteral("scripting-test-client"));
    EXPECT_TRUE(flow.calls.isEmpty());
}

TEST_F(ScriptingBus, FolderPropertiesAndTheCountdownSwitch)
{
    const QString folder = dir.filePath(QStringLiteral("made/by/script"));
    EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), folder}).status, 0);
    EXPECT_TRUE(QDir(folder).exists()) << "a missing folder is created";
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("movieDestination")}).out, folder);

    EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("no")}).status, 0);
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("enableCountdown")));
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("countdownTimerEnabled")}).out, QStringLiteral("false"));
}
