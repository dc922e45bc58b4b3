// The recorder program driven by a script, as scripts/demo drives it: a recording into a named
// movie on the test display, the files a script may not have recorded over, and a recording
// killed with SIGKILL that the next start completes; and driven by its hot keys from another
// program's window.

#include "TestSupport.h"
#include "../test_diskstage_support.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Last: it brings Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/keysym.h>

namespace {

struct Ctl {
    int status = -1;
    QString err;
    QString out;
};

class RecorderProgram : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startApp();
    }
    void startApp() { start({}); }

    // The status and what glimtra-ctl wrote.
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
    // The disk stage always on: a setting of the presets (low-CPU mode 2), in the store the
    // program writes when it quits.
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    QDirIterator it(dir.filePath(QStringLiteral("data")), {QStringLiteral("GlimtraHD.xml")}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(it.hasNext()) << "the presets store";
    const QString store = it.next();
    static const QRegularExpression mode(QStringLiteral("(?<=<attribute name=\"lowCPUMode\" type=\"integer16\">)[0-9]+(?=</attribute>)"));
    QString text = QString::fromUtf8(diskstagetest::readAll(store));
    ASSERT_TRUE(text.contains(mode));
    text.replace(mode, QStringLiteral("2"));
    diskstagetest::writeAll(store, text.toUtf8());
    startApp();

    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")}).status, 0);
    const QString movies = dir.filePath(QStringLiteral("movies"));
    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), movies}).status, 0);
    const QString temporary = ctl({QStringLiteral("get"), QStringLiteral("temporaryStoragePath")}).out;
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
