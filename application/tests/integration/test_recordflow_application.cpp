// The recorder program driven by a script, as scripts/demo drives it: a recording into a named
// movie on the test display, the files a script may not have recorded over, a start that reads
// as recording from its answer on, and a recording killed with SIGKILL that the next start
// completes; and driven by its hot keys from another program's window and its own.

#include "TestSupport.h"
#include "../test_diskstage_support.h"
#include "support/AtSpiClient.h"
#include "support/ProgramFolders.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"
#include "WindowList.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

void focusWindow(uint32_t window)
{
    if (Display* d = XOpenDisplay(nullptr)) {
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XCloseDisplay(d);
    }
}

struct Ctl {
    int status = -1;
    QString err;
    QString out;
};

class RecorderProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
        testsupport::makeProgramFolders(dir);
        startApp();
    }
    // Started with these settings too (as "-key value" arguments).
    void startApp(const QStringList& settings = {})
    {
        QProcessEnvironment env = testsupport::programEnvironment(dir);
        if (atspi)
            env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(GLIMTRA_HD), QStringList{QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO")} + settings);
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(testsupport::waitUntil([&] { return ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).status == 0; }, 30000))
            << app.readAll().toStdString();
    }
    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(20000))
                app.kill();
            app.waitForFinished();
        }
        for (const QString& at : mounts_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), at});
    }

    // Recordings start at once (no countdown) and end in the test's movies folder; answers the
    // temporary folder they are written in.
    QString recordAtOnceIntoMovies()
    {
        EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")}).status, 0);
        EXPECT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}).status, 0);
        return ctl({QStringLiteral("get"), QStringLiteral("temporaryStoragePath")}).out;
    }

    // Asks the program to quit and waits until it has.
    void quitApp()
    {
        if (app.state() == QProcess::NotRunning)
            return;
        app.terminate();
        EXPECT_TRUE(app.waitForFinished(30000)) << "the program did not end when asked to";
    }

    // A file system of its own with this much room, for a recording to fill; empty where the
    // test may not mount one.
    QString smallDisk(const QString& name, int megabytes)
    {
        const QString at = dir.filePath(name);
        QDir().mkpath(at);
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                        QStringLiteral("size=%1m").arg(megabytes), QStringLiteral("tmpfs"), at}) != 0)
            return {};
        mounts_.append(at);
        return at;
    }

    // The disk stage's mode in the presets (low-CPU mode: 2 always on), written into the store
    // the program keeps while it is not running; the program is started again.
    void useDiskStageMode(int mode)
    {
        quitApp();
        QDirIterator it(dir.filePath(QStringLiteral("data")), {QStringLiteral("GlimtraHD.xml")}, QDir::Files, QDirIterator::Subdirectories);
        ASSERT_TRUE(it.hasNext()) << "the presets store";
        const QString store = it.next();
        static const QRegularExpression setting(QStringLiteral("(?<=<attribute name=\"lowCPUMode\" type=\"integer16\">)[0-9]+(?=</attribute>)"));
        QString text = QString::fromUtf8(diskstagetest::readAll(store));
        ASSERT_TRUE(text.contains(setting));
        text.replace(setting, QString::number(mode));
        diskstagetest::writeAll(store, text.toUtf8());
        startApp();
    }

    // The recordings store as the program left it when it quit.
    QString recordingsStore()
    {
        quitApp();
        QDirIterator it(dir.filePath(QStringLiteral("data")), {QStringLiteral("GlimtraRecordings.xml")}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? QString::fromUtf8(diskstagetest::readAll(it.next())) : QString();
    }

    // The alerts the program shows (its message boxes on the screen).
    QList<WindowInfo> alerts()
    {
        QList<WindowInfo> found;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title == QLatin1String(kAlertTitle))
                found.append(w);
        return found;
    }
    // Answers the alerts on the screen with their default button, as a user pressing Return.
    void answerAlerts()
    {
        XFakeInput input;
        for (int i = 0; i < 10; ++i) {
            const QList<WindowInfo> shown = alerts();
            if (shown.isEmpty())
                return;
            const uint32_t top = shown.constLast().windowID;
            focusWindow(top);
            input.tap(XK_Return);
            testsupport::waitUntil([&] {
                const QList<WindowInfo> now = alerts();
                return now.isEmpty() || now.constLast().windowID != top;
            }, 5000);
        }
    }

    // Where each stream of a movie ends on its time line, as ffprobe reads it (a track's duration
    // there counts the empty time it starts with), in the movie's order.
    QList<QPair<QString, double>> eachStreamEnd(const QString& movie)
    {
        QList<QPair<QString, double>> ends;
        const QStringList lines = testsupport::runTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"), QStringLiteral("stream=codec_type,duration"),
             QStringLiteral("-of"), QStringLiteral("csv=p=0"), movie}).split(u'\n', Qt::SkipEmptyParts);
        for (const QString& line : lines)
            if (const QStringList f = line.trimmed().split(u','); f.size() == 2)
                ends.append({f[0], f[1].toDouble()});
        return ends;
    }

    // The end of the first stream of each type: type -> seconds.
    QMap<QString, double> streamEnds(const QString& movie)
    {
        QMap<QString, double> found;
        for (const auto& [type, end] : eachStreamEnd(movie))
            if (!found.contains(type))
                found.insert(type, end);
        return found;
    }

    Ctl ctl(const QStringList& args, int timeoutMs = 60000)
    {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        p.waitForFinished(timeoutMs);
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError()).trimmed(), QString::fromUtf8(p.readAllStandardOutput()).trimmed()};
    }

    QString probe(const QString& movie)
    {
        QProcess p;
        p.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("stream=codec_type,codec_name"), QStringLiteral("-of"),
                                            QStringLiteral("csv=p=0"), movie});
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    static constexpr const char* kAlertTitle = "Glimtra HD";
    // Set before a start: the program shows its widgets to assistive tools.
    std::unique_ptr<testsupport::AtSpiClient> atspi;
    XSessionLock lock;
    QTemporaryDir dir;
    QProcess app;
    QStringList mounts_;
};

} // namespace

TEST_F(RecorderProgram, AScriptRecordsIntoItsOwnMovieAndNeverOverAnotherFile)
{
    const QString kept = dir.filePath(QStringLiteral("movies/kept.mov"));
    QFile other(kept);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("an earlier take");
    other.close();
    Ctl r = ctl({QStringLiteral("start"), QStringLiteral("--file"), kept});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("already exists and is not empty"))) << r.err.toStdString();
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).status, 0);
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("an earlier take"));
    other.close();

    const QString movie = dir.filePath(QStringLiteral("movies/scripted take.mov"));
    r = ctl({QStringLiteral("start"), QStringLiteral("--file"), movie});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo(movie).isFile()) << "the name is taken before the countdown";
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}).status, 0);
    {
        // Something changes on the screen while it records.
        XTestClientWindow scene(QRect(700, 400, 300, 200), QStringLiteral("scripted scene"), 0x2060A0);
        for (int i = 0; i < 20; ++i) {
            scene.fillRect(QRect((i * 13) % 250, (i * 7) % 150, 50, 50), 0x10000u * uint32_t(i * 12) + 0x4020);
            testsupport::spin(200);
        }
    }
    ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    // Complete once the recording has been moved from the temporary folder into its name.
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe(movie).contains(QStringLiteral("h264,video")); }, 60000))
        << app.readAll().toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("movies/scripted take-2.mov"))))
        << "recorded into the script's name, not beside it";
    // Picture and sound end together, where the take was stopped.
    const auto ends = eachStreamEnd(movie);
    double picture = -1;
    int sounds = 0;
    for (const auto& [type, end] : ends)
        if (type == QLatin1String("video"))
            picture = end;
    for (const auto& [type, end] : ends)
        if (type == QLatin1String("audio")) {
            ++sounds;
            EXPECT_NEAR(end, picture, 1.0 / 25 + 0.005) << "a sound track ends apart from the picture";
        }
    EXPECT_GT(sounds, 0);

    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("movies"))).entryList({QStringLiteral("*.mov")}, QDir::Files).size() == 2);

    // The new tile has asked the worker for its thumbnails: asked to quit, the program still
    // ends, and cleanly.
    testsupport::spin(3000);
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000)) << "the program did not end when asked to";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}

TEST_F(RecorderProgram, ARecordingKilledWithSigkillIsCompletedAtTheNextStartWithEveryFrameItsDiskStageKept)
{
    // The disk stage always on: a setting of the presets.
    useDiskStageMode(2);
    if (HasFatalFailure())
        return;

    const QString temporary = recordAtOnceIntoMovies();
    const QString movies = dir.filePath(QStringLiteral("movies"));
    ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movies + QStringLiteral("/killed take.mov")}).status, 0);
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}).status, 0);
    QString interrupted;
    {
        XTestClientWindow scene(QRect(700, 400, 300, 200), QStringLiteral("killed scene"), 0x602020);
        for (int i = 0; i < 100; ++i) {
            scene.fillRect(QRect((i * 17) % 250, (i * 11) % 150, 50, 50), 0x10000u * uint32_t(i * 15 % 256) + 0x2040);
            testsupport::spin(50);
        }
        for (const QString& name : QDir(temporary).entryList(QDir::Files))
            if (QRegularExpression(QStringLiteral("^killed take\\.mov_[0-9]+$")).match(name).hasMatch())
                interrupted = QDir(temporary).filePath(name);
        app.kill();
        app.waitForFinished(10000);
    }
    ASSERT_FALSE(interrupted.isEmpty()) << temporary.toStdString();
    // The frames the disk stage holds, up to the first whose block did not reach the disk: their
    // number, and the time from the first to the last.
    const QString db = interrupted + QStringLiteral("-db");
    const QString kept = QStringLiteral("from frames where frame_no < coalesce((select min(frame_no) from dirty_rects where "
                                        "bitmap_loc + compressed_bitmap_len > %1), 1 << 62)")
                             .arg(QFileInfo(interrupted + QStringLiteral("-bulk")).size());
    const int stored = diskstagetest::sqlite3Cli(db, QStringLiteral("select count(*) %1;").arg(kept)).toInt();
    const double span = diskstagetest::sqlite3Cli(db, QStringLiteral("select max(timeStamp) - min(timeStamp) %1;").arg(kept)).toDouble() / 1e9;
    ASSERT_GT(stored, 10) << "frames kept by the disk stage";
    // Their times from the first, in nanoseconds.
    const QStringList stamps = diskstagetest::sqlite3Cli(db, QStringLiteral("select timeStamp - (select min(timeStamp) %1) %1;").arg(kept))
                                   .split(u'\n', Qt::SkipEmptyParts);

    startApp();
    QString resumed;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (QFileInfo::exists(interrupted))
            return false;
        for (const QString& name : QDir(movies).entryList({QStringLiteral("killed take*.mov")}, QDir::Files))
            if (probe(QDir(movies).filePath(name)).contains(QStringLiteral("h264,video")))
                resumed = QDir(movies).filePath(name);
        return !resumed.isEmpty();
    }, 90000)) << app.readAll().toStdString();
    // The picture runs at a constant rate: every stored frame is in it, shown for as long as it
    // was on the screen.
    const QStringList video = testsupport::runTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
         QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_frames,avg_frame_rate,duration"), QStringLiteral("-of"),
         QStringLiteral("csv=p=0"), resumed}).trimmed().split(u',');
    ASSERT_EQ(video.size(), 3) << video.join(u',').toStdString();
    const QStringList rate = video[0].split(u'/');
    const double frameSeconds = rate.size() == 2 && rate[0].toDouble() > 0 ? rate[1].toDouble() / rate[0].toDouble() : 0;
    // Two stored frames that fall into one slot of the movie's frame grid are one picture of it,
    // so the movie holds at least one frame for every slot a stored frame falls into.
    QSet<qint64> frameSlots;
    for (const QString& stamp : stamps)
        frameSlots.insert(frameSeconds > 0 ? qRound64(stamp.toDouble() / 1e9 / frameSeconds) : 0);
    EXPECT_EQ(stamps.size(), stored);
    EXPECT_GE(video[2].toInt(), frameSlots.size()) << stored << " frames stored";
    EXPECT_NEAR(video[1].toDouble(), span + frameSeconds, 2 * frameSeconds) << "the movie lasts as long as its stored frames";
    for (const char* suffix : {"", "-db", "-bulk"})
        EXPECT_FALSE(QFileInfo::exists(interrupted + QString::fromLatin1(suffix))) << suffix;
}

TEST_F(RecorderProgram, TheStartAndStopKeysActWhileAnotherWindowHasTheFocus)
{
    XTestClientWindow other(QRect(600, 300, 400, 300), QStringLiteral("another program"), 0x306020);
    other.focus();
    XFakeInput input;
    auto chord = [&](unsigned long key) { input.chord({XK_Control_L, XK_Shift_L}, key); };
    auto waitFor = [&](const char* state) {
        return ctl({QStringLiteral("wait"), QString::fromLatin1(state), QStringLiteral("--timeout"), QStringLiteral("3")}).status == 0;
    };
    // The recorder taps input a little after it has started: press until it answers.
    bool recording = false;
    for (int i = 0; i < 20 && !recording; ++i) {
        chord(XK_1);
        recording = waitFor("recording");
    }
    ASSERT_TRUE(recording) << app.readAll().toStdString();
    // Past the countdown, with something changing on the screen.
    for (int i = 0; i < 25; ++i) {
        other.fillRect(QRect((i * 17) % 300, (i * 11) % 200, 60, 60), 0x10000u * uint32_t(i * 9) + 0x2040);
        testsupport::spin(200);
    }
    other.focus(); // the recorder's window may have taken it while the recording started
    bool idle = false;
    for (int i = 0; i < 10 && !idle; ++i) {
        chord(XK_2);
        idle = waitFor("idle");
    }
    ASSERT_TRUE(idle) << app.readAll().toStdString();
    // The recording is a movie in the movies folder once completed.
    auto movieRecorded = [&] {
        QDirIterator it(dir.filePath(QStringLiteral("movies")), {QStringLiteral("*.mov")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (probe(it.next()).contains(QStringLiteral("h264,video")))
                return true;
        return false;
    };
    EXPECT_TRUE(testsupport::waitUntil(movieRecorded, 60000)) << app.readAll().toStdString();
}

namespace {

// A picture that no encoder can shrink much, changing at every frame: it fills a disk fast.
class NoiseOnScreen {
public:
    NoiseOnScreen()
    {
        player_.start(QStringLiteral("ffplay"), {QStringLiteral("-loglevel"), QStringLiteral("quiet"), QStringLiteral("-an"),
                                                 QStringLiteral("-window_title"), QStringLiteral("noise"), QStringLiteral("-f"),
                                                 QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                 QStringLiteral("nullsrc=s=800x600,geq=random(1)*255:128:128")});
    }
    ~NoiseOnScreen()
    {
        player_.kill();
        player_.waitForFinished();
    }

private:
    QProcess player_;
};

} // namespace

TEST_F(RecorderProgram, AFullDiskFailsTheRecordingOutLoudAndItsMovieEndsPictureAndSoundTogether)
{
    const QString small = smallDisk(QStringLiteral("small disk"), 12);
    if (small.isEmpty())
        GTEST_SKIP() << "no file system of our own can be mounted here";
    // The automatic stop on low space off: the disk fills while the recording runs.
    quitApp();
    startApp({QStringLiteral("-stopRecordingWhenLowSpace"), QStringLiteral("NO")});
    recordAtOnceIntoMovies();
    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), small}).status, 0);
    const QString movie = dir.filePath(QStringLiteral("movies/full disk.mov"));
    ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}).status, 0);
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}).status, 0);
    {
        NoiseOnScreen noise;
        // The user hears of it while the recording runs, when the disk is full.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !alerts().isEmpty(); }, 240000))
            << QStorageInfo(small).bytesAvailable() << " bytes free";
        EXPECT_LT(QStorageInfo(small).bytesAvailable(), 1 << 20);
        // Recording on, losing frames, until the user answers and stops it.
        testsupport::spin(2000);
    }
    answerAlerts();
    ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("120")}).status, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe(movie).contains(QStringLiteral("h264,video")); }, 60000))
        << app.readAll().toStdString();

    // Every picture written is in the movie, and the sound ends with the last of them.
    const QMap<QString, double> kept = streamEnds(movie);
    ASSERT_TRUE(kept.contains(QStringLiteral("video")) && kept.contains(QStringLiteral("audio"))) << kept.keys().join(u' ').toStdString();
    EXPECT_GT(kept[QStringLiteral("video")], 0.5);
    EXPECT_NEAR(kept[QStringLiteral("audio")], kept[QStringLiteral("video")], 0.2);
    const QString errors = testsupport::decodeErrors(movie, false);
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    // Its tile shows the failure: how much was lost and why.
    const QString store = recordingsStore();
    static const QRegularExpression action(QStringLiteral("name=\"lastErrorAction\"[^>]*>record<"));
    static const QRegularExpression message(QStringLiteral("name=\"lastErrorMessage\"[^>]*>The recording is incomplete: [0-9]+ video frames "
                                                           "could not be written to the movie, because the disk holding ([^<]*) is full"));
    EXPECT_TRUE(store.contains(action)) << store.toStdString();
    const QRegularExpressionMatch said = message.match(store);
    ASSERT_TRUE(said.hasMatch()) << store.toStdString();
    EXPECT_EQ(said.captured(1), small);
}

TEST_F(RecorderProgram, ATakeStoppedBeforeItsFirstPictureLeavesNoMovieAndTheUserIsToldSo)
{
    struct Case {
        const char* name;
        bool lowSpace; // a nearly full disk: the start is refused with the reason, in one alert
        int alerts;
    };
    for (const Case& c : {Case{"stopped by the script", false, 1}, Case{"stopped for low space", true, 1}}) {
        SCOPED_TRACE(c.name);
        quitApp();
        // A long countdown: the stop always comes before the first picture.
        startApp({QStringLiteral("-countdownUsingSeconds"), QStringLiteral("YES"), QStringLiteral("-countdownTimer"), QStringLiteral("20")});
        const QString movies = dir.filePath(QStringLiteral("movies"));
        ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), movies}).status, 0);
        QString temporary = ctl({QStringLiteral("get"), QStringLiteral("temporaryStoragePath")}).out;
        if (c.lowSpace) {
            temporary = smallDisk(QString::fromLatin1(c.name), 8);
            if (temporary.isEmpty())
                GTEST_SKIP() << "no file system of our own can be mounted here";
            ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), temporary}).status, 0);
        }
        const QString movie = movies + u'/' + QString::fromLatin1(c.name) + QStringLiteral(".mov");
        const auto started = ctl({QStringLiteral("start"), QStringLiteral("--file"), movie});
        if (c.lowSpace) {
            EXPECT_EQ(started.status, 1);
            EXPECT_TRUE(started.err.contains(QLatin1String("MB free"))) << started.err.toStdString();
        } else {
            ASSERT_EQ(started.status, 0);
            ASSERT_TRUE(testsupport::waitUntil([&] { return ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out == "true"; }, 30000));
            ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
        }
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        EXPECT_TRUE(testsupport::waitUntil([&] { return alerts().size() == c.alerts; }, 30000)) << alerts().size() << " alerts";
        answerAlerts();
        // Nothing is left: no movie under the name, no temporary file, no recording in the bar.
        EXPECT_FALSE(QFileInfo::exists(movie));
        EXPECT_TRUE(QDir(temporary).entryList({QString::fromLatin1(c.name) + u'*'}, QDir::Files).isEmpty())
            << QDir(temporary).entryList(QDir::Files).join(u' ').toStdString();
        EXPECT_FALSE(recordingsStore().contains(QString::fromLatin1(c.name)));
    }
}

TEST_F(RecorderProgram, AKillAfterTheStopIsDoneLosesNeitherPictureNorSound)
{
    // The disk stage as the presets leave it (off while the encoder keeps up) and always on.
    for (const int diskStageMode : {-1, 2}) {
        SCOPED_TRACE(diskStageMode);
        if (diskStageMode >= 0) {
            useDiskStageMode(diskStageMode);
            if (HasFatalFailure())
                return;
        }
        const QString temporary = recordAtOnceIntoMovies();
        const QString movies = dir.filePath(QStringLiteral("movies"));
        const QString name = QStringLiteral("kept take %1").arg(diskStageMode + 1);
        const QString movie = movies + u'/' + name + QStringLiteral(".mov");
        ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}).status, 0);
        {
            XTestClientWindow scene(QRect(700, 400, 300, 200), name, 0x206040);
            for (int i = 0; i < 30; ++i) {
                scene.fillRect(QRect((i * 17) % 250, (i * 11) % 150, 50, 50), 0x10000u * uint32_t(i * 7 % 256) + 0x4020);
                testsupport::spin(100);
            }
        }
        ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        app.kill();
        app.waitForFinished(10000);
        // Where the kill found it, the movie already holds the sound of the whole take.
        QString left = movie;
        const QRegularExpression temporaryMovie(QStringLiteral("^%1\\.mov_[0-9]+$").arg(QRegularExpression::escape(name)));
        for (const QString& file : QDir(temporary).entryList(QDir::Files))
            if (temporaryMovie.match(file).hasMatch())
                left = QDir(temporary).filePath(file);
        EXPECT_GT(streamEnds(left).value(QStringLiteral("audio")), 1.0) << left.toStdString();

        // The next start completes it, with its picture and its sound.
        startApp();
        ASSERT_TRUE(testsupport::waitUntil([&] { return probe(movie).contains(QStringLiteral("h264,video")); }, 90000))
            << app.readAll().toStdString();
        const QMap<QString, double> kept = streamEnds(movie);
        EXPECT_GT(kept.value(QStringLiteral("video")), 1.0);
        EXPECT_GT(kept.value(QStringLiteral("audio")), 1.0);
        // A movie the kill left complete is taken as it is; one rebuilt from the disk stage
        // lines its picture up afresh.
        if (diskStageMode < 0)
            EXPECT_NEAR(kept.value(QStringLiteral("audio")), kept.value(QStringLiteral("video")), 0.5);
    }
}

TEST_F(RecorderProgram, TakesOfAStillScreenKeepTheirPicture)
{
    // Nothing on the screen changes while these record: each take's movie still shows the
    // screen, the second take as much as the first.
    recordAtOnceIntoMovies();
    for (int take = 1; take <= 2; ++take) {
        SCOPED_TRACE(take);
        const QString movie = dir.filePath(QStringLiteral("movies/still %1.mov").arg(take));
        ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}).status, 0);
        testsupport::spin(1500);
        ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return probe(movie).contains(QStringLiteral("h264,video")); }, 60000))
            << "no picture in " << movie.toStdString() << "; movies: "
            << QDir(dir.filePath(QStringLiteral("movies"))).entryList(QDir::Files).join(u' ').toStdString();
        EXPECT_TRUE(alerts().isEmpty()) << "no 'Nothing was recorded' for a take that showed the screen";
    }
}

TEST_F(RecorderProgram, EachFinishedTakeHandsTheMemoryItFreedBackToTheSystem)
{
    // A program that records take after take must not keep each take's freed memory: once a
    // take's movie is complete, the memory its threads freed is given back, take by take.
    quitApp();
    startApp({QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"), QStringLiteral("-applicationLoggingLevel"), QStringLiteral("3")});
    recordAtOnceIntoMovies();
    QByteArray log;
    const auto givenBack = [&] {
        log += app.readAll();
        return int(log.count("of memory freed by the take"));
    };
    for (int take = 1; take <= 2; ++take) {
        SCOPED_TRACE(take);
        const QString movie = dir.filePath(QStringLiteral("movies/take %1.mov").arg(take));
        ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}).status, 0);
        testsupport::spin(1000);
        EXPECT_EQ(givenBack(), take - 1) << "given back while the take still records";
        ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return probe(movie).contains(QStringLiteral("h264,video")); }, 60000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return givenBack() >= take; }, 30000))
            << "the finished take's memory was not given back; log:\n" << log.right(4000).toStdString();
        EXPECT_EQ(givenBack(), take);
    }
}

TEST_F(RecorderProgram, AStartReadsAsRecordingFromItsAnswerAndASecondStartIsRefusedWithItsReason)
{
    recordAtOnceIntoMovies();
    const QStringList starts[] = {{QStringLiteral("start")},
                                  {QStringLiteral("start"), QStringLiteral("--file"), dir.filePath(QStringLiteral("movies/named.mov"))}};
    for (const QStringList& start : starts) {
        SCOPED_TRACE(start.join(u' ').toStdString());
        const Ctl started = ctl(start);
        ASSERT_EQ(started.status, 0) << started.err.toStdString();
        EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out, QStringLiteral("true"));
        const Ctl again = ctl({QStringLiteral("start")});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, QStringLiteral("glimtra-ctl: error 1024: A recording is currently in progress"));
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("stop")}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    }
}

TEST_F(RecorderProgram, TheAbortKeyAsksInEitherWindowAndAbortsWhenTold)
{
    // Ctrl+Shift+minus: in the recorder's own window its Capture menu item answers it, in
    // another program's window the event tap does; its Shift is the key's own, so it asks. The
    // main window stays up while recording.
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    quitApp();
    atspi = std::make_unique<testsupport::AtSpiClient>();
    startApp({QStringLiteral("-hideWindowBeforeRecording"), QStringLiteral("NO")});
    recordAtOnceIntoMovies();
    XTestClientWindow other(QRect(600, 300, 400, 300), QStringLiteral("another program"), 0x306020);
    XFakeInput input;
    auto press = [&](const QString& button) {
        std::optional<testsupport::AtSpiNode> found;
        testsupport::waitUntil([&] {
            if (const auto root = atspi->application(app.processId()))
                found = atspi->find(*root, [&](const testsupport::AtSpiNode& n) {
                    return atspi->name(n) == button && atspi->roleName(n).contains(QLatin1String("button"));
                });
            return found.has_value();
        }, 20000);
        return found && atspi->doAction(*found);
    };
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "the recorder's window" : "another program's window");
        const QString movie = dir.filePath(ours ? QStringLiteral("movies/ours.mov") : QStringLiteral("movies/other.mov"));
        ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}).status, 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        std::optional<uint32_t> target;
        if (ours) {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.pid == app.processId() && w.title == QLatin1String("Glimtra HD Plus - Capture for web"))
                    target = w.windowID;
            ASSERT_TRUE(target) << "no main window";
        }
        for (int i = 0; i < 10 && alerts().isEmpty(); ++i) {
            if (ours)
                focusWindow(*target);
            else
                other.focus();
            input.chord({XK_Control_L, XK_Shift_L}, XK_minus);
            testsupport::waitUntil([&] { return !alerts().isEmpty(); }, 3000);
        }
        ASSERT_EQ(alerts().size(), 1) << "the abort key did not ask, once";
        EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out, QStringLiteral("true")) << "the take ended before the answer";
        ASSERT_TRUE(press(QStringLiteral("Abort")));
        EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0)
            << app.readAll().toStdString();
        EXPECT_TRUE(testsupport::waitUntil([&] { return alerts().isEmpty(); }, 10000));
        EXPECT_FALSE(QFileInfo::exists(movie)) << "the aborted take is kept";
    }
}
