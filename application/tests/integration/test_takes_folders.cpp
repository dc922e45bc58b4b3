// Takes whose folders give way under them at a user's machine: the temporary folder removed
// while recording, the movies folder read-only at the stop, and a next start that finds the
// temporary disk full. Each row is judged by the table's rules (TakeTable.h): one whole movie per
// take, listed once, no placeholder left, and every failure told.

#include "Recording.h"
#include "TakeTable.h"

#include <QStorageInfo>

using killedrecordings::Recorder;
using taketable::Fault;
using taketable::Row;
using taketable::Shape;

// Named: the sources of a test program are compiled together in batches.
namespace folderlimits {

using taketable::Run;

// The file systems a row mounted (the tests run as root); unmounted when it ends.
std::vector<QString>& mounted()
{
    static std::vector<QString> all;
    return all;
}

bool mountSmall(const QString& at, int megabytes)
{
    if (!killedrecordings::mountRamDisk(at, megabytes))
        return false;
    mounted().push_back(at);
    return true;
}

bool remount(const QString& at, const char* how)
{
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,") + QString::fromLatin1(how), at}) == 0;
}

// A read-only view of the folder over it (the program's files open there stay writable, which
// keeps a plain remount from taking), and the folder as it was once the view goes.
bool coverReadOnly(const QString& at)
{
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), at, at}) != 0)
        return false;
    mounted().push_back(at);
    return remount(at, "bind,ro");
}

bool uncover(const QString& at)
{
    if (QProcess::execute(QStringLiteral("umount"), {at}) != 0)
        return false;
    const auto it = std::find(mounted().rbegin(), mounted().rend(), at);
    if (it != mounted().rend())
        mounted().erase(std::next(it).base());
    return true;
}

void unmountAll()
{
    for (const QString& at : mounted())
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), at});
    mounted().clear();
}

// Fills the disk of the folder until only this much is free.
bool leaveFree(const QString& folder, qint64 bytes)
{
    QStorageInfo disk(folder);
    disk.refresh();
    const qint64 fill = disk.bytesAvailable() - bytes;
    return fill <= 0
           || QProcess::execute(QStringLiteral("fallocate"), {QStringLiteral("-l"), QString::number(fill), folder + QStringLiteral("/filler")}) == 0;
}

class TakesAtTheFoldersLimits : public taketable::TakesAndFaults {
protected:
    void TearDown() override { unmountAll(); }
};

// The disks here are far smaller than the free space a take stops at by default.
const QStringList kSmallDisksAllowed{QStringLiteral("-stopRecordingWhenLowSpace"), QStringLiteral("NO")};

// Unmounts at the end of its scope: declared after the folder the file systems are mounted in.
struct Unmounted {
    ~Unmounted() { unmountAll(); }
};

// A picture of the screen into $GLIMTRA_TEST_PICTURES (when set), to look at what the user is told.
void picture(const QString& name)
{
    const QString folder = qEnvironmentVariable("GLIMTRA_TEST_PICTURES");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        taketable::sh(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), folder + u'/' + name + QStringLiteral(".png")});
}

// The take's temporary folder set to a new one of the row's.
void temporaryFolderOfItsOwn(taketable::Run& run, const char* name)
{
    const QString folder = run.dir.filePath(QString::fromLatin1(name));
    QDir().mkpath(folder);
    if (taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), folder}).status != 0)
        run.fail(QStringLiteral("the temporary folder was refused"));
    run.temporaryFolder = folder;
}

// The recordings bar's tiles come to rest: none still says it is at work ("Compressing...", any stage) once
// every take is complete, as read by their accessible names and descriptions.
void tilesAtRest(taketable::Run& run)
{
    if (!run.atspi) {
        run.fail(QStringLiteral("the tiles cannot be read without the accessibility bus"));
        return;
    }
    QString busy;
    const bool rest = killedrecordings::waitFor(
        [&] {
            busy.clear();
            const auto root = run.atspi->application(run.recorder.pid());
            if (!root)
                return false;
            bool tiles = false;
            run.atspi->find(*root, [&](const testsupport::AtSpiNode& n) {
                if (!run.atspi->roleName(n).contains(QLatin1String("list item")))
                    return false;
                tiles = true;
                const QString said = run.atspi->name(n) + u' ' + run.atspi->description(n);
                for (const QString& stage : Recording::stageDescriptions())
                    if (said.contains(stage.chopped(3)))
                        busy = said;
                return false;
            });
            return tiles && busy.isEmpty();
        },
        60000);
    picture(QStringLiteral("tiles-%1").arg(QLatin1String(run.row.name)));
    if (!rest)
        run.fail(busy.isEmpty() ? QStringLiteral("no tile on the recordings bar") : QStringLiteral("a tile stays at work: ") + busy);
}

void removeTheTemporaryFolder(taketable::Run& run)
{
    if (!QDir(run.temporaryFolder).removeRecursively())
        run.fail(QStringLiteral("the temporary folder could not be removed"));
}

// A take whose temporary folder (one of its own) the row removes; the user makes it again for
// the next take once the bar's tiles have come to rest.
Row temporaryFolderRemoved(const char* name, bool diskStage = false)
{
    Row r = taketable::row(name, Shape::Plain, Fault::NoFault, diskStage);
    r.accessible = true;
    r.prepare = [](taketable::Run& run) { temporaryFolderOfItsOwn(run, "temporary-removed"); };
    r.after = [](taketable::Run& run) {
        tilesAtRest(run);
        QDir().mkpath(run.temporaryFolder);
    };
    return r;
}

// Lines the program logs again and again about a file that is gone.
int linesAboutGoneFiles(taketable::Run& run) { return run.recorder.outputCount(QStringLiteral("Error getting attributes for")); }


TEST_P(TakesAtTheFoldersLimits, EveryMovieIsWholeAndAsLongAsWhatWasRecorded)
{
    const QStringList failures = taketable::run(GetParam(), [](taketable::Run& run) {
        if (linesAboutGoneFiles(run) > 3)
            run.fail(QStringLiteral("%1 lines about a file that is gone").arg(linesAboutGoneFiles(run)));
        unmountAll();
    });
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, TakesAtTheFoldersLimits,
    ::testing::Values(
        // The temporary folder deleted mid-take: the open movie still holds every sample, and is
        // written whole to the movies folder.
        [] {
            Row r = temporaryFolderRemoved("TemporaryFolderRemovedMidTake");
            r.during = [](taketable::Run& run) {
                run.scene->play(1.5);
                removeTheTemporaryFolder(run);
                run.scene->play(1.5);
            };
            return r;
        }(),
        // The same at the stop, and while the take is completed from the disk stage's frames.
        [] {
            Row r = temporaryFolderRemoved("TemporaryFolderRemovedAtTheStop");
            r.stopped = removeTheTemporaryFolder;
            return r;
        }(),
        [] {
            Row r = temporaryFolderRemoved("TemporaryFolderRemovedWhileCompletingFromTheDiskStage", true);
            r.stopped = [](taketable::Run& run) {
                // Once the program has gone back to idle, the take's completion under way.
                taketable::waitState(run, "idle");
                removeTheTemporaryFolder(run);
            };
            return r;
        }(),
        // The movies folder read-only when the take stops: the movie stays in the temporary folder
        // (the user is told), and once the folder takes files again the next start puts it there
        // under its own recording.
        [] {
            Row r = taketable::row("MoviesFolderReadOnlyAtTheStop", Shape::Plain, Fault::NoFault);
            r.settings = kSmallDisksAllowed;
            r.alertExpected = true;
            // Its name's empty file cannot be removed from the read-only folder: the next start does.
            r.placeholderStays = true;
            r.told = [](taketable::Run&) { picture(QStringLiteral("movies-folder-read-only")); };
            r.prepare = [](taketable::Run& run) {
                // Out of the movies folder, its default place, which is covered below.
                temporaryFolderOfItsOwn(run, "temporary");
                if (!mountSmall(run.movies(), 256))
                    run.fail(QStringLiteral("no file system for the movies folder"));
            };
            r.during = [](taketable::Run& run) {
                run.scene->play(3);
                if (!coverReadOnly(run.movies()))
                    run.fail(QStringLiteral("the movies folder could not be made read-only"));
            };
            r.after = [](taketable::Run& run) {
                if (!uncover(run.movies()))
                    run.fail(QStringLiteral("the movies folder could not be made writable"));
                if (!run.recorder.quit())
                    run.fail(QStringLiteral("the program did not quit"));
                taketable::startAgain(run);
            };
            return r;
        }()),
    taketable::rowName);

// A take killed, and the next start finding its temporary disk full: the leftover cannot be made
// readable for players there, so it is neither moved nor listed; the user is told, and the start
// after space came back completes it.
TEST_F(TakesAtTheFoldersLimits, AResumeOnAFullTemporaryDiskKeepsTheLeftoverUntilThereIsRoom)
{
    Row row = taketable::row("ResumedOnAFullDisk", Shape::Plain, Fault::NoFault);
    row.settings = kSmallDisksAllowed;
    taketable::Run run(row);
    const Unmounted unmounted;
    ASSERT_TRUE(taketable::startProgram(run)) << run.failures.join(u'\n').toStdString();
    taketable::Scene scene;
    const QString temporary = run.dir.filePath(QStringLiteral("temporary-small"));
    ASSERT_TRUE(mountSmall(temporary, 64));
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("temporaryStoragePath"), temporary}).status, 0);
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()}).status, 0);
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("start")}).status, 0);
    ASSERT_TRUE(taketable::waitState(run, "recording"));
    QElapsedTimer clock;
    clock.start();
    scene.play(3);
    const double recorded = double(clock.elapsed()) / 1000;
    run.recorder.kill();
    const QStringList left = Recorder::temporaryMovies(temporary);
    ASSERT_EQ(left.size(), 1);
    // What the leftover holds that a movie must keep.
    run.temporaryFolder = temporary;
    const double kept = taketable::keptAtKill(run);
    // Not even room for the leftover's new header: the room its writer kept beyond its end is
    // given back too (a long take's header outgrows it), and the disk filled.
    ASSERT_EQ(QProcess::execute(QStringLiteral("fallocate"), {QStringLiteral("-p"), QStringLiteral("-o"), QString::number(QFileInfo(left.first()).size()),
                                                              QStringLiteral("-l"), QStringLiteral("1G"), left.first()}),
              0);
    // Nor in what its last block holds past its end, where a small header still fits on a full
    // disk: zeros to the block's end, as a sample cut off by the kill leaves them.
    const qint64 block = qMax<qint64>(QStorageInfo(temporary).blockSize(), 1);
    QFile leftover(left.first());
    ASSERT_TRUE(leftover.resize((leftover.size() + block - 1) / block * block));
    ASSERT_TRUE(leaveFree(temporary, 0));

    const int alertsBefore = int(taketable::alertWindows().size());
    ASSERT_TRUE(taketable::startProgram(run));
    EXPECT_TRUE(killedrecordings::waitFor([&] { return int(taketable::alertWindows().size()) > alertsBefore; }, 60000))
        << "the user was not told: " << run.recorder.output().right(6000).toStdString();
    picture(QStringLiteral("resume-on-a-full-disk"));
    EXPECT_TRUE(QFileInfo::exists(left.first())) << "the leftover was taken away";
    for (const QString& m : taketable::moviesLeft(run))
        if (QFileInfo(m).size() > 0)
            ADD_FAILURE() << "a movie was made of the leftover on a full disk: " << m.toStdString();
    for (int i = 0; i < 5 && !taketable::alertWindows().isEmpty(); ++i)
        taketable::answerAlertWithReturn(scene.input());
    EXPECT_TRUE(run.recorder.quit());

    // Room again: the next start completes the take.
    ASSERT_TRUE(QFile::remove(temporary + QStringLiteral("/filler")));
    ASSERT_TRUE(taketable::startProgram(run));
    EXPECT_TRUE(killedrecordings::waitFor(
        [&] { return Recorder::temporaryMovies(temporary).isEmpty() && !taketable::moviesLeft(run).isEmpty() && !taketable::placeholderLeft(run); },
        120000))
        << run.recorder.output().right(3000).toStdString();
    const QStringList movies = taketable::moviesLeft(run);
    ASSERT_EQ(movies.size(), 1) << movies.join(u' ').toStdString();
    const taketable::Tracks t = taketable::tracksOf(movies.first());
    EXPECT_GT(t.video, 0.0) << "no picture";
    EXPECT_GE(t.video, kept - 0.1) << "the movie lost what the leftover held";
    EXPECT_LE(t.video, recorded + 1.0);
    EXPECT_TRUE(killedrecordings::factsOf(movies.first(), true).decodes);
    EXPECT_TRUE(run.recorder.quit());
    EXPECT_EQ(taketable::storedRecordings(run).size(), 1u);
}

// A data folder that takes no file (a read-only home): one alert that names the folder and says
// that it cannot be written, never the damaged-store questions, and the program ends once it is
// read, with a status that tells its launcher it could not start.
TEST_F(TakesAtTheFoldersLimits, AReadOnlyDataFolderIsToldByNameAndTheProgramEnds)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher (the alert is read by its own text)";
    // The bus first: the program registers on it as it starts.
    testsupport::AtSpiClient atspi;
    QTemporaryDir dir;
    const Unmounted unmounted;
    for (const char* sub : {"config", "data", "cache", "movies"})
        QDir(dir.path()).mkpath(QString::fromLatin1(sub));
    const QString data = dir.filePath(QStringLiteral("data"));
    ASSERT_TRUE(mountSmall(data, 1) && remount(data, "ro"));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_VIDEOS_DIR"), dir.filePath(QStringLiteral("movies")));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    const int alertsBefore = int(taketable::alertWindows().size());
    program.start(qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST", QStringLiteral(GLIMTRA_HD)),
                  {QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO"), QStringLiteral("-vmrLoggingEnabled"),
                   QStringLiteral("YES"), QStringLiteral("-sharedLoggingLevel"), QStringLiteral("3")});
    ASSERT_TRUE(program.waitForStarted());
    QString output;
    XFakeInput input;
    // Each alert as it comes, answered with its default button; the first must be the one, read
    // by its own text (the log, written by a thread of its own, may come later than the alert).
    auto shows = [&](const QString& text) {
        return killedrecordings::waitFor(
            [&] {
                const auto root = atspi.application(program.processId());
                return root && atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
                    return atspi.name(n).contains(text) && (atspi.states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
                });
            },
            20000);
    };
    int alerts = 0;
    killedrecordings::waitFor(
        [&] {
            output += QString::fromUtf8(program.readAll());
            if (int(taketable::alertWindows().size()) > alertsBefore) {
                ++alerts;
                if (alerts == 1) {
                    picture(QStringLiteral("read-only-data-folder"));
                    EXPECT_TRUE(shows(QStringLiteral("The settings folder cannot be written")))
                        << "the first alert is another: "
                        << (atspi.application(program.processId()) ? atspi.dump(*atspi.application(program.processId())).right(3000).toStdString()
                                                                   : std::string("(the program is not on the accessibility bus)"));
                }
                taketable::answerAlertWithReturn(input);
            }
            return program.state() == QProcess::NotRunning;
        },
        90000);
    output += QString::fromUtf8(program.readAll());
    if (program.state() != QProcess::NotRunning) {
        ADD_FAILURE() << "the program goes on without its folder";
        program.kill();
        program.waitForFinished(30000);
    }
    EXPECT_EQ(alerts, 1) << output.right(4000).toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(program.exitCode(), 0) << "a program that could not start ended with status 0";
    EXPECT_TRUE(output.contains(QStringLiteral("The folder ") + data + QStringLiteral("/Glimtra HD")));
    EXPECT_FALSE(output.contains(QStringLiteral("Attempting upgrade"))) << "the folder was taken for a damaged store";
}

// The recordings store on a full disk: the take's recording cannot be saved at its completion;
// the user is told, and the list is saved once the disk has room, so that the take is listed at
// any later start.
TEST_F(TakesAtTheFoldersLimits, ARecordingsListThatCannotBeSavedIsToldAndSavedOnceThereIsRoom)
{
    const Row row = taketable::row("StoreOnAFullDisk", Shape::Plain, Fault::NoFault);
    taketable::Run run(row);
    const Unmounted unmounted;
    const QString data = run.dir.filePath(QStringLiteral("data"));
    ASSERT_TRUE(mountSmall(data, 16));
    ASSERT_TRUE(taketable::startProgram(run)) << run.failures.join(u'\n').toStdString();
    taketable::Scene scene;
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()}).status, 0);
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    ASSERT_TRUE(leaveFree(data, 0));
    const int alertsBefore = int(taketable::alertWindows().size());
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("start")}).status, 0);
    ASSERT_TRUE(taketable::waitState(run, "recording"));
    scene.play(2);
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("stop")}).status, 0);
    ASSERT_TRUE(taketable::waitState(run, "idle", 120));
    ASSERT_TRUE(killedrecordings::waitFor([&] { return run.recorder.outputCount(taketable::kComplete) > 0 && !taketable::placeholderLeft(run); },
                                          120000));
    const QStringList movies = taketable::moviesLeft(run);
    ASSERT_EQ(movies.size(), 1);
    EXPECT_TRUE(killedrecordings::waitFor([&] { return int(taketable::alertWindows().size()) > alertsBefore; }, 60000))
        << "the user was not told: " << run.recorder.output().right(3000).toStdString();
    picture(QStringLiteral("recordings-not-saved"));
    EXPECT_EQ(taketable::storedRecordings(run).count(movies.first()), 0u) << "saved on a full disk?";
    for (int i = 0; i < 5 && !taketable::alertWindows().isEmpty(); ++i)
        taketable::answerAlertWithReturn(scene.input());

    ASSERT_TRUE(QFile::remove(data + QStringLiteral("/filler")));
    EXPECT_TRUE(killedrecordings::waitFor([&] { return taketable::storedRecordings(run).count(movies.first()) == 1; }, 60000))
        << "the list was not saved once the disk had room";
    // A crash now keeps the take's tile.
    run.recorder.kill();
    EXPECT_EQ(taketable::storedRecordings(run).count(movies.first()), 1u);
}

// Movies the user renamed and deleted while the program was not running: at the next start the
// renamed one keeps its recording, and the recording of the deleted one goes once the bar has
// looked for it, from the store too, instead of staying as a warning tile.
TEST_F(TakesAtTheFoldersLimits, TheRecordingOfADeletedMovieGoesAndARenamedOneStays)
{
    const Row row = taketable::row("RenamedAndDeleted", Shape::Plain, Fault::NoFault);
    taketable::Run run(row);
    const Unmounted unmounted;
    ASSERT_TRUE(taketable::startProgram(run)) << run.failures.join(u'\n').toStdString();
    taketable::Scene scene;
    ASSERT_EQ(taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("movieDestination"), run.movies()}).status, 0);
    taketable::ctl(run, {QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
    for (int take = 1; take <= 2; ++take) {
        ASSERT_EQ(taketable::ctl(run, {QStringLiteral("start")}).status, 0);
        ASSERT_TRUE(taketable::waitState(run, "recording"));
        scene.play(1.5);
        ASSERT_EQ(taketable::ctl(run, {QStringLiteral("stop")}).status, 0);
        ASSERT_TRUE(killedrecordings::waitFor(
            [&] { return run.recorder.outputCount(taketable::kComplete) >= take && !taketable::placeholderLeft(run); }, 120000));
    }
    ASSERT_TRUE(run.recorder.quit());
    const QStringList movies = taketable::moviesLeft(run);
    ASSERT_EQ(movies.size(), 2);
    ASSERT_EQ(taketable::storedRecordings(run).size(), 2u);
    const QString renamed = run.movies() + QStringLiteral("/renamed by the user.mov");
    ASSERT_TRUE(QFile::rename(movies[0], renamed));
    ASSERT_TRUE(QFile::remove(movies[1]));

    ASSERT_TRUE(taketable::startProgram(run));
    EXPECT_TRUE(killedrecordings::waitFor([&] { return taketable::storedRecordings(run).count(movies[1]) == 0; }, 60000))
        << "the recording of the deleted movie stays";
    picture(QStringLiteral("deleted-movie-gone"));
    EXPECT_TRUE(run.recorder.quit());
    const std::map<QString, int> stored = taketable::storedRecordings(run);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.count(movies[0]), 1u) << "the renamed movie lost its recording";
}

} // namespace folderlimits
