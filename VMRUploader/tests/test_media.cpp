// The media item: its state and progress derived from the work on it, what it sends to the
// server, its archive, and the download of its published copy from the loopback fake.

#include "KeyedArchiver.h"
#include "RemoteOperationsController.h"
#include "TestSupport.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMROperationBase.h"
#include "VMRQueueFactory.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <future>

namespace {

// Returns void because ASSERT_TRUE can only be used in such a function. The file is closed when f
// goes out of scope, so the data is on disk for the caller.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// An item for a movie file, made without asking the worker for anything (it has a poster).
std::shared_ptr<VMRMedia> itemFor(const QString& path, const QString& title = QStringLiteral("Demo"))
{
    auto m = VMRMedia::create();
    // Synchronisation is off while the fields are filled and goes on last, so that the setters
    // start no work. The metadata comes before the alias, so the poster is there when the item
    // gets its file.
    m->setPerformMetadataSync(false);
    m->setMovieMetadata({{kMediaMetadataPoster, HostingTestAccount::pngPoster()}, {kMediaMetadataDuration, QStringLiteral("0:00:01:05.00/600")}});
    m->setAlias(FileAlias::create(path));
    m->setTitle(title);
    m->setPerformMetadataSync(true);
    return m;
}

} // namespace

// The state is not simply stored: it comes from the running tasks and from whether the item's
// upload queue still has work. The test changes one of these at a time.
TEST(MediaItem, StateAndProgressFollowTheWorkOnIt)
{
    auto m = VMRMedia::create();
    EXPECT_EQ(m->state(), VMRMedia::Idle);

    // A task started twice is finished at once; the highest running task wins.
    m->startDoing(VMRMedia::UpdatingMetadata);
    // The second start of the same task is not counted: one finishDoing below ends it and leaves
    // only "2", the number of GettingInfo.
    m->startDoing(VMRMedia::UpdatingMetadata);
    m->startDoing(VMRMedia::GettingInfo);
    EXPECT_EQ(m->state(), VMRMedia::UpdatingMetadata);
    m->finishDoing(VMRMedia::UpdatingMetadata);
    EXPECT_EQ(m->tasksInProgress(), QStringList{"2"});
    m->finishDoing(VMRMedia::GettingInfo);

    // Encoder running and an upload queued: 7; the queue alone: 6; both over: 0.
    std::promise<void> release;
    // share() gives a future that can be copied into the operation. The operation waits on it and
    // keeps the queue busy until the test releases it, so the states below do not depend on
    // timing.
    auto gate = release.get_future().share();
    auto uq = VMRQueueFactory::defaultQueueFactory().uploadOperationQueueForMedia(m->queueIdentity());
    uq->addOperation([gate] { gate.wait(); });
    m->startDoing(VMRMedia::Encoding);
    EXPECT_EQ(m->state(), VMRMedia::Encoding);
    // The item counts as uploading in the Encoding state as well.
    EXPECT_TRUE(m->isUploading());

    // Two variants: the first encode done, its upload half done, the second encode at e.
    m->prepareForEncodingAndUploadSpecification();
    // Each expected variant counts as two parts, one encode and one upload, so two variants make
    // four. One finished encode, 0.3 of the next and half an upload give 1.8 of 4, a progress of
    // 0.45.
    m->expectEncodeAndUploadOperation();
    m->expectEncodeAndUploadOperation();
    m->encodeTaskComplete();
    const float e = 0.3f;
    m->setCurrentEncodeProgressThreadSafe(e);
    m->setCurrentUploadProgressThreadSafe(0.5f);
    EXPECT_FLOAT_EQ(m->progress(), (1.0f + e + 0.5f) / 4.0f);

    // With the encoder finished, the operation held in the queue is the only work left, and it
    // alone gives Uploading.
    m->finishDoing(VMRMedia::Encoding);
    EXPECT_EQ(m->state(), VMRMedia::Uploading);
    EXPECT_EQ(m->nextActionName(), "Cancel");
    // The gate opens before the wait; the other way round the wait would never end.
    release.set_value();
    uq->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(m->state(), VMRMedia::Idle);
    m->setProgress(0.25f);
    EXPECT_FLOAT_EQ(m->progress(), 0.25f); // outside encoding and uploading: the stored progress
    // Idle and not yet published, the item offers to publish instead of cancel.
    EXPECT_EQ(m->nextActionName(), "Publish");
}

TEST(MediaItem, NamesLinksAndCodecs)
{
    auto m = VMRMedia::create();
    // A name of 200 characters is cut to 150, not refused.
    m->setObjectName(QString(200, QLatin1Char('x')));
    EXPECT_EQ(m->objectName().size(), 150);

    // Not published: no link, no key, no upload date, whatever is stored.
    m->setPerformMetadataSync(false);
    // The setters store the values even now; the getters hold them back until the item is
    // published.
    m->setMediaKey("k1");
    m->setPublishedURL(QUrl("https://media.example.com/annpub/demo"));
    m->setUploadDate(QDateTime::currentDateTime());
    EXPECT_TRUE(m->publishedURL().isEmpty());
    EXPECT_TRUE(m->mediaKey().isNull());
    EXPECT_FALSE(m->uploadDate());
    // Nothing is set again here except the two flags, and the link and key stored before come into
    // view.
    m->setPublished(true);
    m->setLive(true);
    EXPECT_EQ(m->publishedURL(), QUrl("https://media.example.com/annpub/demo"));
    EXPECT_EQ(m->mediaKey(), "k1");
    EXPECT_EQ(m->nextActionName(), "Unpublish");
    // A locked item still belongs to the library, but its next action cannot be used.
    m->setLocked(true);
    EXPECT_FALSE(m->nextActionAvailable());

    // The codec is matched by part of its name and without regard to case: "x264 core" and "MpEg2"
    // both count as compressed. An unknown or empty name counts as not compressed, and so does a
    // missing entry, tested after the loop.
    struct Case {
        const char* codec;
        bool compressed;
    } cases[] = {{"H.264", true}, {"x264 core", true}, {"mpeg-4 video", true}, {"MpEg2", true},
                 {"Apple ProRes 422", false}, {"Animation", false}, {"", false}};
    for (const auto& c : cases) {
        m->setMovieMetadata({{kMediaMetadataCodec, QString::fromUtf8(c.codec)}});
        EXPECT_EQ(m->isSourceMediaCompressed(), c.compressed) << c.codec;
    }
    m->setMovieMetadata({});
    EXPECT_FALSE(m->isSourceMediaCompressed());

    // In "0:01:02:05.00/600" the hours are 01, the minutes 02 and the seconds 05. Parts that are
    // zero are left out, as the next line shows, and a text of another form gives an empty string.
    EXPECT_EQ(VMRMedia::describeQTTimeString("0:01:02:05.00/600"), "1hr  2m  5s");
    EXPECT_EQ(VMRMedia::describeQTTimeString("0:00:00:07.00/600"), "7s");
    EXPECT_EQ(VMRMedia::describeQTTimeString("nonsense"), "");
}

TEST(MediaItem, EveryMetadataEntryStandsOnItsOwn)
{
    auto m = VMRMedia::create();
    // Keeps the setters below from sending anything; the test is only about the map that would be
    // sent.
    m->setPerformMetadataSync(false);
    m->setMovieDescription("About the demo");
    m->setHidden(true);
    m->setVersion(4);
    // No title: the other entries are all there, so a replace keeps the server's description.
    QVariantMap md = m->metadata();
    EXPECT_FALSE(md.contains("title"));
    EXPECT_EQ(md.value("description").toString(), "About the demo");
    EXPECT_EQ(md.value("version").toInt(), 4);
    EXPECT_EQ(md.value("hidden").toBool(), true);
    // A missing duration is sent as an empty text, while a missing title or upload date is left
    // out of the map altogether.
    EXPECT_EQ(md.value("duration").toString(), "");
    EXPECT_FALSE(md.contains("uploadDate"));

    // An upload date on an item not published yet becomes now, and the item keeps it.
    const QDateTime old = QDateTime::currentDateTime().addDays(-3);
    m->setUploadDate(old);
    m->setTitle("Demo");
    // Asking for the metadata also changes the item here: its upload date is replaced by the one
    // put in the map.
    md = m->metadata();
    EXPECT_EQ(md.value("title").toString(), "Demo");
    const auto sent = VMRMedia::dateFromDescription(md.value("uploadDate").toString());
    ASSERT_TRUE(sent);
    // The date went through a text and some time has passed since, so a difference of up to two
    // seconds is accepted.
    EXPECT_LE(std::abs(sent->secsTo(QDateTime::currentDateTime())), 2);
    EXPECT_TRUE(md.contains("uploadUTCDate"));
    EXPECT_TRUE(md.contains("time"));
    // uploadDate() reports nothing for an unpublished item, so the item has to be published before
    // the kept date can be read.
    m->setPublished(true);
    ASSERT_TRUE(m->uploadDate());
    // Later than the date set three days back, so the item kept the new one.
    EXPECT_GT(*m->uploadDate(), old);
}

TEST(MediaItem, ArchiveKeepsTheItemAndFindsAMovedFile)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath("Demo.mov");
    writeFile(movie, "movie");
    auto m = itemFor(movie, "My demo");
    // Turned off for the many changes below. The restored item is expected to have it on again, so
    // this switch does not come from the archive.
    m->setPerformMetadataSync(false);
    m->setMovieDescription("desc");
    m->updateOID(42);
    m->setObjectName("my-demo");
    m->setMediaKey("key42");
    m->setVersion(3);
    m->setEncodeOriginalToiPad(true);
    m->setPublished(true);
    m->setLive(true);
    m->setPublishedURL(QUrl("https://media.example.com/annpub/my-demo"));

    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(m);
    // The file gets another folder and another name between storing and reading. The stored path
    // leads nowhere by then, so the alias has to find the file by something else.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("moved")));
    ASSERT_TRUE(QFile::rename(movie, dir.filePath("moved/Renamed.mov")));
    // The second argument names the class that may be created from the data.
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<VMRMedia>(data, {"VMRMedia"});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path(), dir.filePath("moved/Renamed.mov"));
    EXPECT_EQ(back->title(), "My demo");
    EXPECT_EQ(back->movieDescription(), "desc");
    EXPECT_EQ(back->oid(), 42u);
    EXPECT_EQ(back->objectName(), "my-demo");
    EXPECT_EQ(back->mediaKey(), "key42");
    EXPECT_EQ(back->version(), 3u);
    EXPECT_TRUE(back->encodeOriginalToiPad());
    EXPECT_EQ(back->publishedURL(), QUrl("https://media.example.com/annpub/my-demo"));
    EXPECT_EQ(back->movieMetadata().value(kMediaMetadataPoster).toByteArray(), HostingTestAccount::pngPoster());
    EXPECT_EQ(back->dateObjectCreated(), m->dateObjectCreated());
    // m was stored with the switch off, yet the restored item has it on and will synchronise its
    // changes.
    EXPECT_TRUE(back->performMetadataSync());

    // An archive of an item that is not published reports no link, whatever it holds.
    m->setPublished(false);
    m->setPublishedURL(QUrl("https://media.example.com/annpub/stale"));
    // m holds a link while unpublished. What matters is what gets into the restored item, so that
    // one is published below to bring any such link into view.
    auto unpublished = KeyedUnarchiver::unarchivedObjectOfClass<VMRMedia>(KeyedArchiver::archivedDataWithRootObject(m), {"VMRMedia"});
    ASSERT_TRUE(unpublished);
    unpublished->setPublished(true); // even once published again, the archived link was not taken
    unpublished->setLive(true);
    EXPECT_TRUE(unpublished->publishedURL().isEmpty());
    EXPECT_EQ(m->copy()->title(), "My demo");

    // Stored mid-publish (a key and its link, the upload not yet taken by the server): it comes
    // back as never published, not as published with no upload.
    m->setPublished(true);
    // Published but not live is the state between getting a key and the end of the upload.
    m->setLive(false);
    m->setPublishedURL(QUrl("https://media.example.com/annpub/my-demo"));
    auto cutOff = KeyedUnarchiver::unarchivedObjectOfClass<VMRMedia>(KeyedArchiver::archivedDataWithRootObject(m), {"VMRMedia"});
    ASSERT_TRUE(cutOff);
    EXPECT_FALSE(cutOff->published());
    EXPECT_TRUE(cutOff->publishedURL().isEmpty());
    EXPECT_TRUE(cutOff->mediaKey().isEmpty());
    // With the publishing undone no date is left either, and the text form says so in a word.
    EXPECT_FALSE(cutOff->uploadDate().has_value());
    EXPECT_EQ(cutOff->formattedUploadDate(), "Never");
}

// Gives each test its own server, account and folder, and an item that is published on that server
// while its local file is gone.
class MediaDownload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(account.started()); }
    std::shared_ptr<VMRMedia> publishedItemWithoutFile()
    {
        // The file has to exist while the alias is made from it and is removed afterwards. That
        // leaves an alias with a known path and no file behind it.
        const QString gone = dir.filePath("Gone.mov");
        writeFile(gone, "old");
        auto m = itemFor(gone, "Gone movie");
        QFile::remove(gone);
        m->setPerformMetadataSync(false);
        m->setPublished(true);
        m->setLive(true);
        m->setPublishedURL(QUrl(server.baseUrl() + "/annpub/gone-movie"));
        // The download address is put together from these entries: the host, the key with its
        // final dot, then an extension. "pub/gone." and "ipad.m4v" make "/pub/gone.ipad.m4v". The
        // port is only known at run time.
        m->setMostRecentServerInfo({{"s3host", QStringLiteral("127.0.0.1:%1").arg(server.port())},
                                    {"key", "pub/gone."},
                                    {"extensions", QStringList{"ipod.m4v", "ipad.m4v"}}});
        return m;
    }
    bool waitForDownload(const VMRMedia& m)
    {
        // Both have to hold: no transfer is running, and the stored state is back to Idle.
        // Checking only one could let a test read the item between the two changes.
        return testsupport::waitUntil([&] { return !m.downloadInProgress() && m.storedState() == VMRMedia::Idle; }, 20000);
    }
    FakeHostingServer server;
    // The account refers to the server, so the server is declared first: it is then built before
    // the account and destroyed after it.
    HostingTestAccount account{server};
    QTemporaryDir dir;
};

TEST_F(MediaDownload, OnlyAWholeMovieWithStatus200BecomesTheFile)
{
    auto m = publishedItemWithoutFile();
    EXPECT_TRUE(m->missingLocalFile());
    EXPECT_TRUE(m->downloadActionAvailable());
    // Two copies are on offer, and the iPad one is chosen over the iPod one.
    EXPECT_EQ(m->suggestedURLForDownloading(), QStringLiteral("http://127.0.0.1:%1/pub/gone.ipad.m4v").arg(server.port()));
    // The file is named after the item's title, not the key on the server; only the extension
    // comes from there.
    EXPECT_EQ(m->suggestedFilenameForDownloading(), "Gone movie.ipad.m4v");
    const QString target = dir.filePath("Gone movie.ipad.m4v");
    // Kept to show after each failure that the alias was not pointed at the target.
    const QString before = m->alias()->originalPath();

    // An error page, a short transfer: nothing written over an existing file, the alias as it was.
    writeFile(target, "keep me");
    struct Case {
        FakeReply reply;
        const char* says;
    } refusals[] = {{FakeReply{404, "<html>not here</html>", "text/html"}, "404"},
                    {FakeReply{200, QByteArray(5000, 'm'), "video/mp4", FakeReply::Short}, "remaining"}};
    for (const auto& c : refusals) {
        server.setReply("/pub/gone.ipad.m4v", c.reply);
        // The call only starts the download. Its result, good or bad, shows in the item once the
        // wait is over.
        m->downloadTo(target);
        ASSERT_TRUE(waitForDownload(*m));
        // Only a telling part of the message is checked: the status number for the error page,
        // "remaining" for the transfer that ended early.
        EXPECT_TRUE(m->lastError().localizedDescription().contains(QString::fromUtf8(c.says))) << m->lastError().localizedDescription().toStdString();
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "keep me");
        EXPECT_EQ(m->alias()->originalPath(), before);
        EXPECT_TRUE(m->missingLocalFile());
        // Hidden files are counted too. The target has to be the only file, so no partly written
        // one is left beside it.
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() == 1) << QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).join(",").toStdString();
    }

    const QByteArray movie(300000, 'v');
    server.setReply("/pub/gone.ipad.m4v", FakeReply{200, movie, "video/mp4"});
    // The target still holds "keep me" from above; a complete transfer replaces it.
    m->downloadTo(target);
    ASSERT_TRUE(waitForDownload(*m));
    EXPECT_FALSE(m->missingLocalFile());
    // After a success the item's path leads to the new file, and so the item no longer counts as
    // missing its file.
    EXPECT_EQ(m->path(), target);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), movie);
}

TEST_F(MediaDownload, RedirectsAreFollowedOnlyWhileTheyStayOnSafeAddresses)
{
    auto m = publishedItemWithoutFile();
    const QString target = dir.filePath("Gone movie.ipad.m4v");
    const auto redirectTo = [](const QByteArray& location) {
        // The reply is given as raw bytes, so its header has to be right by itself: the length of
        // 5 is that of "moved".
        return FakeReply{302, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved", "", FakeReply::Raw};
    };

    // Names under .invalid never resolve, so the download cannot succeed by way of that host. The
    // message has to name the refused address, which tells this apart from a failed lookup.
    server.setReply("/pub/gone.ipad.m4v", redirectTo("http://downloads.example.invalid/gone.m4v"));
    m->downloadTo(target);
    ASSERT_TRUE(waitForDownload(*m));
    const QString why = m->lastError().localizedDescription();
    EXPECT_TRUE(why.endsWith("to http://downloads.example.invalid/gone.m4v is refused: only https is used, and plain http only to this machine")) << why.toStdString();
    EXPECT_TRUE(m->missingLocalFile());
    // The item's old file was removed when it was made, so an empty folder means nothing was
    // written at all.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    const QByteArray movie(20000, 'v');
    // A location without a host stays on the same server. That one runs on this machine, where
    // plain http is allowed, so the redirect is followed.
    server.setReply("/pub/gone.ipad.m4v", redirectTo("/pub/moved.m4v"));
    server.setReply("/pub/moved.m4v", FakeReply{200, movie, "video/mp4"});
    m->downloadTo(target);
    ASSERT_TRUE(waitForDownload(*m));
    EXPECT_FALSE(m->missingLocalFile());
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), movie);
}

TEST_F(MediaDownload, ACancelledDownloadLeavesNothing)
{
    auto m = publishedItemWithoutFile();
    // The reply stops part way, so the download is sure to be still running when it is cancelled.
    server.setReply("/pub/gone.ipad.m4v", FakeReply{200, QByteArray(50000, 'm'), "video/mp4", FakeReply::Stall});
    const QString target = dir.filePath("Gone movie.ipad.m4v");
    m->downloadTo(target);
    // The state changes within the call, before any data has come in, so it can be checked without
    // waiting.
    EXPECT_EQ(m->storedState(), VMRMedia::Downloading);
    EXPECT_EQ(m->nextActionName(), "Cancel");
    m->performNextAction(); // in state 8 the next action cancels
    // Only released after the cancel; earlier, the transfer could have finished first and left a
    // file.
    server.releaseStalls();
    ASSERT_TRUE(waitForDownload(*m));
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    // The item is ready for a new action, and with nothing running a second cancel reports false.
    EXPECT_TRUE(m->nextActionAvailable());
    EXPECT_FALSE(m->cancelCurrentOperation());
}

namespace {

// The user at the library's file panels: answers with the given file and folder, notes the titles.
class Panels : public VMRLibraryPrompts {
public:
    // An empty string is the answer of a cancelled panel, so an untouched object cancels both.
    QString file, folder;
    QStringList titles;
    void notice(const QString&, const QString&) override {}
    Answer ask(const Question&) override { return Cancel; }
    QString chooseFile(const QString& title, const QString&, const QString&) override
    {
        titles.append(title);
        return file;
    }
    QString chooseSaveFolder(const QString& title, const QString&, const QString&) override
    {
        titles.append(title);
        return folder;
    }
};

} // namespace

TEST_F(MediaDownload, TheLibrarysPanelsFindTheFileOrDownloadIntoTheChosenFolder)
{
    // The library is not loaded: the item is handed to each call directly, and only the prompts
    // have to be in place.
    auto controller = VMRMediaController::create();
    auto panels = std::make_shared<Panels>();
    controller->setPrompts(panels);
    auto m = publishedItemWithoutFile();
    // Without its file a published item can be either downloaded or looked for. An empty selection
    // offers nothing to look for.
    EXPECT_TRUE(VMRMediaController::validateSelectionAction(VMRMediaController::DownloadAction, {m}));
    EXPECT_TRUE(VMRMediaController::validateSelectionAction(VMRMediaController::FindAction, {m}));
    EXPECT_FALSE(VMRMediaController::validateSelectionAction(VMRMediaController::FindAction, {}));
    server.setReply("/pub/gone.ipad.m4v", FakeReply{200, QByteArray(4000, 'v'), "video/mp4"});

    // Cancelled panels change nothing and fetch nothing.
    controller->findSelectedMedia({m});
    controller->downloadSelectedMedia({m});
    // One title for each call shows that the panels were really opened and that nothing failed
    // before them.
    EXPECT_EQ(panels->titles, (QStringList{"Find source media for Gone movie?", "Where would you like to save Gone movie?"}));
    EXPECT_TRUE(m->missingLocalFile());
    EXPECT_TRUE(server.requestsTo("/pub/gone.ipad.m4v").empty());

    // A second folder, apart from the one the item came from, so the path shows that the chosen
    // folder was used.
    QTemporaryDir saveIn;
    panels->folder = saveIn.path();
    controller->downloadSelectedMedia({m});
    ASSERT_TRUE(waitForDownload(*m));
    EXPECT_EQ(m->path(), saveIn.filePath("Gone movie.ipad.m4v"));
    EXPECT_EQ(QFileInfo(m->path()).size(), 4000);
    // The file is there now, so there is nothing left to find.
    EXPECT_FALSE(VMRMediaController::validateSelectionAction(VMRMediaController::FindAction, {m}));

    // Found elsewhere: that file becomes the item's.
    QFile::remove(m->path());
    // The downloaded file was just removed, so the item is missing its file again. The panel now
    // answers with a file of quite another name.
    panels->file = dir.filePath("Found.mov");
    writeFile(panels->file, "found");
    controller->findSelectedMedia({m});
    // Read without waiting: the item takes the found file within the call.
    EXPECT_EQ(m->path(), panels->file);
    EXPECT_FALSE(m->missingLocalFile());
    // Taking a new file can queue work, which is waited for while the fixture's server and folder
    // still exist.
    HostingTestAccount::waitForQueues(*m);
}
