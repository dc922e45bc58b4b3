/*
 * Checks what happens to a recording once it is captured: the move to its final name, the trim,
 * the mixdown, the upload, and the controller and menu that act on them. Real Recording objects
 * live in a temporary store, while fakes stand in for the browser, the sounds, the mixing worker,
 * the upload job and the hosting library. The fixture's fakes note their calls in lists on the
 * fixture, which the tests read afterwards. Some results reach the main thread through its event
 * loop, so those tests run events before they look. Preferences that a test sets are removed again
 * at its end.
 */
#include "test_recordings_support.h"

#include "AlertPresenter.h"
#include "HostingServices.h"
#include "NotificationCenter.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "RecordingsController.h"
#include "RecordingsMenu.h"
#include "UploadJob.h"
#include "UserDefaults.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QThread>

using namespace recordings_test;

namespace {

// A file that cannot be opened reads as empty, just like an empty one, so only a comparison with
// non-empty bytes also proves that the file exists.
QByteArray contents(const QString& p)
{
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the main thread's queued work until done answers true (10 s at most).
void runUntil(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    // Running out of time is not reported: the loop simply ends, so a caller has to check its
    // condition again afterwards.
    while (!done() && t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is queued; the pause keeps the loop from
        // spinning while a worker thread is busy.
        QThread::msleep(2);
    }
}

// Installs services that record instead of act. Their lambdas capture the fixture, so they must
// not be called once it is gone; TearDown keeps that order.
class ServicesTest : public RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        RecordingServices s;
        s.openURL = [this](const QUrl& u) {
            opened.append(u);
            return true;
        };
        s.playSound = [this](const QString& n) { sounds.append(n); };
        // Stands in for the mixing worker. With muxError null it writes muxedBytes to dst and
        // leaves the error alone; otherwise it sets the error and writes no file. The source is
        // noted but not read. Nothing is locked here, so set both fields before a mixdown starts
        // and read muxCalls after it has ended.
        s.muxMovie = [this](const QString& src, const QString& dst, std::shared_ptr<OperationProgress>, VMRError* e) {
            muxCalls.append({src, dst});
            if (muxError.isNull())
                writeFile(dst, muxedBytes);
            else
                *e = muxError;
        };
        // The installed set is const. A test that needs one more service copies the current set,
        // changes the copy and installs that.
        RecordingServices::install(std::make_shared<const RecordingServices>(s));
    }
    void TearDown() override
    {
        // Threads are joined first, because a mixdown still running could call a service that
        // writes to this fixture. The list of recordings is fetched from the context, so this must
        // also come before the base class drops it.
        for (Recording* r : recordings())
            r->joinThreads();
        RecordingServices::install(nullptr);
        RecordingsStoreTest::TearDown();
    }
    QList<QUrl> opened;
    QStringList sounds;
    QList<QPair<QString, QString>> muxCalls;
    // Null means that the mixdown succeeds.
    VMRError muxError;
    // What the worker leaves at the destination. The default will do where the copy is not opened
    // as a movie; a test that looks at its tracks puts the bytes of a real one here.
    QByteArray muxedBytes = "not a movie";
};

// An upload steered by the test: address alone makes a success, message alone a failure, and
// clearing goingFlag ends it. The progress stays at 0.5 even then, so a recording that reports 0
// afterwards has looked at going().
class FakeJob : public UploadJob {
public:
    bool going() const override { return goingFlag; }
    float progress() const override { return 0.5f; }
    QString url() const override { return address; }
    int errNo() const override { return err; }
    QString failMessage() const override { return message; }
    QString scriptLog() const override { return QStringLiteral("log"); }
    QString iconPath() const override { return QStringLiteral("upload-icon"); }
    // Only noted. The job still counts as going until the test clears goingFlag itself.
    void cancel() override { cancelled = true; }
    // Atomic, so that it can be read on another thread than the one that clears it.
    std::atomic<bool> goingFlag{true};
    QString address, message;
    int err = 0;
    bool cancelled = false;
};

// A hosted media item of which the test changes two things: url, and idle, which decides whether
// the item counts as busy. The rest is fixed.
class FakeMedia : public HostedMediaService {
public:
    QString path() const override { return {}; }
    bool locked() const override { return false; }
    bool isMarkedForRemoval() const override { return false; }
    void markForRemoval() override {}
    void markForTrash() override {}
    bool isVisuallyIdle() const override { return idle; }
    float progress() const override { return 0.4f; }
    QString currentActionName() const override { return QStringLiteral("Encoding"); }
    bool published() const override { return true; }
    bool live() const override { return true; }
    QUrl publishedURL() const override { return url; }
    void resolveMovieMetadata() override {}
    QUrl url;
    bool idle = true;
};

} // namespace

using RecordingFinishing = ServicesTest;

TEST_F(RecordingFinishing, TheHostingLibrarysAddressReachesOnlyItsOwnRecording)
{
    auto mine = std::make_shared<FakeMedia>();
    auto other = std::make_shared<FakeMedia>();
    mine->url = QUrl(QStringLiteral("https://media.example/v/1"));
    // Starts from the fixture's set, so that the recording fakes for opening, sounds and mixing
    // stay in place. It is installed before the recording is created and so is there whenever the
    // recording asks for its media.
    RecordingServices s = *RecordingServices::current();
    s.mediaForRecording = [mine](Recording*) { return mine; };
    RecordingServices::install(std::make_shared<const RecordingServices>(s));
    writeFile(path("m.mov"), "m");
    Recording* r = Recording::createWithMovie(path("m.mov"), context_.get());
    ASSERT_EQ(r->vmrMedia(), mine);
    EXPECT_EQ(r->uploadURL(), QStringLiteral("https://media.example/v/1"));

    int changes = 0;
    const auto id = r->addObserver(QStringLiteral("uploadURL"), [&](const Observable::Change&) { ++changes; });
    r->updateUploadURLFromMedia(mine);
    EXPECT_EQ(changes, 0) << "an unchanged address is not announced";
    // The address changes before the foreign notifications go out. If the recording wrongly took
    // one of them as its own, it would read v/2 at once and the check for v/1 would fail.
    mine->url = QUrl(QStringLiteral("https://media.example/v/2"));
    NotificationCenter::defaultCenter().postNotification(kVMRMediaUploaderURLChanged, other.get());
    NotificationCenter::defaultCenter().postNotification(kVMRMediaBeingCleanedUp, other.get());
    QCoreApplication::processEvents();
    EXPECT_EQ(r->uploadURL(), QStringLiteral("https://media.example/v/1")) << "another recording's media";
    NotificationCenter::defaultCenter().postNotification(kVMRMediaUploaderURLChanged, mine.get());
    // The handling may be queued, so events run before the result is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(r->uploadURL(), QStringLiteral("https://media.example/v/2"));
    EXPECT_EQ(changes, 1);
    // The observer writes to a local of this test and has to go before that does.
    r->removeObserver(id);

    // A busy item makes its recording busy and lends it its action name. The item still says it is
    // not idle after the clean-up notification, so the last check can pass only if the recording
    // has let go of it.
    mine->idle = false;
    EXPECT_TRUE(r->isPerformingWork());
    EXPECT_EQ(r->progressDescription(), QStringLiteral("Encoding"));
    NotificationCenter::defaultCenter().postNotification(kVMRMediaBeingCleanedUp, mine.get());
    QCoreApplication::processEvents();
    EXPECT_FALSE(r->isPerformingWork()) << "the media item was let go";
}

// A taken name gets the first free number, counting from 2: with Take.mov there the next movies
// become Take-2.mov and Take-3.mov. The returned path is the one really used, so callers must take
// it over instead of the one they asked for.
TEST_F(RecordingFinishing, TheMoveNeverOverwritesAMovieButReplacesAnEmptyPlaceholder)
{
    writeFile(path("Movies/Take.mov"), "first");
    writeFile(path("tmp/a"), "second");
    EXPECT_EQ(Recording::moveOrCopyMovie(path("tmp/a"), path("Movies/Take.mov")), path("Movies/Take-2.mov"));
    writeFile(path("tmp/b"), "third");
    EXPECT_EQ(Recording::moveOrCopyMovie(path("tmp/b"), path("Movies/Take.mov")), path("Movies/Take-3.mov"));
    EXPECT_EQ(contents(path("Movies/Take.mov")), "first");
    EXPECT_EQ(contents(path("Movies/Take-2.mov")), "second");
    EXPECT_EQ(contents(path("Movies/Take-3.mov")), "third");
    EXPECT_FALSE(QFile::exists(path("tmp/a")));

    // A file of zero bytes holds no movie to lose, so the name counts as free and is kept without
    // a number.
    writeFile(path("Movies/Empty.mov"), "");
    writeFile(path("tmp/c"), "fourth");
    EXPECT_EQ(Recording::moveOrCopyMovie(path("tmp/c"), path("Movies/Empty.mov")), path("Movies/Empty.mov"));
    EXPECT_EQ(contents(path("Movies/Empty.mov")), "fourth");
}

// A final name longer than the movies folder takes (recorded by an earlier version for a
// leftover, which every start would otherwise fail to complete) is cut as a new name is; a name
// so taken is numbered within the limit too.
TEST_F(RecordingFinishing, ANameTooLongForTheFolderIsCutAtTheMove)
{
    // The letter takes two bytes in UTF-8. 140 of them make 280 bytes, more than the 255 that
    // common file systems allow in a name; the 111 that are kept make 222, which is 226 with the
    // extension and 228 with "-2.mov".
    const QString title = QString::fromUtf8("\u00e9").repeated(140);
    const QString cut = QString::fromUtf8("\u00e9").repeated(111);
    // Creates the Movies folder, since writeFile makes the folder of its file. The move does not,
    // as the test of a failed move shows.
    writeFile(path("Movies/keep"), "");
    writeFile(path("tmp/a"), "first");
    EXPECT_EQ(Recording::moveOrCopyMovie(path("tmp/a"), path("Movies/") + title + QStringLiteral(".mov")), path("Movies/") + cut + QStringLiteral(".mov"));
    writeFile(path("tmp/b"), "second");
    // The same long title is cut to the same 111 letters, finds that name taken and gets its
    // number after the cut, without losing another letter.
    EXPECT_EQ(Recording::moveOrCopyMovie(path("tmp/b"), path("Movies/") + title + QStringLiteral(".mov")), path("Movies/") + cut + QStringLiteral("-2.mov"));
    EXPECT_EQ(contents(path("Movies/") + cut + QStringLiteral("-2.mov")), "second");
    EXPECT_FALSE(QFile::exists(path("tmp/a")));
}

// A failed move answers with an empty path and fills in the error. Through a recording it raises
// instead, and filename() must go on naming the old place, as the movie is still there.
TEST_F(RecordingFinishing, AFailedMoveKeepsTheMovieWhereItWasAndSaysWhy)
{
    writeFile(path("tmp/Take.mov_1"), "movie");
    VMRError error;
    EXPECT_TRUE(Recording::moveOrCopyMovie(path("tmp/Take.mov_1"), path("No/Such/Folder/Take.mov"), &error).isEmpty());
    EXPECT_EQ(error.domain, QStringLiteral("Recording"));
    EXPECT_TRUE(QFile::exists(path("tmp/Take.mov_1")));

    Recording* r = Recording::createWithMovie(path("tmp/Take.mov_1"), context_.get());
    r->setFinalName(path("No/Such/Folder/Take.mov"));
    r->setMovie(std::make_shared<VMRMovie>(path("tmp/Take.mov_1")));
    EXPECT_THROW(r->moveMovieToItsFinalLocation(), VMRException);
    EXPECT_EQ(r->filename(), path("tmp/Take.mov_1"));
    // The frame itself is of no interest. Asking for one after the failed move must not make the
    // recording count as deleted.
    r->frameForTimeInPercent(0.f);
    EXPECT_FALSE(r->isDeleted());
}

TEST_F(RecordingFinishing, WithoutARetakeMarkNothingIsCutButTheLastFrameLastsToTheEnd)
{
    // Two seconds of sound but half a second of picture. At 8000 units a second the sound lasts
    // 16000 and the five video frames of 800 units end at 4000, so the last frame has to be
    // stretched by 12000.
    makeSoundMovie(path("Short.mov"), {2}, 2.0, 0.5);
    Recording* r = Recording::createWithMovie(path("Short.mov"), context_.get());
    r->setMovie(std::shared_ptr<VMRMovie>(VMRMovie::openMovieForReadWrite(path("Short.mov"))));
    r->trimFinalVideo();
    // The recording lets go of the movie first; the checks then read the file afresh and see what
    // was really stored.
    r->movie()->disposeMovie();
    auto file = MovieFile::open(path("Short.mov"));
    // Both checks allow two units for rounding: the whole movie and every track have to reach
    // 15998 of 16000.
    EXPECT_NEAR(double(file->duration()), 2 * 8000, 2) << "nothing cut";
    for (Track* t : file->tracks())
        EXPECT_GE(t->duration(), 2 * 8000 - 2) << "track " << t->trackID() << " lasts to the end";
}

TEST_F(RecordingFinishing, TheMixedCopyIsNamedAfterTheMovieWithoutItsPremuxMark)
{
    // The mark goes together with the dots on both sides, so "A.premux.b" becomes "Ab". Directly
    // before the extension it stays, and "Take.premux" just gets ".muxed" added.
    const struct {
        const char* movie;
        const char* copy;
    } cases[] = {
        {"/Users/a/Movies/Take.mov", "/Users/a/Movies/Take.muxed.mov"},
        {"/m/A.premux.b.mov", "/m/Ab.muxed.mov"},
        {"/m/Take.premux.mov", "/m/Take.premux.muxed.mov"},
        // a name as long as the folder allows: the copy's fits too
        {"/m/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.mov",
         "/m/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.muxed.mov"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Recording::temporaryMuxingName(QString::fromUtf8(c.movie)), QString::fromUtf8(c.copy)) << c.movie;
}

// A recording made from a finished file has no compressor stage at all, and completing it raises
// the same exception as one still compressing. Both name and reason are compared; the reason is a
// sentence meant to be shown.
TEST_F(RecordingFinishing, CompletionBeforeTheCompressorHasDrainedRaises)
{
    writeFile(path("x.mov"), "m");
    Recording* r = Recording::createWithMovie(path("x.mov"), context_.get());
    try {
        r->completeVideoRecording();
        FAIL() << "completion without a compressor stage";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Recording"));
        EXPECT_EQ(e.reason(), QStringLiteral("Cannot show the recording yet, the compression is still in progress"));
    }
}

TEST_F(RecordingFinishing, AFailedMixdownEndsTheStageWithItsErrorAndLeavesTheMovie)
{
    writeFile(path("Movies/Take.mov"), "original");
    Recording* r = Recording::createWithMovie(path("Movies/Take.mov"), context_.get());
    r->setUploadURL(QStringLiteral("https://example.com/v/1"));
    muxError = VMRError{QStringLiteral("VMRQuicktimeProcess"), 3, {{kErrorDescriptionKey, QStringLiteral("The worker gave up")}}};
    // Reaches the mixdown thread the way startAudioMuxer does, without a movie that needs one.
    r->setLastErrorAction(QStringLiteral("mix audio"));
    // Set by hand here. The flag alone makes the controller report work, until
    // finishedWithExtractor takes it down.
    r->setHasMuxerStage(true);
    RecordingsController controller(context_.get());
    EXPECT_TRUE(controller.workGoingOn()) << "a mixdown left running would leave a half-written copy";
    // The pair is the movie and the copy to be made from it. The call is made directly on the
    // test's thread, so its outcome can be checked as soon as it returns.
    r->cleanupMuxingOperation({path("Movies/Take.mov"), path("Movies/Take.muxed.mov")});
    // Only the beginning is compared; what follows it is left open.
    EXPECT_TRUE(r->lastErrorMessage().startsWith(QStringLiteral("Mixing failed, but OS X didn't tell us why.")));
    EXPECT_EQ(contents(path("Movies/Take.mov")), "original");
    r->finishedWithExtractor();
    EXPECT_FALSE(r->hasMuxerStage());
    EXPECT_FALSE(controller.workGoingOn());
}

TEST_F(RecordingFinishing, AnUploadStoresItsResultAndOpensOnlyWebPages)
{
    UserDefaults::standard().setBool(QStringLiteral("playSoundWhenRecordingDone"), true);
    writeFile(path("Up.mov"), "m");
    Recording* r = Recording::createWithMovie(path("Up.mov"), context_.get());
    const struct {
        QString url;
        QString error;
        bool opens;
    } cases[] = {
        {QStringLiteral("https://example.com/v/9"), {}, true},
        {QStringLiteral("http://example.com/v/9"), {}, true},
        {QStringLiteral("file:///etc/passwd"), {}, false},
        {QStringLiteral("javascript:alert(1)"), {}, false},
        {QStringLiteral("/usr/bin/xterm"), {}, false},
        {QString(), QStringLiteral("Quota exceeded"), false},
    };
    // All the jobs run through the same recording, so each has to replace what the one before
    // left. In the last round hasBeenUploaded must turn false although the earlier rounds had
    // addresses.
    for (const auto& c : cases) {
        auto job = std::make_shared<FakeJob>();
        job->address = c.url;
        job->message = c.error;
        r->setUploader(job);
        EXPECT_TRUE(r->hasUploaderStage());
        EXPECT_EQ(r->lastErrorAction(), QStringLiteral("upload"));
        EXPECT_FLOAT_EQ(r->uploaderProgress(), 0.5f);
        // The upload ends here. Progress must drop to 0 although the job itself still answers 0.5.
        job->goingFlag = false;
        EXPECT_FLOAT_EQ(r->uploaderProgress(), 0.f);
        EXPECT_FALSE(r->hasUploaderStage());
        EXPECT_EQ(r->hasBeenUploaded(), !c.url.isEmpty());
        EXPECT_EQ(r->lastErrorMessage(), c.error);

        int shownErrors = 0;
        const auto token = NotificationCenter::defaultCenter().addObserver(kShowUploadError, r, [&](const Notification&) { ++shownErrors; });
        opened.clear();
        r->showOnWebOrShowError();
        // Removed right after the call, so a notification has to arrive during
        // showOnWebOrShowError to be counted.
        NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0) << c.url.toStdString();
        EXPECT_EQ(shownErrors, c.error.isEmpty() ? 0 : 1);
    }
    // One for each of the five jobs that brought an address; the failed one is silent.
    EXPECT_EQ(sounds.count(QStringLiteral("Glass")), 5);
    r->clearUploadInformation();
    EXPECT_TRUE(r->uploadURL().isEmpty());
    EXPECT_FALSE(r->hasBeenUploaded()) << "the last job produced no address";
    UserDefaults::standard().removeObjectForKey(QStringLiteral("playSoundWhenRecordingDone"));
}

TEST_F(RecordingFinishing, AMixedCopyTakesTheMoviesPlaceAndTheOriginalGoesToTheTrash)
{
    QDir().mkpath(path("Movies"));
    // Two stereo tracks need mixing into one, while the single stereo track of the other movie
    // does not.
    makeSoundMovie(path("Movies/Take.mov"), {2, 2});
    makeSoundMovie(path("Movies/Stereo.mov"), {2});
    Recording* stereo = Recording::createWithMovie(path("Movies/Stereo.mov"), context_.get());
    stereo->setUploadURL(QStringLiteral("https://example.com/v/3"));
    stereo->startAudioMuxer();
    EXPECT_FALSE(stereo->hasMuxerStage()) << "one stereo track needs no mixdown";
    EXPECT_TRUE(stereo->uploadURL().isEmpty()) << "the upload information is cleared all the same";

    Recording* r = Recording::createWithMovie(path("Movies/Take.mov"), context_.get());
    EXPECT_TRUE(r->hasMultipleAudioTracks());
    // So it is the number of tracks, not of channels, that calls for this mixdown.
    EXPECT_FALSE(r->anyTrackHasOverTwoChannels());
    // The worker's copy: one stereo track.
    muxedBytes.clear();
    // The fake worker has to deliver a real movie here, because the recording counts the tracks of
    // the copy afterwards. It is built beside the others and its bytes are read back.
    makeSoundMovie(path("worker-output.mov"), {2});
    muxedBytes = contents(path("worker-output.mov"));
    r->startAudioMuxer();
    // The stage must be up as soon as startAudioMuxer returns, before any event has run.
    EXPECT_TRUE(r->hasMuxerStage());
    EXPECT_EQ(r->progressDescription(), QStringLiteral("Mixing..."));
    EXPECT_EQ(r->lastErrorAction(), QStringLiteral("mix audio"));
    runUntil([&] { return !r->hasMuxerStage(); });
    // Needed after runUntil, which also returns when its time is up.
    ASSERT_FALSE(r->hasMuxerStage());
    ASSERT_EQ(muxCalls.size(), 1);
    EXPECT_EQ(muxCalls[0].first, path("Movies/Take.mov"));
    EXPECT_EQ(muxCalls[0].second, path("Movies/Take.muxed.mov"));
    EXPECT_TRUE(r->lastErrorMessage().isEmpty()) << r->lastErrorMessage().toStdString();
    EXPECT_EQ(r->filename(), path("Movies/Take.mov"));
    // The copy has taken the movie's name, so nothing is left under the temporary one.
    EXPECT_FALSE(QFile::exists(path("Movies/Take.muxed.mov")));
    EXPECT_FALSE(r->hasMultipleAudioTracks()) << "the mixed copy is in the movie's place";
}

// ---------------------------------------------------------------------------------------------
// The recordings controller

using RecordingsControllerTest = ServicesTest;

// With no recordings each call has to get by without a selection, and copying must leave the
// clipboard alone and not put an empty string there.
TEST_F(RecordingsControllerTest, AnEmptyListAnswersNothing)
{
    QStringList pasted;
    RecordingsController::Hooks hooks;
    hooks.setPasteboardString = [&](const QString& s) { pasted.append(s); };
    RecordingsController controller(context_.get(), hooks);
    EXPECT_EQ(controller.latestCompletedRecordingByDate(), nullptr);
    EXPECT_FALSE(controller.workGoingOn());
    controller.updateCompressionProgress();
    controller.copyLinkToClipboard();
    EXPECT_TRUE(pasted.isEmpty());
}

TEST_F(RecordingsControllerTest, CopiesOnlyTheLinksOfRecordingsWithoutAnUploadError)
{
    QStringList pasted, feedback;
    RecordingsController::Hooks hooks;
    hooks.setPasteboardString = [&](const QString& s) { pasted.append(s); };
    hooks.userFeedback = [&](const QString& s, double) { feedback.append(s); };
    RecordingsController controller(context_.get(), hooks);
    writeFile(path("a.mov"), "a");
    writeFile(path("b.mov"), "b");
    Recording* good = Recording::createWithMovie(path("a.mov"), context_.get());
    Recording* failed = Recording::createWithMovie(path("b.mov"), context_.get());
    good->setUploadURL(QStringLiteral("https://example.com/v/1"));
    failed->setUploadURL(QStringLiteral("https://example.com/v/2"));
    // This one has an address and an error at once. The error decides: its link is not copied, and
    // the menu title mentions both opening and showing errors because the selection calls for
    // both.
    failed->setLastErrorMessage(QStringLiteral("Upload failed"));
    controller.setSelectedObjects({good, failed});
    EXPECT_TRUE(controller.selectionIncludesWeblinks());
    QString title;
    EXPECT_TRUE(controller.validateUserInterfaceItem(RecordingsController::kShowOnWebTag, &title));
    EXPECT_EQ(title, QStringLiteral("Open in browser, and show upload errors"));
    controller.copyLinkToClipboard();
    EXPECT_EQ(pasted, QStringList{QStringLiteral("https://example.com/v/1")});
    EXPECT_EQ(feedback, QStringList{QStringLiteral("1 link copied to clipboard")});
    // It was created second. Its upload error does not keep it from being the latest.
    EXPECT_EQ(controller.latestCompletedRecordingByDate(), failed) << "the newer of two idle recordings";
}

// The Recordings menu's items as the user finds them on opening it, for the recordings there are:
// each enabled only when it applies, the first titled after what it will do; closed again they
// are enabled (their shortcuts reach the controller, which checks before it acts).
TEST_F(RecordingsControllerTest, TheRecordingsMenuEnablesEachItemOnlyWhenItApplies)
{
    QStringList pasted;
    RecordingsController::Hooks hooks;
    hooks.setPasteboardString = [&](const QString& s) { pasted.append(s); };
    RecordingsController controller(context_.get(), hooks);
    QMenu menu;
    QAction* web = menu.addAction(QStringLiteral("Open in browser"));
    QAction* copy = menu.addAction(QStringLiteral("Copy Link"));
    QAction* abort = menu.addAction(QStringLiteral("Abort Work in Progress"));
    RecordingsMenuTarget target(&controller);
    RecordingsMenu::connect(web, copy, abort, &controller);
    // The target answers with an optional; an item it has no answer for stays enabled.
    RecordingsMenu::validateOnShow(&menu, [&](QAction* item) { return target.validateUserInterfaceItem(item).value_or(true); });
    // A snapshot of the menu, compared member by member, so that one check covers the three states
    // and the title.
    struct Shown {
        bool web, copy, abort;
        QString title;
        bool operator==(const Shown&) const = default;
    };
    // Sends the signals of opening and closing without showing a menu. The states must be read in
    // between, as closing enables all three items again.
    auto open = [&] {
        emit menu.aboutToShow();
        const Shown shown{web->isEnabled(), copy->isEnabled(), abort->isEnabled(), web->text()};
        emit menu.aboutToHide();
        return shown;
    };
    auto recording = [&](const char* name) {
        writeFile(path(name), "movie");
        return Recording::createWithMovie(path(name), context_.get());
    };

    EXPECT_EQ(open(), (Shown{false, false, false, QStringLiteral("Open in browser")})) << "no recordings";
    // QAction ignores a trigger while it is disabled. This one gets through because the menu is
    // closed, so it is the controller that must find nothing to copy.
    copy->trigger();
    EXPECT_TRUE(pasted.isEmpty()) << "a shortcut with nothing to copy";

    Recording* published = recording("published.mov");
    published->setUploadURL(QStringLiteral("https://example.com/v/1"));
    controller.setSelectedObjects({published});
    EXPECT_EQ(open(), (Shown{true, true, false, QStringLiteral("Open in browser")})) << "a published recording";
    EXPECT_TRUE(web->isEnabled() && copy->isEnabled() && abort->isEnabled()) << "closed, the items are enabled again";
    copy->trigger();
    EXPECT_EQ(pasted, QStringList{QStringLiteral("https://example.com/v/1")});

    // An error without an address: there is something to show but no link to copy.
    Recording* refused = recording("refused.mov");
    refused->setLastErrorMessage(QStringLiteral("Upload failed"));
    controller.setSelectedObjects({refused});
    EXPECT_EQ(open(), (Shown{true, false, false, QStringLiteral("Show upload errors")})) << "a recording whose upload failed";

    auto job = std::make_shared<FakeJob>();
    Recording* uploading = recording("uploading.mov");
    uploading->setUploader(job);
    controller.setSelectedObjects({uploading});
    EXPECT_EQ(open(), (Shown{false, false, true, QStringLiteral("Open in browser")})) << "an upload under way";
    abort->trigger();
    EXPECT_TRUE(job->cancelled);
    // Cancelling was only noted by the fake, so the upload is ended here and the controller told
    // to look again.
    job->goingFlag = false;
    controller.updateCompressionProgress();
}

TEST_F(RecordingsControllerTest, TheMixdownPromptAsksForSurroundMoviesUnlessTheWarningIsOff)
{
    QDir().mkpath(path("Movies"));
    makeSoundMovie(path("Movies/Surround.mov"), {6});
    struct Answer {
        bool go;
        bool suppress;
    };
    // One answer for each prompt expected: Cancel, then Continue with the box ticked. The third
    // call must not prompt, as there is no answer left to take.
    QList<Answer> answers{{false, false}, {true, true}};
    QStringList informative;
    RecordingsController::Hooks hooks;
    hooks.confirm = [&](const QString& message, const QString& info, const QString& box, bool* suppress) {
        EXPECT_EQ(message, QStringLiteral("Please confirm that you want to convert the audio to a Stereo AAC mix"));
        EXPECT_EQ(box, QStringLiteral("Don't ask again, always convert audio to 2ch AAC"));
        informative.append(info);
        const Answer a = answers.takeFirst();
        *suppress = a.suppress;
        return a.go;
    };
    RecordingsController controller(context_.get(), hooks);
    Recording* r = Recording::createWithMovie(path("Movies/Surround.mov"), context_.get());
    // Switched on explicitly, so that the test does not depend on what the preference holds
    // otherwise.
    UserDefaults::standard().setBool(QStringLiteral("showAudioMuxingWarning"), true);
    EXPECT_FALSE(controller.checkThatWeShouldCompressSelectedRecordingsToAAC({r})) << "Cancel";
    EXPECT_TRUE(controller.checkThatWeShouldCompressSelectedRecordingsToAAC({r})) << "Continue, and don't ask again";
    ASSERT_EQ(informative.size(), 2);
    EXPECT_TRUE(informative[0].startsWith(QStringLiteral("The movies:\r\n\r\nSurround.mov - "))) << informative[0].toStdString();
    EXPECT_FALSE(UserDefaults::standard().boolForKey(QStringLiteral("showAudioMuxingWarning")));
    EXPECT_TRUE(controller.checkThatWeShouldCompressSelectedRecordingsToAAC({r})) << "no prompt any more";
    EXPECT_EQ(informative.size(), 2);
    UserDefaults::standard().removeObjectForKey(QStringLiteral("showAudioMuxingWarning"));
}

TEST_F(RecordingsControllerTest, TheMixdownPromptOffersDontAskAgainAndKeepsItOnlyForAMixdownThatRuns)
{
    // The prompt the user sees (no hooks of the test's own): its check box, and what ticking it
    // does with each button.
    struct Presenter : AlertPresenter {
        AlertResponse answer;
        QList<AlertRequest> asked;
        AlertResponse runModal(const AlertRequest& request) override
        {
            asked.append(request);
            return answer;
        }
    } presenter;
    // The presenter is a local of this test and is set by its address, so it has to be taken out
    // again before the test ends.
    AlertPresenter::setCurrent(&presenter);
    QDir().mkpath(path("Movies"));
    makeSoundMovie(path("Movies/Surround.mov"), {6});
    RecordingsController controller(context_.get());
    Recording* r = Recording::createWithMovie(path("Movies/Surround.mov"), context_.get());
    struct Case {
        const char* what;
        // Index into the buttons of the request: 0 is Continue, 1 is Cancel.
        int button;
        bool ticked;
        bool go;
        bool asksAgain;
    };
    // The tick counts only together with Continue. In the second row the box is ticked but the
    // user cancels, so the preference stays on and the prompt returns. The row that switches it
    // off has to be last, because the check after the loop relies on what it left behind.
    const Case cases[] = {
        {"Continue, box off", 0, false, true, true},
        {"Cancel, box ticked", 1, true, false, true},
        {"Continue, box ticked", 0, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in each round, so that every case starts with the prompt switched on.
        UserDefaults::standard().setBool(QStringLiteral("showAudioMuxingWarning"), true);
        presenter.asked.clear();
        presenter.answer = {c.button, c.ticked};
        EXPECT_EQ(controller.checkThatWeShouldCompressSelectedRecordingsToAAC({r}), c.go);
        ASSERT_EQ(presenter.asked.size(), 1);
        EXPECT_EQ(presenter.asked[0].suppressionTitle, QStringLiteral("Don't ask again, always convert audio to 2ch AAC"));
        EXPECT_EQ(presenter.asked[0].buttons, QStringList({QStringLiteral("Continue"), QStringLiteral("Cancel")}));
        EXPECT_EQ(UserDefaults::standard().boolForKey(QStringLiteral("showAudioMuxingWarning")), c.asksAgain);
    }
    presenter.asked.clear();
    EXPECT_TRUE(controller.checkThatWeShouldCompressSelectedRecordingsToAAC({r}));
    EXPECT_TRUE(presenter.asked.isEmpty()) << "not asked once the box was ticked for a mixdown";
    AlertPresenter::setCurrent(nullptr);
    UserDefaults::standard().removeObjectForKey(QStringLiteral("showAudioMuxingWarning"));
}

TEST_F(RecordingsControllerTest, AMixdownOfStereoMoviesNeedsNoPromptAndAnUploadCountsAsWork)
{
    int asked = 0;
    RecordingsController::Hooks hooks;
    // Would refuse if it were asked, so the positive answer below cannot have come from it.
    hooks.confirm = [&](const QString&, const QString&, const QString&, bool*) {
        ++asked;
        return false;
    };
    RecordingsController controller(context_.get(), hooks);
    // No movie, hence no surround track to warn about.
    writeFile(path("a.mov"), "not a movie");
    Recording* r = Recording::createWithMovie(path("a.mov"), context_.get());
    EXPECT_TRUE(controller.checkThatWeShouldCompressSelectedRecordingsToAAC({r}));
    EXPECT_EQ(asked, 0);
    auto job = std::make_shared<FakeJob>();
    r->setUploader(job);
    EXPECT_TRUE(controller.workGoingOn());
    controller.abortExistingWork();
    EXPECT_TRUE(job->cancelled);
    // The abort reached the job, but the fake goes on until its flag is cleared; after that the
    // controller has no work left to report.
    job->goingFlag = false;
    controller.updateCompressionProgress();
    EXPECT_FALSE(controller.workGoingOn());
}
