// Takes recorded through the disk stage (every preset's low-CPU mode 2: each frame goes through
// the stage's files before the encoder) whose storage fails: a program killed while a stopped take
// is being finished, a temporary folder that fills up while recording, and stored frames that
// cannot be rebuilt. Each ends in one readable movie under the take's name, listed once, whose
// picture is not shorter than its sound, or, while nothing can be made of them, in the take's
// files kept for the next start; the user is told. Movies are read as the table of takes reads
// them (TakeTable.h).
#include <QStorageInfo>
#include <QTemporaryDir>

#include <random>

#include "TakeTable.h"

using namespace killedrecordings;

namespace {

class DiskStageTakes : public ::testing::Test {
protected:
    void SetUp() override
    {
        const bool session = !qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
        if (!session)
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
        recorder = std::make_unique<Recorder>(dir.path(), program(), QStringLiteral(GLIMTRA_CTL));
    }
    // This build's program, or the one GLIMTRA_HD_UNDER_TEST names (another build's).
    static QString program()
    {
        const QString other = qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST");
        return other.isEmpty() ? QStringLiteral(GLIMTRA_HD) : other;
    }
    void TearDown() override
    {
        recorder.reset();
        for (const QString& at : mounts_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), at});
    }

    void startWithTheDiskStage(const QStringList& args = {})
    {
        ASSERT_TRUE(recorder->makePresetsStore()) << recorder->output().toStdString();
        QString why;
        ASSERT_TRUE(recorder->setDiskStage(true, &why)) << why.toStdString();
        ASSERT_TRUE(recorder->start(args)) << recorder->output().toStdString();
        ASSERT_EQ(recorder->ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), recorder->movies()}).status, 0);
        ASSERT_EQ(recorder->ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")}).status, 0);
    }

    // A folder on a RAM disk of its own size; empty when it cannot be mounted (not root).
    QString smallDisk(const QString& name, int megabytes)
    {
        const QString at = dir.filePath(name);
        if (!mountRamDisk(at, megabytes))
            return {};
        mounts_.append(at);
        return at;
    }
    static bool resize(const QString& at, int megabytes)
    {
        return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=%1m").arg(megabytes), at}) == 0;
    }

    // Something changes all over the scene: every frame carries a lot for the disk stage.
    static void paint(int ms, const std::function<bool()>& until = {})
    {
        XTestClientWindow scene(QRect(200, 150, 800, 600), QStringLiteral("take scene"), 0x204060);
        QElapsedTimer t;
        t.start();
        std::mt19937 rng(7);
        for (int i = 0; t.elapsed() < ms && !(until && until()); ++i) {
            // Small patches of unrelated colours: little for the disk stage's compression to gain.
            for (int k = 0; k < 60; ++k)
                scene.fillRect(QRect(int(rng() % 780), int(rng() % 580), 4 + int(rng() % 24), 4 + int(rng() % 24)), rng() & 0xffffffu);
            testsupport::spin(30);
        }
    }

    // The name the take reserved in the movies folder (its empty placeholder) once it began.
    QString takeName()
    {
        QString name;
        waitFor([&] {
            const QMap<QString, qint64> movies = recorder->moviesOnDisk();
            for (auto it = movies.constBegin(); it != movies.constEnd(); ++it)
                if (it.value() == 0)
                    name = it.key();
            return !name.isEmpty();
        }, 30000);
        return name;
    }

    // What a take that was stopped (or killed) left: the name it had then (the stop may give it
    // the name of the window under the pointer), which is its reserved file or its movie, and
    // its temporary movie with the frames its disk stage holds.
    struct Left {
        QString name;
        QString temporaryMovie;
        StoredFrames stored;
    };
    Left whatTheTakeLeft(const QString& temporary)
    {
        Left left;
        if (const QMap<QString, qint64> movies = recorder->moviesOnDisk(); movies.size() == 1)
            left.name = movies.firstKey();
        for (const QString& m : Recorder::temporaryMovies(temporary))
            left.temporaryMovie = m;
        left.stored = storedFrames(left.temporaryMovie + QStringLiteral("-db"), left.temporaryMovie + QStringLiteral("-bulk"));
        return left;
    }

    bool recording() { return recorder->ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}).out == QLatin1String("true"); }

    // Waits until the search of a start has completed the take's movie, or told of a failure.
    QString completedMovie(const QString& name, const QString& temporary)
    {
        waitFor([&] {
            return recorder->outputCount(kRecoveryFailedLine) > 0 ||
                   (Recorder::temporaryMovies(temporary).isEmpty() && QFileInfo(name).size() > 0);
        }, 180000);
        return QFileInfo(name).size() > 0 ? name : QString();
    }

    // What the recordings store holds once the program has quit: each recording's movie name
    // (a recording without one counts as an empty name).
    QStringList recordingsInTheStore()
    {
        recorder->quit();
        QDirIterator it(dir.path(), {QStringLiteral("GlimtraRecordings.xml")}, QDir::Files, QDirIterator::Subdirectories);
        QString path;
        while (it.hasNext())
            if (const QString found = it.next(); found.startsWith(recorder->movies().section(u'/', 0, -2)))
                path = found;
        QFile store(path);
        if (!store.open(QIODevice::ReadOnly))
            return {QStringLiteral("<no recordings store>")};
        static const QRegularExpression object(QStringLiteral("<object entity=\"Recording\"[^>]*>(.*?)</object>"),
                                               QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression finalName(QStringLiteral("<attribute name=\"finalName\"[^>]*>([^<]*)</attribute>"));
        QStringList names;
        for (auto m = object.globalMatch(QString::fromUtf8(store.readAll())); m.hasNext();)
            names.append(finalName.match(m.next().captured(1)).captured(1));
        return names;
    }

    // The movie left for the take: it decodes whole, and its sound ends where its picture does.
    static void expectWholeMovie(const QString& movie, double leastPicture)
    {
        const MovieFacts f = factsOf(movie, true);
        ASSERT_TRUE(f.opens) << movie.toStdString();
        EXPECT_TRUE(f.decodes) << movie.toStdString();
        const taketable::Tracks t = taketable::tracksOf(movie);
        EXPECT_GE(t.video + t.frame, leastPicture) << "picture kept of the frames stored";
        // Within a frame of the picture and an AAC packet, as the table judges a take.
        for (double sound : t.sound)
            EXPECT_NEAR(sound, t.video, t.frame + 0.03) << "a sound track beside the picture";
        int status = -1;
        const QString structure = run(QStringLiteral(MOVIE_STRUCTURE), {movie}, &status);
        EXPECT_EQ(status, 0) << structure.toStdString();
    }

    XSessionLock lock;
    QTemporaryDir dir;
    std::unique_ptr<Recorder> recorder;
    QStringList mounts_;
};

} // namespace

// A take killed while it is finished after its stop (its recording made, the encoder draining
// the disk stage, or the movie being completed): the next start completes it under its own name,
// its picture kept up to the stop (never shorter than its sound), and lists it once.
TEST_F(DiskStageTakes, AKillWhileAStoppedTakeIsFinishedEndsInItsOneWholeMovie)
{
    for (const char* moment : {"Recording now aliased to", "Closing movie storage and finalizing movie"}) {
        SCOPED_TRACE(moment);
        recorder = std::make_unique<Recorder>(dir.filePath(QString::fromLatin1(moment).section(u' ', 0, 0)), program(),
                                              QStringLiteral(GLIMTRA_CTL));
        startWithTheDiskStage();
        const QString temporary = recorder->temporaryFolder();
        ASSERT_EQ(recorder->ctl({QStringLiteral("start")}).status, 0);
        ASSERT_EQ(recorder->ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
        ASSERT_FALSE(takeName().isEmpty()) << "no placeholder for the take";
        paint(6000);
        ASSERT_EQ(recorder->ctl({QStringLiteral("stop")}).status, 0);
        ASSERT_TRUE(waitFor([&] { return recorder->output().contains(QString::fromLatin1(moment)); }, 60000))
            << recorder->output().toStdString();
        recorder->kill();
        const Left left = whatTheTakeLeft(temporary);
        ASSERT_FALSE(left.name.isEmpty()) << QStringList(recorder->moviesOnDisk().keys()).join(u' ').toStdString();

        ASSERT_TRUE(recorder->start()) << recorder->output().toStdString();
        const QString movie = completedMovie(left.name, temporary);
        ASSERT_FALSE(movie.isEmpty()) << "the take's movie under its name, " << left.name.toStdString() << "\n"
                                      << QStringList(recorder->moviesOnDisk().keys()).join(u' ').toStdString() << "\n"
                                      << recorder->output().toStdString();
        EXPECT_EQ(recorder->outputCount(kRecoveryFailedLine), 0);
        const MovieFacts f = factsOf(movie, true);
        EXPECT_TRUE(f.decodes) << movie.toStdString();
        const taketable::Tracks t = taketable::tracksOf(movie);
        EXPECT_GE(t.video + t.frame, left.stored.span) << "picture kept of the frames stored";
        for (double sound : t.sound)
            EXPECT_GE(t.video + t.frame, sound) << "the picture ends before the sound";
        EXPECT_EQ(recorder->moviesOnDisk().size(), 1) << QStringList(recorder->moviesOnDisk().keys()).join(u' ').toStdString();
        EXPECT_EQ(recordingsInTheStore(), QStringList{movie});
    }
}

// The temporary folder fills up while the disk stage stores the take: the user is told at once,
// the take ends by itself, and the frames stored until then are the take's: kept with their files
// while the disk has no room, and completed into the take's movie at the next start once it has.
TEST_F(DiskStageTakes, ATemporaryFolderThatFillsUpEndsTheTakeAndKeepsWhatWasStored)
{
    const QString temporary = smallDisk(QStringLiteral("small"), 6);
    if (temporary.isEmpty())
        GTEST_SKIP() << "cannot mount a RAM disk here";
    startWithTheDiskStage({QStringLiteral("-stopRecordingWhenLowSpace"), QStringLiteral("NO")});
    ASSERT_EQ(recorder->ctl({QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), temporary}).status, 0);
    ASSERT_EQ(recorder->ctl({QStringLiteral("start")}).status, 0);
    ASSERT_EQ(recorder->ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    ASSERT_FALSE(takeName().isEmpty()) << "no placeholder for the take";
    int alertsWhileRecording = 0;
    paint(120000, [&] {
        if (recording())
            alertsWhileRecording = std::max(alertsWhileRecording, Recorder::alertsShown());
        return !recording();
    });
    ASSERT_FALSE(recording()) << "the take went on on a full disk";
    EXPECT_GT(alertsWhileRecording + recorder->outputCount(QStringLiteral("Telling the user: The recording was stopped, because the disk holding")),
              0);
    EXPECT_TRUE(recorder->output().contains(QStringLiteral("Ending the take: its storage is full"))) << recorder->output().toStdString();
    EXPECT_GT(Recorder::alertsShown(), 0) << "the user is told";

    // The take is finished as far as the full disk lets it: its files stay for the next start.
    ASSERT_TRUE(waitFor([&] {
        const QMap<QString, qint64> movies = recorder->moviesOnDisk();
        return recorder->output().contains(QStringLiteral("are only in its disk stage")) ||
               (movies.size() == 1 && movies.first() > 0);
    }, 120000)) << recorder->output().toStdString();
    const Left left = whatTheTakeLeft(temporary);
    ASSERT_FALSE(left.name.isEmpty()) << QStringList(recorder->moviesOnDisk().keys()).join(u' ').toStdString();
    const QString& name = left.name;
    const StoredFrames& stored = left.stored;
    if (QFileInfo(name).size() == 0) {
        ASSERT_FALSE(left.temporaryMovie.isEmpty()) << "the take's files are gone";
        ASSERT_GT(stored.count, 0) << "the stored frames are gone";
    }

    // With room on the disk again, the next start completes the take under its name.
    ASSERT_TRUE(recorder->quit());
    ASSERT_TRUE(resize(temporary, 300));
    ASSERT_TRUE(recorder->start()) << recorder->output().toStdString();
    const QString movie = completedMovie(name, temporary);
    ASSERT_FALSE(movie.isEmpty()) << "the take's movie under its name\n" << recorder->output().toStdString();
    EXPECT_EQ(recorder->outputCount(kRecoveryFailedLine), 0);
    expectWholeMovie(movie, stored.span);
    EXPECT_EQ(recordingsInTheStore(), QStringList{movie});
}

// A killed take whose stored frames cannot be rebuilt, none of them (their records do not fit the
// frame): the next start tells the user the recovery failed, puts no empty movie in the movies
// folder, and keeps the take's files, the only copy of its picture.
TEST_F(DiskStageTakes, ALeftoverWhoseStoredFramesAllFailToRebuildIsToldAndKept)
{
    startWithTheDiskStage();
    const QString temporary = recorder->temporaryFolder();
    ASSERT_EQ(recorder->ctl({QStringLiteral("start")}).status, 0);
    ASSERT_EQ(recorder->ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    paint(60000, [&] {
        const QStringList movies = Recorder::temporaryMovies(temporary);
        return !movies.isEmpty() && storedFrames(movies[0] + QStringLiteral("-db"), movies[0] + QStringLiteral("-bulk")).count > 30;
    });
    recorder->kill();
    const Left left = whatTheTakeLeft(temporary);
    ASSERT_GT(left.stored.count, 30);
    const QString db = left.temporaryMovie + QStringLiteral("-db"), bulk = left.temporaryMovie + QStringLiteral("-bulk");
    // Only frames with a changed rectangle, each wider than any frame.
    int status = -1;
    run(QStringLiteral("sqlite3"), {db, QStringLiteral("delete from frames where frame_no not in (select frame_no from dirty_rects); "
                                                       "update dirty_rects set width = 100000;")},
        &status);
    ASSERT_EQ(status, 0);

    ASSERT_TRUE(recorder->start()) << recorder->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return recorder->outputCount(kRecoveryFailedLine) > 0; }, 120000)) << recorder->output().toStdString();
    EXPECT_TRUE(recorder->output().contains(QStringLiteral("None of the"))) << recorder->output().toStdString();
    EXPECT_TRUE(waitFor([&] { return Recorder::alertsShown() > 0; }, 30000)) << "no alert on the screen";
    const QMap<QString, qint64> movies = recorder->moviesOnDisk();
    for (auto it = movies.constBegin(); it != movies.constEnd(); ++it)
        ADD_FAILURE() << "a movie in the movies folder: " << it.key().toStdString() << ", " << it.value() << " bytes";
    EXPECT_TRUE(QFileInfo::exists(left.temporaryMovie) && QFileInfo::exists(db) && QFileInfo::exists(bulk)) << "the take's files";
}
