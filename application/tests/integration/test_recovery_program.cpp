// The recorder program killed with SIGKILL at the moments a user meets, and started again: a
// leftover with nothing readable in it is never listed as a movie, stays in the temporary folder
// and is reported once with its path; a take's empty placeholder never outlives it; a take killed
// before its first checkpoint comes back with its picture and its sound; and seeded kills at
// random moments always end in a readable movie of what reached its files or in that one notice.
#include "KilledRecordings.h"
#include "TestSupport.h"
#include "support/XTestClient.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

// Last: it brings Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/keysym.h>

using namespace killedrecordings;

namespace {

class RecoveryOfTheProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
        recorder = std::make_unique<Recorder>(dir.path(), program(), QStringLiteral(GLIMTRA_CTL));
    }
    // The program of this build, or another build's (GLIMTRA_HD_UNDER_TEST), to compare them.
    static QString program() { return qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST", QStringLiteral(GLIMTRA_HD)); }
    void TearDown() override { recorder.reset(); }

    // Starts the program with the disk stage on or off (a setting of its presets, which the first
    // start makes).
    void startWithDiskStage(bool on, const QStringList& args = {}, const QString& alertAnswers = {})
    {
        ASSERT_TRUE(recorder->makePresetsStore()) << recorder->output().toStdString();
        ASSERT_TRUE(recorder->setDiskStage(on));
        ASSERT_TRUE(recorder->start(args, alertAnswers)) << recorder->output().toStdString();
    }

    // Something changes on the screen for ms milliseconds.
    static void paint(int ms)
    {
        XTestClientWindow scene(QRect(600, 300, 400, 300), QStringLiteral("crash scene"), 0x204060);
        QElapsedTimer t;
        t.start();
        for (int i = 0; t.elapsed() < ms; ++i) {
            scene.fillRect(QRect((i * 17) % 340, (i * 11) % 240, 60, 60), 0x10000u * uint32_t(i * 15 % 256) + 0x2040);
            testsupport::spin(40);
        }
    }

    // With the disk stage on, a take killed once the stage has committed more than that many
    // frames; answers its temporary movie.
    QString killATakeWithStoredFrames(int frames = 20)
    {
        QString leftover;
        startWithDiskStage(true);
        if (HasFatalFailure())
            return leftover;
        const QString temporary = recorder->temporaryFolder();
        recorder->ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), recorder->movies()});
        recorder->ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
        EXPECT_EQ(recorder->ctl({QStringLiteral("start")}).status, 0);
        const bool stored = waitFor([&] {
            paint(200);
            for (const QString& m : Recorder::temporaryMovies(temporary))
                if (storedFrames(m + QStringLiteral("-db"), m + QStringLiteral("-bulk")).count > frames)
                    leftover = m;
            return !leftover.isEmpty();
        }, 120000);
        recorder->kill();
        if (!stored)
            ADD_FAILURE() << "the disk stage stored no frames\n" << recorder->output().toStdString();
        return leftover;
    }

    // The leftover that a start after the kill told the user about is not told again at the next.
    void expectNoNoticeAtTheNextStart(const QString& leftover)
    {
        recorder->kill();
        ASSERT_TRUE(recorder->start());
        const QString passedOver = QStringLiteral("Not resuming %1: it cannot be recovered, as the user was told").arg(leftover);
        EXPECT_TRUE(waitFor([&] { return recorder->output().contains(passedOver); }, 60000)) << recorder->output().toStdString();
        EXPECT_EQ(recorder->outputCount(kNoticeLine), 0);
        EXPECT_EQ(Recorder::alertsShown(), 0);
        EXPECT_TRUE(QFileInfo::exists(leftover));
    }

    XSessionLock lock;
    QTemporaryDir dir;
    std::unique_ptr<Recorder> recorder;
};

} // namespace

TEST_F(RecoveryOfTheProgram, AKillBeforeTheFirstCheckpointComesBackWithItsPictureAndSound)
{
    // The disk stage off: the first checkpoint comes a minute in; the samples before it are
    // indexed from their records, under the header the first of them wrote.
    startWithDiskStage(false);
    const RoundResult r = killAndStartAgain(*recorder, Round{false, 8000, false}, paint);
    ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString() << "\n" << recorder->output().toStdString();
    EXPECT_TRUE(r.recovered);
    EXPECT_LT(r.checkpointed, 1) << "a checkpoint came before the kill";
    EXPECT_GT(r.secondsKept, 6) << "of the 8 s recorded";
    EXPECT_GT(r.soundTracks, 0) << "the sound is lost";
    EXPECT_NEAR(r.soundKept, r.secondsKept, 0.1);
    EXPECT_EQ(r.notices, 0);
}

TEST_F(RecoveryOfTheProgram, AKillBeforeAnyFrameReachedTheDiskStageIsReportedOnceAndItsFilesStay)
{
    startWithDiskStage(true);
    const RoundResult r = killAndStartAgain(*recorder, Round{true, 0, false}, paint);
    ASSERT_EQ(r.storedFrames, 0) << "a frame reached the disk before the kill: the kill came too late for this case";
    ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString() << "\n" << recorder->output().toStdString();
    EXPECT_TRUE(QFileInfo::exists(r.leftover + QStringLiteral("-db")));
    EXPECT_TRUE(recorder->moviesOnDisk().isEmpty());
    expectNoNoticeAtTheNextStart(r.leftover);
}

TEST_F(RecoveryOfTheProgram, ATakeKilledBeforeItsFirstCheckpointComesBackWithItsPictureAndItsSound)
{
    startWithDiskStage(true);
    // Killed once the disk stage holds frames (its first commit, two seconds in), long before the
    // first checkpoint (a minute in): the sound that reached the movie is indexed from its
    // records, and ends with the picture the disk stage kept.
    const QString temporary = recorder->temporaryFolder();
    const QStringList before = Recorder::temporaryMovies(temporary);
    const RoundResult r = killAndStartAgain(*recorder, Round{true, 0, false}, [&](int) {
        waitFor([&] {
            paint(200);
            for (const QString& m : Recorder::temporaryMovies(temporary))
                if (!before.contains(m) && storedFrames(m + QStringLiteral("-db"), m + QStringLiteral("-bulk")).count > 0)
                    return true;
            return false;
        }, 60000);
    });
    ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString() << "\n" << recorder->output().toStdString();
    ASSERT_GT(r.storedFrames, 0);
    EXPECT_TRUE(r.recovered);
    EXPECT_EQ(r.checkpointed, 0) << "the kill came after the first checkpoint";
    EXPECT_GT(r.soundTracks, 0) << "the sound is lost";
    EXPECT_NEAR(r.soundKept, r.secondsKept, 1.0 / 25 + 0.03) << "the sound ends with the picture";
    EXPECT_FALSE(recorder->output().contains(QStringLiteral("is recovered only in part"))) << recorder->output().toStdString();
}

// A killed take whose stored pictures in the bulk file were overwritten (random bytes, its size
// kept) is never completed as a movie of black frames: all of them damaged, the recovery fails
// and says why, its files kept; half of them, the movie keeps the readable frames and the user
// is told of those left out.
TEST_F(RecoveryOfTheProgram, DamagedStoredPicturesAreToldAndNeverRecoveredAsBlackFrames)
{
    struct Case {
        const char* name;
        double damagedFrom; // the part of the bulk file overwritten, from this fraction on
        bool recovered;
    };
    for (const Case& c : {Case{"every stored picture damaged", 0.0, false}, Case{"the later half damaged", 0.5, true}}) {
        SCOPED_TRACE(c.name);
        recorder = std::make_unique<Recorder>(dir.path() + u'/' + QString::number(c.damagedFrom), program(), QStringLiteral(GLIMTRA_CTL));
        const QString leftover = killATakeWithStoredFrames();
        if (HasFatalFailure() || leftover.isEmpty())
            return;
        const QString bulkPath = leftover + QStringLiteral("-bulk");
        QFile bulk(bulkPath);
        ASSERT_TRUE(bulk.open(QIODevice::ReadWrite));
        const qint64 size = bulk.size(), from = qint64(double(size) * c.damagedFrom);
        std::mt19937 random(7);
        QByteArray noise(size - from, Qt::Uninitialized);
        for (char& b : noise)
            b = char(random());
        ASSERT_TRUE(bulk.seek(from));
        ASSERT_EQ(bulk.write(noise), noise.size());
        bulk.close();

        ASSERT_TRUE(recorder->start()) << recorder->output().toStdString();
        // A movie made of the take (not the empty placeholder a kill leaves until the next start).
        const auto made = [&] {
            const QMap<QString, qint64> movies = recorder->moviesOnDisk();
            return std::any_of(movies.begin(), movies.end(), [](qint64 size) { return size > 0; });
        };
        if (!c.recovered) {
            EXPECT_TRUE(waitFor([&] { return recorder->outputCount(kRecoveryFailedLine) > 0 || made(); }, 180000));
            EXPECT_GT(recorder->outputCount(kRecoveryFailedLine), 0) << "no failed recovery told\n" << recorder->output().toStdString();
            EXPECT_TRUE(recorder->output().contains(QStringLiteral("are damaged"))) << recorder->output().toStdString();
            EXPECT_FALSE(made()) << "a movie was made of the damaged pictures";
            for (const QString& f : {leftover, bulkPath, leftover + QStringLiteral("-db")})
                EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString() << " was not kept";
        } else {
            ASSERT_TRUE(waitFor([&] { return made() && !QFileInfo::exists(leftover); }, 180000))
                << "nothing recovered\n" << recorder->output().toStdString();
            EXPECT_TRUE(recorder->output().contains(QStringLiteral("is recovered only in part"))) << recorder->output().toStdString();
            EXPECT_EQ(recorder->outputCount(kRecoveryFailedLine), 0);
            const MovieFacts movie = factsOf(recorder->moviesOnDisk().lastKey(), true);
            EXPECT_TRUE(movie.decodes);
            EXPECT_GT(movie.video, 0);
        }
    }
}

// A killed take whose frame database lost the compressor's state cannot be resumed: the failure
// alert's "keep the partial recording" puts the movie, which holds the take's sound, into the
// movies folder, where the next start finds it whole, with no notice of a leftover.
TEST_F(RecoveryOfTheProgram, TheKeptMovieOfAFailedResumeGoesToTheMoviesFolderWithItsSound)
{
    const QString leftover = killATakeWithStoredFrames();
    if (HasFatalFailure() || leftover.isEmpty())
        return;
    ASSERT_EQ(run(QStringLiteral("sqlite3"), {leftover + QStringLiteral("-db"), QStringLiteral("delete from state where name='compressorState'")}),
              QString());

    const QStringList offscreen{QStringLiteral("-platform"), QStringLiteral("offscreen")};
    ASSERT_TRUE(recorder->start(offscreen, QStringLiteral("When deleting, keep the partial recording*"))) << recorder->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return recorder->outputCount(kRecoveryFailedLine) > 0; }, 120000)) << recorder->output().toStdString();
    QString keptMovie;
    ASSERT_TRUE(waitFor([&] {
        const QMap<QString, qint64> movies = recorder->moviesOnDisk();
        for (auto it = movies.begin(); it != movies.end(); ++it)
            if (it.value() > 0)
                keptMovie = it.key();
        return !keptMovie.isEmpty() && !QFileInfo::exists(leftover);
    }, 60000)) << "the kept movie is not in the movies folder\n" << recorder->output().toStdString();
    const MovieFacts kept = factsOf(keptMovie, false);
    EXPECT_TRUE(kept.opens);
    EXPECT_GT(kept.audio, 0) << "the take's sound was not kept";

    recorder->kill();
    ASSERT_TRUE(recorder->start(offscreen)) << recorder->output().toStdString();
    const QString listed = QStringLiteral("Resync all recordings, 1 now exist");
    EXPECT_TRUE(waitFor([&] { return recorder->output().contains(listed); }, 60000)) << "the kept movie is not listed\n" << recorder->output().toStdString();
    EXPECT_EQ(recorder->outputCount(kNoticeLine), 0) << recorder->output().toStdString();
}

// A recovery that fails at every start makes its movie readable again each time: the Trash keeps
// one copy of the movie as it was before, not one a start.
TEST_F(RecoveryOfTheProgram, ARecoveryFailingAtEachStartLeavesOneCopyOfTheMovieInTheTrash)
{
    const QString leftover = killATakeWithStoredFrames();
    if (HasFatalFailure() || leftover.isEmpty())
        return;
    ASSERT_EQ(run(QStringLiteral("sqlite3"), {leftover + QStringLiteral("-db"), QStringLiteral("delete from state where name='compressorState'")}),
              QString());
    for (int start = 1; start <= 3; ++start) {
        ASSERT_TRUE(recorder->start({QStringLiteral("-platform"), QStringLiteral("offscreen")}, QStringLiteral("Do nothing")))
            << recorder->output().toStdString();
        ASSERT_TRUE(waitFor([&] { return recorder->outputCount(kRecoveryFailedLine) > 0; }, 120000)) << "start " << start << "\n"
                                                                                                   << recorder->output().toStdString();
        recorder->kill();
    }
    const QStringList copies = QDir(dir.filePath(QStringLiteral("data/Trash/files"))).entryList({QStringLiteral("*-backup*")}, QDir::Files);
    EXPECT_EQ(copies.size(), 1) << copies.join(u' ').toStdString();
    EXPECT_TRUE(QFileInfo::exists(leftover)) << "the movie was not left where it was";
}

TEST_F(RecoveryOfTheProgram, AKillDuringTheCountdownIsReportedOnceAndNotAsAFailedRecovery)
{
    for (const bool diskStage : {false, true}) {
        SCOPED_TRACE(diskStage ? "disk stage on" : "disk stage off");
        recorder = std::make_unique<Recorder>(dir.path() + (diskStage ? QStringLiteral("/on") : QStringLiteral("/off")),
                                              program(), QStringLiteral(GLIMTRA_CTL));
        startWithDiskStage(diskStage);
        const RoundResult r = killAndStartAgain(*recorder, Round{diskStage, 500, true}, [](int ms) { testsupport::spin(ms); });
        ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString() << "\n" << recorder->output().toStdString();
        EXPECT_FALSE(r.recovered);
        EXPECT_TRUE(recorder->moviesOnDisk().isEmpty());
    }
}

TEST_F(RecoveryOfTheProgram, TheWindowTitlesNameThatAKilledStopReservedIsGoneAfterTheNextStart)
{
    // A take named after the window under the pointer reserves that name at its stop; the program
    // is killed before the movie was moved there. The next start completes the take under that
    // name when the take's recording was stored by then (it names the movie), else under the name
    // of its temporary movie, giving the reserved one back; never an empty file stays.
    startWithDiskStage(false);
    XTestClientWindow scene(QRect(600, 300, 400, 300), QStringLiteral("Named scene"), 0x306020);
    XFakeInput input;
    input.moveTo(800, 450);
    const QString temporary = recorder->temporaryFolder();
    recorder->ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), recorder->movies()});
    recorder->ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    ASSERT_EQ(recorder->ctl({QStringLiteral("start")}).status, 0);
    ASSERT_EQ(recorder->ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    for (int i = 0; i < 100; ++i) {
        scene.fillRect(QRect((i * 17) % 340, (i * 11) % 240, 60, 60), 0x10000u * uint32_t(i * 15 % 256) + 0x2040);
        testsupport::spin(40);
    }
    const QString take = recorder->movies() + QStringLiteral("/GLMHD.mov");
    ASSERT_EQ(recorder->ctl({QStringLiteral("stop")}).status, 0);
    // Killed as soon as the window title's name is taken, before the movie is moved there.
    QString reserved;
    ASSERT_TRUE(waitFor(
        [&] {
            const QMap<QString, qint64> now = recorder->moviesOnDisk();
            for (auto it = now.constBegin(); it != now.constEnd(); ++it)
                if (it.key() != take && it.value() == 0)
                    reserved = it.key();
            return !reserved.isEmpty();
        },
        60000))
        << recorder->output().toStdString();
    recorder->kill();
    const QStringList left = Recorder::temporaryMovies(temporary);
    ASSERT_EQ(left.size(), 1) << "the movie was completed before the kill";
    EXPECT_EQ(QFileInfo(reserved).size(), 0);

    // The search after the start either completes the take (when its header was written before
    // the kill) or reports it; either way it has dealt with the names by then.
    ASSERT_TRUE(recorder->start());
    ASSERT_TRUE(waitFor(
                    [&] {
                        return recorder->outputCount(kNoticeLine) > 0 ||
                               (!QFileInfo::exists(left[0]) && (factsOf(take, false).opens || factsOf(reserved, false).opens));
                    },
                    120000))
        << recorder->output().toStdString();
    EXPECT_TRUE(!QFileInfo::exists(reserved) || factsOf(reserved, false).opens) << "the reserved name " << reserved.toStdString()
                                                                                 << " stays without the movie";
    EXPECT_FALSE(QFileInfo::exists(reserved) && QFileInfo::exists(take)) << "the take completed twice";
    const QMap<QString, qint64> after = recorder->moviesOnDisk();
    for (auto it = after.constBegin(); it != after.constEnd(); ++it)
        EXPECT_GT(it.value(), 0) << it.key().toStdString();
}

TEST_F(RecoveryOfTheProgram, QuittingDuringARecordingGivesTheTakesReservedNameBack)
{
    // "Terminate" at the question whether to quit during a recording, answered by script where
    // no one can click (the offscreen platform). The disk stage keeps the frames until the stop,
    // so the movie is not complete before the program has ended.
    const QStringList offscreen{QStringLiteral("-platform"), QStringLiteral("offscreen")};
    startWithDiskStage(true, offscreen, QStringLiteral("Terminate|Terminate|Terminate"));
    recorder->ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), recorder->movies()});
    recorder->ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    ASSERT_EQ(recorder->ctl({QStringLiteral("start")}).status, 0);
    const QString take = recorder->movies() + QStringLiteral("/GLMHD.mov");
    EXPECT_TRUE(QFileInfo(take).isFile()) << "the name is taken at the start";
    ASSERT_EQ(recorder->ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    paint(2000);
    ASSERT_TRUE(recorder->quit()) << recorder->output().toStdString();
    // Either the movie was completed into its name while the stop ended, or the name is free.
    EXPECT_FALSE(QFileInfo(take).isFile() && QFileInfo(take).size() == 0) << "an empty placeholder outlives the take\n"
                                                                            << recorder->output().toStdString();

    // The next start completes the take from its temporary movie (if that did not happen before
    // the quit), under the name its stop gave it (after the window it showed) or else the one it
    // reserved; the reserved name is not left empty.
    ASSERT_TRUE(recorder->start(offscreen));
    QString completed;
    EXPECT_TRUE(waitFor(
        [&] {
            const QMap<QString, qint64> movies = recorder->moviesOnDisk();
            for (auto it = movies.constBegin(); it != movies.constEnd(); ++it)
                if (it.value() > 0 && factsOf(it.key(), false).opens)
                    completed = it.key();
            return !completed.isEmpty();
        },
        120000))
        << recorder->output().toStdString();
    EXPECT_FALSE(QFileInfo(take).isFile() && QFileInfo(take).size() == 0) << "the reserved name stays empty";
    EXPECT_EQ(recorder->moviesOnDisk().size(), 1) << "the take completed twice";
}

TEST_F(RecoveryOfTheProgram, SeededKillsEndInAReadableMovieUpToWhatWasKeptOrInTheOneNotice)
{
    // Two kills with the disk stage on, two with it off, at moments of a fixed seed. The longer
    // one without the disk stage comes after the first header (a minute in).
    std::mt19937 rng(57);
    std::vector<Round> rounds;
    for (int i = 0; i < 2; ++i)
        rounds.push_back(Round{true, int(500 + rng() % 9000), false});
    rounds.push_back(Round{false, int(1000 + rng() % 10000), false});
    rounds.push_back(Round{false, int(62000 + rng() % 8000), false});
    bool diskStage = !rounds.front().diskStage;
    for (const Round& round : rounds) {
        SCOPED_TRACE(QStringLiteral("disk stage %1, killed %2 ms in").arg(round.diskStage ? "on" : "off").arg(round.killAfterMs).toStdString());
        if (round.diskStage != diskStage || !recorder->running()) {
            if (recorder->running())
                recorder->kill();
            if (!QFileInfo::exists(recorder->presetsStore()))
                ASSERT_TRUE(recorder->makePresetsStore()) << recorder->output().toStdString();
            ASSERT_TRUE(recorder->setDiskStage(round.diskStage));
            ASSERT_TRUE(recorder->start());
            diskStage = round.diskStage;
        }
        const RoundResult r = killAndStartAgain(*recorder, round, paint);
        ASSERT_TRUE(r.failure.isEmpty()) << r.failure.toStdString() << "\n" << recorder->output().toStdString();
        if (!round.diskStage && round.killAfterMs > 62000)
            EXPECT_TRUE(r.recovered) << "the first header was written a minute in";
    }
}

// Leftovers of takes that nothing of was kept, found at one start: their notices come one after
// another, never one over another; a leftover that holds nothing at all (an empty movie file the
// take made and never wrote, no disk stage) is removed, and told, while one that holds bytes
// stays where it is.
TEST_F(RecoveryOfTheProgram, TheNoticesOfOneStartComeOneAtATimeAndAnEmptyLeftoverIsRemoved)
{
    ASSERT_TRUE(recorder->makePresetsStore()) << recorder->output().toStdString();
    ASSERT_TRUE(recorder->start());
    const QString temporary = recorder->temporaryFolder();
    recorder->kill();
    const QString empty = temporary + QStringLiteral("/Empty take.mov_101");
    const QString unreadable = temporary + QStringLiteral("/Unreadable take.mov_102");
    for (const auto& [file, bytes] : {std::pair{empty, QByteArray()}, std::pair{unreadable, QByteArray(4096, '\x5a')}}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const int alertsBefore = Recorder::alertsShown();
    ASSERT_TRUE(recorder->start());
    const QString removedLine = QStringLiteral("nothing of it was written. Its empty file %1 is removed").arg(empty);
    const QString heldBack = QStringLiteral("waits for the one on the screen");
    // Both handled, and the second notice shown over the first or held back behind it.
    ASSERT_TRUE(waitFor(
        [&] {
            const bool both = recorder->outputCount(kNoticeLine) + recorder->outputCount(removedLine) == 2;
            return both && (Recorder::alertsShown() >= alertsBefore + 2 || recorder->output().contains(heldBack));
        },
        60000))
        << recorder->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return Recorder::alertsShown() > alertsBefore; }, 30000));
    EXPECT_EQ(Recorder::alertsShown(), alertsBefore + 1) << "one notice over another";
    EXPECT_FALSE(QFileInfo::exists(empty)) << "the empty leftover stays";
    EXPECT_TRUE(QFileInfo::exists(unreadable)) << "the leftover that holds bytes was not kept";

    // Answered, the next notice follows, alone.
    XFakeInput input;
    const QList<WindowInfo> first = Recorder::alertWindows();
    ASSERT_FALSE(first.isEmpty());
    testsupport::focusWindow(first.last().windowID);
    input.tap(XK_Return);
    const auto firstGone = [&] {
        for (const WindowInfo& w : Recorder::alertWindows())
            if (w.windowID == first.last().windowID)
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor([&] { return firstGone() && Recorder::alertsShown() > alertsBefore; }, 30000)) << "the second notice never came";
    EXPECT_EQ(Recorder::alertsShown(), alertsBefore + 1);
}

// A killed take whose movie lost its later part (cut to half its length) comes back with the
// picture its disk stage kept and the sound the movie still holds: the user is told that the
// sound ends before the picture, and by how much.
TEST_F(RecoveryOfTheProgram, AResumedMovieWithLessSoundThanPictureIsToldHowMuchShorterItsSoundIs)
{
    // Some seconds of it: half of its movie holds less than the picture by more than a second.
    const QString leftover = killATakeWithStoredFrames(150);
    if (HasFatalFailure() || leftover.isEmpty())
        return;
    ASSERT_TRUE(QFile::resize(leftover, QFileInfo(leftover).size() / 2));
    ASSERT_TRUE(recorder->start()) << recorder->output().toStdString();
    QString completed;
    ASSERT_TRUE(waitFor(
        [&] {
            const QMap<QString, qint64> movies = recorder->moviesOnDisk();
            for (auto it = movies.begin(); it != movies.end(); ++it)
                if (it.value() > 0)
                    completed = it.key();
            return !completed.isEmpty() && !QFileInfo::exists(leftover);
        },
        180000))
        << recorder->output().toStdString();
    const MovieFacts movie = factsOf(completed, true);
    ASSERT_GT(movie.soundTracks, 0);
    ASSERT_LT(movie.audio + 1, movie.video) << "the cut left the sound whole: no case";
    EXPECT_TRUE(recorder->output().contains(QStringLiteral("is recovered only in part"))) << recorder->output().toStdString();
    const QRegularExpression shorter(QStringLiteral("The sound ends ([0-9.]+) s before the picture"));
    const QRegularExpressionMatch told = shorter.match(recorder->output());
    ASSERT_TRUE(told.hasMatch()) << recorder->output().toStdString();
    EXPECT_NEAR(told.captured(1).toDouble(), movie.video - movie.audio, 0.5);
}
