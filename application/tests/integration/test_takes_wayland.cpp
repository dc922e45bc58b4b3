// Takes on a Wayland session, whose screen comes through the screen-capture portal and PipeWire,
// meeting those services in trouble: stopped (SIGSTOP) and let go on (SIGCONT) seconds later in
// each phase of a take, PipeWire killed mid-take, a still screen with the disk stage on, and a
// quit at each moment of the program's and the recording's start. Only inside the Wayland rig
// (scripts/with-wayland-session).

#include "TakeTable.h"
#include "support/ProgramFolders.h"

#include <QProcess>

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

using taketable::Row;
using taketable::Run;
using taketable::Shape;

namespace waylandtakes {

bool insideRig() { return qEnvironmentVariable("GLIMTRA_WAYLAND_RIG") == QLatin1String("1"); }

// How long PipeWire may leave the stream's round trip unanswered before the stream is given up
// (ScreenCastStream::kAnswerDeadlineMs).
constexpr double kDeadlineSeconds = 5;

// The rig's processes of that name: other sessions run beside this one, each with a runtime
// folder of its own.
QList<pid_t> sessionProcesses(const char* name)
{
    QList<pid_t> found;
    const QByteArray runtime = "XDG_RUNTIME_DIR=" + qgetenv("XDG_RUNTIME_DIR");
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(runtime))
            found.append(pid);
    }
    return found;
}

// PipeWire and the portal in front of it: both carry the shared screen.
const std::vector<const char*> kScreenServices{"pipewire", "xdg-desktop-por"};

int signalServices(const std::vector<const char*>& names, int sig)
{
    int signalled = 0;
    for (const char* name : names)
        for (pid_t pid : sessionProcesses(name))
            signalled += ::kill(pid, sig) == 0 ? 1 : 0;
    return signalled;
}

// The program answers on the bus: a question answered within a few seconds (a program whose
// main thread waits for a stopped service does not answer at all).
bool answers()
{
    QProcess p;
    p.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")});
    const bool finished = p.waitForFinished(5000);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The screen's services stopped for a while, beside the row's take: they go on after that
// long, and meanwhile the program is asked on the bus again and again. join() hands what did not
// hold to the run.
class Stall {
public:
    Stall(Run& run, double seconds) : run_(run)
    {
        if (signalServices(kScreenServices, SIGSTOP) < int(kScreenServices.size()))
            failures_.append(QStringLiteral("the screen's services cannot be stopped"));
        thread_ = std::thread([this, seconds] {
            QElapsedTimer stalled;
            stalled.start();
            int questions = 0;
            // Questions for as long as the services stand still: the fault is the stall itself.
            while (stalled.elapsed() < qint64(seconds * 1000)) {
                ++questions;
                if (!answers()) {
                    std::lock_guard g(lock_);
                    failures_.append(QStringLiteral("the program did not answer on the bus %1 s into the services' stall")
                                         .arg(double(stalled.elapsed()) / 1000, 0, 'f', 1));
                    break;
                }
                testsupport::spin(300);
            }
            signalServices(kScreenServices, SIGCONT);
        });
    }
    ~Stall()
    {
        if (thread_.joinable())
            thread_.join();
        signalServices(kScreenServices, SIGCONT);
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
        std::lock_guard g(lock_);
        for (const QString& f : failures_)
            run_.fail(f);
        failures_.clear();
    }

private:
    Run& run_;
    std::mutex lock_;
    QStringList failures_;
    std::thread thread_;
};

// A Wayland client drawing all the time, so that the compositor sends frames; one per row.
class Drawing {
public:
    void start()
    {
        stop();
        client_.start(QStringLiteral("weston-simple-shm"), {});
        client_.waitForStarted();
    }
    ~Drawing() { stop(); }
    void stop()
    {
        if (client_.state() == QProcess::NotRunning)
            return;
        client_.kill();
        client_.waitForFinished();
    }

private:
    QProcess client_;
};

// What one row's hooks share: the stall under way, the drawing client, and when the take's
// screen went.
struct Shared {
    std::unique_ptr<Stall> stall;
    Drawing drawing;
    double screenGoneAt = -1; // seconds into the take
};

bool previewRuns(Run& run)
{
    return killedrecordings::waitFor([&] { return run.recorder.outputCount(QStringLiteral("Reset compositor colours")) > 0; }, 60000);
}

enum class Phase { Recording, Stopping, Starting };

// The take's screen went at `at` seconds into it: the take ends by itself soon after (within the
// services' deadline when they stopped answering), keeps what it had, and the user is told.
void takeEndsWithItsScreen(Run& run, const QElapsedTimer& take, double at, double within)
{
    if (!killedrecordings::waitFor([&] { return !taketable::recordingNow(run); }, 60000))
        run.fail(QStringLiteral("the take went on after its screen had gone"));
    const double ended = double(take.elapsed()) / 1000;
    if (ended > at + within + 3)
        run.fail(QStringLiteral("the take ended %1 s after its screen went").arg(ended - at, 0, 'f', 1));
}

Row stalled(const char* name, Phase phase, double seconds)
{
    Row r = taketable::row(name, Shape::Plain, taketable::Fault::NoFault);
    auto shared = std::make_shared<Shared>();
    // Longer than the deadline, PipeWire counts as gone: the take ends and the user is told.
    const bool outlasts = seconds > kDeadlineSeconds;
    r.prepare = [shared, phase, seconds](Run& run) {
        shared->drawing.start();
        if (!previewRuns(run))
            run.fail(QStringLiteral("the preview never started"));
        if (phase == Phase::Starting)
            shared->stall = std::make_unique<Stall>(run, seconds);
    };
    switch (phase) {
    case Phase::Recording:
        r.alertExpected = outlasts;
        r.during = [shared, seconds, outlasts](Run& run) {
            QElapsedTimer take;
            take.start();
            run.scene->play(1);
            const double stalledAt = double(take.elapsed()) / 1000;
            {
                Stall stall(run, seconds);
                if (outlasts) {
                    takeEndsWithItsScreen(run, take, stalledAt, kDeadlineSeconds + 1);
                    shared->screenGoneAt = stalledAt;
                }
                stall.join();
            }
            if (!outlasts)
                run.scene->play(1);
        };
        break;
    case Phase::Stopping:
        // The stop comes while they stand still.
        r.during = [shared, seconds](Run& run) {
            run.scene->play(2);
            shared->stall = std::make_unique<Stall>(run, seconds);
        };
        break;
    case Phase::Starting:
        // The start is refused at once, and says why.
        r.startFails = true;
        r.alertExpected = true;
        r.told = [](Run& run) {
            if (!run.started.err.contains(QLatin1String("PipeWire")))
                run.fail(QStringLiteral("the script was not told why: ") + run.started.err);
        };
        break;
    }
    r.after = [shared](Run& run) {
        shared->drawing.stop();
        if (shared->stall) {
            shared->stall->join();
            shared->stall.reset();
        }
        // A take that ended with its screen: recorded until then.
        if (shared->screenGoneAt >= 0 && !run.expected.empty())
            run.expected.back() = {shared->screenGoneAt - 0.6, shared->screenGoneAt + kDeadlineSeconds + 2.5, false};
        shared->screenGoneAt = -1;
    };
    return r;
}

// The rig's PipeWire (and the session manager that needs it) started again, as the rig starts
// them; their ids go where the rig stops them at its end.
bool restartPipeWire()
{
    for (pid_t pid : sessionProcesses("wireplumber"))
        ::kill(pid, SIGKILL);
    const QString rig = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/wayland-rig");
    QFile pids(rig + QStringLiteral("/restarted-pids"));
    if (!pids.open(QIODevice::Append))
        return false;
    for (const char* program : {"pipewire", "wireplumber"}) {
        QProcess p;
        p.setStandardOutputFile(rig + QStringLiteral("/%1-again.log").arg(QString::fromLatin1(program)));
        p.setStandardErrorFile(rig + QStringLiteral("/%1-again.log").arg(QString::fromLatin1(program)), QIODevice::Append);
        p.setProgram(QString::fromLatin1(program));
        qint64 pid = 0;
        if (!p.startDetached(&pid))
            return false;
        pids.write(QByteArray::number(pid) + '\n');
        pids.flush();
        if (QLatin1String(program) == QLatin1String("pipewire")
            && !killedrecordings::waitFor([&] { return QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pipewire-0")); },
                                          20000))
            return false;
    }
    // The compositor's screen cast comes back once the session manager links its streams again.
    return killedrecordings::waitFor(
        [] {
            QProcess p;
            p.start(QStringLiteral("pw-cli"), {QStringLiteral("info"), QStringLiteral("0")});
            return p.waitForFinished(5000) && p.exitCode() == 0 && !sessionProcesses("wireplumber").isEmpty();
        },
        20000);
}

Row pipeWireKilled()
{
    Row r = taketable::row("PipeWireKilledMidTake", Shape::Plain, taketable::Fault::NoFault);
    auto shared = std::make_shared<Shared>();
    r.alertExpected = true;
    r.prepare = [shared](Run& run) {
        shared->drawing.start();
        if (!previewRuns(run))
            run.fail(QStringLiteral("the preview never started"));
    };
    r.during = [shared](Run& run) {
        QElapsedTimer take;
        take.start();
        run.scene->play(2);
        const double killedAt = double(take.elapsed()) / 1000;
        for (pid_t pid : sessionProcesses("pipewire"))
            ::kill(pid, SIGKILL);
        takeEndsWithItsScreen(run, take, killedAt, 1);
        shared->screenGoneAt = killedAt;
    };
    r.after = [shared](Run& run) {
        shared->drawing.stop();
        if (!restartPipeWire())
            run.fail(QStringLiteral("PipeWire did not start again"));
        if (shared->screenGoneAt >= 0 && !run.expected.empty())
            run.expected.back() = {shared->screenGoneAt - 0.6, shared->screenGoneAt + 2.5, false};
        shared->screenGoneAt = -1;
    };
    return r;
}

class WaylandTakes : public taketable::TakesAndFaults {};

} // namespace waylandtakes

using waylandtakes::Phase;
using waylandtakes::WaylandTakes;

TEST_P(WaylandTakes, EveryMovieIsWholeAndAsLongAsWhatWasRecorded)
{
    if (!waylandtakes::insideRig())
        GTEST_SKIP() << "needs the Wayland rig (scripts/with-wayland-session)";
    const QStringList failures = taketable::run(GetParam());
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

// PipeWire and the portal stand still a while in each phase of a take: the program answers on the
// bus all along; a stall shorter than PipeWire's deadline costs the take nothing, a longer one
// ends it with what it had and tells the user; a start meanwhile is refused at once.
INSTANTIATE_TEST_SUITE_P(
    WaylandTakesServicesStalled, WaylandTakes,
    ::testing::Values(waylandtakes::stalled("Stalled3sRecording", Phase::Recording, 3),
                      waylandtakes::stalled("Stalled10sRecording", Phase::Recording, 10),
                      waylandtakes::stalled("Stalled15sRecording", Phase::Recording, 15),
                      waylandtakes::stalled("Stalled3sAtTheStop", Phase::Stopping, 3),
                      waylandtakes::stalled("Stalled10sAtTheStop", Phase::Stopping, 10),
                      waylandtakes::stalled("Stalled15sAtTheStop", Phase::Stopping, 15),
                      waylandtakes::stalled("Stalled3sAtTheStart", Phase::Starting, 3),
                      waylandtakes::stalled("Stalled10sAtTheStart", Phase::Starting, 10),
                      waylandtakes::stalled("Stalled15sAtTheStart", Phase::Starting, 15)),
    taketable::rowName);

// PipeWire killed mid-take: the take ends with its stream, keeps what it had, and the user is
// told; a still screen with the disk stage always on records as long as it is recorded.
INSTANTIATE_TEST_SUITE_P(WaylandTakesScreenSource, WaylandTakes,
                         ::testing::Values(waylandtakes::pipeWireKilled(),
                                           taketable::row("StillScreenWithDiskStage", Shape::Plain, taketable::Fault::NoFault, true)),
                         taketable::rowName);

namespace waylandtakes {

// A moment of the program's start, or of a recording's, at which the quit comes.
struct QuitMoment {
    const char* name;
    bool recording; // the moment is one of a recording's start (the program running idle before)
    std::function<bool(const QString&)> reached; // the moment has come, by the program's output since it came near
    bool portalHeld = false; // the portal keeps its answer back, as a user who has not chosen yet
    bool framesKept = false; // the take has frames: its movie is kept
};

// How long a quit may take: the stop of the take, its movie made, the program ended.
constexpr int kPromptlyMs = 20000;

// The rig portal's file that keeps its answer back while it is there.
QString portalHold() { return qEnvironmentVariable("GLIMTRA_TEST_PORTAL_DIR") + QStringLiteral("/hold"); }

void PrintTo(const QuitMoment& m, std::ostream* os) { *os << m.name; }

// How many selections the rig's portal would have asked the user about (earlier tests' too).
qint64 portalAsks() { return QFileInfo(qEnvironmentVariable("GLIMTRA_TEST_PORTAL_DIR") + QStringLiteral("/asks")).size(); }
qint64 asksAtLaunch = 0;

class WaylandQuits : public ::testing::TestWithParam<QuitMoment> {
protected:
    void SetUp() override
    {
        if (!insideRig())
            GTEST_SKIP() << "needs the Wayland rig (scripts/with-wayland-session)";
    }
    XSessionLock lock;
};

} // namespace waylandtakes

using waylandtakes::QuitMoment;
using waylandtakes::WaylandQuits;

// SIGTERM (as at logout) at each moment of a first start on Wayland, while the portal is asked
// for the screen (also before it answers) and the preview's stream is set up, and of a
// recording's start up to its first frames: the program ends promptly, and a take that has
// frames keeps its movie.
TEST_P(WaylandQuits, AQuitEndsTheProgram)
{
    const QuitMoment& moment = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    testsupport::makeProgramFolders(dir);
    waylandtakes::asksAtLaunch = waylandtakes::portalAsks();
    struct Hold {
        explicit Hold(bool on) : on_(on)
        {
            if (on_)
                QFile(waylandtakes::portalHold()).open(QIODevice::WriteOnly);
        }
        ~Hold()
        {
            if (on_)
                QFile::remove(waylandtakes::portalHold());
        }
        bool on_;
    } hold(moment.portalHeld);
    QProcess app;
    app.setProcessEnvironment(testsupport::programEnvironment(dir));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST", QStringLiteral(GLIMTRA_HD)), {QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO"), QStringLiteral("-vmrLoggingEnabled"),
                                           QStringLiteral("YES"), QStringLiteral("-applicationLoggingLevel"), QStringLiteral("3")});
    ASSERT_TRUE(app.waitForStarted(30000));
    QString output;
    auto ctl = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        return p.waitForFinished(90000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QProcess starting;
    qsizetype base = 0;
    if (moment.recording) {
        ASSERT_TRUE(killedrecordings::waitFor([&] { return app.state() != QProcess::Running || ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}); }, 60000));
        ASSERT_TRUE(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}));
        ASSERT_TRUE(ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")}));
        ASSERT_TRUE(killedrecordings::waitFor([&] { return (output += QString::fromUtf8(app.readAll())).contains(QLatin1String("Reset compositor colours")); }, 60000));
        base = output.size();
        starting.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("start")});
        ASSERT_TRUE(starting.waitForStarted());
    }
    const bool reached = killedrecordings::waitFor(
        [&] {
            output += QString::fromUtf8(app.readAll());
            return app.state() != QProcess::Running || moment.reached(output.mid(base));
        },
        60000);
    EXPECT_TRUE(reached) << "the moment never came";
    EXPECT_EQ(app.state(), QProcess::Running) << "the program ended by itself";
    QElapsedTimer quitting;
    quitting.start();
    app.terminate();
    const bool ended = app.waitForFinished(60000);
    const qint64 took = quitting.elapsed();
    output += QString::fromUtf8(app.readAll());
    if (!ended) {
        app.kill();
        app.waitForFinished();
    }
    starting.waitForFinished(30000);
    EXPECT_TRUE(ended) << "SIGTERM did not end the program; its last output:\n" << output.right(3000).toStdString();
    EXPECT_LE(took, waylandtakes::kPromptlyMs) << "the quit took " << took << " ms; the program's last output:\n"
                                               << output.right(3000).toStdString();
    // What the take left: whole movies only, and one for a take that had frames.
    int movies = 0;
    for (const QFileInfo& f : QDir(dir.filePath(QStringLiteral("movies"))).entryInfoList({QStringLiteral("*.mov")}, QDir::Files)) {
        const taketable::Tracks t = taketable::tracksOf(f.absoluteFilePath());
        EXPECT_TRUE(t.opens && t.video > 0) << "not a whole movie: " << f.fileName().toStdString() << " (" << f.size() << " bytes)";
        movies += t.opens && t.video > 0 ? 1 : 0;
    }
    if (moment.framesKept)
        EXPECT_EQ(movies, 1) << "the take's movie was not kept; the program's last output:\n" << output.right(3000).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    WaylandQuitsInTheStart, WaylandQuits,
    ::testing::Values(
        QuitMoment{"AtOnce", false, [](const QString&) { return true; }},
        // The first start asks the portal for the screen for its preview; the user has not
        // answered yet.
        QuitMoment{"BeforeThePortalAnswers", false, [](const QString&) { return waylandtakes::portalAsks() > waylandtakes::asksAtLaunch; },
                   true},
        QuitMoment{"WhileThePortalAsks", false, [](const QString&) { return waylandtakes::portalAsks() > waylandtakes::asksAtLaunch; }},
        QuitMoment{"OnceTheBusAnswers", false,
                   [](const QString&) {
                       QProcess p;
                       p.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")});
                       return p.waitForFinished(30000) && p.exitCode() == 0;
                   }},
        QuitMoment{"ThePreviewRuns", false, [](const QString& out) { return out.contains(QLatin1String("Reset compositor colours")); }},
        // A recording's start: its session being made, then its preroll.
        QuitMoment{"TheRecordingsSessionIsMade", true, [](const QString& out) { return out.contains(QLatin1String("Creating new capture session")); }},
        QuitMoment{"TheRecordingPrerolls", true, [](const QString& out) { return out.contains(QLatin1String("Capture is prerolling")); }}),
    [](const ::testing::TestParamInfo<QuitMoment>& info) { return std::string(info.param.name); });

// Moments whose faults are still open, off by default (--gtest_also_run_disabled_tests runs them):
//  - the quit as soon as the take's frames are kept (recordingHasBegun, what `wait recording`
//    waits for): some 40 ms later (a frame time at 25 fps) the stop finds no picture in the new
//    movie yet ("Nothing was recorded"), removes the take and tells the user so, though frames
//    were said to be kept.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_OpenFaults, WaylandQuits,
    ::testing::Values(QuitMoment{"TheRecordingsFirstFrames", true,
                                 [](const QString&) {
                                     QProcess p;
                                     p.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("get"), QStringLiteral("recordingHasBegun")});
                                     return p.waitForFinished(30000) && p.readAllStandardOutput().trimmed() == "true";
                                 },
                                 false, true}),
    [](const ::testing::TestParamInfo<QuitMoment>& info) { return std::string(info.param.name); });
