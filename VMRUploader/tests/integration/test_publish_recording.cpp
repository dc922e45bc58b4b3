// Publishing a real movie: its metadata and its variant come from the QuickTime worker program
// (started by the test on loopback), the hosting service is the loopback fake.

#include "HTTPServerDiscovery.h"
#include "TestSupport.h"
#include "VMRHTTPClientTransport.h"
#include "VMRInfoController.h"
#include "VMRInfoPanel.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRUploaderMainWindow.h"
#include "VMRUploaderPrefs.h"
#include "VMRCollectionView.h"
#include "VMRMediaListModel.h"
#include "VMROperationBase.h"
#include "VMRQuicktimeProcessClient.h"
#include "VideoEncoderOperation.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"
#include "support/MovieFolders.h"
#include "support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QAction>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <future>


namespace {

// Collects the descriptions of the errors reported for the item. The lock lets a report arrive on
// one thread while the test reads on another. Nothing clears the list, so an error from an early
// step also fails each later check that it is empty.
class Errors : public VMRMediaDelegate {
public:
    std::mutex mutex;
    QStringList seen;
    void operationFailedWithError(VMROperation*, const VMRError& e) override
    {
        std::lock_guard lock(mutex);
        seen.append(e.description());
    }
    QStringList get()
    {
        // Answers a copy, so the caller can join or test the list after the lock is gone.
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Names the codec of the first video stream. The csv format without its prefix prints just the
// name, and trimming drops the newline. If ffprobe cannot run or finds no video stream, the answer
// is empty, so a comparison with "h264" fails.
QString ffprobeCodec(const QString& path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void setModified(const QString& path, const QDateTime& when)
{
    QFile f(path);
    // QFile sets times on an open file. ReadWrite keeps the content, where WriteOnly alone would
    // truncate the movie.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

// Hands every job to the worker client it wraps, holding the first progress report of an encode
// (on the encoder's thread) until it is released.
class HeldAtFirstReport : public VMRReliableQTProcessOperations {
public:
    explicit HeldAtFirstReport(std::shared_ptr<VMRReliableQTProcessOperations> worker) : worker_(std::move(worker)) {}
    void convertMovie(const QString& source, const QString& destination, qint32 type, bool flattenOnly,
                      std::shared_ptr<OperationProgress> progress, VMRError* error) override
    {
        // The encoder gets a Hold in place of the caller's progress. The Hold refers back to this
        // object, which must therefore outlive the encode. The other three jobs pass their
        // arguments through unchanged.
        worker_->convertMovie(source, destination, type, flattenOnly, std::make_shared<Hold>(*this, std::move(progress)), error);
    }
    void createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF& size,
                             std::shared_ptr<OperationProgress> progress, VMRError* error) override
    {
        worker_->createThumbnailsFor(movie, folder, size, std::move(progress), error);
    }
    std::optional<QVariantMap> getMetadataFor(const QString& movie, VMRError* error) override
    {
        return worker_->getMetadataFor(movie, error);
    }
    void muxMovie(const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                  VMRError* error) override
    {
        worker_->muxMovie(source, destination, std::move(progress), error);
    }
    bool reported() const { return reported_.load(); }
    // A promise can be fulfilled once; a second call would throw. The waiting encoder thread
    // wakes, and a report that comes after the release does not wait at all.
    void release() { released_.set_value(); }

private:
    struct Hold : OperationProgress {
        Hold(HeldAtFirstReport& owner, std::shared_ptr<OperationProgress> inner) : owner(owner), inner(std::move(inner)) {}
        // Runs on the thread that reports progress, so waiting here stops the encode at that
        // point. Afterwards the report goes to the wrapped progress and its answer is handed back;
        // with none wrapped the answer is true.
        bool operation(VMROperationBase& op, float progress) override
        {
            // The exchange answers false to exactly one caller, even if two reports race. Later
            // reports skip the wait.
            if (!owner.first_.exchange(true)) {
                // Set before the wait, or a test polling reported() would not learn of the held
                // report until the wait was over.
                owner.reported_ = true;
                // The limit keeps a test that does not release from hanging for good; after 60
                // seconds the report goes on as if released.
                owner.releasedFuture_.wait_for(std::chrono::seconds(60));
            }
            return inner ? inner->operation(op, progress) : true;
        }
        HeldAtFirstReport& owner;
        std::shared_ptr<OperationProgress> inner;
    };
    std::shared_ptr<VMRReliableQTProcessOperations> worker_;
    std::atomic<bool> first_{false};
    std::atomic<bool> reported_{false};
    std::promise<void> released_;
    // Built from released_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    std::shared_future<void> releasedFuture_ = released_.get_future().share();
};

// Runs a real worker in a private runtime folder, points the encoder at it through discovery, and
// lets the fake server play the hosting service. A test sets media; TearDown waits for its work
// before the worker goes away.
class PublishingARecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The XDG base directory specification wants the runtime folder open to its owner alone.
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        // Must come before the worker is started and discovery is made, so that both work with
        // this folder and not with the session's own.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        // workerEnvironment() is virtual and is called here, not in a constructor, so a derived
        // fixture's override is in effect and its members already exist.
        worker = std::make_unique<workertest::Worker>(workertest::freePortBase(), runtime.path(), QStringList(), workerEnvironment());
        ASSERT_TRUE(worker->waitForRecord());
        ASSERT_TRUE(worker->keepAlive());
        HTTPServerDiscovery::Options o;
        o.firstPolledPort = worker->port();
        discovery = std::make_shared<HTTPServerDiscovery>(o);
        // Polling starts at this worker's port, but finding it takes time. Waiting for the match
        // keeps the first request from going out before the port is known.
        ASSERT_TRUE(testsupport::waitUntil([&] { return discovery->servicePortNumber() == worker->port(); }, 10000));
        client = std::make_shared<VMRQuicktimeProcessClient>(std::make_shared<VMRHTTPClientTransport>(discovery), /*monitorServer=*/false);
        // The client is set for the whole class of operations, not for one item, so TearDown has
        // to take it back.
        VideoEncoderOperation::setWorkerClient(client);
        ASSERT_TRUE(account.started());
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp or a test stopped early, so there may be no item. If there
        // is one, its queues finish first, since their operations still need the client and the
        // worker.
        if (media)
            HostingTestAccount::waitForQueues(*media, 120000);
        VideoEncoderOperation::setWorkerClient(nullptr);
        client.reset();
        worker.reset();
        qputenv("XDG_RUNTIME_DIR", oldRuntime);
    }
    // Publishes the item as its phone variant only.
    void publishAsPhoneVariant()
    {
        // One flag on and two off gives a single encode and a single upload. Call it while the
        // item is not encoding, because the next action would then be a cancel; the caller waits
        // for the queues afterwards.
        media->setEncodeOriginalToiPhone(true);
        media->setEncodeOriginalToiPad(false);
        media->setEncodeOriginalToH264(false);
        media->performNextAction();
    }
    // What the worker runs with over the test's own environment.
    virtual QMap<QString, QString> workerEnvironment() { return {}; }
    QTemporaryDir runtime{QDir::tempPath() + "/uploader-run-XXXXXX"};
    QByteArray oldRuntime;
    std::unique_ptr<workertest::Worker> worker;
    std::shared_ptr<HTTPServerDiscovery> discovery;
    std::shared_ptr<VMRQuicktimeProcessClient> client;
    FakeHostingServer server;
    HostingTestAccount account{server};
    // Declared after the server and the account, so it is destroyed before them.
    std::shared_ptr<VMRMedia> media;
    std::shared_ptr<Errors> errors = std::make_shared<Errors>();
};

// The worker of the session was started by another program, with caches, temporary and movies
// folders of its own: it knows none of ours until we tell it.
class PublishingThroughAnotherProgramsWorker : public PublishingARecording {
protected:
    QMap<QString, QString> workerEnvironment() override
    {
        QMap<QString, QString> env;
        // Each variable gets an existing folder of its own, for example HOME becomes the folder
        // HOME inside others. A path the worker derived from its own environment would thus lie
        // outside ours.
        for (const char* name : {"XDG_CACHE_HOME", "TMPDIR", "XDG_VIDEOS_DIR", "XDG_DATA_HOME", "HOME"}) {
            const QString folder = others.path() + u'/' + QString::fromLatin1(name);
            QDir().mkpath(folder);
            env.insert(QString::fromLatin1(name), folder);
        }
        return env;
    }
    QTemporaryDir others{QDir::tempPath() + "/other-program-XXXXXX"};
};

} // namespace

TEST_F(PublishingThroughAnotherProgramsWorker, TheVariantIsWrittenIntoOurCachesAndPublished)
{
    ASSERT_TRUE(others.isValid());
    const QString movie = workertest::freshFolder("publish") + "/Demo.mov";
    ASSERT_TRUE(QFile::copy(workertest::movie480(), movie));
    HostingTestAccount::replyToAPublish(server);
    media = VMRMedia::createWithPath(movie);
    media->setDelegate(errors);
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 60000));
    publishAsPhoneVariant();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
    ASSERT_TRUE(errors->get().isEmpty()) << errors->get().join("\n").toStdString();
    // The folder is worked out in the test's process, so finding the variant there shows that the
    // worker wrote to the place it was told, not to its own caches.
    EXPECT_EQ(ffprobeCodec(VideoEncoderOperation::destFolderUsingName("42") + "/Demo.ipod.m4v"), "h264");
    EXPECT_EQ(media->publishedURL(), QUrl("https://media.example.com/annpub/demo"));
}

TEST_F(PublishingARecording, EncodesUploadsRegistersAndReusesTheCache)
{
    // A movie of its own, so that its times are the test's.
    const QString source = workertest::movie480();
    ASSERT_FALSE(source.isEmpty());
    const QString movie = workertest::freshFolder("publish") + "/Demo.mov";
    ASSERT_TRUE(QFile::copy(source, movie));
    // Dated ten minutes back, so the variant about to be encoded is clearly newer than its movie
    // and counts as current on the second publish.
    setModified(movie, QDateTime::currentDateTime().addSecs(-600));

    HostingTestAccount::replyToAPublish(server);

    // The item asks the worker for the movie's metadata: a poster of at most 256 points.
    media = VMRMedia::createWithPath(movie);
    media->setDelegate(errors);
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 60000));
    EXPECT_TRUE(errors->get().isEmpty()) << errors->get().join("\n").toStdString();
    EXPECT_EQ(media->title(), "Demo");
    QImage poster;
    ASSERT_TRUE(poster.loadFromData(media->movieMetadata().value(kMediaMetadataPoster).toByteArray()));
    // The movie is 640 x 480. Scaled to a width of 256, its height is 480 * 256 / 640 = 192.
    EXPECT_EQ(poster.size(), QSize(256, 192));
    EXPECT_EQ(media->formattedDuration(), "2s");

    publishAsPhoneVariant();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
    ASSERT_TRUE(errors->get().isEmpty()) << errors->get().join("\n").toStdString();
    // The whole list is compared, so a missing, repeated or reordered request fails. The post to
    // "/" carries the file.
    EXPECT_EQ(HostingTestAccount::commandPaths(server), (QStringList{"/media_object_for", "/s3_target_for", "/", "/uploaded", "/replace_metadata"}));

    // The variant lies in the cache under the server's number, whole, and nothing else beside it.
    const QString folder = VideoEncoderOperation::destFolderUsingName("42");
    const QString encoded = folder + "/Demo.ipod.m4v";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"Demo.ipod.m4v"});
    EXPECT_EQ(ffprobeCodec(encoded), "h264");
    const QByteArray form = server.requestsTo("/").at(0).body;
    // The form holds the file plus its other fields and separators, so it must be larger than the
    // file alone.
    EXPECT_GT(form.size(), QFileInfo(encoded).size());
    EXPECT_TRUE(form.contains("name=\"signature\""));
    EXPECT_TRUE(media->live());
    EXPECT_EQ(media->publishedURL(), QUrl("https://media.example.com/annpub/demo"));
    // The state may turn idle a little after the queues are empty, hence a wait and not a plain
    // check.
    EXPECT_TRUE(testsupport::waitUntil([&] { return media->state() == VMRMedia::Idle; }));

    // Again, with the movie unchanged: the cached variant is uploaded as it is.
    const QDateTime encodedAt = QFileInfo(encoded).lastModified();
    media->performNextAction();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
    EXPECT_TRUE(errors->get().isEmpty());
    EXPECT_EQ(QFileInfo(encoded).lastModified(), encodedAt);
    EXPECT_EQ(server.requestsTo("/").size(), 2u);
    EXPECT_EQ(server.requestsTo("/media_object_for").size(), 1u); // the item has its key

    // A movie changed after its encoding is encoded again.
    setModified(movie, QDateTime::currentDateTime().addSecs(5));
    media->performNextAction();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
    EXPECT_TRUE(errors->get().isEmpty());
    EXPECT_NE(QFileInfo(encoded).lastModified(), encodedAt);
    EXPECT_EQ(ffprobeCodec(encoded), "h264");
}

TEST_F(PublishingARecording, MoviesOutsideTheVideosFolderAndOnAnotherMountArePublished)
{
    workertest::OutsideFolder screencasts;
    ASSERT_TRUE(screencasts.valid());
    workertest::MountedFolder drive;
    const QStringList folders = workertest::foldersToTry(screencasts, drive);
    HostingTestAccount::replyToAPublish(server);
    for (const QString& folder : folders) {
        const QString movie = folder + "/Demo.mov";
        ASSERT_TRUE(QFile::copy(workertest::movie480(), movie));
        media = VMRMedia::createWithPath(movie);
        media->setDelegate(errors);
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 60000));
        ASSERT_TRUE(errors->get().isEmpty()) << folder.toStdString() << ": " << errors->get().join("\n").toStdString();
        EXPECT_FALSE(media->movieMetadata().value(kMediaMetadataPoster).toByteArray().isEmpty());
        publishAsPhoneVariant();
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
        ASSERT_TRUE(errors->get().isEmpty()) << folder.toStdString() << ": " << errors->get().join("\n").toStdString();
        EXPECT_TRUE(media->live()) << folder.toStdString();
        EXPECT_EQ(media->publishedURL(), QUrl("https://media.example.com/annpub/demo"));
        // The server gives each movie the same number, 42, and each is called Demo.mov, so a
        // variant left behind could be taken for the next one's.
        media.reset();
        // The next movie is encoded afresh, from its own file system.
        QDir(VideoEncoderOperation::destFolderUsingName("42")).removeRecursively();
    }
    EXPECT_EQ(server.requestsTo("/uploaded").size(), size_t(folders.size()));
}

TEST_F(PublishingARecording, ACancelledEncodeLeavesNoCachedFile)
{
    const QString source = workertest::movie720p();
    ASSERT_FALSE(source.isEmpty());
    const QString movie = workertest::freshFolder("publish-cancel") + "/Long.mov";
    ASSERT_TRUE(QFile::copy(source, movie));
    server.setReply("/media_object_for", HostingTestAccount::json(R"({"key":"k43","oid":43})"));

    media = VMRMedia::create();
    // Sync is off while the poster, the file and the title are put in by hand, and on again before
    // the encode.
    media->setPerformMetadataSync(false);
    media->setMovieMetadata({{kMediaMetadataPoster, QByteArray("not used")}});
    media->setAlias(FileAlias::create(movie));
    media->setTitle("Long");
    media->setPerformMetadataSync(true);
    media->setDelegate(errors);
    media->setEncodeOriginalToiPad(true);
    media->setEncodeOriginalToiPhone(false);
    media->setEncodeOriginalToH264(false);
    // The real worker encodes; its first progress report is held until the user's next action has
    // been taken, so that the cancel lands mid-encode however fast this machine encodes.
    auto held = std::make_shared<HeldAtFirstReport>(client);
    VideoEncoderOperation::setWorkerClient(held);
    media->performNextAction();
    // Both conditions are needed: the report shows that the encoder is held, and the state decides
    // what the next action does.
    const bool started =
        testsupport::waitUntil([&] { return held->reported() && media->state() == VMRMedia::Encoding; }, 60000);
    if (started)
        media->performNextAction(); // while encoding, the next action cancels
    // Released before the assertion, which would leave the test at once and keep the encoder's
    // thread waiting for up to a minute.
    held->release();
    ASSERT_TRUE(started) << "the encode did not start; the media's errors: " << errors->get().join("\n").toStdString()
                         << "; requests: " << HostingTestAccount::commandPaths(server).join(u' ').toStdString()
                         << "\nthe worker's log:\n" << worker->logLines().join(u'\n').right(4000).toStdString();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
    const QString folder = VideoEncoderOperation::destFolderUsingName("43");
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty()) << QDir(folder).entryList(QDir::Files).join(",").toStdString();
    // The upload target is asked for after the encode, so no such request means the cancel stopped
    // the publish before any upload.
    EXPECT_TRUE(server.requestsTo("/s3_target_for").empty());
    EXPECT_FALSE(media->published()); // a cancel before the item was live unpublishes it
}

// The library window over a take the worker reads: Info shows the facts as the worker gives them,
// they follow the take when its temporary file becomes the finished movie, and once the selected
// item is published the toolbar offers what comes next and Copy Link without it being selected
// again.
TEST_F(PublishingARecording, TheWindowShowsTheTakesFactsAndFollowsItsPublishing)
{
    QTemporaryDir store;
    // Set before the controller is made and loaded, so the library starts empty in a temporary
    // folder and the take is its first row.
    VMRUploaderPrefs::setStoreFolder(store.filePath("Velmarook Uploader"));
    auto controller = VMRMediaController::create();
    controller->loadVMRMediaObjects();
    const QString folder = workertest::freshFolder("facts");
    const QString temporary = folder + "/Take.mov_25390134", finished = folder + "/Take.mov";
    ASSERT_TRUE(QFile::copy(workertest::movie480(), temporary));
    media = controller->newMediaObjectAndTitle(temporary, "Take");
    media->setDelegate(errors);
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 60000));

    VMRUploaderMainWindow window(controller);
    window.resize(800, 600);
    window.show();
    window.collectionView()->setCurrentIndex(window.model()->index(0, 0));
    QKeyEvent info(QEvent::KeyPress, Qt::Key_I, Qt::ControlModifier);
    // sendEvent delivers the key at once, so the panel, which is made on first use, exists on the
    // next line.
    QCoreApplication::sendEvent(window.collectionView(), &info);
    VMRInfoPanel* panel = window.infoPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->fieldText("dimensions"), "640 x 480");
    EXPECT_EQ(panel->fieldText("where"), temporary);

    // The take completes: its temporary file, grown by its last part, becomes the movie.
    ASSERT_TRUE(QFile::rename(temporary, finished));
    {
        // The inner block closes the file, which flushes the added bytes before the size is read.
        QFile f(finished);
        ASSERT_TRUE(f.open(QIODevice::Append));
        QByteArray freeAtom(4096, '\0');
        // The first four bytes are the atom's length, hex 1000 = 4096, the next four its type.
        // QuickTime readers skip a free atom, so the file grows while the movie stays the same.
        freeAtom.replace(0, 8, QByteArray::fromHex("00001000") + "free");
        f.write(freeAtom);
    }
    media->resolveMovieMetadata();
    const QString size = VMRInfoController::describeValueInBytes(double(QFileInfo(finished).size()));
    EXPECT_TRUE(testsupport::waitUntil([&] { return panel->fieldText("where") == finished && panel->fieldText("size") == size; }, 60000))
        << "Info shows " << panel->fieldText("where").toStdString() << ", " << panel->fieldText("size").toStdString();
    EXPECT_EQ(panel->fieldText("dimensions"), "640 x 480");

    // Published: what the toolbar offers follows the selected item.
    HostingTestAccount::replyToAPublish(server);
    QAction* publish = window.action(VMRUploaderMainWindow::PublishAction);
    EXPECT_EQ(publish->text(), "Publish");
    EXPECT_FALSE(window.action(VMRUploaderMainWindow::CopyLinkAction)->isEnabled());
    publishAsPhoneVariant();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media, 120000));
    ASSERT_TRUE(errors->get().isEmpty()) << errors->get().join("\n").toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return media->published() && publish->text() == media->nextActionName() &&
               window.action(VMRUploaderMainWindow::CopyLinkAction)->isEnabled();
    }, 30000)) << "the toolbar offers \"" << publish->text().toStdString() << "\", Copy Link "
                << (window.action(VMRUploaderMainWindow::CopyLinkAction)->isEnabled() ? "on" : "off") << "; the item is "
                << (media->published() ? "published" : "not published") << ", " << (media->live() ? "live" : "not live") << ", "
                << window.selectedMedia().size() << " selected; the server was asked "
                << HostingTestAccount::commandPaths(server).join(' ').toStdString() << "; " << media->lastError().description().toStdString();
    // Equality with the item's next action would also hold if neither had changed, so the text
    // must differ from the one before publishing.
    EXPECT_NE(publish->text(), "Publish");
}
