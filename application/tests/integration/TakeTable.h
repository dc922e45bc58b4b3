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
//  - the recordings store lists each movie once, under the name the take was given.
// A row names the take's shape, the fault and what is special about it (the preset, settings,
// a hook that prepares the fault or brings it about); run() drives it and judge() checks it.
// Include it last: it brings Xlib and X's key symbols.

#include "KilledRecordings.h"
#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/XTestClient.h"

#include <QDirIterator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "support/ProgramFixture.h"

#include <X11/keysym.h>

namespace taketable {

using killedrecordings::Ctl;
using killedrecordings::Recorder;

enum class Shape {
    Plain,              // start, record, stop
    PausedAndResumed,   // a pause in the middle
    RetakenAfterPause,  // paused, resumed, then the retake key: the take kept and the next recorded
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
    bool endsItself = false;           // during() ends the take itself and says what it kept (run.expect)
    std::function<void(Run&)> after;   // once the take has ended and everything settled
    std::function<void(Run&)> told;    // with alertExpected: the alert is up, not answered yet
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
class ComputerSoundDevice {
public:
    ComputerSoundDevice()
    {
        if (sh(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(QLatin1String("glimtra_system_audio")))
            return;
        int status = 0;
        module_ = sh(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                              QStringLiteral("sink_name=glimtra_system_audio"), QStringLiteral("channels=2"),
                                              QStringLiteral("channel_map=front-left,front-right"),
                                              QStringLiteral("sink_properties=\"device.description='Soundflower (2ch)' glimtra.device.uid=SoundflowerEngine:0\"")},
                     &status)
                      .trimmed();
        if (status != 0)
            module_.clear();
    }
    ~ComputerSoundDevice()
    {
        if (!module_.isEmpty())
            sh(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module_});
    }
    ComputerSoundDevice(const ComputerSoundDevice&) = delete;
    ComputerSoundDevice& operator=(const ComputerSoundDevice&) = delete;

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
    if (row.shape == Shape::PausedAndResumed || row.shape == Shape::RetakenAfterPause) {
        const qint64 pausedAt = clock.elapsed();
        if (!pressUntilLogged(run, scene, {XK_Control_L}, XK_period, kPaused)) {
            run.fail(QStringLiteral("the pause key did not pause"));
            return;
        }
        if (row.whilePaused)
            row.whilePaused(run);
        else
            scene.play(2);
        const qint64 resumedAt = clock.elapsed();
        if (!pressUntilLogged(run, scene, {XK_Control_L}, XK_period, kResumed)) {
            run.fail(QStringLiteral("the pause key did not resume"));
            return;
        }
        paused = double(resumedAt - pausedAt) / 1000;
        scene.play(row.seconds);
    }
    if (row.shape == Shape::RetakenAfterPause) {
        const double firstTake = double(clock.elapsed()) / 1000 - paused;
        scene.focus();
        scene.input().chord({XK_Control_L, XK_Shift_L}, XK_backslash);
        if (!killedrecordings::waitFor([&] { return !alertWindows().isEmpty(); }, 30000)) {
            run.fail(QStringLiteral("the retake asked nothing"));
            return;
        }
        // Keep the last take.
        answerAlertWithReturn(scene.input());
        run.expect(firstTake);
        // The next take follows by itself.
        if (!killedrecordings::waitFor([&] { return !framesKeptNow(run); }, 30000) || !waitState(run, "recording")) {
            run.fail(QStringLiteral("the take after the retake never began"));
            return;
        }
        clock.restart();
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
        return;
    default:
        break;
    }
    const Ctl stopped = ctl(run, {QStringLiteral("stop")});
    if (stopped.status != 0)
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
