// The thumbnail cache: file names by position, folders, requests one at a time per movie that
// complete whatever happens, and folder removal that never leaves the cache through a link.
#include "test_bar_support.h"

#include "NSApplication+Identification.h"
#include "NotificationCenter.h"
#include "VMROperationBase.h"
#include "VMRQTProcessOperations.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace bartest;

namespace {

// A worker client whose thumbnail call is held until released, or throws: what the real worker
// cannot be made to do on purpose.
class HeldClient : public VMRQTProcessOperations {
public:
    // Guards release and pairs with cv. The held call waits on another thread while the test
    // thread goes on and later calls letGo.
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    // Not covered by the lock, so the test changes it only between requests, after the previous
    // one has completed.
    bool throwOnCall = false;
    std::atomic<int> calls{0};

    void createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF&, std::shared_ptr<OperationProgress> progress,
                             VMRError*) override
    {
        // Counted before the throw, so a request that fails still shows up in calls.
        ++calls;
        if (throwOnCall)
            throw VMRException(QStringLiteral("OperationFailed"), QStringLiteral("the worker went away"));
        VMROperationBase op;
        op.encodingInfo().sourceFilename = movie;
        op.encodingInfo().destinationFilename = folder;
        // Progress is reported before the call blocks, which lets a test observe a request that is
        // provably under way and stuck at 0.4.
        progress->operation(op, 0.4f);
        std::unique_lock l(lock);
        // The predicate covers a release that came before the wait as well as spurious wakeups.
        // Since release is never set back to false, every call after letGo passes straight
        // through.
        cv.wait(l, [this] { return release; });
    }
    void letGo()
    {
        std::lock_guard l(lock);
        release = true;
        cv.notify_all();
    }
    void convertMovie(const QString&, const QString&, qint32, bool, std::shared_ptr<OperationProgress>, VMRError*) override {}
    std::optional<QVariantMap> getMetadataFor(const QString&, VMRError*) override { return {}; }
    void muxMovie(const QString&, const QString&, std::shared_ptr<OperationProgress>, VMRError*) override {}
    std::shared_ptr<VMRTransport> transport() const override { return nullptr; }
    bool amIRegistered() override { return true; }
    bool isServerReadyToTakeRequests() override { return true; }
    QVariantList operationsPendingCompletion() override { return {}; }
    void cancelAllOperations(VMRError*) override {}
    void registerWithServer() override {}
    void unregisterFromServer() override {}
    void cleanUp() override {}
    bool doesOperationNeedToBeReliable(const QString&) const override { return true; }
};

using ThumbnailCache = BarStoreTest;

} // namespace

TEST(ThumbnailCacheNames, APositionReadsTheNearestOfTheTwentyOneFiles)
{
    RecordingImageCache cache(std::make_shared<HeldClient>());
    const struct {
        float position;
        // Positions round to the nearest multiple of 5 percent: 0.52 * 20 = 10.4 gives step 10 and
        // file 50, while 0.53 * 20 = 10.6 gives step 11 and file 55. A tie goes up, so 0.025,
        // exactly half a step, reads file 5.
        const char* file;
    } cases[] = {{0.0f, "0"}, {0.52f, "50"}, {0.53f, "55"}, {0.024f, "0"}, {0.025f, "5"}, {0.5f, "50"}, {1.0f, "100"}};
    for (const auto& c : cases)
        EXPECT_EQ(cache.percentToPath(c.position), QString::fromLatin1(c.file)) << c.position;
    // The index counts steps of five percent from 0, so the last of the 21 files is index 20.
    EXPECT_EQ(cache.percentFromIndex(20), 100);
    EXPECT_EQ(cache.percentFromIndex(7), 35);
}

TEST_F(ThumbnailCache, FoldersLieUnderTheUsersCachesAndAnEmptyNameDeletesNothing)
{
    auto cache = std::make_shared<RecordingImageCache>(std::make_shared<HeldClient>());
    Recording* r = recordingOfMovie(QStringLiteral("Take.mov"));
    const QString base = path(QStringLiteral("cache/")) + QCoreApplication::applicationName();
    EXPECT_EQ(cache->cachePathBase(), base);
    const QString folder = cache->cachePathFor(r);
    EXPECT_TRUE(folder.startsWith(base + u'/')) << folder.toStdString();
    // The folder is named after the last path component of the recording's object ID, not after
    // the movie file; the + 1 skips the slash behind the base.
    EXPECT_EQ(folder.mid(base.size() + 1), r->objectID().uriRepresentation().toString().section(u'/', -1));
    EXPECT_EQ(cache->cachePathFor(r, 0.25f), folder + QStringLiteral("/25"));
    EXPECT_EQ(cache->cacheMetadataPathFor(r), folder + QStringLiteral("/metadata"));

    // Without an application name the cache would be the whole caches folder: nothing is removed.
    writeFile(path(QStringLiteral("cache/other-app/settings")), "keep");
    // Kept so that the name can be put back below; the bundle information is static state that
    // would otherwise leak into later tests.
    const QString name = NSApplicationIdentification::appNameByBundle();
    NSApplicationIdentification::setMainBundleInfo({{QStringLiteral("CFBundleName"), QString()}});
    EXPECT_TRUE(cache->cachePathBase().isEmpty());
    EXPECT_TRUE(cache->cachePathFor(r).isEmpty());
    // Both removals run while the base path is empty. The other-app file stands for another
    // program's cache and must survive them.
    cache->deleteAllCaches();
    cache->binCacheFor(r);
    NSApplicationIdentification::setMainBundleInfo({{QStringLiteral("CFBundleName"), name}});
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("cache/other-app/settings"))));
    // An empty path is refused and reported as false rather than resolved to some folder.
    EXPECT_FALSE(RecordingImageCache::removeFrom(QString()));
}

TEST_F(ThumbnailCache, BinningAFolderRemovesLinksButNeverWhatTheyPointAt)
{
    auto cache = std::make_shared<RecordingImageCache>(std::make_shared<HeldClient>());
    Recording* r = recordingOfMovie(QStringLiteral("Take.mov"));
    const QString folder = cache->cachePathFor(r);
    writeFile(folder + QStringLiteral("/0"), "tiff");
    // A file one level down, so removal has to descend into real subfolders while still not
    // descending into links.
    writeFile(folder + QStringLiteral("/deeper/5"), "tiff");
    writeFile(path(QStringLiteral("elsewhere/precious.mov")), "movie");
    // Asserted rather than expected, because without the links the checks below would pass without
    // testing anything.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere")), folder + QStringLiteral("/linked-folder")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere/precious.mov")), folder + QStringLiteral("/linked-file")));

    cache->binCacheFor(r);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QFileInfo(folder + QStringLiteral("/linked-folder")).isSymLink());
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("elsewhere/precious.mov"))));

    // A cache folder that is itself a link: the link goes, its target stays.
    const QString base = cache->cachePathBase();
    // The real folder has to go first, since QFile::link does not replace an existing entry.
    ASSERT_TRUE(RecordingImageCache::removeFrom(base));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere")), base));
    int destroyed = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kVMRQTThumbnailCacheDestroyed, nullptr,
                                                                      [&](const Notification&) { ++destroyed; });
    // The observer is removed right after this call and the count is checked without waiting, so
    // the notification has to be delivered before deleteAllCaches returns.
    cache->deleteAllCaches();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(QFileInfo(base).isSymLink());
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("elsewhere/precious.mov"))));
}

TEST_F(ThumbnailCache, OneRequestPerMovieAtATimeWithItsProgressAndAFailureStillCompletes)
{
    auto client = std::make_shared<HeldClient>();
    auto cache = std::make_shared<RecordingImageCache>(client);
    installCache(cache);
    Recording* r = recordingOfMovie(QStringLiteral("Take.mov"));
    Recording* noFile = Recording::createWithMovie(path(QStringLiteral("Movies/NotThere.mov")), context_.get());
    EXPECT_EQ(cache->percentCompletionFor(r), 0.0f);
    EXPECT_FALSE(cache->thumbnailingCompleteForRecording(r));
    EXPECT_FALSE(cache->creatingThumbnailsFor(r));

    std::atomic<int> completions{0};
    QUrl completed;
    const auto token = NotificationCenter::defaultCenter().addObserver(kVMRQTThumbnailProgress_Complete, nullptr, [&](const Notification& n) {
        // Stored before the counter goes up, so a thread that sees the new count also sees the
        // finished URL.
        completed = n.object.toUrl();
        ++completions;
    });
    cache->queueFillingOfCacheForPercent(0.5f, r);
    // Passing 0.3 means the client's 0.4 report has arrived, so the request is now held inside the
    // client.
    ASSERT_TRUE(waitFor([&] { return cache->percentCompletionFor(r) > 0.3f; }));
    EXPECT_TRUE(cache->creatingThumbnailsFor(r));
    EXPECT_TRUE(r->creatingThumbnails());
    EXPECT_FLOAT_EQ(cache->percentCompletionFor(r), 0.4f);
    // Cleared so that the message looked for next can only come from the second request.
    pipelinetest::clearCapturedLogLines();
    // A different position of the same movie is still turned away: requests are limited per movie,
    // not per position.
    cache->queueFillingOfCacheForPercent(0.1f, r);
    EXPECT_TRUE(logged(pipelinetest::capturedLogLines(), QStringLiteral("Already thumbnailing")));
    EXPECT_EQ(client->calls.load(), 1);
    // While none is cached a read answers nothing (and the caller asks again later).
    EXPECT_TRUE(cache->retrieveFromCache(0.5f, r).isNull());

    client->letGo();
    ASSERT_TRUE(waitFor([&] { return completions.load() == 1; }));
    EXPECT_EQ(completed.toLocalFile(), r->filename());
    EXPECT_TRUE(cache->thumbnailingCompleteForRecording(r));
    // The client never reported more than 0.4, so the full value comes from the cache marking the
    // request as complete.
    EXPECT_FLOAT_EQ(cache->percentCompletionFor(r), 1.0f);

    // A request that raises is complete too; the movie is asked for again once a while has
    // passed, not at every paint of its tile.
    cache->setRetryAfterFailure(std::chrono::milliseconds(400));
    client->throwOnCall = true;
    cache->queueFillingOfCacheForPercent(0, r);
    ASSERT_TRUE(waitFor([&] { return completions.load() == 2; }));
    // The failed request must not leave the movie marked as in progress, or every later request
    // would be refused as already running.
    EXPECT_FALSE(cache->creatingThumbnailsFor(r));
    EXPECT_TRUE(logged(pipelinetest::capturedLogLines(), QStringLiteral("Got Exception Getting Thumbnail")));
    // The client would succeed from here on, so only the retry delay can hold back the next
    // request.
    client->throwOnCall = false;
    cache->queueFillingOfCacheForPercent(0, r);
    EXPECT_EQ(client->calls.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    cache->queueFillingOfCacheForPercent(0, r);
    ASSERT_TRUE(waitFor([&] { return completions.load() == 3; }));
    // The three calls are the held one, the one that threw and the one after the sleep; the
    // request made within the delay added none.
    EXPECT_EQ(client->calls.load(), 3);
    // The observer captures locals of this test by reference, so it must be gone before they are.
    NotificationCenter::defaultCenter().removeObserver(token);

    // A movie that is not there is never asked for and reads as the caution picture.
    if (noFile) {
        cache->queueFillingOfCacheForPercent(0, noFile);
        EXPECT_EQ(client->calls.load(), 3);
    }
}

TEST_F(ThumbnailCache, AMissingMovieReadsTheCautionPictureEvenWithItsFilesOnDisk)
{
    auto cache = std::make_shared<RecordingImageCache>(std::make_shared<HeldClient>());
    Recording* r = recordingOfMovie(QStringLiteral("Take.mov"));
    QImage frame(32, 18, QImage::Format_RGB32);
    frame.fill(Qt::green);
    // QImage::save does not create missing folders.
    QDir().mkpath(cache->cachePathFor(r));
    // The file is named just 50, with no extension to derive a format from, so TIFF is given
    // explicitly.
    ASSERT_TRUE(frame.save(cache->cachePathFor(r, 0.5f), "TIFF"));
    const QImage read = cache->retrieveFromCache(0.5f, r);
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.pixelColor(5, 5), QColor(Qt::green));
    // Position 0.25 maps to file 25, which does not exist; the read answers a null image instead
    // of falling back to the neighbouring 50.
    EXPECT_TRUE(cache->retrieveFromCache(0.25f, r).isNull());

    ASSERT_TRUE(QFile::remove(r->filename()));
    // Has the recording look at its movie again now that the file is gone, before the cache is
    // asked.
    r->recacheMovieProperties();
    // The green file 50 is still in the cache folder, so getting the caution picture shows that
    // the missing movie takes precedence over a cached frame.
    EXPECT_EQ(cache->retrieveFromCache(0.5f, r), RecordingImageCache::cautionImage());
}
