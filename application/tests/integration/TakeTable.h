#pragma once
// Takes of every shape meeting a fault, driven through the real program as a user and a script
// drive it, and judged by what must hold after every one of them:
//  - every movie left in the movies folder (and the file a script named) opens, decodes whole,
//    passes scripts/movie-structure and carries its picture and sound tracks;
//  - it lasts what was recorded less what was paused or cut, and its tracks end together;
//  - nothing that was on disk before the fault is lost (the last header and the samples after
//    it, the disk stage's frames), and what was kept is made into a movie or offered at the next
//    start;
//  - the program is idle afterwards and takes a new start; a failure was told to the user (an
//    alert) and to the script (its exit status);
//  - the recordings store lists each movie once, under the name the take was given;
//  - no sound track holds sound recorded after the stop, behind its edits or not;
//  - the program's main loop answers the bus within a second (a margin for a loaded machine
//    aside) from the take's start to its end, whatever a service does meanwhile;
//  - with the cue scene: every flash outside the fault has its beep within 0.1 s and every beep
//    its flash, so that sound lost in the fault is silence of its length, placed by the clock.
// A row names the take's shape, the fault and what is special about it (the preset, settings,
// a hook that prepares the fault or brings it about); run() drives it and judge() checks it.
// Include it last: it brings Xlib and X's key symbols.

#include "KilledRecordings.h"
#include "TestSupport.h"
#include "Watermark.h"
#include "support/AtSpiClient.h"
#include "support/XTestClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <csignal>
#include <sys/types.h>

#include "support/ProgramFixture.h"

#include <X11/keysym.h>

namespace taketable {

using killedrecordings::Ctl;
using killedrecordings::Recorder;

enum class Shape {
    Plain,              // start, record, stop
    PausedAndResumed,   // a pause in the middle
    RetakenAfterPause,  // paused, resumed, then the retake key: the take kept and the next recorded
    StoppedWhilePaused, // paused, then stopped without a resume: the take ends where the pause began
    Aborted,            // the abort key: nothing kept
    StoppedInCountdown, // stopped while the countdown still counts: nothing recorded
    NamedFile,          // start --file: the movie is the file the script named
};

enum class Fault {
    NoFault,
    KillInCountdown, // SIGKILL while the countdown counts
    KillRecording,   // SIGKILL while frames are kept
    KillStopping,    // SIGKILL just after the stop command
    KillCompleting,  // SIGKILL once idle, before the movie is complete
    Terminated,      // SIGTERM while recording, as at logout
};

struct Run;
class Scene;

struct Row {
    const char* name = "";
    Shape shape = Shape::Plain;
    Fault fault = Fault::NoFault;
    bool diskStage = false;  // every preset's disk stage always on (low-CPU mode 2)
    QString preset;          // a factory preset chosen before the program starts; empty: the default
    bool countdown = false;  // the take starts after the countdown, as a fresh start has it
    QStringList settings;    // more "-key value" settings for every start
    double seconds = 3;      // of picture recorded in each stretch of the take
    int soundTracks = 2;     // microphone and computer sound
    bool startFails = false; // the start is refused (the script is told, the program stays idle)
    bool alertExpected = false;
    bool accessible = false; // the program's buttons pressed by name (AT-SPI), as the abort question needs
    bool placeholderStays = false; // the fault keeps the take's empty name file until after() undoes it
    std::function<void(Preset&)> presets; // a change to every preset in the store, before the program starts
    std::function<void(Run&)> prepare; // the program running, before the start (a small disk...)
    std::function<void(Run&)> during;  // while recording, in place of the plain wait (the fault)
    std::function<void(Run&)> whilePaused; // while a paused take is paused, in place of the plain wait
    std::function<void(Run&)> stopped; // once the stop was answered, before the take is finished
    std::function<void(Run&)> quitted; // Fault::Terminated: once the program has ended, before its next start
    bool endsItself = false;           // during() ends the take itself and says what it kept (run.expect)
    std::function<void(Run&)> after;   // once the take has ended and everything settled
    std::function<void(Run&)> told;    // with alertExpected: the alert is up, not answered yet
    // The time axis: the cue scene (a flash every 2 s with a beep to the default output at the
    // same moment, a tone into the microphone) is recorded beside the moving window, and every
    // cue outside the fault's stretch must be in step with its picture.
    bool cues = false;
    double questionOpen = 0; // how long the retake's question stays up before it is answered
};

// A row of the common kind: a shape, a fault, the disk stage on or off.
inline Row row(const char* name, Shape shape, Fault fault, bool diskStage = false)
{
    Row r;
    r.name = name;
    r.shape = shape;
    r.fault = fault;
    r.diskStage = diskStage;
    return r;
}

inline void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// What one take left, and what the test measured of it.
struct Run {
    // GLIMTRA_HD_UNDER_TEST names another build's program to drive instead of this build's.
    explicit Run(const Row& r)
        : row(r), recorder(dir.path(), qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST", QStringLiteral(GLIMTRA_HD)), QStringLiteral(GLIMTRA_CTL))
    {
    }

    const Row& row;
    QTemporaryDir dir;
    Recorder recorder;
    QStringList failures;         // what did not hold
    // The movies the takes should leave: each one's least and most seconds; an optional one is
    // a killed take of which nothing had reached the disk in a form that can be kept.
    struct Expected {
        double low = 0, high = 0;
        bool optional = false;
    };
    std::vector<Expected> expected;
    double atLeast = 0;           // what a header and a disk stage held at a kill
    QString followUp;             // the movie of the take that shows the program took a new start
    QString namedFile;            // the file the script named
    QString temporaryFolder;
    Ctl started;
    int alertsBefore = 0;
    bool killed = false;
    std::unique_ptr<testsupport::AtSpiClient> atspi; // for rows whose alerts are answered by name
    Scene* scene = nullptr;       // the moving window the take records, while run() drives it
    // The take's clock (from its first kept frame) and its pauses, for placing a fault on the
    // movie's time line; the fault's stretch there (-1: none), where cues need not hold.
    QElapsedTimer takeClock;
    double pausedTotal = 0, pausedAt = -1;
    double faultFrom = -1, faultTo = -1;
    double stoppedAt = -1; // the latest stop (or retake) command on the movie's time line
    double movieTimeNow() const
    {
        if (!takeClock.isValid())
            return 0;
        return (pausedAt >= 0 ? pausedAt : double(takeClock.elapsed()) / 1000) - pausedTotal;
    }
    std::atomic<bool> recorderStopped{false}; // the test holds the recorder stopped
    std::atomic<int> unaskedStalls{0};        // counts the beginnings and ends of such stalls
    QString sceneLog;                          // the cue scene's log, with cues

    void fail(const QString& why) { failures.append(why); }
    // A take that recorded this long, read off the script's clock (its commands take a moment).
    void expect(double recorded) { expected.push_back({recorded - 0.6, recorded + 0.6, false}); }
    // A take killed after recording this long: what was on disk at the kill is kept, at most all.
    void expectKept(double recorded) { expected.push_back({atLeast - 0.1, recorded + 1.0, atLeast <= 0}); }
    QString movies() const { return recorder.movies(); }
};

inline QString sh(const QString& program, const QStringList& args, int* status = nullptr)
{
    return killedrecordings::run(program, args, status);
}

// The program's alerts on the screen (its message boxes: its name alone for a title).
inline QList<WindowInfo> alertWindows() { return Recorder::alertWindows(); }

// Answers the alert on top with its default button (Return), as a user pressing Return.
inline bool answerAlertWithReturn(XFakeInput& input)
{
    const QList<WindowInfo> alerts = alertWindows();
    if (alerts.isEmpty())
        return false;
    const uint32_t id = alerts.last().windowID;
    testsupport::focusWindow(id);
    input.tap(XK_Return);
    return killedrecordings::waitFor(
        [&] {
            for (const WindowInfo& w : alertWindows())
                if (w.windowID == id)
                    return false;
            return true;
        },
        10000);
}

// Presses the button of that name in the program's alert, as a user clicking it (one on the
// screen: an alert that was closed may still be in the tree).
inline bool pressAlertButton(Run& run, const QString& button)
{
    if (!run.atspi)
        return false;
    std::optional<testsupport::AtSpiNode> found;
    killedrecordings::waitFor(
        [&] {
            if (const auto root = run.atspi->application(run.recorder.pid()))
                found = run.atspi->find(*root, [&](const testsupport::AtSpiNode& n) {
                    return run.atspi->name(n) == button && run.atspi->roleName(n).contains(QLatin1String("button"))
                           && (run.atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing)) != 0;
                });
            return found.has_value();
        },
        20000);
    return found && run.atspi->doAction(*found);
}

// The tracks of a movie: each one's length, and the picture's frame length.
struct Tracks {
    double video = 0;
    double frame = 1.0 / 30;
    std::vector<double> sound;
    bool opens = false;
};

inline Tracks tracksOf(const QString& movie)
{
    Tracks t;
    int status = 0;
    const QString out = sh(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                                       QStringLiteral("stream=codec_type,duration,avg_frame_rate"), QStringLiteral("-of"),
                                                       QStringLiteral("json"), movie},
                           &status);
    const QJsonArray streams = QJsonDocument::fromJson(out.toUtf8()).object().value(QStringLiteral("streams")).toArray();
    t.opens = status == 0 && !streams.isEmpty();
    for (const QJsonValue& v : streams) {
        const QJsonObject s = v.toObject();
        const double d = s.value(QStringLiteral("duration")).toString().toDouble();
        if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("video")) {
            t.video = d;
            const QStringList rate = s.value(QStringLiteral("avg_frame_rate")).toString().split(u'/');
            if (rate.size() == 2 && rate[0].toDouble() > 0 && rate[1].toDouble() > 0)
                t.frame = rate[1].toDouble() / rate[0].toDouble();
        } else if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio")) {
            t.sound.push_back(d);
        }
    }
    return t;
}

// The movies a take may have left: the movies folder's, and the file a script named.
inline QStringList moviesLeft(const Run& run)
{
    QStringList found;
    for (const QFileInfo& f : QDir(run.movies()).entryInfoList({QStringLiteral("*.mov")}, QDir::Files, QDir::Name))
        found.append(f.absoluteFilePath());
    if (!run.namedFile.isEmpty() && QFileInfo::exists(run.namedFile) && !found.contains(QFileInfo(run.namedFile).absoluteFilePath()))
        found.append(QFileInfo(run.namedFile).absoluteFilePath());
    return found;
}

// Titles of the program's own windows: none of them ever names a take.
inline bool namedAfterOurWindow(const QString& movie)
{
    // "<program> - <window>" as the summary names a take after a window; the main window's title
    // begins with the application's name. (The recording prefix's own names, "glimtra-hd-2.mov",
    // are the program's to give.)
    static const QRegularExpression ours(
        QStringLiteral("^(Glimtra HD Plus|glimtra-hd - |Desktop cover|Countdown|Recording Timer|Performance Monitor)"));
    return ours.match(QFileInfo(movie).fileName()).hasMatch();
}

// The recordings in the store the program left (it writes it at its quit), by movie path.
inline std::map<QString, int> storedRecordings(const Run& run)
{
    std::map<QString, int> found;
    QFile f(run.dir.path() + QStringLiteral("/data/Glimtra HD/GlimtraRecordings.xml"));
    if (!f.open(QIODevice::ReadOnly))
        return found;
    static const QRegularExpression name(QStringLiteral("<attribute name=\"finalName\" type=\"string\">([^<]*)</attribute>"));
    const QString text = QString::fromUtf8(f.readAll());
    for (auto it = name.globalMatch(text); it.hasNext();) {
        QString path = it.next().captured(1);
        path.replace(QStringLiteral("&amp;"), QStringLiteral("&")).replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">")).replace(QStringLiteral("&quot;"), QStringLiteral("\""))
            .replace(QStringLiteral("&apos;"), QStringLiteral("'"));
        ++found[QFileInfo(path).absoluteFilePath()];
    }
    return found;
}

// The computer-sound device as a user has it once the program installed it (a null sink of the
// sound server, known by its id), so that the presets record the computer's sound too; loaded
// for the row's life unless it is there already.
inline const QString kComputerSoundSink = QStringLiteral("glimtra_system_audio");

class ComputerSoundDevice {
public:
    ComputerSoundDevice()
    {
        if (!sh(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(kComputerSoundSink))
            module_ = load();
    }
    // The device it loaded goes, also when a row unloaded it and loaded it again meanwhile
    // (under another module): the session's next test must find the sinks as they were.
    ~ComputerSoundDevice()
    {
        if (module_.isEmpty())
            return;
        const QString modules = sh(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
        for (const QString& line : modules.split(u'\n'))
            if (line.contains(QStringLiteral("sink_name=") + kComputerSoundSink))
                sh(QStringLiteral("pactl"), {QStringLiteral("unload-module"), line.section(u'\t', 0, 0)});
    }
    ComputerSoundDevice(const ComputerSoundDevice&) = delete;
    ComputerSoundDevice& operator=(const ComputerSoundDevice&) = delete;
    // Loads the device; answers its module, empty when the server refused it.
    static QString load()
    {
        int status = 0;
        const QString module = sh(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                                           QStringLiteral("sink_name=") + kComputerSoundSink, QStringLiteral("channels=2"),
                                                           QStringLiteral("channel_map=front-left,front-right"),
                                                           QStringLiteral("sink_properties=\"device.description='Soundflower (2ch)' glimtra.device.uid=SoundflowerEngine:0\"")},
                                   &status)
                                   .trimmed();
        return status == 0 ? module : QString();
    }

private:
    QString module_;
};

// A window of another program with something moving in it, under the pointer, focused.
class Scene {
public:
    Scene() : window_(QRect(500, 300, 480, 320), QStringLiteral("take scene"), 0x203040)
    {
        input_.moveTo(740, 460);
        window_.focus();
    }
    // Keeps the screen changing for that long.
    void play(double seconds)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < qint64(seconds * 1000)) {
            ++tick_;
            window_.fillRect(QRect((tick_ * 37) % 400, (tick_ * 23) % 260, 80, 60), 0x10101u * uint32_t((tick_ * 29) % 200) + 0x3000);
            testsupport::spin(40);
        }
    }
    void focus() { window_.focus(); }
    XFakeInput& input() { return input_; }

private:
    XFakeInput input_;
    XTestClientWindow window_;
    int tick_ = 0;
};

inline Ctl ctl(Run& run, const QStringList& args) { return run.recorder.ctl(args); }

// Waits in short steps, so that a program that has died is not waited for.
inline bool waitState(Run& run, const char* state, int seconds = 60)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < qint64(seconds) * 1000) {
        if (!run.recorder.running())
            return false;
        if (ctl(run, {QStringLiteral("wait"), QString::fromLatin1(state), QStringLiteral("--timeout"), QStringLiteral("3")}).status == 0)
            return true;
    }
    return false;
}

inline bool recordingNow(Run& run) { return ctl(run, {QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out == QLatin1String("true"); }
inline bool framesKeptNow(Run& run) { return ctl(run, {QStringLiteral("get"), QStringLiteral("recordingHasBegun")}).out == QLatin1String("true"); }

// Presses a hot key (Control with the modifiers given) until the program logs what it does.
inline bool pressUntilLogged(Run& run, Scene& scene, std::initializer_list<unsigned long> modifiers, unsigned long key, const QString& line)
{
    const int before = run.recorder.outputCount(line);
    for (int i = 0; i < 10; ++i) {
        scene.focus();
        scene.input().chord(modifiers, key);
        if (killedrecordings::waitFor([&] { return run.recorder.outputCount(line) > before; }, 3000))
            return true;
    }
    return false;
}

inline const QString kPaused = QStringLiteral("Video and Audio capture now paused");
inline const QString kResumed = QStringLiteral("Video and Audio capture now resumed");
inline const QString kComplete = QStringLiteral(" is now complete");

// The program started (again) on the row's folders and settings.
inline bool startProgram(Run& run)
{
    QStringList settings = run.row.settings;
    // The program starts with the preset it records as the one used last.
    if (!run.row.preset.isEmpty())
        settings << QStringLiteral("-lastUsedPresetID") << run.row.preset;
    if (!run.recorder.start(settings)) {
        run.fail(QStringLiteral("the program did not start: ") + run.recorder.output().right(2000));
        return false;
    }
    return true;
}

// What a header and a disk stage held when the program was killed: the least the next start keeps.
inline double keptAtKill(Run& run)
{
    double kept = 0;
    for (const QString& leftover : Recorder::temporaryMovies(run.temporaryFolder)) {
        kept = std::max(kept, killedrecordings::factsOf(leftover, false).video);
        kept = std::max(kept, killedrecordings::storedFrames(leftover + QStringLiteral("-db"), leftover + QStringLiteral("-bulk")).span);
    }
    return kept;
}

inline void kill(Run& run)
{
    run.recorder.kill();
    run.killed = true;
    run.atLeast = std::max(run.atLeast, keptAtKill(run));
}

// ---- The time axis: stalls of what a take depends on, its cues, the bus, the sound's end

// What a take depends on that a row stalls: the recorder itself and the session's servers.
enum class Component { Recorder, XServer, SoundServer };

inline qint64 pidOf(Run& run, Component c)
{
    switch (c) {
    case Component::Recorder: return run.recorder.pid();
    case Component::XServer: return qEnvironmentVariableIntValue("WITH_SESSION_X_PID");
    case Component::SoundServer: return qEnvironmentVariableIntValue("WITH_SESSION_PULSE_PID");
    }
    return 0;
}

inline const char* nameOf(Component c)
{
    return c == Component::Recorder ? "the recorder" : c == Component::XServer ? "the X server" : "the sound server";
}

// Stops the component (SIGSTOP), and marks where on the movie's time line; false when it could
// not be stopped (told).
inline bool beginStall(Run& run, Component c)
{
    const qint64 pid = pidOf(run, c);
    if (pid <= 0) {
        run.fail(QStringLiteral("no process for %1 (run under scripts/with-session)").arg(QString::fromLatin1(nameOf(c))));
        return false;
    }
    // A recorder held stopped cannot answer; a stalled server must not keep it from answering.
    const bool unasked = c == Component::Recorder;
    if (unasked) {
        run.recorderStopped = true;
        ++run.unaskedStalls;
    }
    const double from = run.movieTimeNow();
    if (::kill(pid_t(pid), SIGSTOP) != 0) {
        run.fail(QStringLiteral("%1 could not be stopped").arg(QString::fromLatin1(nameOf(c))));
        run.recorderStopped = false;
        return false;
    }
    if (run.faultFrom < 0)
        run.faultFrom = from;
    return true;
}

// Lets the stopped component go on (SIGCONT), and marks the stall's end on the time line.
inline void endStall(Run& run, Component c)
{
    ::kill(pid_t(pidOf(run, c)), SIGCONT);
    if (c == Component::Recorder)
        ++run.unaskedStalls;
    run.recorderStopped = false;
    run.faultTo = std::max(run.faultTo, run.movieTimeNow());
}

// Stops the component for that long (SIGSTOP, then SIGCONT), and marks the stretch on the
// movie's time line. The stall is the fault itself: its length is the row's, not a wait.
inline void stall(Run& run, Component c, double seconds)
{
    if (!beginStall(run, c))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(qint64(seconds * 1000)));
    endStall(run, c);
}

// A row's take with a stall of that component for that long in its middle while recording.
inline std::function<void(Run&)> stallWhileRecording(Component c, double seconds)
{
    return [c, seconds](Run& run) {
        run.scene->play(3);
        stall(run, c, seconds);
        run.scene->play(4); // two flashes, whatever the scene's phase
    };
}

// Asks the program over the bus, again and again, how it is, and keeps how much later than the
// bus daemon itself it answered (a busy machine slows both alike): the main loop answers within
// a second whatever a service does. A probe made while the test holds the program stopped, or
// once it is gone, counts for nothing.
class BusProbe {
public:
    explicit BusProbe(Run& run) : run_(run), thread_([this] { loop(); }) {}
    ~BusProbe() { stop(); }
    BusProbe(const BusProbe&) = delete;
    BusProbe& operator=(const BusProbe&) = delete;
    void stop()
    {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The longest delay seen, in seconds, and when (on the take's clock).
    double worst() const { return worst_; }
    double worstAt() const { return worstAt_; }

private:
    void loop()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("take-table-bus-probe"));
        while (!quit_) {
            if (run_.recorderStopped || run_.killed || !bus.isConnected()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const int stallsBefore = run_.unaskedStalls;
            QElapsedTimer t;
            t.start();
            const QDBusMessage daemon = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                QStringLiteral("GetId"));
            bus.call(daemon, QDBus::Block, 30000);
            const qint64 daemonMs = t.restart();
            QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("com.velmarook.GlimtraHD"), QStringLiteral("/com/velmarook/GlimtraHD"),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("com.velmarook.GlimtraHD") << QStringLiteral("isMovieBeingRecorded");
            const QDBusMessage reply = bus.call(get, QDBus::Block, 60000);
            const qint64 oursMs = t.elapsed();
            // The test stopped the program meanwhile, or the program is not (or no longer) there.
            const bool counts = !run_.recorderStopped && !run_.killed && run_.unaskedStalls == stallsBefore
                                && (reply.type() == QDBusMessage::ReplyMessage
                                    || (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") && oursMs >= 55000));
            const double late = double(oursMs - daemonMs) / 1000;
            if (counts && late > worst_) {
                worst_ = late;
                worstAt_ = run_.takeClock.isValid() ? double(run_.takeClock.elapsed()) / 1000 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("take-table-bus-probe"));
    }

    Run& run_;
    std::atomic<bool> quit_{false};
    std::atomic<double> worst_{0}, worstAt_{0};
    std::thread thread_;
};

// The promise is a second; a loaded machine (others' builds on every core) may add two to one
// answer, while a main loop blocked by a stalled server or a wait of its own stays away for as
// long as the stall (3 s and more).
constexpr double kBusAnswerSeconds = 1.0, kBusMarginSeconds = 2.0;

// What a cue row's presets record: the cue scene at its own size (the same place whichever way
// up the area is counted), without following the pointer.
inline void recordTheCueScene(Preset& p)
{
    p.setCaptureArea(QRectF(1100, 324, 768, 432));
    p.setVideoSize(QSizeF(768, 432));
    p.setMouseFollowMode(0);
    p.setValueForKey(QStringLiteral("captureCameraEnabled"), false);
    // The sample watermark would lie over the flash.
    for (Watermark* w : p.watermarks())
        p.managedObjectContext()->deleteObject(w);
}

// A row of the time axis: the cue scene recorded beside the moving window, judged by its cues.
inline Row cued(Row r, double seconds = 4)
{
    r.cues = true;
    r.presets = recordTheCueScene;
    r.seconds = seconds; // a flash or two in each stretch
    return r;
}

// A microphone of the cue rows' own: a null sink whose monitor is the default source while the
// row runs, so that the tone played into it stays apart from the computer's sound.
class CueMicrophone {
public:
    CueMicrophone()
    {
        previous_ = sh(QStringLiteral("pactl"), {QStringLiteral("get-default-source")}).trimmed();
        int status = 0;
        module_ = sh(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                              QStringLiteral("sink_name=cue_microphone"), QStringLiteral("channels=1"),
                                              QStringLiteral("sink_properties=device.description=Cue_Microphone")},
                     &status)
                      .trimmed();
        if (status != 0)
            module_.clear();
        else
            sh(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("cue_microphone.monitor")});
    }
    ~CueMicrophone()
    {
        if (module_.isEmpty())
            return;
        if (!previous_.isEmpty())
            sh(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), previous_});
        sh(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module_});
    }
    CueMicrophone(const CueMicrophone&) = delete;
    CueMicrophone& operator=(const CueMicrophone&) = delete;
    bool ready() const { return !module_.isEmpty(); }

private:
    QString module_, previous_;
};

// The cue scene of the fidelity bench, placed beside the moving window: the beeps go to the
// default output (the computer's sound once the take routes it), the tone to the cue microphone.
class CueScene {
public:
    explicit CueScene(Run& run)
    {
        run.sceneLog = run.dir.filePath(QStringLiteral("cue-scene.log"));
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(BENCH_FIDELITY_SCENE),
                       {QStringLiteral("--x"), QStringLiteral("1164"), QStringLiteral("--y"), QStringLiteral("360"), QStringLiteral("--width"),
                        QStringLiteral("640"), QStringLiteral("--height"), QStringLiteral("360"), QStringLiteral("--rate"), QStringLiteral("15"),
                        QStringLiteral("--tone"), QStringLiteral("cue_microphone"), QStringLiteral("--log"), run.sceneLog});
        // Its first frame is drawn once its sound plays steadily.
        ok_ = process_.waitForStarted(10000)
              && killedrecordings::waitFor(
                  [&] {
                      QFile log(run.sceneLog);
                      return process_.state() != QProcess::Running || (log.open(QIODevice::ReadOnly) && log.readAll().contains("\nframe "));
                  },
                  30000)
              && process_.state() == QProcess::Running;
        if (!ok_)
            run.fail(QStringLiteral("the cue scene did not start"));
    }
    ~CueScene()
    {
        if (process_.state() == QProcess::Running) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
        }
    }

private:
    QProcess process_;
    bool ok_ = false;
};

// Every flash in the picture has its beep in the computer's sound within 0.1 s, and every beep
// its flash, except in the fault's stretch: sound lost there is silence of its length, so
// nothing after it moves.
inline void judgeCues(Run& run, const QString& movie)
{
    int status = 0;
    // With the scene's log the checker knows the beeps that the scene itself could not place in
    // time (its own sound server stalled): those flashes have none to be judged by.
    QStringList args{movie};
    if (!run.sceneLog.isEmpty())
        args << QStringLiteral("--scene-log") << run.sceneLog;
    const QString report = sh(QStringLiteral(BENCH_FIDELITY_CHECK), args, &status);
    if (status != 0) {
        run.fail(QStringLiteral("the cue checker could not read %1: %2").arg(QFileInfo(movie).fileName(), report.right(400)));
        return;
    }
    auto numbers = [&](const QString& head) {
        std::vector<double> v;
        for (const QString& line : report.split(u'\n'))
            if (line.startsWith(head))
                for (const QString& n : line.mid(head.size()).split(u' ', Qt::SkipEmptyParts))
                    if (bool ok = false; n.toDouble(&ok), ok)
                        v.push_back(n.toDouble());
        return v;
    };
    const std::vector<double> flashes = numbers(QStringLiteral("flash cues in the picture (s): "));
    const std::vector<double> beeps = numbers(QStringLiteral("beep onsets in the computer's sound (s): "));
    // A cue cut by the movie's ends is not one; nor is one within the fault, or in the second
    // after it (a beep begun in the fault comes in part; a sound server just resumed catches up).
    const double length = tracksOf(movie).video;
    std::vector<double> unplayed;
    static const QRegularExpression tooLate(QStringLiteral("flash at ([0-9.]+) s: the scene was too late to play its beep"));
    for (auto it = tooLate.globalMatch(report); it.hasNext();)
        unplayed.push_back(it.next().captured(1).toDouble());
    auto exempt = [&](double t) {
        return t < 0.3 || t > length - 0.3 || (run.faultFrom >= 0 && t > run.faultFrom - 0.25 && t < run.faultTo + 1.0)
               || std::find(unplayed.begin(), unplayed.end(), t) != unplayed.end();
    };
    auto near = [](const std::vector<double>& in, double t) {
        return std::any_of(in.begin(), in.end(), [t](double x) { return std::abs(x - t) <= 0.1; });
    };
    int judged = 0;
    const int failedBefore = int(run.failures.size());
    for (double f : flashes)
        if (!exempt(f)) {
            ++judged;
            if (!near(beeps, f))
                run.fail(QStringLiteral("the flash at %1 s in %2 has no beep within 0.1 s (beeps at %3)")
                             .arg(f, 0, 'f', 3)
                             .arg(QFileInfo(movie).fileName())
                             .arg(report.section(QStringLiteral("beep onsets in the computer's sound (s): "), 1).section(u'\n', 0, 0)));
        }
    for (double b : beeps)
        if (!exempt(b) && !near(flashes, b))
            run.fail(QStringLiteral("the beep at %1 s in %2 has no flash within 0.1 s").arg(b, 0, 'f', 3).arg(QFileInfo(movie).fileName()));
    if (judged < 2)
        run.fail(QStringLiteral("%1 flashes of the cue scene outside the fault in %2").arg(judged).arg(QFileInfo(movie).fileName()));
    if (int(run.failures.size()) > failedBefore)
        run.fail(QStringLiteral("-- the cue checker read:\n") + report.left(1200));
}

// Each sound track's media as the file holds it, without the edits that show it: nothing of it
// was recorded after the stop (what the stop waits for in flight, a second, aside). The stop is
// the picture's end, or the stop command when the picture ended before it (a full disk).
inline void judgeSoundEnd(Run& run, const QString& movie, double picture)
{
    const double stop = std::max(picture, run.stoppedAt);
    int status = 0;
    const QString out = sh(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ignore_editlist"),
                                                       QStringLiteral("1"), QStringLiteral("-show_entries"),
                                                       QStringLiteral("stream=codec_type,duration"), QStringLiteral("-of"),
                                                       QStringLiteral("json"), movie},
                           &status);
    if (status != 0)
        return; // told by the reading of its tracks
    for (const QJsonValue& v : QJsonDocument::fromJson(out.toUtf8()).object().value(QStringLiteral("streams")).toArray()) {
        const QJsonObject st = v.toObject();
        const double d = st.value(QStringLiteral("duration")).toString().toDouble();
        if (st.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio") && d > stop + 1.5)
            run.fail(QStringLiteral("%1 holds %2 s of sound behind its edits beside %3 s of picture, stopped at %4 s: sound recorded "
                                    "after the stop")
                         .arg(QFileInfo(movie).fileName())
                         .arg(d)
                         .arg(picture)
                         .arg(run.stoppedAt));
    }
}

// The take itself, with the fault where the row puts it; fills in what each movie should last.
inline void take(Run& run, Scene& scene)
{
    const Row& row = run.row;
    const bool countdown = row.countdown || row.shape == Shape::StoppedInCountdown || row.fault == Fault::KillInCountdown;
    ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), countdown ? QStringLiteral("true") : QStringLiteral("false")});
    QStringList start{QStringLiteral("start")};
    if (row.shape == Shape::NamedFile) {
        // A file outside the movies folder, as a script names it.
        if (run.namedFile.isEmpty()) {
            QDir(run.dir.path()).mkpath(QStringLiteral("elsewhere"));
            run.namedFile = run.dir.filePath(QStringLiteral("elsewhere/named take.mov"));
        }
        start << QStringLiteral("--file") << run.namedFile;
    }
    run.alertsBefore = int(alertWindows().size());
    run.started = ctl(run, start);
    if (row.startFails) {
        if (run.started.status == 0)
            run.fail(QStringLiteral("the failed start answered the script with success"));
        return;
    }
    if (run.started.status != 0) {
        run.fail(QStringLiteral("the start was refused: ") + run.started.err);
        return;
    }
    if (row.shape == Shape::StoppedInCountdown) {
        // Late in the countdown, while the session prerolls.
        scene.play(1.5);
        if (framesKeptNow(run))
            run.fail(QStringLiteral("frames were kept before the countdown ended"));
        if (ctl(run, {QStringLiteral("stop")}).status != 0)
            run.fail(QStringLiteral("the stop in the countdown was refused"));
        // The take is over before it recorded: a script waiting for it to record hears so at
        // once, and a second stop that nothing runs.
        if (!waitState(run, "idle"))
            return;
        const Ctl wait = ctl(run, {QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("20")});
        if (wait.status != 1 || !wait.err.contains(QLatin1String("ended before it recorded")))
            run.fail(QStringLiteral("a wait for the ended take to record answered %1: %2").arg(wait.status).arg(wait.err));
        const Ctl again = ctl(run, {QStringLiteral("stop")});
        if (again.status != 1 || !again.err.contains(QLatin1String("No recording is in progress")))
            run.fail(QStringLiteral("a stop with no take answered %1: %2").arg(again.status).arg(again.err));
        return;
    }
    if (row.fault == Fault::KillInCountdown) {
        killedrecordings::waitFor([&] { return !Recorder::temporaryMovies(run.temporaryFolder).isEmpty(); }, 30000);
        kill(run);
        return;
    }
    if (!waitState(run, "recording")) {
        run.fail(QStringLiteral("the take never began"));
        return;
    }
    QElapsedTimer clock;
    clock.start();
    run.takeClock.start();
    double paused = 0;
    auto recordFor = [&](double s) {
        if (row.during)
            row.during(run);
        else
            scene.play(s);
    };
    recordFor(row.seconds);
    if (row.endsItself)
        return;
    if (row.shape == Shape::PausedAndResumed || row.shape == Shape::RetakenAfterPause || row.shape == Shape::StoppedWhilePaused) {
        const qint64 pausedAt = clock.elapsed();
        run.pausedAt = double(pausedAt) / 1000;
        if (!pressUntilLogged(run, scene, {XK_Control_L}, XK_period, kPaused)) {
            run.fail(QStringLiteral("the pause key did not pause"));
            return;
        }
        if (row.whilePaused)
            row.whilePaused(run);
        else
            scene.play(2);
        if (row.shape == Shape::StoppedWhilePaused) {
            // Stopped as it is: what the take recorded ends where the pause began.
            paused = double(clock.elapsed() - pausedAt) / 1000;
        } else {
            const qint64 resumedAt = clock.elapsed();
            if (!pressUntilLogged(run, scene, {XK_Control_L}, XK_period, kResumed)) {
                run.fail(QStringLiteral("the pause key did not resume"));
                return;
            }
            paused = double(resumedAt - pausedAt) / 1000;
            run.pausedTotal += paused;
            run.pausedAt = -1;
            scene.play(row.seconds);
        }
    }
    if (row.shape == Shape::RetakenAfterPause) {
        const double firstTake = double(clock.elapsed()) / 1000 - paused;
        run.stoppedAt = std::max(run.stoppedAt, run.movieTimeNow());
        scene.focus();
        scene.input().chord({XK_Control_L, XK_Shift_L}, XK_backslash);
        if (!killedrecordings::waitFor([&] { return !alertWindows().isEmpty(); }, 30000)) {
            run.fail(QStringLiteral("the retake asked nothing"));
            return;
        }
        // Keep the last take, once the user has read the question.
        if (row.questionOpen > 0)
            scene.play(row.questionOpen);
        answerAlertWithReturn(scene.input());
        run.expect(firstTake);
        // The next take follows by itself.
        if (!killedrecordings::waitFor([&] { return !framesKeptNow(run); }, 30000) || !waitState(run, "recording")) {
            run.fail(QStringLiteral("the take after the retake never began"));
            return;
        }
        clock.restart();
        run.takeClock.restart();
        run.pausedTotal = 0;
        paused = 0;
        scene.play(row.seconds);
    }
    if (row.shape == Shape::Aborted) {
        // The abort key asks first.
        scene.focus();
        scene.input().chord({XK_Control_L, XK_Shift_L}, XK_minus);
        if (!killedrecordings::waitFor([&] { return !alertWindows().isEmpty(); }, 20000))
            run.fail(QStringLiteral("the abort key asked nothing"));
        else if (!pressAlertButton(run, QStringLiteral("Abort")))
            run.fail(QStringLiteral("the abort question has no Abort button"));
        if (!killedrecordings::waitFor([&] { return !recordingNow(run); }, 30000))
            run.fail(QStringLiteral("the aborted take goes on"));
        return;
    }
    const double recorded = double(clock.elapsed()) / 1000 - paused;
    switch (row.fault) {
    case Fault::KillRecording:
        kill(run);
        run.expectKept(recorded);
        return;
    case Fault::Terminated:
        run.expect(recorded);
        if (!run.recorder.quit())
            run.fail(QStringLiteral("SIGTERM did not end the program"));
        run.killed = true;
        if (row.quitted)
            row.quitted(run);
        return;
    default:
        break;
    }
    run.stoppedAt = std::max(run.stoppedAt, run.movieTimeNow());
    const Ctl stopped = ctl(run, {QStringLiteral("stop")});
    // A take the program ended of itself before the stop came (its screen gone, say) is told to
    // the script's stop with how it ended; the take is judged all the same.
    if (stopped.status != 0 && !stopped.err.contains(QLatin1String("No recording is in progress. The take was stopped by")))
        run.fail(QStringLiteral("the stop was refused: ") + stopped.err);
    if (row.stopped)
        row.stopped(run);
    if (row.fault == Fault::KillStopping) {
        kill(run);
        run.expectKept(recorded);
        return;
    }
    if (row.fault == Fault::KillCompleting) {
        waitState(run, "idle");
        kill(run);
        run.expectKept(recorded);
        return;
    }
    run.expect(recorded);
}

// Whether a placeholder (the empty file that reserves a take's name) is still waiting for its movie.
inline bool placeholderLeft(const Run& run)
{
    for (const QString& m : moviesLeft(run))
        if (QFileInfo(m).size() == 0)
            return true;
    return false;
}

// Waits until the program has done with every take: idle, and every movie it is making complete.
inline void settle(Run& run, int movies)
{
    if (!waitState(run, "idle", 120))
        run.fail(QStringLiteral("the program never came back to idle"));
    killedrecordings::waitFor(
        [&] {
            return !run.recorder.running()
                   || (run.recorder.outputCount(kComplete) >= movies && (run.row.placeholderStays || !placeholderLeft(run)));
        },
        180000);
    if (!run.recorder.running())
        run.fail(QStringLiteral("the program ended by itself after the take"));
}

// After a kill or a quit: the next start, and what it made of what was left.
inline void startAgain(Run& run)
{
    if (!startProgram(run))
        return;
    // The leftovers are looked at shortly after the start: a movie is completed from them, or the
    // user is told that nothing could be made of them.
    killedrecordings::waitFor(
        [&] {
            if (!run.recorder.running() || run.recorder.outputCount(killedrecordings::kNoticeLine) > 0
                || run.recorder.outputCount(killedrecordings::kRecoveryFailedLine) > 0)
                return true;
            return Recorder::temporaryMovies(run.temporaryFolder).isEmpty() && !placeholderLeft(run);
        },
        180000);
    if (run.recorder.outputCount(killedrecordings::kRecoveryFailedLine) > 0)
        run.fail(QStringLiteral("the next start's recovery failed"));
    if (!run.recorder.running())
        run.fail(QStringLiteral("the program ended by itself at the next start"));
}

// Every movie, against what the take recorded.
inline void judgeMovies(Run& run)
{
    std::vector<double> lengths;
    const bool killedBeforeNamed = run.row.fault == Fault::KillRecording || run.row.fault == Fault::KillStopping
                                   || run.row.fault == Fault::KillInCountdown || (run.killed && run.row.fault == Fault::NoFault);
    int prefixNamed = 0;
    for (const QString& movie : moviesLeft(run)) {
        const QString name = QFileInfo(movie).fileName();
        if (QFileInfo(movie).size() == 0) {
            run.fail(QStringLiteral("an empty placeholder stays: ") + name);
            continue;
        }
        const Tracks t = tracksOf(movie);
        if (!t.opens) {
            run.fail(QStringLiteral("ffprobe reads no tracks in ") + name);
            continue;
        }
        if (!killedrecordings::factsOf(movie, true).decodes)
            run.fail(QStringLiteral("does not decode whole: ") + name);
        int status = 0;
        const QString structure = sh(QStringLiteral(MOVIE_STRUCTURE), {movie}, &status);
        if (status != 0)
            run.fail(QStringLiteral("scripts/movie-structure: ") + structure.trimmed());
        if (t.video <= 0)
            run.fail(QStringLiteral("no picture in ") + name);
        // Every movie carries its sound tracks: a killed take keeps the sound that reached its
        // movie, after its last header too (those samples are indexed from their records), and
        // every take here has sound by the time it can be killed.
        if (int(t.sound.size()) != run.row.soundTracks)
            run.fail(QStringLiteral("%1 sound tracks in %2, not %3").arg(t.sound.size()).arg(name).arg(run.row.soundTracks));
        // AAC packets are 1024 frames: a track ends within a frame of the picture and a packet.
        const double slack = t.frame + 0.03;
        for (double s : t.sound)
            if (std::abs(s - t.video) > slack)
                run.fail(QStringLiteral("a sound track of %1 s beside %2 s of picture in %3").arg(s).arg(t.video).arg(name));
        judgeSoundEnd(run, movie, t.video);
        if (run.row.cues && movie != run.followUp)
            judgeCues(run, movie);
        if (namedAfterOurWindow(movie))
            run.fail(QStringLiteral("the take is named after the program's own window: ") + name);
        // The recording prefix alone names a take only when nothing else named it: killed before its
        // stop had named it after what it showed (every take here shows the scene's window).
        static const QRegularExpression prefixOnly(QStringLiteral("^GLMHD[0-9]*\\.mov$"));
        if (prefixOnly.match(name).hasMatch() && ++prefixNamed > (killedBeforeNamed ? 1 : 0))
            run.fail(QStringLiteral("a take named by the prefix alone, not after what it showed: ") + name);
        lengths.push_back(t.video);
    }
    // Each movie is one of the takes, and every take that must have left one has it: the
    // assignment that leaves the fewest takes and movies unaccounted for (there are a few of each).
    const std::vector<Run::Expected>& expected = run.expected;
    std::vector<int> best, now(expected.size(), -1);
    int bestMissing = 1 << 30;
    std::vector<bool> used(lengths.size(), false);
    std::function<void(size_t, int)> assign = [&](size_t e, int missing) {
        if (missing >= bestMissing)
            return;
        if (e == expected.size()) {
            const int unused = int(std::count(used.begin(), used.end(), false));
            if (missing + unused < bestMissing) {
                bestMissing = missing + unused;
                best = now;
            }
            return;
        }
        for (size_t m = 0; m < lengths.size(); ++m)
            if (!used[m] && lengths[m] >= expected[e].low && lengths[m] <= expected[e].high) {
                used[m] = true;
                now[e] = int(m);
                assign(e + 1, missing);
                used[m] = false;
            }
        now[e] = -1;
        assign(e + 1, missing + (expected[e].optional ? 0 : 1));
    };
    assign(0, 0);
    std::vector<bool> accounted(lengths.size(), false);
    for (size_t e = 0; e < expected.size(); ++e) {
        if (best.size() > e && best[e] >= 0)
            accounted[size_t(best[e])] = true;
        else if (!expected[e].optional)
            run.fail(QStringLiteral("no movie for the take of %1 to %2 s").arg(expected[e].low).arg(expected[e].high));
    }
    for (size_t m = 0; m < lengths.size(); ++m)
        if (!accounted[m])
            run.fail(QStringLiteral("a movie of %1 s that no take accounts for (a killed take's movie must keep what was on disk)").arg(lengths[m]));
}

// The program idle and taking a new start (a short take, itself judged with the rest); then the
// store it leaves at its quit.
inline void judgeIdleAndStore(Run& run, Scene& scene)
{
    if (recordingNow(run))
        run.fail(QStringLiteral("isMovieBeingRecorded stays true"));
    const int completeBefore = run.recorder.outputCount(kComplete);
    const QStringList moviesBefore = moviesLeft(run);
    ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    const Ctl again = ctl(run, {QStringLiteral("start")});
    if (again.status != 0) {
        run.fail(QStringLiteral("a new start is refused: ") + again.err);
    } else if (!waitState(run, "recording")) {
        run.fail(QStringLiteral("the new take never began"));
    } else {
        QElapsedTimer clock;
        clock.start();
        scene.play(1.5);
        ctl(run, {QStringLiteral("stop")});
        run.expect(double(clock.elapsed()) / 1000);
        if (!waitState(run, "idle", 120))
            run.fail(QStringLiteral("the new take never ended"));
        killedrecordings::waitFor([&] { return run.recorder.outputCount(kComplete) > completeBefore; }, 120000);
        for (const QString& m : moviesLeft(run))
            if (!moviesBefore.contains(m))
                run.followUp = m;
    }
    if (!run.recorder.quit())
        run.fail(QStringLiteral("the program did not quit when asked"));
    const std::map<QString, int> stored = storedRecordings(run);
    const QStringList movies = moviesLeft(run);
    for (const QString& m : movies) {
        const auto it = stored.find(m);
        const int n = it == stored.end() ? 0 : it->second;
        if (n != 1)
            run.fail(QStringLiteral("the recordings store lists %1 %2 times").arg(QFileInfo(m).fileName()).arg(n));
    }
    for (const auto& [path, n] : stored)
        if (!movies.contains(path))
            run.fail(QStringLiteral("the recordings store lists a movie that is not there: ") + path);
}

// Drives a row from a fresh start to its judgement; answers what did not hold.
inline QStringList run(const Row& row, const std::function<void(Run&)>& extraJudgement = {})
{
    ComputerSoundDevice computerSound;
    std::optional<CueMicrophone> cueMicrophone;
    if (row.cues)
        cueMicrophone.emplace();
    Run run(row);
    if (!run.dir.isValid())
        return {QStringLiteral("no folder for the program")};
    // The accessibility bus first: the program registers on it as it starts.
    const bool accessible = row.accessible || row.shape == Shape::Aborted;
    if (accessible && testsupport::AtSpiClient::available())
        run.atspi = std::make_unique<testsupport::AtSpiClient>();
    if (accessible)
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    else
        qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    if (row.diskStage || !row.preset.isEmpty() || row.presets) {
        if (!run.recorder.makePresetsStore())
            return {QStringLiteral("the first start made no presets store")};
        QString why;
        if (row.diskStage && !run.recorder.setDiskStage(true, &why))
            return {why};
        if (row.presets && !run.recorder.editPresets(row.presets, &why))
            return {why};
    }
    if (!startProgram(run))
        return run.failures;
    Scene scene;
    run.scene = &scene;
    std::optional<CueScene> cueScene;
    if (row.cues)
        cueScene.emplace(run);
    std::optional<BusProbe> probe;
    probe.emplace(run);
    ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()});
    run.temporaryFolder = run.recorder.temporaryFolder();
    if (row.prepare)
        row.prepare(run);
    take(run, scene);
    // A program that ended by itself (a crash) is a fault of the row; what it left is judged as
    // after a kill.
    if (!run.killed && !run.recorder.running()) {
        run.fail(QStringLiteral("the program ended by itself during the take"));
        run.killed = true;
    }
    if (run.killed)
        startAgain(run);
    else if (!row.startFails)
        settle(run, int(run.expected.size()));
    if (row.startFails && recordingNow(run))
        run.fail(QStringLiteral("the failed start leaves the program recording"));
    // The alert may follow the script's answer: the program is idle before it tells the user.
    if (row.alertExpected && !killedrecordings::waitFor([&] { return int(alertWindows().size()) > run.alertsBefore; }, 30000))
        run.fail(QStringLiteral("the user was not told"));
    else if (row.alertExpected && row.told)
        row.told(run);
    // Alerts left up are answered as the user would, so that the program can go on.
    for (int i = 0; i < 5 && !alertWindows().isEmpty(); ++i)
        answerAlertWithReturn(scene.input());
    if (row.after)
        row.after(run);
    // Up to here, the take and its fault: the quit that follows may keep the bus waiting.
    probe->stop();
    if (probe->worst() > kBusAnswerSeconds + kBusMarginSeconds)
        run.fail(QStringLiteral("the program answered the bus %1 s late (%2 s into the take)").arg(probe->worst(), 0, 'f', 1).arg(probe->worstAt(), 0, 'f', 1));
    cueScene.reset();
    if (run.recorder.running())
        judgeIdleAndStore(run, scene);
    judgeMovies(run);
    if (extraJudgement)
        extraJudgement(run);
    if (!run.failures.isEmpty())
        run.failures.append(QStringLiteral("-- the program's last output:\n") + run.recorder.output().right(4000));
    return run.failures;
}

// A table's rows as value-parameterised test cases named after them.
class TakesAndFaults : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
    }
    XSessionLock lock;
};

inline std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

} // namespace taketable
