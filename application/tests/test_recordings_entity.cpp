#include "test_recordings_support.h"

#include "Device.h"
#include "FileAlias.h"
#include "TestSupport.h"
#include "VMRMovie.h"

#include <QDir>
#include <QFile>

using namespace recordings_test;

using RecordingEntity = RecordingsStoreTest;

TEST_F(RecordingEntity, ANewRecordingHoldsTheStoppedCaptureAndItsTimingFacts)
{
    EXPECT_EQ(Recording::createNew(nullptr, path("Final.mov"), nullptr, nullptr, context_.get(), true), nullptr);
    EXPECT_TRUE(recordings().isEmpty());

    const QString temp = path("tmp/Final.mov_1");
    QDir().mkpath(path("tmp"));
    std::shared_ptr<VMRMovie> movie = VMRMovie::createNewMovie(temp, 25);
    Recording* r = Recording::createNew(movie, path("Final.mov"), nullptr, nullptr, context_.get(), true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->finalName(), path("Final.mov"));
    EXPECT_EQ(r->filename(), temp);
    EXPECT_EQ(r->movie(), movie);
    EXPECT_TRUE(r->mixAudioTo2ch());
    EXPECT_FALSE(r->aborted());
    EXPECT_FALSE(r->resuming());
    EXPECT_EQ(r->micTrackID(), -1);
    EXPECT_EQ(r->sysAudioTrackID(), -1);
    EXPECT_EQ(r->uSecondsToTrimFromEnd(), 0);

    r->setUSecondsToTrimFromEnd(int64_t(5) << 33);
    r->setMicTrackLag(-1234567);
    r->setSfTrackLag(89);
    r->setMicTrackID(2);
    r->setSysAudioTrackID(3);
    save();
    open();
    const QList<Recording*> stored = recordings();
    ASSERT_EQ(stored.size(), 1);
    Recording* back = stored.first();
    EXPECT_EQ(back->uSecondsToTrimFromEnd(), int64_t(5) << 33);
    EXPECT_EQ(back->micTrackLag(), -1234567);
    EXPECT_EQ(back->sfTrackLag(), 89);
    EXPECT_EQ(back->filename(), temp);
    // The track IDs and the pipeline belong to this run only.
    EXPECT_EQ(back->micTrackID(), -1);
    EXPECT_FALSE(back->movie());
}

TEST_F(RecordingEntity, ARenamedMovieIsFoundThroughItsStoredAlias)
{
    writeFile(path("Movies/Take.mov"), "movie");
    Recording* r = Recording::createWithMovie(path("Movies/Take.mov"), context_.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->filename(), path("Movies/Take.mov"));
    save();
    open();
    ASSERT_TRUE(QFile::rename(path("Movies/Take.mov"), path("Movies/Renamed.mov")));
    EXPECT_EQ(recordings().first()->filename(), path("Movies/Renamed.mov"));
    EXPECT_EQ(Recording::recordingWithName(path("Movies/Renamed.mov"), recordings()), recordings().first());
}

// A movie deleted or moved out of reach is asked for at every progress tick; the search of the
// folders around it must not run at each of them.
TEST_F(RecordingEntity, AGoneMovieIsSearchedForOnceAndFoundAgainWhenItComesBack)
{
    writeFile(path("Movies/Take.mov"), "movie");
    Recording* r = Recording::createWithMovie(path("Movies/Take.mov"), context_.get());
    ASSERT_NE(r, nullptr);
    save();
    open();
    r = recordings().first();
    ASSERT_EQ(r->filename(), path("Movies/Take.mov"));
    // Deep enough below another folder that no search reaches it.
    const QString away = path("Away/a/b/c/d/e/Take.mov");
    QDir().mkpath(path("Away/a/b/c/d/e"));
    QDir().mkpath(path("Movies/Sub"));

    ASSERT_TRUE(QFile::rename(path("Movies/Take.mov"), away));
    const quint64 before = FileAlias::searchesMade();
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(r->filename().isEmpty());
    EXPECT_EQ(FileAlias::searchesMade() - before, 1u);

    // Put back where it was: found at the next ask, without a search.
    ASSERT_TRUE(QFile::rename(away, path("Movies/Take.mov")));
    EXPECT_EQ(r->filename(), path("Movies/Take.mov"));
    EXPECT_EQ(FileAlias::searchesMade() - before, 1u);

    // Gone again, then moved where a search finds it: found once the record looks afresh.
    ASSERT_TRUE(QFile::rename(path("Movies/Take.mov"), away));
    EXPECT_TRUE(r->filename().isEmpty());
    ASSERT_TRUE(QFile::rename(away, path("Movies/Sub/Take.mov")));
    EXPECT_TRUE(r->filename().isEmpty());
    EXPECT_EQ(FileAlias::searchesMade() - before, 2u);
    r->recacheMovieProperties();
    EXPECT_EQ(r->filename(), path("Movies/Sub/Take.mov"));
}

TEST_F(RecordingEntity, AnOldRecordWithAPlainPathGainsAnAliasAndTheUploadAction)
{
    writeFile(path("Old.mov"), "movie");
    {
        ManagedObject* o = context_->insertNewObject(QStringLiteral("Recording"));
        o->setValue(QStringLiteral("filename"), path("Old.mov"));
        o->setValue(QStringLiteral("lastErrorMessage"), QStringLiteral("Server said no"));
    }
    save();
    open();
    Recording* r = recordings().first();
    EXPECT_FALSE(r->alias().isEmpty());
    EXPECT_EQ(r->lastErrorAction(), QStringLiteral("upload"));
    ASSERT_TRUE(QFile::rename(path("Old.mov"), path("Older.mov")));
    EXPECT_EQ(r->filename(), path("Older.mov"));
}

TEST_F(RecordingEntity, OwnsOnlyItsOwnTemporaryFiles)
{
    writeFile(path("Movie.mov_12"), "m");
    Recording* r = Recording::createWithMovie(path("Movie.mov_12"), context_.get());
    const struct {
        QString other;
        bool owned;
    } cases[] = {
        {QStringLiteral("/tmp/x/Movie.mov_12"), true},
        {QStringLiteral("/tmp/x/Movie.mov_12-db"), true},
        {QStringLiteral("/tmp/x/Movie.mov_12-bulk"), true},
        {QStringLiteral("/tmp/x/Movie.mov_1"), false},
        {QStringLiteral("/tmp/x/Movie.mov_123"), false},
        {QStringLiteral("/tmp/x/Other.mov"), false},
        {QStringLiteral("/tmp/x/"), false},
        {QString(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r->ownsTemporaryFile(c.other), c.owned) << c.other.toStdString();
}

TEST_F(RecordingEntity, TheFinalNameMustHoldBytesToCountAsThere)
{
    writeFile(path("Final.mov"), "");
    writeFile(path("Temp.mov"), "movie");
    Recording* r = Recording::createWithMovie(path("Temp.mov"), context_.get());
    r->setFinalName(path("Final.mov"));
    EXPECT_TRUE(r->exists());
    EXPECT_FALSE(r->existsAndHasLengthGreaterThanZero());
    writeFile(path("Final.mov"), "x");
    EXPECT_TRUE(r->existsAndHasLengthGreaterThanZero());
}

// A movie that no search finds on its volume is gone: asked for its thumbnail, its recording
// deletes itself and the store forgets it; a renamed one is followed, and one whose recording
// still works on it stays.
TEST_F(RecordingEntity, AMovieGoneFromItsVolumeTakesItsRecordWithItAndARenamedOneIsFollowed)
{
    QDir().mkpath(path("Movies"));
    writeFile(path("Movies/Gone.mov"), "movie");
    writeFile(path("Movies/Renamed.mov"), "movie");
    writeFile(path("Movies/Working.mov"), "movie");
    Recording::createWithMovie(path("Movies/Gone.mov"), context_.get());
    Recording::createWithMovie(path("Movies/Renamed.mov"), context_.get());
    Recording::createWithMovie(path("Movies/Working.mov"), context_.get())->setHasMuxerStage(true);
    save();
    ASSERT_TRUE(QFile::remove(path("Movies/Gone.mov")));
    ASSERT_TRUE(QFile::rename(path("Movies/Renamed.mov"), path("Movies/Sub.mov")));
    ASSERT_TRUE(QFile::remove(path("Movies/Working.mov")));
    for (Recording* r : recordings())
        EXPECT_TRUE(r->frameForTimeInPercent(0.5f).isNull());
    QStringList left;
    for (Recording* r : recordings())
        if (!r->isDeleted())
            left << QFileInfo(r->finalName()).fileName();
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("Renamed.mov"), QStringLiteral("Working.mov")}));
    // Saved at once: the next start does not bring it back.
    open();
    EXPECT_EQ(recordings().size(), 2);
}

TEST_F(RecordingEntity, AResumingMovieAnswersTheResumingErrorAndMixingWins)
{
    writeFile(path("tmp/Broken.mov_3"), "not a movie");
    auto movie = std::make_shared<VMRMovie>(path("tmp/Broken.mov_3"));
    Recording* r = Recording::createByResumingWith(movie, path("Broken.mov"), nullptr, context_.get());
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->resuming());
    VMRError error;
    r->frameForTimeInPercent(0.f, &error);
    EXPECT_EQ(error.domain, QStringLiteral("Recording"));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Resuming..."));
    EXPECT_EQ(r->progressDescription(), QStringLiteral("Resuming..."));

    r->setResumeProgress(0.25f);
    r->setMuxerProgress(0.75f);
    r->setHasMuxerStage(true);
    EXPECT_EQ(r->progressDescription(), QStringLiteral("Mixing..."));
    EXPECT_FLOAT_EQ(r->workProgress(), 0.25f);
    EXPECT_EQ(r->workIconPath(), QStringLiteral("QuickTimePlayer"));
    EXPECT_TRUE(r->isPerformingWork());
    r->setHasMuxerStage(false);
    r->setResuming(false);
    EXPECT_FALSE(r->isPerformingWork());
    EXPECT_TRUE(r->progressDescription().isEmpty());
}

// A take holding the QuickTime lock does not stall the question; the movie counts as valid then,
// and that guess is not kept: once the lock is free the file is looked at and the answer kept.
TEST_F(RecordingEntity, ValidityAskedWhileTheLockIsBusyIsAnsweredAtOnceAndNotKept)
{
    writeFile(path("Movies/Broken.mov"), "not a movie");
    Recording* r = Recording::createWithMovie(path("Movies/Broken.mov"), context_.get());
    ASSERT_NE(r, nullptr);

    testsupport::LockHeldElsewhere holder(Device::generalQTLock());
    const bool whileBusy = r->isMovieValid();
    holder.release();
    EXPECT_TRUE(whileBusy);
    EXPECT_FALSE(r->isMovieValid()) << "the file is looked at once the lock is free";
}
