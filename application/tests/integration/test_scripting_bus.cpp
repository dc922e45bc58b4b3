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
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Takes the recorder's place behind the scripting objects and keeps a log of what reached it.
// State changes at once, with no real recording, so a test can compare the exact list of calls
// with what the client sent.
struct RecordFlowStandIn : ScriptingTarget {
    bool running = false;
    QStringList calls;
    mutable int asked = 0; // how often a client asked whether a recording runs
    bool recording() const override
    {
        // The counter is mutable because recording() is const.
        // AVeryLongTimeoutWaitsForTheRecording reads it to see that the client has looked a second
        // time.
        ++asked;
        return running;
    }
    void record() override
    {
        calls << QStringLiteral("record");
        // A toggle: the same call that ends a running take would begin one while idle. A stop
        // wrongly passed on while idle would therefore show up in calls and leave running true.
        running = !running;
    }
    QString recordDirectlyToFile(const QString& path) override
    {
        calls << QStringLiteral("file ") + path;
        // Sets the state instead of toggling it, so a repeated call would leave the recording
        // running; the calls list is what tells one start from two.
        running = true;
        return {};
    }
};

// What one finished program left behind. Both texts are trimmed, so tests compare them without the
// final newline, and -1 stands for a program that had to be killed.
struct CtlRun {
    int status = -1;
    QString out, err;
};

// Runs a program to its end while this thread keeps answering the bus; one still running after
// the wait is killed and reported as status -1.
CtlRun commandToEnd(QProcess& p)
{
    // The service under test lives in this thread, so the wait has to keep events running. A
    // blocking waitForFinished() here would leave the client's call unanswered, and both sides
    // would wait for each other.
    const bool ended = testsupport::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
    EXPECT_TRUE(ended) << qPrintable(p.program()) << " did not end";
    if (!ended) {
        // Once killed, the program needs no more answers from this thread, so a blocking wait is
        // fine here. It lets the process end before its output is read and the QProcess goes out
        // of scope.
        p.kill();
        p.waitForFinished();
    }
    return {ended ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
            QString::fromUtf8(p.readAllStandardError()).trimmed()};
}

// An empty cwd leaves the program in the test's own directory. Passing one shows against which
// directory the client resolves a relative file name.
CtlRun runCommand(const QString& program, const QStringList& args, const QString& cwd = QString())
{
    QProcess p;
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    return commandToEnd(p);
}

// Puts the scripting service on the session bus from inside the test process, while ctl() runs the
// client as a process of its own, so each command makes the full trip over the bus.
class ScriptingBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (run under scripts/with-session)";
        // A fatal failure in SetUp keeps the test body from running, so no client command is sent
        // to a service that did not register.
        ASSERT_TRUE(service.registerOnSessionBus());
    }

    CtlRun ctl(const QStringList& args, const QString& cwd = QString()) { return runCommand(QStringLiteral(GLIMTRA_CTL), args, cwd); }

    // The order of these members matters: defaults keeps its file in dir, scripting refers to
    // defaults and flow, and service refers to scripting. They are destroyed in reverse, so each
    // one outlives those that use it.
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
    // Nothing records, so the wait runs out after 0.3 s. Status 4 is the timeout's own, apart from
    // 1 for a refusal, 2 for wrong usage and 3 for no recorder.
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
    // Lets events run a little longer, so that a start passed on late would still reach flow
    // before the calls are counted.
    testsupport::spin(20);
    EXPECT_EQ(flow.calls.size(), 1);

    EXPECT_EQ(ctl({QStringLiteral("stop")}).status, 0);
    EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle")}).status, 0);
    EXPECT_EQ(ctl({QStringLiteral("stop")}).status, 0) << "a stop while idle only logs";
    // One "record" for two stops: the idle one did not get through to the toggle. The extra
    // parentheses keep the macro from splitting the list at its comma.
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
    // Sent over a second, named connection, so the message arrives from another client and not
    // from the connection this process shares with the service.
    QDBusMessage call = QDBusMessage::createMethodCall(ScriptingInterface::kService, ScriptingInterface::kPath,
                                                       ScriptingInterface::kInterface, ScriptingInterface::kStartRecording);
    // The map already wraps each value in a variant, so this 7 arrives as a variant within a
    // variant.
    call.setArguments({QVariantMap{{QStringLiteral("File"), QVariant::fromValue(QDBusVariant(7))}}});
    // The call has to be asynchronous: the service answers from this same thread, and a blocking
    // call would hold up the very reply it waits for.
    QDBusPendingCall pending = other.asyncCall(call);
    ASSERT_TRUE(testsupport::waitUntil([&] { return pending.isFinished(); }));
    EXPECT_EQ(pending.error().name(), ScriptingInterface::kScriptErrorName);
    EXPECT_EQ(pending.error().message(), QStringLiteral("Pass me a string/url argument for file please."));
    // Qt keeps a named connection open until it is disconnected by name, even after the local
    // object is gone.
    QDBusConnection::disconnectFromBus(QStringLiteral("scripting-test-client"));
    // Covers all the refusals above: each was decided before the recording flow was asked to do
    // anything.
    EXPECT_TRUE(flow.calls.isEmpty());
}

TEST_F(ScriptingBus, FolderPropertiesAndTheCountdownSwitch)
{
    // None of the three nested folders exists yet, so the set has to create the whole path and not
    // just its last part.
    const QString folder = dir.filePath(QStringLiteral("made/by/script"));
    EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), folder}).status, 0);
    EXPECT_TRUE(QDir(folder).exists()) << "a missing folder is created";
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("movieDestination")}).out, folder);

    EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("no")}).status, 0);
    // The scripting property and the stored setting have different names; reading the default
    // directly shows that "no" was saved under the key enableCountdown.
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("enableCountdown")));
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("countdownTimerEnabled")}).out, QStringLiteral("false"));
}

// A wait longer than a deadline can hold waits until the recording runs.
TEST_F(ScriptingBus, AVeryLongTimeoutWaitsForTheRecording)
{
    // Started by hand instead of through ctl(), which returns only after the client has ended:
    // here the state must change while the client is still waiting.
    QProcess p;
    p.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("1e300")});
    // Asked twice: it did not give up after its first look.
    ASSERT_TRUE(testsupport::waitUntil([&] { return flow.asked >= 2 || p.state() == QProcess::NotRunning; }, 20000));
    flow.running = true;
    const CtlRun r = commandToEnd(p);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
}

// The client's command line without a recorder on the bus: help, wrong usage and the waits.
TEST(CtlCommandLine, HelpUsageAndNoRecorder)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "needs a session bus (run under scripts/with-session)";
    // An empty outStart or errStart demands that the stream be empty; it does not mean "not
    // checked". Only errLines has such a value: -1 leaves the lines uncounted. The rows with
    // status 3 need a bus on which nobody owns the recorder's name.
    struct Case {
        const char* name;
        QStringList args;
        int status;
        QString outStart; // what standard output begins with
        QString errStart; // what the first line of standard error begins with
        int errLines;
    } cases[] = {
        {"--help", {QStringLiteral("--help")}, 0, QStringLiteral("usage: glimtra-ctl"), {}, 0},
        {"-h", {QStringLiteral("-h")}, 0, QStringLiteral("usage: glimtra-ctl"), {}, 0},
        {"no command", {}, 2, {}, QStringLiteral("usage: glimtra-ctl"), -1},
        {"unknown command", {QStringLiteral("record")}, 2, {}, QStringLiteral("usage: glimtra-ctl"), -1},
        {"infinite timeout", {QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("inf")}, 2, {},
         QStringLiteral("glimtra-ctl: the timeout must be a number of seconds, not inf"), -1},
        {"timeout not a number", {QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("nan")}, 2, {},
         QStringLiteral("glimtra-ctl: the timeout must be a number of seconds, not nan"), -1},
        {"negative timeout", {QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("-1")}, 2, {},
         QStringLiteral("glimtra-ctl: the timeout must be a number of seconds, not -1"), -1},
        {"timeout of words", {QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("soon")}, 2, {},
         QStringLiteral("glimtra-ctl: the timeout must be a number of seconds, not soon"), -1},
        // Nothing to wait for: one line and the status at once, not when a long timeout ends.
        {"wait idle, no recorder", {QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("600")}, 3, {},
         QStringLiteral("glimtra-ctl: no recorder on the session bus: "), 1},
        {"wait recording, no recorder", {QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("1e300")}, 3, {},
         QStringLiteral("glimtra-ctl: no recorder on the session bus: "), 1},
        {"get, no recorder", {QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}, 3, {},
         QStringLiteral("glimtra-ctl: no recorder on the session bus: "), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun r = runCommand(QStringLiteral(GLIMTRA_CTL), c.args);
        EXPECT_EQ(r.status, c.status) << r.err.toStdString();
        if (c.outStart.isEmpty())
            EXPECT_EQ(r.out, QString());
        else
            EXPECT_TRUE(r.out.startsWith(c.outStart)) << r.out.toStdString();
        if (c.errStart.isEmpty())
            EXPECT_EQ(r.err, QString());
        else
            EXPECT_TRUE(r.err.startsWith(c.errStart)) << r.err.toStdString();
        // The text is trimmed, so its lines are its newlines plus one: "a\nb" has one newline and
        // counts as 2. Empty text is handled apart, as it would otherwise count as 1.
        if (c.errLines >= 0)
            EXPECT_EQ(r.err.isEmpty() ? 0 : r.err.count(u'\n') + 1, c.errLines) << r.err.toStdString();
    }
}

// The recorder's own --help prints its options and ends, as --version does, without a display.
TEST(RecorderCommandLine, HelpAndVersionEndAtOnce)
{
    QTemporaryDir home;
    for (const char* option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Where a recorder that did start would keep its files: never the user's.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_VIDEOS_DIR"})
            env.insert(QString::fromLatin1(name), home.path());
        // With neither display variable set, a recorder that went on to open a window would fail.
        // Status 0 and an empty error stream show that the option was answered before that.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(GLIMTRA_HD), {QString::fromLatin1(option)});
        const CtlRun r = commandToEnd(p);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(r.err, QString());
        // Compares the characters; == on two const char pointers would compare addresses.
        if (qstrcmp(option, "--version") == 0) {
            EXPECT_EQ(r.out, QStringLiteral("Glimtra HD ") + QStringLiteral(GLIMTRA_VERSION));
        } else {
            EXPECT_TRUE(r.out.startsWith(QStringLiteral("usage: glimtra-hd"))) << r.out.toStdString();
            EXPECT_TRUE(r.out.contains(QStringLiteral("-key value"))) << r.out.toStdString();
        }
    }
}

// On a bus that starts the recorder for a call (its service file installed), a wait does not
// start it: with no recorder running there is nothing to wait for. Other commands start it.
TEST(CtlCommandLine, AWaitNeverStartsTheRecorder)
{
    // Builds a private bus with one startable service. The script, the service file and the
    // configuration must all be in place before the daemon starts, and dir, declared first, is
    // removed last.
    QTemporaryDir dir;
    const QString services = dir.filePath(QStringLiteral("services"));
    ASSERT_TRUE(QDir().mkpath(services));
    // The "recorder" the bus starts only leaves a mark and never takes the name.
    const QString started = dir.filePath(QStringLiteral("started"));
    const QString fake = dir.filePath(QStringLiteral("fake-recorder"));
    QFile script(fake);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho started >> '%1'\nexit 1\n").arg(started).toUtf8());
    // Closing writes out the buffered text, and Linux refuses to execute a file that is still open
    // for writing.
    script.close();
    // The daemon runs the script directly through its first line, so the owner's execute
    // permission is needed.
    ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QFile service(services + QStringLiteral("/com.velmarook.GlimtraHD.service"));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(ScriptingInterface::kService, fake).toUtf8());
    service.close();
    QFile config(dir.filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The bus listens on a socket inside dir and looks for services in this one folder, so a
    // recorder installed on the machine can neither be started nor found here.
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                                "<servicedir>%2</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .arg(dir.filePath(QStringLiteral("bus")), services)
                     .toUtf8());
    config.close();
    QProcess bus;
    // Without forking, the daemon stays this process's child and kill() reaches it. It prints its
    // address on standard output, which is how the clients learn where to connect.
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address")});
    if (!bus.waitForStarted())
        GTEST_SKIP() << "needs dbus-daemon";
    QByteArray address;
    // The address may arrive in pieces, so output is gathered until the newline that ends it.
    ASSERT_TRUE(testsupport::waitUntil([&] { address += bus.readAllStandardOutput(); return address.contains('\n'); }, 20000));

    auto ctlOnTheBus = [&](const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for the child alone: the test process stays on its own session bus, and only the
        // client talks to the private one.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address.trimmed()));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        return commandToEnd(p);
    };
    for (const char* what : {"idle", "recording"}) {
        SCOPED_TRACE(what);
        // The timeout of 600 s is far longer than commandToEnd waits, so a client that sat it out
        // would be killed and reported as -1, not 3.
        const CtlRun r = ctlOnTheBus({QStringLiteral("wait"), QString::fromLatin1(what), QStringLiteral("--timeout"), QStringLiteral("600")});
        EXPECT_EQ(r.status, 3) << r.err.toStdString();
        // Has to be checked before the get below, which leaves the mark itself.
        EXPECT_FALSE(QFileInfo::exists(started)) << "the wait started the recorder";
    }
    // A command that asks for the recorder does start it (this one never answers: no recorder).
    EXPECT_EQ(ctlOnTheBus({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).status, 3);
    // The counterpart to the waits: it proves that this bus can start the script, without which
    // the missing mark above would prove nothing.
    EXPECT_TRUE(QFileInfo::exists(started)) << "the bus did not start the recorder for a get";
    bus.kill();
    bus.waitForFinished();
}
