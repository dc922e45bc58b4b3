// The media-server operations on real media items against the loopback fake: a publishing run
// from key to metadata, a server that is down, renames, removals and refusals.

#include "InstantiateSharedUploaderOperation.h"
#include "MediaServerOperation.h"
#include "RemoteOperationsController.h"
#include "TestInternetConnectionOperation.h"
#include "TestSupport.h"
#include "VMRMedia.h"
#include "VMRUploaderFactory.h"
#include "VMROperationBase.h"
#include "VideoEncoderOperation.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"

#include "VMRQuicktimeProcessClient.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <optional>

namespace {

// Callbacks can arrive while the test thread reads the results, so the error list is kept under
// the mutex and the two counters are atomic.
class Recorder : public VMRMediaDelegate {
public:
    std::mutex mutex;
    QList<VMRError> errors;
    std::atomic<int> completed{0}, removed{0};
    void operationFailedWithError(VMROperation*, const VMRError& e) override
    {
        std::lock_guard lock(mutex);
        errors.append(e);
    }
    void uploadCompleted(VMRMediaTasks*) override { ++completed; }
    void mediaRemovedFromServer(VMRMediaTasks*) override { ++removed; }
    // Hands out a copy made under the lock, so a test can index and stream the list while further
    // errors are being appended.
    QList<VMRError> errorList()
    {
        std::lock_guard lock(mutex);
        return errors;
    }
};

class MediaOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs against an account or a
        // movie file that is not there.
        ASSERT_TRUE(account.started());
        movie = dir.filePath("Demo.mov");
        QFile f(movie);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not really a movie");
        f.close();
        media = VMRMedia::create();
        // Sync is off while the item gets its first values and goes on again at the end. With it
        // on, a title set on a live item sends a rename, as the rename test shows, and the setup
        // must add no requests to those the tests count.
        media->setPerformMetadataSync(false);
        // With a poster in place the item has metadata for the publishing run to send. The worker
        // test empties this map again so that there is something to resolve.
        media->setMovieMetadata({{kMediaMetadataPoster, HostingTestAccount::pngPoster()}});
        media->setAlias(FileAlias::create(movie));
        media->setTitle("Demo");
        media->setPerformMetadataSync(true);
        media->setDelegate(recorder);
    }
    // Work still queued uses the server, the account and the temporary folder, which are destroyed
    // right after this, so each test waits for the queues first.
    void TearDown() override { HostingTestAccount::waitForQueues(*media); }
    // A published, live item named "old-name" on the server.
    void makeLive()
    {
        // Same order as in SetUp: sync off, values in, sync on. Otherwise the setters below could
        // act on the half-filled item and put requests of their own in front of those under test.
        media->setPerformMetadataSync(false);
        media->updateOID(42);
        media->setObjectName("old-name");
        media->setMediaKey("k42");
        media->setPublished(true);
        media->setLive(true);
        media->setPublishedURL(QUrl(server.baseUrl() + "/annpub/old-name"));
        media->setPerformMetadataSync(true);
    }
    // The account is built from the server, so the server has to be declared first. It is then
    // also destroyed after everything declared below it.
    FakeHostingServer server;
    HostingTestAccount account{server};
    QTemporaryDir dir;
    QString movie;
    std::shared_ptr<VMRMedia> media;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// What the connection operations tell their one feedback object.
class ConnectionWatch : public VMROperationFeedback, public VMRConnectionFeedback {
public:
    // Status texts and error texts go into one list, so a single comparison checks their wording,
    // their order and that nothing else was said.
    QStringList told;
    // Empty until the operation reports, which keeps "told that it is down" apart from "told
    // nothing": an empty optional is equal to neither true nor false.
    std::optional<bool> valid;
    bool succeeded = false;
    void provideUserFeedback(const QString& status) override { told.append(status); }
    void operationFailedWithError(VMROperation*, const VMRError& e) override { told.append(e.localizedDescription()); }
    void operationSucceeded() override { succeeded = true; }
    void connectionIsValid(bool v) override { valid = v; }
};

// Runs the operation outside any queue and returns when it has finished, so the callers can read
// their watch object straight away.
void run(const std::shared_ptr<VMROperation>& op)
{
    op->start();
    op->waitUntilFinished();
}

} // namespace

TEST_F(MediaOperations, ConnectionOperationsTellWhetherTheServerAndTheAccountAnswer)
{
    // Up, with a stored account.
    auto up = std::make_shared<ConnectionWatch>();
    run(TestInternetConnectionOperation::operationWith(up));
    EXPECT_EQ(up->valid, true);
    EXPECT_TRUE(up->succeeded);
    EXPECT_EQ(up->told, QStringList{"Testing connection..."});
    auto login = std::make_shared<ConnectionWatch>();
    run(VMROperation::operationWithFeedback<InstantiateSharedUploaderOperation>(login));
    EXPECT_TRUE(login->succeeded);
    EXPECT_EQ(login->told, QStringList{"Connecting to velmarook..."});
    // The login leaves its uploader in the factory as the shared one. That is why the second half
    // calls forgetAll(): a kept uploader would hide that the new login fails.
    EXPECT_NE(VMRUploaderFactory::defaultFactory().sharedUploader(), nullptr);

    // Down: both fail with their own message, and the first says so to its connection feedback.
    server.setReply("/can_upload", FakeReply{200, {}, {}, FakeReply::Close});
    VMRUploader::setDefaultMediaServerHost(server.baseUrl()); // forget that it was seen
    VMRUploaderFactory::defaultFactory().forgetAll();
    auto down = std::make_shared<ConnectionWatch>();
    run(TestInternetConnectionOperation::operationWith(down));
    // This needs connectionIsValid(false) to have been called; an operation that only failed would
    // leave the optional empty and not match.
    EXPECT_EQ(down->valid, false);
    EXPECT_EQ(down->told, (QStringList{"Testing connection...", "No internet connection available"}));
    auto noLogin = std::make_shared<ConnectionWatch>();
    run(VMROperation::operationWithFeedback<InstantiateSharedUploaderOperation>(noLogin));
    EXPECT_EQ(noLogin->told, (QStringList{"Connecting to velmarook...", "Unable to log in"}));
}

TEST_F(MediaOperations, PublishingRunsKeyUploadCompleteAndMetadata)
{
    // The variant was encoded by an earlier run, after the movie's last change: it is reused.
    const QString cached = VideoEncoderOperation::destFolderUsingName("42") + "/Demo.ipod.m4v";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(cached).path()));
    {
        QFile f(cached);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'e'));
    }
    {
        // The cached file was written a moment ago, so setting the movie back by an hour makes the
        // variant clearly newer, whatever the resolution of the file times. The file is opened for
        // reading and writing because WriteOnly alone would truncate it.
        QFile m(movie);
        ASSERT_TRUE(m.open(QIODevice::ReadWrite));
        ASSERT_TRUE(m.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    // One variant means one storage target and one storage post, which gives the five requests
    // compared below. It also has to be the iPod one, since the cached file ends in ".ipod.m4v";
    // the movie is plain text that no encoder could read.
    media->setEncodeOriginalToiPhone(true);
    media->setEncodeOriginalToiPad(false);
    media->setEncodeOriginalToH264(false);

    // The number 42 has to match the folder of the cached variant, which was named "42" above.
    // With another number the run would look elsewhere and have to encode.
    server.setReply("/media_object_for", HostingTestAccount::json(R"({"key":"k42","oid":42})"));
    server.setReply("/s3_target_for", HostingTestAccount::json(
                                          R"({"policy":"cG9saWN5","AWSAccessKeyId":"AKID","signature":"c2ln","key":"pub/k42.ipod.m4v"})"));
    server.setReply("/", FakeReply{204, {}});
    server.setReply("/uploaded", HostingTestAccount::json(R"({"url":"https://media.example.com/annpub/demo"})"));
    server.setReply("/replace_metadata", HostingTestAccount::json("{}"));

    media->performNextAction();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    EXPECT_TRUE(recorder->errorList().isEmpty()) << recorder->errorList().value(0).description().toStdString();
    // Comparing the whole list checks the order and also that no step was skipped or sent twice.
    EXPECT_EQ(HostingTestAccount::commandPaths(server), (QStringList{"/media_object_for", "/s3_target_for", "/", "/uploaded", "/replace_metadata"}));

    // Values travel from step to step: "k42" comes from the first reply, "ipod.m4v" is what
    // follows "Demo." in the cached name, and 4096 is the size of the cached file. The movie
    // itself has 18 bytes, so the size proves which file was taken.
    const auto target = server.requestsTo("/s3_target_for").at(0).form();
    EXPECT_EQ(target.value("key"), "k42");
    EXPECT_EQ(target.value("extension"), "ipod.m4v");
    EXPECT_EQ(target.value("obj_size"), "4096");
    // The storage post is a multipart form, so its fields are looked up in the raw body by their
    // name="..." text, and the file's content must be there in one piece.
    const QByteArray form = server.requestsTo("/").at(0).body;
    for (const char* field : {"policy", "AWSAccessKeyId", "signature", "key", "file"})
        EXPECT_TRUE(form.contains(QByteArray("name=\"") + field + "\"")) << field;
    EXPECT_TRUE(form.contains(QByteArray(4096, 'e')));
    const auto uploaded = server.requestsTo("/uploaded").at(0).form();
    // The metadata is JSON text inside a form field, so it is decoded twice: once as a form value,
    // once as JSON.
    const QVariantMap sent = QJsonDocument::fromJson(uploaded.value("metadata").toUtf8()).toVariant().toMap();
    EXPECT_EQ(sent.value("title").toString(), "Demo");
    EXPECT_TRUE(sent.contains("uploadDate"));
    EXPECT_FALSE(uploaded.value("poster").isEmpty());

    EXPECT_EQ(media->oid(), 42u);
    EXPECT_TRUE(media->published());
    EXPECT_TRUE(media->live());
    EXPECT_EQ(media->publishedURL(), QUrl("https://media.example.com/annpub/demo"));
    EXPECT_EQ(media->mediaKey(), "k42");
    EXPECT_EQ(recorder->completed, 1);
    EXPECT_TRUE(media->finishedUploading());
    // The item can turn idle slightly later than its queues run empty, so the state is polled and
    // not read once.
    EXPECT_TRUE(testsupport::waitUntil([&] { return media->state() == VMRMedia::Idle; }));
}

TEST_F(MediaOperations, AServerThatIsDownFailsTheFirstStepAndSkipsTheRest)
{
    // Two variants are asked for so that several steps stand behind the first one. The single
    // error expected below then shows that the skipped steps report nothing of their own.
    media->setEncodeOriginalToiPhone(true);
    media->setEncodeOriginalToiPad(true);
    server.setReply("/can_upload", FakeReply{200, {}, {}, FakeReply::Close});
    VMRUploader::setDefaultMediaServerHost(server.baseUrl()); // forget that it was seen
    media->performNextAction();
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    const auto errors = recorder->errorList();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].localizedDescription(), "Connection to server cannot be made");
    // No command may have gone out: the run has to stop before it asks for a key, not at the
    // upload.
    EXPECT_TRUE(HostingTestAccount::commandPaths(server).isEmpty());
    EXPECT_FALSE(media->published());
    EXPECT_EQ(media->lastError().localizedDescription(), "Connection to server cannot be made");
    EXPECT_TRUE(testsupport::waitUntil([&] { return media->state() == VMRMedia::Idle; }));
}

TEST_F(MediaOperations, AMetadataRequestThatCannotReachTheWorkerEndsAsFailedAndMayBeAskedAgain)
{
    // No worker client was made on the main thread, and a queue thread cannot make one.
    VMRQuicktimeProcessClient::destroySingleton();
    // A precondition of the test: with a client still in place the request could reach the worker
    // and the expected error would not come.
    ASSERT_FALSE(VideoEncoderOperation::existingWorkerClient());
    media->setPerformMetadataSync(false);
    // Removes the poster given in SetUp. Sync is off around it so that emptying the map is not
    // itself taken as a change to send.
    media->setMovieMetadata({});
    media->setPerformMetadataSync(true);
    media->resolveMovieMetadata();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !recorder->errorList().isEmpty(); }));
    EXPECT_EQ(recorder->errorList().first().localizedDescription(), "Please start this object on the main thread first");
    // The error may be reported before the mark is taken back, so this is a second wait. As long
    // as the item counts as being resolved, the request has not ended.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !media->metadataBeingResolved(); }));
}

TEST_F(MediaOperations, RenameTakesTheServersNameAndRefusesATitleWithoutLetters)
{
    makeLive();
    // The reply's name has a "-2" that the slug of "New Title" lacks, as when "new-title" is
    // taken. Only so can the test tell the server's name from one made locally.
    server.setReply("/rename", HostingTestAccount::json(QByteArray(R"({"url":")") + server.baseUrl().toUtf8() + R"(/annpub/new-title-2"})"));
    server.setReply("/replace_metadata", HostingTestAccount::json("{}"));
    media->setTitle("New Title");
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    ASSERT_EQ(server.requestsTo("/rename").size(), 1u);
    // The request carries the old object name and the title as typed; turning the title into a
    // name is left to the server.
    const auto rename = server.requestsTo("/rename").at(0).form();
    EXPECT_EQ(rename.value("obj_name"), "old-name");
    EXPECT_EQ(rename.value("obj_new_name"), "New Title");
    EXPECT_EQ(media->objectName(), "new-title-2"); // the server's name, not the title
    EXPECT_EQ(media->publishedURL(), QUrl(server.baseUrl() + "/annpub/new-title-2"));
    EXPECT_EQ(server.requestsTo("/replace_metadata").size(), 1u);
    EXPECT_EQ(media->version(), 1u);

    // A title whose slug is the object name already: no request.
    media->setTitle("New title 2");
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    EXPECT_EQ(server.requestsTo("/rename").size(), 1u);

    // Nothing in this title can go into an object name, so the refusal is made locally: the
    // request count stays at 1 and the error has the operation's own domain.
    media->setTitle("?!...");
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    EXPECT_EQ(server.requestsTo("/rename").size(), 1u);
    const auto errors = recorder->errorList();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].domain, "RenameMediaOperation");
    EXPECT_EQ(errors[0].code, 0);
    EXPECT_TRUE(errors[0].localizedDescription().startsWith("The new object name ?!... has translated to"));
    EXPECT_EQ(media->title(), "new-title-2"); // back to the name the server has
    // Putting the old name back as the title is no change by the user and must not send the
    // metadata again.
    EXPECT_EQ(server.requestsTo("/replace_metadata").size(), 1u);
    // Unlike a failure before the item was live, which unpublishes it in the last test, a refused
    // rename leaves a live item live.
    EXPECT_TRUE(media->live());
}

TEST_F(MediaOperations, OnlyAConfirmedRemovalDropsTheItem)
{
    makeLive();
    auto controller = RemoteOperationsController::remoteOperationsController();
    // The refusal comes with HTTP status 200 and is told only in the JSON, so the status alone
    // must not count as a confirmation.
    server.setReply("/remove", HostingTestAccount::json(R"({"error":"no_object"})"));
    controller->removeMediaFromServer(media, recorder);
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    EXPECT_EQ(recorder->removed, 0);
    ASSERT_EQ(recorder->errorList().size(), 1);
    EXPECT_TRUE(media->published());
    EXPECT_TRUE(media->live());

    // The blocking form ends on a failure as well.
    EXPECT_TRUE(controller->removeMediaFromServerBlocking(media, 20000));
    EXPECT_TRUE(media->published());
    // Appended requests wait for the one before them; a failed one still listed would skip this.
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));

    server.setReply("/remove", HostingTestAccount::json("{}"));
    controller->removeMediaFromServer(media, recorder);
    ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    EXPECT_EQ(recorder->removed, 1);
    // This was the third removal request, after the two refused ones, so the last one recorded is
    // the one that counts here.
    EXPECT_EQ(server.requestsTo("/remove").back().form().value("obj_name"), "old-name");
    EXPECT_FALSE(media->published());
    EXPECT_FALSE(media->live());
    EXPECT_TRUE(media->publishedURL().isEmpty());
}

TEST_F(MediaOperations, MembersReportTheirRefusals)
{
    // An upload for an item the server has not numbered yet.
    auto upload = UploadVideoOperation::uploadOperationFor(media, VideoEncoderOperation::encoderFor(media, VideoConversion::kTypeIPod));
    // The operations in this test are started directly, without a queue, so their errors are
    // expected as soon as start() returns. SetUp gives the item no number, which is what this one
    // refuses.
    upload->start();
    ASSERT_EQ(recorder->errorList().size(), 1);
    EXPECT_EQ(recorder->errorList()[0].localizedDescription(),
              "Cannot initialize an encoder with an object that has no OID yet. Give it an OID first");

    // A completion the server refuses: not live, the refusal reported, the owner still told.
    media->setPerformMetadataSync(false);
    media->updateOID(42);
    media->setMediaKey("k42");
    server.setReply("/uploaded", HostingTestAccount::json(R"({"error":"didnt_validate"})"));
    auto complete = MediaServerOperation::operationOn<CompleteUploadOperation>(media, media);
    complete->start();
    EXPECT_FALSE(media->live());
    // The completion is counted although it failed, so an owner must look at live() or at the
    // errors to learn how the upload ended.
    EXPECT_EQ(recorder->completed, 1);
    ASSERT_EQ(recorder->errorList().size(), 2);
    // The server's own error word is kept in userInfo, where code can compare it without reading
    // the message text.
    EXPECT_EQ(recorder->errorList()[1].userInfo.value(VMRUploaderErrorType).toString(), "didnt_validate");
    EXPECT_FALSE(media->published()); // a failure before the item was live unpublishes it

    // An item without object name gets no key.
    auto key = MediaServerOperation::operationOn<GetMediaKeyOperation>(media, media);
    key->start();
    EXPECT_EQ(recorder->errorList().size(), 3);
    EXPECT_EQ(recorder->errorList()[2].localizedDescription(), "Media must have a title before publishing.");
    // The refusal has to come before the network: asking with an empty name could create an object
    // on the server.
    EXPECT_TRUE(server.requestsTo("/media_object_for").empty());
}
