// Takes that fail where the disk or the desktop says no, and quits that meet a question or a
// request still under way, through the real program: a start whose folder takes no file or whose
// screen is not shared, a finished movie that does not fit its folder, the settings-reset
// question closed or quit under, and an update check whose server never answers.

#include "TakeTable.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using killedrecordings::Ctl;
using killedrecordings::Recorder;
using taketable::Fault;
using taketable::Row;
using taketable::Run;
using taketable::Shape;

namespace {

// Small file systems of the test's own (the tests run as root), unmounted when the test ends.
std::vector<QString>& mounts()
{
    static std::vector<QString> all;
    return all;
}

bool mountTmpfs(const QString& folder, const QString& size)
{
    QDir().mkpath(folder);
    int status = 0;
    taketable::sh(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=") + size,
                                            QStringLiteral("tmpfs"), folder},
                  &status);
    if (status == 0)
        mounts().push_back(folder);
    return status == 0;
}

bool remountReadOnly(const QString& folder)
{
    int status = 0;
    taketable::sh(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), folder}, &status);
    return status == 0;
}

void unmountAll()
{
    for (const QString& folder : mounts())
        taketable::sh(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
    mounts().clear();
}

// A folder of the row's that takes no file: a file system mounted there read-only after the
// setting was made (so that the setting itself is accepted).
void folderTakesNoFile(Run& run, const char* key, const char* name)
{
    const QString folder = run.dir.filePath(QString::fromLatin1(name));
    if (!mountTmpfs(folder, QStringLiteral("1m"))) {
        run.fail(QStringLiteral("no file system for ") + folder);
        return;
    }
    const Ctl set = taketable::ctl(run, {QStringLiteral("set"), QString::fromLatin1(key), folder});
    if (set.status != 0)
        run.fail(QStringLiteral("a writable folder was refused: ") + set.err);
    if (!remountReadOnly(folder))
        run.fail(QStringLiteral("the folder could not be made read-only"));
}

// The failure told to the user: one alert, the program idle while it is up, the reason with the script.
void oneAlertAndIdle(Run& run, const QString& reason)
{
    const QList<WindowInfo> alerts = taketable::alertWindows();
    if (int(alerts.size()) != run.alertsBefore + 1) {
        QStringList seen;
        for (const WindowInfo& w : alerts)
            seen.append(QStringLiteral("%1x%2").arg(w.contentRect.width()).arg(w.contentRect.height()));
        run.fail(QStringLiteral("%1 alerts for one failed start (%2)").arg(alerts.size() - run.alertsBefore).arg(seen.join(u' ')));
    }
    if (taketable::recordingNow(run))
        run.fail(QStringLiteral("isMovieBeingRecorded is true while the failure is told"));
    if (!run.started.err.contains(reason))
        run.fail(QStringLiteral("the script was not told why: ") + run.started.err);
}

// The user goes back to the window being recorded (the alert left the recorder in front).
void backToTheScene()
{
    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
        if (w.title == QLatin1String("take scene"))
            testsupport::focusWindow(w.windowID);
}

// The folders the later takes of the row go to again, once the fault is taken away.
void restoreFolders(Run& run)
{
    backToTheScene();
    unmountAll();
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()});
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), run.temporaryFolder});
}

Row failedStart(const char* name, std::function<void(Run&)> prepare, QString reason)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault);
    r.startFails = true;
    r.alertExpected = true;
    r.prepare = std::move(prepare);
    r.told = [reason](Run& run) { oneAlertAndIdle(run, reason); };
    r.after = restoreFolders;
    return r;
}

bool insideWaylandRig() { return qEnvironmentVariable("GLIMTRA_WAYLAND_RIG") == QLatin1String("1"); }

QString portalControl(const char* name) { return qEnvironmentVariable("GLIMTRA_TEST_PORTAL_DIR") + u'/' + QString::fromLatin1(name); }

// Unmounts at the end of its scope: declared after the folder the file systems are mounted in.
struct Unmounted {
    ~Unmounted() { unmountAll(); }
};

class TakesFailing : public taketable::TakesAndFaults {
protected:
    void TearDown() override { unmountAll(); }
};

// The same, for the tests of this file that are no rows of the table.
class TakesFailingProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
    }
    void TearDown() override { unmountAll(); }
    XSessionLock lock;
};

} // namespace

TEST_P(TakesFailing, EveryMovieIsWholeAndAsLongAsWhatWasRecorded)
{
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    if (suite.rfind("Wayland", 0) == 0 && !insideWaylandRig())
        GTEST_SKIP() << "needs the Wayland rig (scripts/with-wayland-session)";
    const QStringList failures = taketable::run(GetParam());
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

// A start whose movie cannot be made is the script's error at once, and the program is idle
// before the user reads why.
INSTANTIATE_TEST_SUITE_P(
    FailedStarts, TakesFailing,
    ::testing::Values(failedStart(
                          "TemporaryFolderTakesNoFile", [](Run& run) { folderTakesNoFile(run, "temporaryStoragePath", "temporary-ro"); },
                          QStringLiteral("Read-only file system")),
                      failedStart(
                          "MoviesFolderTakesNoFile", [](Run& run) { folderTakesNoFile(run, "movieDestination", "movies-ro"); },
                          QStringLiteral("Read-only file system"))),
    taketable::rowName);

// The desktop's screen-capture portal refuses to share the screen: one alert, the preview back
// once it has been read, and the next start records.
INSTANTIATE_TEST_SUITE_P(
    WaylandTakesRefused, TakesFailing,
    ::testing::Values([] {
        Row r = failedStart(
            "PortalRefusesTheScreen",
            [](Run& run) {
                // The preview has its screen (its build ends with the compositors' colours): the
                // refusal is the recording's.
                if (!killedrecordings::waitFor([&] { return run.recorder.outputCount(QStringLiteral("Reset compositor colours")) > 0; }, 60000))
                    run.fail(QStringLiteral("the preview never started"));
                QFile refuse(portalControl("refuse"));
                if (!refuse.open(QIODevice::WriteOnly))
                    run.fail(QStringLiteral("the portal's refusal cannot be set"));
            },
            QStringLiteral("The screen was not shared"));
        r.told = [](Run& run) {
            // The user has answered the portal: the next question is granted.
            QFile::remove(portalControl("refuse"));
            oneAlertAndIdle(run, QStringLiteral("The screen was not shared"));
        };
        r.after = [](Run& run) {
            if (!killedrecordings::waitFor(
                    [] {
                        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                            if (w.title.startsWith(QLatin1String("Glimtra HD Plus")))
                                return true;
                        return false;
                    },
                    30000))
                run.fail(QStringLiteral("the main window is not back on the screen"));
            backToTheScene();
        };
        return r;
    }()),
    taketable::rowName);

// Folder settings that no movie could be written to are refused with the reason; the setting
// stays as it was.
TEST_F(TakesFailingProgram, FolderSettingsThatTakeNoFileAreRefused)
{
    Row row = taketable::row("FolderSettings", Shape::Plain, Fault::NoFault);
    taketable::Run run(row);
    const Unmounted unmounted;
    ASSERT_TRUE(taketable::startProgram(run)) << run.failures.join(u'\n').toStdString();
    const QString readOnly = run.dir.filePath(QStringLiteral("read-only"));
    ASSERT_TRUE(mountTmpfs(readOnly, QStringLiteral("1m")) && remountReadOnly(readOnly));
    QFile plain(run.dir.filePath(QStringLiteral("plain file")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    struct Case {
        QString folder;
        QString reason;
    } cases[] = {
        {QStringLiteral("/proc/1"), QStringLiteral("Unable to write to /proc/1")},
        {readOnly, QStringLiteral("Read-only file system")},
        {QStringLiteral("relative/folder"), QStringLiteral("must be given as an absolute path")},
        {plain.fileName(), QStringLiteral("is not a folder")},
    };
    for (const QString key : {QStringLiteral("temporaryStoragePath"), QStringLiteral("movieDestination")}) {
        const QString before = taketable::ctl(run, {QStringLiteral("get"), key}).out;
        for (const Case& c : cases) {
            const Ctl set = taketable::ctl(run, {QStringLiteral("set"), key, c.folder});
            EXPECT_EQ(set.status, 1) << key.toStdString() << " " << c.folder.toStdString();
            EXPECT_TRUE(set.err.contains(c.reason)) << set.err.toStdString();
            EXPECT_EQ(taketable::ctl(run, {QStringLiteral("get"), key}).out, before);
        }
    }
    EXPECT_TRUE(run.recorder.quit());
}

// A finished movie that does not fit into its folder: no partial copy is left there under its
// name, the whole movie stays in the temporary folder with its recording, and the user is told
// why and where it is.
TEST_F(TakesFailingProgram, AMovieThatDoesNotFitItsFolderStaysWholeWhereItWas)
{
    Row row = taketable::row("MovieDoesNotFit", Shape::Plain, Fault::NoFault);
    taketable::Run run(row);
    const Unmounted unmounted;
    ASSERT_TRUE(taketable::startProgram(run)) << run.failures.join(u'\n').toStdString();
    taketable::Scene scene;
    run.temporaryFolder = run.recorder.temporaryFolder();
    // Room for the take's name, not for its movie.
    const QString small = run.dir.filePath(QStringLiteral("small"));
    ASSERT_TRUE(mountTmpfs(small, QStringLiteral("8k")));
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), small}).status, 0);
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    const int alertsBefore = int(taketable::alertWindows().size());
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("start")}).status, 0);
    ASSERT_TRUE(taketable::waitState(run, "recording"));
    QElapsedTimer clock;
    clock.start();
    scene.play(3);
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("stop")}).status, 0);
    const double recorded = double(clock.elapsed()) / 1000;
    ASSERT_TRUE(taketable::waitState(run, "idle", 120));
    ASSERT_TRUE(killedrecordings::waitFor([&] { return run.recorder.outputCount(taketable::kComplete) > 0; }, 120000));

    EXPECT_TRUE(killedrecordings::waitFor([&] { return int(taketable::alertWindows().size()) > alertsBefore; }, 30000))
        << "the user was not told";
    EXPECT_EQ(int(taketable::alertWindows().size()), alertsBefore + 1);
    EXPECT_TRUE(run.recorder.output().contains(QStringLiteral("No space left on device")));
    for (const QFileInfo& f : QDir(small).entryInfoList(QDir::Files | QDir::Hidden))
        ADD_FAILURE() << "left in the full folder: " << f.fileName().toStdString() << " (" << f.size() << " bytes)";
    const QStringList kept = Recorder::temporaryMovies(run.temporaryFolder);
    ASSERT_EQ(kept.size(), 1) << "the movie is kept where it was recorded";
    const taketable::Tracks t = taketable::tracksOf(kept.first());
    EXPECT_TRUE(t.opens);
    EXPECT_NEAR(t.video, recorded, 0.6);
    EXPECT_TRUE(killedrecordings::factsOf(kept.first(), true).decodes);
    int status = 0;
    const QString structure = taketable::sh(QStringLiteral(MOVIE_STRUCTURE), {kept.first()}, &status);
    EXPECT_EQ(status, 0) << structure.toStdString();

    for (int i = 0; i < 5 && !taketable::alertWindows().isEmpty(); ++i)
        taketable::answerAlertWithReturn(scene.input());
    EXPECT_FALSE(taketable::recordingNow(run));
    EXPECT_TRUE(run.recorder.quit());
    EXPECT_TRUE(QFileInfo::exists(kept.first())) << "the quit took the kept movie away";
}

namespace {

// The program started as a user starts it, not waiting for its bus (a question may come first).
struct Launched {
    QProcess process;
    QString output;
    QString read()
    {
        output += QString::fromUtf8(process.readAll());
        return output;
    }
};

void launch(Launched& p, const QString& root, const QStringList& args = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"config", "data", "cache", "movies"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_VIDEOS_DIR"), root + QStringLiteral("/movies"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.process.setProcessEnvironment(env);
    p.process.setProcessChannelMode(QProcess::MergedChannels);
    p.process.start(QStringLiteral(GLIMTRA_HD), QStringList{QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO"),
                                                            QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"),
                                                            QStringLiteral("-applicationLoggingLevel"), QStringLiteral("3")}
                                                    + args);
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// A store that cannot be brought up to date asks whether to revert to defaults; only a click on
// "Revert to Defaults" does. Closing the question (Escape, the window's close button) and a quit
// while it is up (SIGTERM, as at logout) answer Terminate: the file stays as it was, nothing goes
// to the Trash and no factory presets are made.
TEST_F(TakesFailingProgram, TheSettingsResetQuestionRevertsOnlyWhenClicked)
{
    enum class Ending { Escape, CloseWindow, Quit };
    struct Case {
        const char* store;
        bool damaged; // else of another version of the model
        Ending ending;
    } cases[] = {
        {"GlimtraHD.xml", false, Ending::Quit},
        {"GlimtraHD.xml", false, Ending::Escape},
        {"GlimtraHD.xml", true, Ending::CloseWindow},
        {"GlimtraRecordings.xml", true, Ending::Quit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.store << (c.damaged ? " damaged" : " of another model") << ", ending " << int(c.ending));
        QTemporaryDir dir;
        Recorder first(dir.path(), QStringLiteral(GLIMTRA_HD), QStringLiteral(GLIMTRA_CTL));
        ASSERT_TRUE(first.makePresetsStore());
        const QString path = dir.path() + QStringLiteral("/data/Glimtra HD/") + QString::fromLatin1(c.store);
        const QByteArray text = contents(path);
        ASSERT_FALSE(text.isEmpty()) << "no store " << c.store;
        static const QRegularExpression hash(QStringLiteral("versionHash=\"[^\"]*\""));
        const QByteArray changed = c.damaged ? text.left(text.size() / 2)
                                             : QString::fromUtf8(text).replace(hash, QStringLiteral("versionHash=\"b3RoZXIgbW9kZWw=\"")).toUtf8();
        ASSERT_NE(changed, text);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(changed);
        }
        const QByteArray edited = contents(path);

        const int alertsBefore = int(taketable::alertWindows().size());
        Launched program;
        launch(program, dir.path());
        ASSERT_TRUE(killedrecordings::waitFor([&] { return int(taketable::alertWindows().size()) > alertsBefore; }, 60000))
            << "no question about the store: " << program.read().right(3000).toStdString();
        const uint32_t alert = taketable::alertWindows().last().windowID;
        switch (c.ending) {
        case Ending::Escape: {
            XFakeInput input;
            testsupport::focusWindow(alert);
            input.tap(XK_Escape);
            break;
        }
        case Ending::CloseWindow:
            testsupport::closeWindow(alert);
            break;
        case Ending::Quit:
            program.process.terminate();
            break;
        }
        EXPECT_TRUE(killedrecordings::waitFor([&] { return program.process.state() == QProcess::NotRunning; }, 60000))
            << "the program goes on after the question was closed";
        if (program.process.state() != QProcess::NotRunning) {
            program.process.kill();
            program.process.waitForFinished(30000);
        }
        const QString out = program.read();
        EXPECT_EQ(contents(path), edited) << "the store was changed";
        EXPECT_FALSE(out.contains(QStringLiteral("Creating the factory presets")));
        EXPECT_TRUE(QDir(dir.path() + QStringLiteral("/data/Trash/files")).isEmpty()) << "the store went to the Trash";
    }
}

namespace {

// A feed server on this machine that answers each request's headers and then sends nothing more,
// holding the connection open.
class StalledFeed {
public:
    StalledFeed()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledFeed()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : held_)
            ::close(fd);
        if (listener_ >= 0)
            ::close(listener_);
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            held_.push_back(fd);
            QByteArray request;
            char buffer[4096];
            while (!request.contains("\r\n\r\n") && !stop_) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
            static const char kHeaders[] = "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: 100000\r\n\r\n";
            if (::write(fd, kHeaders, sizeof kHeaders - 1) > 0)
                ++requests_;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace

// A quit while the update check waits on a server that sent its headers and nothing more: the
// request is cancelled and the program ends, long before the request's own time-out (60 s).
TEST_F(TakesFailingProgram, AQuitCancelsAnUpdateCheckThatWaitsOnItsServer)
{
    StalledFeed server;
    ASSERT_NE(server.port(), 0);
    QTemporaryDir dir;
    Recorder recorder(dir.path(), QStringLiteral(GLIMTRA_HD), QStringLiteral(GLIMTRA_CTL));
    const QString feed = QStringLiteral("http://127.0.0.1:%1/feed").arg(server.port());
    ASSERT_TRUE(recorder.start({QStringLiteral("-SUFeedURL"), feed, QStringLiteral("-SUEnableAutomaticChecks"), QStringLiteral("YES")}));
    ASSERT_TRUE(killedrecordings::waitFor([&] { return server.requests() > 0; }, 60000)) << "no update check was made";
    // Recorder::quit() waits up to the request's time-out: only a cancelled request ends well
    // inside it, which is what the bound below tells apart.
    ::kill(pid_t(recorder.pid()), SIGTERM);
    const bool ended = killedrecordings::waitFor([&] { return !recorder.running(); }, 30000);
    EXPECT_TRUE(ended) << "the quit waits for the stalled update check";
    recorder.kill();
}

// A take the program stops of itself (the free space of its temporary folder dropped below the
// low-space limit while it recorded): a script's stop afterwards is refused, as no take runs,
// and says how the take ended; a wait for it to record is refused at once.
TEST_F(TakesFailingProgram, AStopAfterTheLowSpaceStopIsToldThatNoTakeRuns)
{
    Row row = taketable::row("LowSpaceStop", Shape::Plain, Fault::NoFault);
    row.settings = {QStringLiteral("-timerPanelVisible"), QStringLiteral("YES"), QStringLiteral("-lowSpaceThresholdInMb"),
                    QStringLiteral("150")};
    taketable::Run run(row);
    const Unmounted unmounted;
    ASSERT_TRUE(taketable::startProgram(run)) << run.failures.join(u'\n').toStdString();
    taketable::Scene scene;
    const QString temporary = run.dir.filePath(QStringLiteral("temporary"));
    ASSERT_TRUE(mountTmpfs(temporary, QStringLiteral("200m")));
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), temporary}).status, 0);
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()}).status, 0);
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("start")}).status, 0);
    ASSERT_TRUE(taketable::waitState(run, "recording"));
    scene.play(1);
    // Something else takes the disk: 80 MB of the 200 MB.
    QFile filler(temporary + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray mb(1 << 20, 'x');
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(filler.write(mb), mb.size());
    filler.close();
    ASSERT_TRUE(killedrecordings::waitFor([&] { return run.recorder.outputCount(QStringLiteral("Recording stopped automatically")) > 0; }, 60000))
        << run.recorder.output().toStdString();
    ASSERT_TRUE(taketable::waitState(run, "idle", 120));

    const Ctl stop = taketable::ctl(run, {QStringLiteral("stop")});
    EXPECT_EQ(stop.status, 1) << "a stop after the automatic one answered as if it stopped the take";
    EXPECT_TRUE(stop.err.contains(QLatin1String("No recording is in progress")) && stop.err.contains(QLatin1String("stopped by Glimtra HD"))
                && stop.err.contains(QLatin1String("free space")))
        << stop.err.toStdString();
    const Ctl wait = taketable::ctl(run, {QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("20")});
    EXPECT_EQ(wait.status, 1) << wait.err.toStdString();
    EXPECT_TRUE(wait.err.contains(QLatin1String("stopped by Glimtra HD"))) << wait.err.toStdString();

    for (int i = 0; i < 5 && !taketable::alertWindows().isEmpty(); ++i)
        taketable::answerAlertWithReturn(scene.input());
    EXPECT_TRUE(run.recorder.quit());
}
