#pragma once
// The recorder program as a user runs it, killed with SIGKILL in the middle of its work and
// started again: what it left in its temporary folder, and what the next start made of it. Used
// by the crash tests and by bench/bench_kill_resume (which runs many seeded kills by hand).
//
// The program runs in a folder of its own (settings, data, caches, movies), with logging on so
// that its notices can be read from its output; glimtra-ctl drives it. Alerts are real windows
// on the test display: they are counted, never answered. Header only, so that the benchmark can
// use it without the test support of the test programs.

#include "BundleResources.h"
#include "MovieFile.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "Preset.h"
#include "StoreCoordinator.h"
#include "WindowList.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <functional>

namespace killedrecordings {

// The notice of a leftover that nothing can be made of, as the program logs it.
inline const QString kNoticeLine = QStringLiteral("cannot be recovered: nothing of it was kept in a readable form");
// The alert of a recovery that went wrong.
inline const QString kRecoveryFailedLine = QStringLiteral("Recovery didn't work out for");

// Runs the main thread's events while waiting; true once pred holds.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

inline QString run(const QString& tool, const QStringList& args, int* status = nullptr, int timeoutMs = 120000)
{
    QProcess p;
    p.start(tool, args);
    p.waitForFinished(timeoutMs);
    if (status)
        *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
}

// What ffprobe and a full decode make of a movie.
struct MovieFacts {
    bool opens = false;
    double video = 0; // seconds of picture
    double audio = 0; // seconds of the longest sound track
    int soundTracks = 0;
    bool decodes = false; // every sample decodes without an error
};

// The picture of a leftover as the program reads it, in seconds: what its header indexes and
// the frames after it that carry their records; 0 when it holds none or does not open.
inline double pictureInTheFile(const QString& movie)
{
    try {
        const std::unique_ptr<MovieFile> m = MovieFile::open(movie, MovieFile::OpenMode::ReadOnly);
        if (const Track* video = m->firstTrack(MediaType::Video))
            return double(video->duration()) / m->timeScale();
    } catch (const std::exception&) {
    }
    return 0;
}

inline MovieFacts factsOf(const QString& movie, bool decode)
{
    MovieFacts f;
    int status = 0;
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
                                        QStringLiteral("-of"), QStringLiteral("json"), movie});
    p.waitForFinished(60000);
    status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    const QJsonArray streams = QJsonDocument::fromJson(p.readAllStandardOutput()).object().value(QStringLiteral("streams")).toArray();
    f.opens = status == 0 && !streams.isEmpty();
    for (const QJsonValue& v : streams) {
        const QJsonObject s = v.toObject();
        const double d = s.value(QStringLiteral("duration")).toString().toDouble();
        if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("video"))
            f.video = std::max(f.video, d);
        else if (s.value(QStringLiteral("codec_type")).toString() == QLatin1String("audio")) {
            f.audio = std::max(f.audio, d);
            ++f.soundTracks;
        }
    }
    if (decode && f.opens) {
        const QString errors = run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-xerror"),
                                                             QStringLiteral("-i"), movie, QStringLiteral("-f"), QStringLiteral("null"),
                                                             QStringLiteral("-")},
                                   &status);
        f.decodes = status == 0 && errors.trimmed().isEmpty();
    }
    return f;
}

// The frames of a disk stage whose blocks all reached the bulk file (the ones a resume can give
// back), and the seconds from the first of them to the last.
struct StoredFrames {
    int count = 0;
    double span = 0;
};

inline QString sqlite(const QString& db, const QString& sql)
{
    return run(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), db, sql}).trimmed();
}

inline StoredFrames storedFrames(const QString& db, const QString& bulk)
{
    StoredFrames s;
    if (!QFileInfo(db).isFile() || QFileInfo(db).size() == 0)
        return s;
    const qint64 size = QFileInfo(bulk).size();
    const QString kept = QStringLiteral("from frames where frame_no < coalesce((select min(frame_no) from dirty_rects where (case when "
                                        "bitmap_loc < 0 then bitmap_loc + 4294967296 else bitmap_loc end) + compressed_bitmap_len > "
                                        "%1), 1 << 62)")
                             .arg(size);
    s.count = sqlite(db, QStringLiteral("select count(*) %1;").arg(kept)).toInt();
    if (s.count > 0)
        s.span = sqlite(db, QStringLiteral("select max(timeStamp) - min(timeStamp) %1;").arg(kept)).toDouble() / 1e9;
    return s;
}

// Mounts a RAM disk of this size at the folder (made if missing), for a recording to fill;
// false where the test may not mount one.
inline bool mountRamDisk(const QString& at, int megabytes)
{
    QDir().mkpath(at);
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                       QStringLiteral("size=%1m").arg(megabytes), QStringLiteral("tmpfs"), at}) == 0;
}

struct Ctl {
    int status = -1;
    QString out;
    QString err;
};

// One user's recorder: its folders, the running program and everything it printed.
class Recorder {
public:
    Recorder(const QString& root, const QString& program, const QString& ctlProgram) : root_(root), program_(program), ctl_(ctlProgram)
    {
        for (const char* sub : {"config", "data", "cache", "movies"})
            QDir(root_).mkpath(QString::fromLatin1(sub));
        app_.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Recorder() { kill(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    QString movies() const { return root_ + QStringLiteral("/movies"); }
    QString presetsStore() const { return root_ + QStringLiteral("/data/Glimtra HD/GlimtraHD.xml"); }

    // Starts the program and waits until it answers on the bus. extraArgs: defaults of the
    // argument domain ("-name value"); platform "offscreen" answers alerts from alertAnswers.
    bool start(const QStringList& extraArgs = {}, const QString& alertAnswers = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root_ + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root_ + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root_ + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_VIDEOS_DIR"), movies());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!alertAnswers.isEmpty())
            env.insert(QStringLiteral("GLIMTRA_ALERT_ANSWERS"), alertAnswers);
        app_.setProcessEnvironment(env);
        output_.clear();
        app_.start(program_, QStringList{QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO"),
                                         QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"),
                                         QStringLiteral("-applicationLoggingLevel"), QStringLiteral("3")}
                                 + extraArgs);
        if (!app_.waitForStarted(30000))
            return false;
        return waitFor([&] { return !running() || ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).status == 0; }, 60000)
            && running();
    }
    bool running() const { return app_.state() == QProcess::Running; }
    qint64 pid() const { return app_.processId(); }
    void kill()
    {
        if (app_.state() == QProcess::NotRunning)
            return;
        app_.kill();
        app_.waitForFinished(30000);
        output();
    }
    // Asks the program to quit (SIGTERM); true when it ended by itself.
    bool quit()
    {
        app_.terminate();
        const bool ended = app_.waitForFinished(60000);
        output();
        return ended && app_.exitStatus() == QProcess::NormalExit;
    }
    // What the program printed since its last start.
    QString output()
    {
        output_ += QString::fromUtf8(app_.readAll());
        return output_;
    }
    int outputCount(const QString& needle) { return int(output().count(needle)); }

    Ctl ctl(const QStringList& args, int timeoutMs = 90000)
    {
        QProcess p;
        p.start(ctl_, args);
        p.waitForFinished(timeoutMs);
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed(), QString::fromUtf8(p.readAllStandardError()).trimmed()};
    }

    // The alerts on the screen: the program's message boxes are its windows with its name alone
    // for a title (the main window's title names the preset).
    static QList<WindowInfo> alertWindows()
    {
        QList<WindowInfo> found;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == QLatin1String("Glimtra HD") && w.contentRect.width() > 100)
                found.append(w);
        return found;
    }
    static int alertsShown() { return int(alertWindows().size()); }

    // Starts the program once so that it makes its presets store (with the factory presets), and
    // quits it.
    bool makePresetsStore()
    {
        if (!start())
            return false;
        // The bus may answer before the main window has made the presets; they are saved at the
        // quit at the latest.
        waitFor([&] { return QFileInfo::exists(presetsStore()) || output().contains(QStringLiteral("Creating the factory presets")); }, 60000);
        return quit() && QFileInfo::exists(presetsStore());
    }

    // Changes every preset in the store, while the program is not running.
    bool editPresets(const std::function<void(Preset&)>& edit, QString* why = nullptr)
    {
        // The store holds archived values of the presets' own classes.
        Preset::registerClasses();
        VMRError e;
        auto failed = [&](const QString& what) {
            if (why)
                *why = what + QStringLiteral(": ") + e.description();
            return false;
        };
        auto model = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + QStringLiteral("/DataModel.momd"), &e);
        if (!model)
            return failed(QStringLiteral("no presets model"));
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
        if (!coordinator->addStore(presetsStore(), {}, &e))
            return failed(QStringLiteral("the presets store does not open"));
        ObjectContext context(coordinator);
        FetchRequest r;
        r.entityName = QStringLiteral("Preset");
        const QList<ManagedObject*> presets = context.fetch(r);
        for (ManagedObject* o : presets) {
            Preset* p = dynamic_cast<Preset*>(o);
            if (!p)
                return failed(QStringLiteral("a preset of another class"));
            edit(*p);
        }
        if (presets.isEmpty())
            return failed(QStringLiteral("no presets"));
        return context.save(&e) || failed(QStringLiteral("the presets store cannot be saved"));
    }
    // Sets the disk stage of every preset (low-CPU mode 2 keeps it always on, 0 never).
    bool setDiskStage(bool on, QString* why = nullptr)
    {
        return editPresets([on](Preset& p) { p.setValue(QStringLiteral("lowCPUMode"), on ? 2 : 0); }, why);
    }

    // The temporary folder, as the program names it.
    QString temporaryFolder() { return ctl({QStringLiteral("get"), QStringLiteral("temporaryStoragePath")}).out; }

    // The temporary movies in the folder (the names a resume looks for).
    static QStringList temporaryMovies(const QString& folder)
    {
        static const QRegularExpression candidate(QStringLiteral("^.*\\.mov_[0-9]+$"));
        QStringList found;
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            if (candidate.match(name).hasMatch())
                found.append(QDir(folder).filePath(name));
        return found;
    }

    // The movies in the movies folder, by path, and their sizes.
    QMap<QString, qint64> moviesOnDisk() const
    {
        QMap<QString, qint64> found;
        for (const QFileInfo& f : QDir(movies()).entryInfoList({QStringLiteral("*.mov")}, QDir::Files))
            found.insert(f.absoluteFilePath(), f.size());
        return found;
    }

private:
    QString root_, program_, ctl_;
    QProcess app_;
    QString output_;
};

// One kill and the next start.
struct Round {
    bool diskStage = false;
    int killAfterMs = 0;  // from the moment frames are kept
    bool countdown = false; // killed during the countdown instead
};

struct RoundResult {
    QString failure; // empty: the round ended as it should
    bool recovered = false;
    double secondsKept = 0;   // picture of the recovered movie
    double checkpointed = 0;  // picture the temporary movie's header indexed at the kill
    double soundKept = 0;     // the longest sound track of the recovered movie
    int soundTracks = 0;      // of the recovered movie
    int storedFrames = 0;     // frames the disk stage held at the kill
    int notices = 0;          // "could not be recovered" notices at the next start
    QString leftover;         // the temporary movie the kill left
};

// Records, kills the program at the round's moment, starts it again and judges what that start
// made of the leftover: a movie whose every frame decodes and that keeps its picture and sound up
// to the last header, and what reached the file after it (and the disk stage's frames), its sound
// ending with its picture, or, where nothing was kept, the one notice
// with the files left in place; never an unreadable movie in the movies folder, never an empty
// placeholder. whileRecording(ms) keeps the screen changing for that long. The program runs
// before and after.
inline RoundResult killAndStartAgain(Recorder& recorder, const Round& round, const std::function<void(int)>& whileRecording)
{
    RoundResult r;
    auto fail = [&](const QString& why) {
        r.failure = why;
        return r;
    };
    const QString temporary = recorder.temporaryFolder();
    const QStringList leftBefore = Recorder::temporaryMovies(temporary);
    const QSet<QString> before(leftBefore.begin(), leftBefore.end());
    const QMap<QString, qint64> moviesBefore = recorder.moviesOnDisk();
    recorder.ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), recorder.movies()});
    recorder.ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), round.countdown ? QStringLiteral("true") : QStringLiteral("false")});
    const Ctl started = recorder.ctl({QStringLiteral("start")});
    if (started.status != 0)
        return fail(QStringLiteral("the recording did not start: ") + started.err);
    if (round.countdown) {
        // The session makes its movie as the countdown begins.
        const bool made = waitFor(
            [&] {
                for (const QString& m : Recorder::temporaryMovies(temporary))
                    if (!before.contains(m))
                        return true;
                return false;
            },
            60000);
        if (!made)
            return fail(QStringLiteral("no temporary movie was made for the countdown"));
    } else if (recorder.ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status != 0) {
        return fail(QStringLiteral("the recording did not begin"));
    }
    whileRecording(round.killAfterMs);
    recorder.kill();

    for (const QString& m : Recorder::temporaryMovies(temporary))
        if (!before.contains(m))
            r.leftover = m;
    if (r.leftover.isEmpty())
        return fail(QStringLiteral("the kill left no temporary movie in ") + temporary);
    const MovieFacts atKill = factsOf(r.leftover, false);
    r.checkpointed = atKill.video;
    const StoredFrames stored = storedFrames(r.leftover + QStringLiteral("-db"), r.leftover + QStringLiteral("-bulk"));
    r.storedFrames = stored.count;
    // A picture is kept: frames its header indexes or their records follow it, or frames its disk
    // stage stored. (Sound alone makes no movie.)
    const double inTheFile = pictureInTheFile(r.leftover);
    const bool somethingKept = atKill.video > 0 || inTheFile > 0 || stored.count > 0;

    const int alertsBefore = Recorder::alertsShown();
    if (!recorder.start())
        return fail(QStringLiteral("the program did not start again"));
    // The search for leftovers runs shortly after the start: it ends in the notice, in a movie
    // completed from the leftover, or in the alert of a failed recovery.
    QString completed;
    const bool ended = waitFor(
        [&] {
            if (recorder.outputCount(kNoticeLine) > 0 || recorder.outputCount(kRecoveryFailedLine) > 0)
                return true;
            if (QFileInfo::exists(r.leftover))
                return false;
            // A completed movie is moved into the folder whole (renamed), and its leftover with it.
            const QMap<QString, qint64> now = recorder.moviesOnDisk();
            for (auto it = now.constBegin(); it != now.constEnd(); ++it)
                if (!moviesBefore.contains(it.key()) && it.value() > 0)
                    completed = it.key();
            return !completed.isEmpty();
        },
        180000);
    if (!ended)
        return fail(QStringLiteral("the next start made nothing of the leftover (no movie, no notice)"));
    if (recorder.outputCount(kRecoveryFailedLine) > 0)
        return fail(QStringLiteral("\"Movie recovery failed\""));
    if (!completed.isEmpty() && !factsOf(completed, false).opens)
        return fail(QStringLiteral("an unreadable movie was put into the movies folder: ") + completed);
    r.notices = recorder.outputCount(kNoticeLine);
    if (somethingKept) {
        if (completed.isEmpty())
            return fail(QStringLiteral("nothing recovered though the leftover held %1 s of header and %2 stored frames")
                            .arg(atKill.video)
                            .arg(stored.count));
        const MovieFacts movie = factsOf(completed, true);
        r.recovered = true;
        r.secondsKept = movie.video;
        r.soundKept = movie.audio;
        r.soundTracks = movie.soundTracks;
        if (!movie.decodes)
            return fail(QStringLiteral("the recovered movie does not decode cleanly"));
        // One frame's length of slack: the last frame of a header shows for one frame's time.
        if (movie.video + 0.1 < std::max(atKill.video, inTheFile))
            return fail(QStringLiteral("%1 s of picture kept of the %2 s the file held").arg(movie.video).arg(std::max(atKill.video, inTheFile)));
        // The sound ends where the picture does.
        if (movie.audio + 0.1 < std::min(atKill.audio, movie.video))
            return fail(QStringLiteral("%1 s of sound kept of the %2 s the last header indexed").arg(movie.audio).arg(atKill.audio));
        if (round.diskStage && movie.video + 0.1 < stored.span)
            return fail(QStringLiteral("%1 s of picture kept of the %2 s the disk stage held").arg(movie.video).arg(stored.span));
        if (r.notices != 0)
            return fail(QStringLiteral("a notice for a movie that was recovered"));
    } else {
        if (r.notices != 1)
            return fail(QStringLiteral("%1 notices for a leftover with nothing kept").arg(r.notices));
        if (!recorder.output().contains(r.leftover))
            return fail(QStringLiteral("the notice does not name the leftover's path"));
        if (!QFileInfo::exists(r.leftover))
            return fail(QStringLiteral("the leftover was not kept in the temporary folder"));
        if (!waitFor([&] { return Recorder::alertsShown() > alertsBefore; }, 30000))
            return fail(QStringLiteral("no alert on the screen for the notice"));
    }
    // Nothing unreadable in the movies folder, and no empty placeholder of the killed take.
    const QMap<QString, qint64> after = recorder.moviesOnDisk();
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        if (it.value() == 0)
            return fail(QStringLiteral("an empty placeholder stays: ") + it.key());
        if (!moviesBefore.contains(it.key()) && !factsOf(it.key(), false).opens)
            return fail(QStringLiteral("an unreadable movie in the movies folder: ") + it.key());
    }
    return r;
}

} // namespace killedrecordings
