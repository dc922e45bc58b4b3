// Resuming interrupted recordings: the files that belong to one, the failure alert's four
// outcomes and where they put the files, the resume progress, and how the search of the
// temporary folder decides about each leftover (and which ones it never touches).
#include "LiveTemporaryMovies.h"
#include "test_recordings_support.h"

#include "CapturePipelineController.h"
#include "DBStateStore.h"
#include "KeyedArchiver.h"
#include "RecordingsController.h"
#include "StandardPaths.h"
#include "TakePlaceholders.h"
#include "Trash.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

using namespace recordings_test;

namespace {

QString trashed(const QString& name) { return Trash::homeTrashFolder() + QStringLiteral("/files/") + name; }

void emptyTrash() { QDir(Trash::homeTrashFolder()).removeRecursively(); }

bool chownToStranger(const QString& p)
{
    return QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-h"), QStringLiteral("4242"), p}) == 0;
}

class RecoveryTest : public RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        emptyTrash();
        VMRAlert::setPresenter(&alerts);
        QDir().mkpath(path("temp"));
        QDir().mkpath(path("movies"));
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), path("temp"));
        UserDefaults::standard().setObject(QStringLiteral("movieDestination"), path("movies"));
    }
    void TearDown() override
    {
        VMRAlert::setPresenter(nullptr);
        RecordingsStoreTest::TearDown();
    }
    // A temporary movie of 2 s of video with its two disk-stage files (and the database's journal).
    void makeLeftovers(const QString& movie)
    {
        makeSoundMovie(movie, {1}, 2.0, 2.0);
        for (const char* suffix : {"-db", "-db-journal", "-bulk"})
            writeFile(movie + QString::fromLatin1(suffix), "stage");
    }
    // The disk stage of a movie: its pipeline state (no compressor state) and frames stored at
    // those times (ns), whole in the bulk file.
    void makeDiskStage(const QString& movie, float rate, int lowCPUMode, const QList<qint64>& frameTimes)
    {
        {
            KeyedArchiver coder;
            coder.encodeString(QStringLiteral("{320, 240}"), QStringLiteral("outputSize"));
            coder.encodeFloat(rate, QStringLiteral("desiredRate"));
            coder.encodeInt32(lowCPUMode, QStringLiteral("lowCPUMode"));
            auto db = DBStateStore::initWithNewDatabase(movie + "-db");
            db->storeState(kCapturePipelineControllerState, coder.finishEncoding());
        }
        writeFile(movie + "-bulk", QByteArray(64, '\0'));
        QString sql;
        for (qsizetype i = 0; i < frameTimes.size(); ++i)
            sql += QStringLiteral("insert into frames values (%1, 0, %2, 0, 0, 1, 0, 0, 0);").arg(i + 1).arg(frameTimes[i]);
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {movie + "-db", sql});
        ASSERT_TRUE(sqlite.waitForFinished(30000) && sqlite.exitCode() == 0);
    }
    ScriptedAlertPresenter alerts;
};

} // namespace

TEST_F(RecoveryTest, TheFilesOfAnInterruptedRecordingAreExactlyItsMovieAndItsDiskStage)
{
    const QString m = path("temp/Name.mov_12");
    makeLeftovers(m);
    // Another recording's files begin with the same name.
    writeFile(path("temp/Name.mov_123"), "other");
    writeFile(path("temp/Name.mov_12-bulk.old"), "other");
    EXPECT_EQ(Recording::relatedFiles(m), (QStringList{m, m + "-db", m + "-db-journal", m + "-bulk"}));
    EXPECT_TRUE(Recording::relatedFiles(QString()).isEmpty());

    struct Case {
        QString bulk, movie;
    } cases[] = {
        {QStringLiteral("/t/Name.mov_1-bulk"), QStringLiteral("/t/Name.mov_1")},
        // A folder whose name holds the suffix: only the ending is cut.
        {QStringLiteral("/t/a-bulk/Name.mov_1-bulk"), QStringLiteral("/t/a-bulk/Name.mov_1")},
        {QStringLiteral("/t/Name.mov_1-bulk-bulk"), QStringLiteral("/t/Name.mov_1-bulk")},
        {QStringLiteral("-bulk"), QString()},
        {QStringLiteral("/t/Name.mov_1"), QString()},
        {QStringLiteral("/t/a-bulk/Name.mov_1"), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Recording::movieFileForBulkFile(c.bulk), c.movie) << c.bulk.toStdString();

    try {
        Recording::canOpenMovieForBulkFile(path("temp/Name.mov_12"));
        ADD_FAILURE() << "a path without the ending names no movie";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Recording"));
        EXPECT_EQ(e.reason(), QStringLiteral("Can't extract movie name from bulk file, it doesn't end in '-bulk'"));
    }
    EXPECT_FALSE(Recording::canOpenMovieForBulkFile(path("temp/Gone.mov_1-bulk")));
    EXPECT_TRUE(Recording::canOpenMovieForBulkFile(m + "-bulk"));

    // Progress: 0 while the frame numbers are not known (first == last) or nothing was rebuilt.
    EXPECT_EQ(Recording::resumeProgressFor(0, 0, 0), 0.0f);
    EXPECT_EQ(Recording::resumeProgressFor(7, 7, 7), 0.0f);
    EXPECT_EQ(Recording::resumeProgressFor(1, 101, 0), 0.0f);
    EXPECT_FLOAT_EQ(Recording::resumeProgressFor(1, 101, 51), 0.5f);
    EXPECT_FLOAT_EQ(Recording::resumeProgressFor(1, 101, 101), 1.0f);
}

TEST_F(RecoveryTest, TheFailedResumeAlertPutsTheFilesWhereTheAnswerSays)
{
    // The movie's picture ends at 1 s, its sound at 2 s: the length kept counts the sound too.
    const QString keep = QStringLiteral("When deleting, keep the partial recording, 00:00:02");
    struct Case {
        QString answer;
        int outcome;
        QStringList inTemp, inTrash, inSafety;
        bool movieAtFinalName;
    } cases[] = {
        {QStringLiteral("Do nothing"), Recording::kResumeErrorLeftAlone, {"Name.mov_12", "Name.mov_12-db", "Name.mov_12-bulk"}, {}, {}, false},
        {QStringLiteral("Move movie/temp to Trash"), Recording::kResumeErrorTrashed, {}, {"Name.mov_12", "Name.mov_12-db", "Name.mov_12-bulk"}, {}, false},
        {keep, Recording::kResumeErrorTrashedKeptMovie, {}, {"Name.mov_12-db", "Name.mov_12-bulk"}, {}, true},
        // The Safety folder already holds a movie of that name: the new one gets "-2".
        {QStringLiteral("Move to safe location"), Recording::kResumeErrorSafety, {}, {},
         {"Name-2.mov_12", "Name.mov_12-db", "Name.mov_12-bulk"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        emptyTrash();
        QDir(path("temp")).removeRecursively();
        QDir(path("movies")).removeRecursively();
        QDir(Recording::safetyFolder()).removeRecursively();
        QDir().mkpath(path("movies"));
        QDir().mkpath(path("temp"));
        const QString m = path("temp/Name.mov_12");
        makeLeftovers(m);
        writeFile(path("temp/Name.mov_123"), "another recording");
        if (c.outcome == Recording::kResumeErrorSafety)
            writeFile(Recording::safetyFolder() + "/Name.mov_12", "an older rescue");

        std::shared_ptr<VMRMovie> movie(VMRMovie::openMovieForReadWrite(m));
        Recording* r = Recording::createByResumingWith(movie, path("movies/Name.mov"), nullptr, context_.get());
        ASSERT_TRUE(r);
        ScriptedAlertPresenter answers({c.answer});
        VMRAlert::setPresenter(&answers);
        r->showResumeError(QStringLiteral("The bulk file is cut short"), m);
        VMRAlert::setPresenter(&alerts);

        ASSERT_EQ(answers.shown().size(), 1);
        EXPECT_EQ(answers.unexpectedCount(), 0);
        const auto shown = answers.shown().first();
        EXPECT_EQ(shown.messageText, QStringLiteral("Movie recovery failed"));
        EXPECT_EQ(shown.buttons, (QStringList{"Do nothing", "Move movie/temp to Trash", "Move to safe location", keep}));
        EXPECT_TRUE(shown.informativeText.contains(
            QStringLiteral("Error: The bulk file is cut short\r\n\r\nWhile trying to reconstruct from movie ") + m));
        // The error again in the detail view under its closed disclosure; keeping the movie is
        // the last button's, not a check box's.
        EXPECT_TRUE(shown.accessoryTexts.contains(QStringLiteral("Show error detail")));
        EXPECT_TRUE(shown.accessoryTexts.contains(QStringLiteral("The bulk file is cut short")));
        EXPECT_EQ(shown.accessoryTexts.size(), 2) << shown.accessoryTexts.join(u'|').toStdString();
        EXPECT_TRUE(r->isDeleted()) << "the recording leaves the bar whatever the answer";
        EXPECT_FALSE(r->resuming());

        QStringList temp = QDir(path("temp")).entryList(QDir::Files);
        temp.removeAll(QStringLiteral("Name.mov_12-db-journal"));
        temp.removeAll(QStringLiteral("Name.mov_123"));
        temp.sort();
        QStringList expected = c.inTemp;
        expected.sort();
        EXPECT_EQ(temp, expected);
        EXPECT_TRUE(QFile::exists(path("temp/Name.mov_123"))) << "another recording's file is never taken";
        for (const QString& f : c.inTrash)
            EXPECT_TRUE(QFile::exists(trashed(f))) << f.toStdString();
        EXPECT_FALSE(QFile::exists(trashed("Name.mov_123")));
        for (const QString& f : c.inSafety)
            EXPECT_TRUE(QFile::exists(Recording::safetyFolder() + u'/' + f)) << f.toStdString();
        EXPECT_EQ(QFile::exists(path("movies/Name.mov")), c.movieAtFinalName);
        if (c.movieAtFinalName) {
            EXPECT_TRUE(VMRMovie::canMovieBeOpened(path("movies/Name.mov")));
        }
    }
}

TEST_F(RecoveryTest, TheSearchResumesOnlyLeftoversOfOursThatNoRecordingOwns)
{
    // Moved unchanged: a movie that opens and has no disk stage.
    makeSoundMovie(path("temp/Plain.mov_7"), {1}, 1.0, 1.0);
    // Not candidates.
    makeSoundMovie(path("temp/Plain.mov_12a"), {1}, 1.0, 1.0);
    makeSoundMovie(path("temp/Plain.mov"), {1}, 1.0, 1.0);
    // Broken and without a disk stage: nothing of it can be recovered; the user is told once,
    // nothing moves.
    writeFile(path("temp/Broken.mov_5"), QByteArray(4096, 'x'));
    // Owned by a recording of the list whose movie is there.
    makeSoundMovie(path("temp/Owned.mov_4"), {1}, 1.0, 1.0);
    Recording* owner = Recording::createWithMovie(path("temp/Owned.mov_4"), context_.get());
    ASSERT_TRUE(owner);
    // A link to a movie elsewhere, and another user's file, are never taken.
    makeSoundMovie(path("elsewhere.mov"), {1}, 1.0, 1.0);
    ASSERT_TRUE(QFile::link(path("elsewhere.mov"), path("temp/Link.mov_9")));
    makeSoundMovie(path("temp/Foreign.mov_3"), {1}, 1.0, 1.0);
    const bool haveStranger = chownToStranger(path("temp/Foreign.mov_3"));

    alerts.setAnswers({QStringLiteral("OK")});
    RecordingsController controller(context_.get());
    controller.doCheckForResumables();
    for (int i = 0; i < 50 && alerts.shown().isEmpty(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    EXPECT_TRUE(QFile::exists(path("movies/Plain.mov")));
    EXPECT_FALSE(QFile::exists(path("temp/Plain.mov_7")));
    QStringList names;
    for (Recording* r : controller.copyOfArrangedObjects())
        names << QFileInfo(r->filename()).fileName();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Owned.mov_4", "Plain.mov"}));
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown().first().messageText, QStringLiteral("Broken.mov could not be recovered"));
    EXPECT_TRUE(alerts.shown().first().informativeText.contains(path("temp/Broken.mov_5")));
    EXPECT_EQ(alerts.shown().first().buttons, (QStringList{"OK", "Move to Trash"}));
    for (const char* stays : {"Plain.mov_12a", "Plain.mov", "Broken.mov_5", "Owned.mov_4", "Link.mov_9"})
        EXPECT_TRUE(QFileInfo(path("temp/") + QString::fromLatin1(stays)).isFile()) << stays;
    if (haveStranger) {
        EXPECT_TRUE(QFile::exists(path("temp/Foreign.mov_3")));
    }
    EXPECT_TRUE(QFile::exists(path("elsewhere.mov")));
    EXPECT_FALSE(QFile::exists(path("movies/elsewhere.mov")) || QFile::exists(path("movies/Link.mov")) || QFile::exists(path("movies/Foreign.mov")));

    // Once the owner's movie is gone, its temporary file is resumed after all.
    QFile::remove(path("temp/Owned.mov_4"));
    makeSoundMovie(path("temp/Owned.mov_4"), {1}, 1.0, 1.0);
    owner->setFilename(path("temp/Gone.mov_4"));
    controller.doCheckForResumables();
    EXPECT_TRUE(QFile::exists(path("movies/Owned.mov")));
    EXPECT_EQ(alerts.shown().size(), 1) << "the broken leftover is not told about twice";
    EXPECT_TRUE(QFile::exists(path("temp/Broken.mov_5")));

    // A movie that a session of this run is recording into is no leftover, until it lets go.
    makeSoundMovie(path("temp/Live.mov_2"), {1}, 1.0, 1.0);
    LiveTemporaryMovies::add(path("temp/Live.mov_2"));
    controller.doCheckForResumables();
    EXPECT_TRUE(QFile::exists(path("temp/Live.mov_2")));
    EXPECT_FALSE(QFile::exists(path("movies/Live.mov")));
    LiveTemporaryMovies::remove(path("temp/../temp/Live.mov_2"));
    controller.doCheckForResumables();
    EXPECT_TRUE(QFile::exists(path("movies/Live.mov")));

    // A temporary folder that is not ours is not searched at all.
    if (haveStranger) {
        QDir().mkpath(path("shared"));
        makeSoundMovie(path("shared/Planted.mov_1"), {1}, 1.0, 1.0);
        ASSERT_TRUE(chownToStranger(path("shared")));
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), path("shared"));
        controller.doCheckForResumables();
        EXPECT_TRUE(QFile::exists(path("shared/Planted.mov_1")));
        EXPECT_FALSE(QFile::exists(path("movies/Planted.mov")));
    }
}

TEST_F(RecoveryTest, ABrokenMovieWithADiskStageIsRebuiltAtItsCapturedRateAndTheUserToldItIsPartial)
{
    const QString m = path("temp/Cut.mov_2");
    writeFile(m, QByteArray(8192, '\0'));
    // One stored frame, whole in its bulk file: the disk stage has something to give back. No
    // compressor state: the rebuild itself fails later, after the decision.
    makeDiskStage(m, 12.5f, CapturePipelineController::kDiskStageAuto, {1000});
    alerts.setAnswers({QStringLiteral("OK"), QStringLiteral("Do nothing")});
    RecordingsController controller(context_.get());
    controller.doCheckForResumables();
    controller.waitForResumes();
    for (int i = 0; i < 50 && alerts.shown().size() < 2; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    EXPECT_TRUE(QFile::exists(trashed("Cut.mov_2"))) << "the damaged file is kept in the Trash";
    ASSERT_TRUE(QFile::exists(m)) << "a new movie at its place";
    std::shared_ptr<VMRMovie> rebuilt(VMRMovie::openMovieForReadWrite(m));
    EXPECT_EQ(rebuilt->timeScale(), 1250) << "the movie follows the captured rate, 12.5 frames a second";
    ASSERT_EQ(alerts.shown().size(), 2);
    EXPECT_EQ(alerts.shown()[0].messageText, QStringLiteral("Cut.mov was recovered only in part"));
    EXPECT_TRUE(alerts.shown()[0].informativeText.contains(QStringLiteral("sound is lost")));
    EXPECT_EQ(alerts.shown()[1].messageText, QStringLiteral("Movie recovery failed"));
    EXPECT_TRUE(alerts.shown()[1].informativeText.contains(QStringLiteral("Cannot retrieve compressor state")));
    EXPECT_TRUE(controller.copyOfArrangedObjects().isEmpty());
    EXPECT_TRUE(QFile::exists(m + "-db")) << "Do nothing keeps the disk stage for the next start";
}

TEST_F(RecoveryTest, ReservedNamesGoOnlyWhileEmptyAndAnEarlierRunsAreGivenBackAtTheNextStart)
{
    QDir().mkpath(path("movies"));
    auto make = [&](const char* name, const QByteArray& bytes) {
        writeFile(path("movies/") + QString::fromLatin1(name), bytes);
        return path("movies/") + QString::fromLatin1(name);
    };
    // Reserved by a run that ended without giving them back: one still empty, one that a movie
    // was written to after all.
    const QString earlierEmpty = make("Earlier.mov", {});
    const QString earlierFilled = make("Filled.mov", "a movie");
    UserDefaults::standard().setObject(QStringLiteral("takePlaceholders"), QStringList{earlierEmpty, earlierFilled});
    // Reserved by this run: a take still under way, and one whose movie is in place.
    const QString running = make("Running.mov", {});
    TakePlaceholders::reserve(running);
    const QString finished = make("Finished.mov", {});
    TakePlaceholders::reserve(finished);

    EXPECT_EQ(TakePlaceholders::releaseLeftovers(), QStringList{earlierEmpty});
    EXPECT_FALSE(QFile::exists(earlierEmpty));
    EXPECT_TRUE(QFile::exists(earlierFilled)) << "a file with content is never taken for a placeholder";
    EXPECT_TRUE(QFile::exists(running)) << "this run's take is still under way";
    EXPECT_EQ(TakePlaceholders::reserved(), (QStringList{running, finished}));

    writeFile(finished, "the finished movie");
    TakePlaceholders::fulfil(finished);
    TakePlaceholders::releaseAll();
    EXPECT_FALSE(QFile::exists(running)) << "the take ended with the run";
    EXPECT_TRUE(QFile::exists(finished));
    EXPECT_TRUE(TakePlaceholders::reserved().isEmpty());

    // A discarded take's name is given back at once, unless something was written there.
    const QString discarded = make("Discarded.mov", {});
    TakePlaceholders::reserve(discarded);
    TakePlaceholders::release(discarded);
    EXPECT_FALSE(QFile::exists(discarded));
    const QString written = make("Written.mov", {});
    TakePlaceholders::reserve(written);
    writeFile(written, "written meanwhile");
    TakePlaceholders::release(written);
    EXPECT_TRUE(QFile::exists(written));
    EXPECT_TRUE(TakePlaceholders::reserved().isEmpty());
}

// The sound tracks write straight into the movie, and only a header indexes their samples: a
// leftover with sound written past its last header loses that sound, while the disk stage gives
// the picture back to its last stored frame. Sound that ends more than half a second before the
// picture is told, with how much shorter it is.
TEST_F(RecoveryTest, SoundLostPastTheLastHeaderIsToldWithHowFarTheSoundIsKept)
{
    struct Case {
        const char* name;
        int pictureSeconds;
        bool told;
        const char* shorter; // the notice's "The sound ends ... s before the picture."
    };
    for (const Case& c : {Case{"Long.mov_3", 10, true, "9.0"}, Case{"Short.mov_4", 3, true, "2.0"}, Case{"Whole.mov_5", 1, false, ""}}) {
        SCOPED_TRACE(c.name);
        // A temporary folder each: "Do nothing" keeps a case's files for the next search.
        const QString folder = path("temp/") + QString::fromLatin1(c.name).section(u'.', 0, 0);
        ASSERT_TRUE(QDir().mkpath(folder));
        UserDefaults::standard().setObject(QStringLiteral("temporaryStoragePath"), folder);
        const QString m = folder + u'/' + QString::fromLatin1(c.name);
        makeSoundMovie(m, {1}, 1.0);
        {
            // What the sound tracks wrote after the header: an open media data atom.
            QFile f(m);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write(QByteArray::fromHex("000000006d646174") + QByteArray(4096, '\x11'));
        }
        makeDiskStage(m, 10.0f, CapturePipelineController::kDiskStageAlwaysOn, {0, qint64(c.pictureSeconds) * 1000000000});
        // The rebuild itself fails later (the leftover has no compressor state): its alert, answered
        // with its first button (Do nothing), ends the case.
        const qsizetype before = alerts.shown().size();
        RecordingsController controller(context_.get());
        controller.setBounceDelayMs(0);
        controller.doCheckForResumables();
        controller.waitForResumes();
        QStringList notices;
        auto shown = [&] {
            notices.clear();
            bool failed = false;
            for (const auto& a : alerts.shown().mid(before)) {
                failed = failed || a.messageText == QLatin1String("Movie recovery failed");
                if (a.messageText.endsWith(QLatin1String("was recovered only in part")))
                    notices.append(a.informativeText);
            }
            return failed && (!c.told || !notices.isEmpty());
        };
        ASSERT_TRUE(testsupport::waitUntil(shown, 30000));
        if (!c.told) {
            EXPECT_TRUE(notices.isEmpty()) << notices.join(u'\n').toStdString();
            continue;
        }
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0].startsWith(QStringLiteral("Its sound track is kept up to 00:00:01"))) << notices[0].toStdString();
        EXPECT_TRUE(notices[0].contains(QStringLiteral("The picture, 00:00:%1 long").arg(c.pictureSeconds, 2, 10, QChar(u'0'))))
            << notices[0].toStdString();
        EXPECT_TRUE(notices[0].endsWith(QStringLiteral("The sound ends %1 s before the picture.").arg(QLatin1String(c.shorter))))
            << notices[0].toStdString();
    }
}

// A crash between a header write and the retiring of the header before it leaves two live ones,
// the first an older one (here the empty header of a new movie). Players take the first: the
// movie the next start puts in the movies folder has the newest alone.
TEST_F(RecoveryTest, ALeftoverWithTwoLiveHeadersIsMovedWithTheNewestAlone)
{
    const QString m = path("temp/Twice.mov_3");
    makeSoundMovie(m, {1}, 2.0, 2.0);
    QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(m);
    ASSERT_GE(atoms.size(), 3);
    ASSERT_EQ(atoms[1].type, fourCC("free")) << "the new movie's empty header, retired";
    int64_t newest = -1;
    for (const MovieFile::FileAtom& a : atoms)
        if (a.type == fourCC("moov"))
            newest = a.offset;
    ASSERT_GT(newest, atoms[1].offset);
    {
        QFile f(m);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(atoms[1].offset + 4));
        ASSERT_EQ(f.write("moov", 4), 4);
    }

    RecordingsController controller(context_.get());
    controller.doCheckForResumables();

    const QString moved = path("movies/Twice.mov");
    ASSERT_TRUE(QFile::exists(moved));
    QList<int64_t> live;
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(moved))
        if (a.type == fourCC("moov"))
            live.append(a.offset);
    EXPECT_EQ(live, QList<int64_t>{newest});
    const std::unique_ptr<MovieFile> movie = MovieFile::open(moved);
    ASSERT_EQ(movie->tracks().size(), 2);
    EXPECT_EQ(movie->tracks()[0]->media()->sampleCount(), 20u);
}
