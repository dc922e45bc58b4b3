// The storage upload against the loopback fake: the target request, the form the storage service
// receives, its refusals, cancels, the size limit and the proxy choice.

#include "support/FakeHostingServer.h"
#include "VMRUploader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <thread>

namespace {

// Counts the two end callbacks, so a test can see that an upload reports one of them and not both.
// The tests read the plain ints straight after uploadFile, so the callbacks must have run by the
// time it returns.
class Outcome : public VMRUploaderFeedback {
public:
    int finished = 0, failed = 0;
    void uploadFinished(VMRUploader*) override { ++finished; }
    void uploadFailed(VMRUploader*) override { ++failed; }
};

// The server names the object "Movie_2" while the fixture sets "Movie", which lets a test see that
// the uploader takes over the server's name.
const QByteArray kTarget = R"({"obj_name":"Movie_2","policy":"cG9saWN5","AWSAccessKeyId":"AKID","signature":"c2ln","key":"pub/Movie_2.ipad.m4v"})";

// Member order matters: the uploader keeps a pointer to outcome, so outcome is declared first and
// destroyed later. One fake plays both services, with commands arriving under /api/ and the
// storage post at "/".
class StorageUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // Both hosts are class-wide settings. They are made from the running server's address and
        // port, so start() has to come first.
        VMRUploader::setDefaultMediaServerHost(server.baseUrl() + "/api/");
        VMRUploader::setDefaultMediaServerS3Host(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        uploader.setDelegate(&outcome);
        uploader.setMediaKey("k1");
        uploader.setObjectName("Movie");
        movie = dir.filePath("Demo.ipad.m4v");
        QFile f(movie);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Writes 1000 bytes that repeat A to Z, so the size is known and the content is easy to
        // find in a request body. The file is closed when f leaves scope, before a test uploads
        // it.
        for (int i = 0; i < 1000; ++i)
            f.putChar(char('A' + i % 26));
    }
    void TearDown() override
    {
        // The hosts are static and outlive the fixture. Without this reset, a later test would
        // inherit the address of a server that is gone.
        VMRUploader::setDefaultMediaServerHost({});
        VMRUploader::setDefaultMediaServerS3Host({});
    }
    FakeHostingServer server;
    Outcome outcome;
    VMRUploader uploader{"pub", "secret"};
    QTemporaryDir dir;
    QString movie;
};

} // namespace

TEST_F(StorageUpload, TargetThenFormPostToStorage)
{
    server.setReply("/api/s3_target_for", FakeReply{200, kTarget});
    // The storage answers 204 with no body, so success has to be judged by the status alone.
    server.setReply("/", FakeReply{204, {}});
    uploader.uploadFile(movie, ".ipad.m4v");
    EXPECT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_TRUE(uploader.error().isNull()) << uploader.error().description().toStdString();
    EXPECT_EQ(uploader.objectName(), "Movie_2");

    ASSERT_EQ(server.requestsTo("/api/s3_target_for").size(), 1u);
    const auto target = server.requestsTo("/api/s3_target_for")[0].form();
    EXPECT_EQ(target.value("key"), "k1");
    EXPECT_EQ(target.value("replace_if_necessary"), "1");
    EXPECT_EQ(target.value("extension"), ".ipad.m4v");
    EXPECT_EQ(target.value("obj_size"), "1000");

    ASSERT_EQ(server.requestsTo("/").size(), 1u);
    const auto post = server.requestsTo("/")[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_TRUE(post.headers.value("content-type").startsWith("multipart/form-data"));
    const QByteArray& b = post.body;
    // Each part must start after the previous one. A part that is missing gives -1, which is never
    // greater than last, so it fails too. The order matters because S3 ignores form fields that
    // come after the file.
    qsizetype last = -1;
    for (const char* part : {"name=\"policy\"\r\n\r\ncG9saWN5", "name=\"AWSAccessKeyId\"\r\n\r\nAKID", "name=\"signature\"\r\n\r\nc2ln",
                             "name=\"key\"\r\n\r\npub/Movie_2.ipad.m4v", "name=\"file\"; filename=\"Demo.ipad.m4v\""}) {
        const qsizetype at = b.indexOf(part);
        EXPECT_GT(at, last) << part;
        last = at;
    }
    // Thirty bytes that run past Z into the next ABCD show that the file's content was sent, not
    // just its name.
    EXPECT_TRUE(b.contains("ABCDEFGHIJKLMNOPQRSTUVWXYZABCD"));
}

TEST_F(StorageUpload, OnlyA2xxAnswerIsSuccess)
{
    // Both refusals must give the same error type and text, whether the storage explains itself in
    // XML or sends an empty body. The 201 case shows that success is not tied to 204.
    struct Case {
        FakeReply reply;
        bool ok;
    } cases[] = {
        {FakeReply{403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>", "application/xml"}, false},
        {FakeReply{500, {}}, false},
        {FakeReply{201, "<PostResponse><Key>pub/Movie_2.ipad.m4v</Key></PostResponse>", "application/xml"}, true},
    };
    server.setReply("/api/s3_target_for", FakeReply{200, kTarget});
    for (const auto& c : cases) {
        // Sets the counts back to zero in place. The uploader still points at the same object, so
        // the delegate need not be set again.
        outcome = {};
        server.setReply("/", c.reply);
        uploader.uploadFile(movie, ".ipad.m4v");
        EXPECT_EQ(outcome.finished, c.ok ? 1 : 0) << c.reply.status;
        EXPECT_EQ(outcome.failed, c.ok ? 0 : 1) << c.reply.status;
        if (!c.ok) {
            EXPECT_EQ(uploader.error().userInfo.value(VMRUploaderErrorType).toString(), VMRUploaderStorage);
            EXPECT_EQ(uploader.error().localizedDescription(), "Error publishing media to velmarook Tandrel.");
        }
    }
}

// Each step here must fail before anything is posted to the storage, which the last check confirms
// for all of them together.
TEST_F(StorageUpload, RefusedBeforeAnyTransfer)
{
    // No signature in the target.
    server.setReply("/api/s3_target_for", FakeReply{200, R"({"policy":"p","AWSAccessKeyId":"a","key":"k"})"});
    uploader.uploadFile(movie, ".m4v");
    // The target parses and carries no error value, yet one absent field is enough to stop the
    // upload, and the message names that field.
    EXPECT_EQ(uploader.error().localizedDescription(), "The key 'signature' does not exist in the upload parameters");
    EXPECT_EQ(outcome.failed, 1);

    // No media key, no file, no server target.
    VMRUploader noKey("pub", "secret");
    // A separate uploader is needed because the fixture's already has a media key.
    noKey.uploadFile(movie, ".m4v");
    EXPECT_EQ(noKey.error().localizedFailureReason(), "No media key is set on the object. Cannot upload until mediaObjectfor done first.");
    uploader.uploadFile(dir.filePath("missing.m4v"), ".m4v");
    EXPECT_EQ(uploader.error().userInfo.value(VMRUploaderErrorType).toString(), VMRUploaderInvalidFile);
    server.setReply("/api/s3_target_for", FakeReply{200, R"({"error":"too_much_stored"})"});
    uploader.uploadFile(movie, ".m4v");
    // The server's own error value is passed on unchanged as the error type.
    EXPECT_EQ(uploader.error().userInfo.value(VMRUploaderErrorType).toString(), "too_much_stored");
    // The three counted failures are the target without a signature, the missing file and the
    // server's refusal.
    EXPECT_EQ(outcome.failed, 3); // the uploader without a key has no delegate
    EXPECT_TRUE(server.requestsTo("/").empty());
}

TEST_F(StorageUpload, CancelBeforeTheTransferIsKept)
{
    FakeReply slow{200, kTarget};
    // The delay keeps uploadFile waiting for its target long enough for the other thread to
    // cancel.
    slow.delayMs = 300;
    server.setReply("/api/s3_target_for", slow);
    // The storage would accept the post, so a lost cancel would show up as a finished upload.
    server.setReply("/", FakeReply{204, {}});
    std::thread canceller([this] {
        // Waits until the target request has arrived, so the cancel falls inside a running upload
        // and not before it.
        while (server.requestsTo("/api/s3_target_for").empty())
            std::this_thread::yield();
        uploader.cancelUpload();
    });
    uploader.uploadFile(movie, ".m4v");
    // The thread uses the fixture's members, so it must end before the test does.
    canceller.join();
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.finished, 0);
    EXPECT_TRUE(uploader.error().isNull()); // a user's cancel is no error
    EXPECT_TRUE(server.requestsTo("/").empty());
}

TEST_F(StorageUpload, FiveGigabytesAtMost)
{
    const QString big = dir.filePath("big.m4v");
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The limit itself is still allowed: 5 * 1024 * 1024 * 1024 = 5368709120 bytes, the obj_size
    // expected below. That number does not fit in 32 bits, so the check also covers the width of
    // the size.
    ASSERT_TRUE(f.resize(VMRUploader::kMaximumUploadSize)); // sparse
    f.close();
    server.setReply("/api/s3_target_for", FakeReply{200, R"({"error":"object_too_large"})"});
    uploader.uploadFile(big, ".m4v");
    // A file of exactly the limit gets as far as asking the server, whose refusal then ends the
    // upload without sending gigabytes.
    ASSERT_EQ(server.requestsTo("/api/s3_target_for").size(), 1u);
    EXPECT_EQ(server.requestsTo("/api/s3_target_for")[0].form().value("obj_size"), "5368709120");

    ASSERT_TRUE(f.resize(VMRUploader::kMaximumUploadSize + 1));
    uploader.uploadFile(big, ".m4v");
    // One byte more is refused locally: the count of target requests stays at one.
    EXPECT_EQ(server.requestsTo("/api/s3_target_for").size(), 1u);
    EXPECT_TRUE(uploader.error().localizedFailureReason().contains("5GB or less"));
    EXPECT_EQ(uploader.error().userInfo.value(VMRUploaderErrorType).toString(), VMRUploaderObjectTooLarge);
}

TEST(StorageProxy, ChosenFromTheEnvironment)
{
    // An https_proxy wins over a socks_proxy, and both SOCKS spellings become socks5h, which
    // leaves name lookup to the proxy. The no_proxy entry ".example" matches bucket.example by its
    // ending, and a loopback host is reached directly even with a proxy set.
    struct Case {
        QMap<QString, QString> env;
        QString host;
        QString proxy;
        bool socks;
    } cases[] = {
        {{{"socks_proxy", "10.0.0.1:1080"}}, "bucket.example", "socks5h://10.0.0.1:1080", true},
        {{{"ALL_PROXY", "socks5://10.0.0.1:1080"}}, "bucket.example", "socks5h://10.0.0.1:1080", true},
        {{{"https_proxy", "http://10.0.0.2:3128"}, {"socks_proxy", "10.0.0.1:1080"}}, "bucket.example", "http://10.0.0.2:3128", false},
        {{{"https_proxy", "http://10.0.0.2:3128"}, {"no_proxy", ".example"}}, "bucket.example", "", false},
        {{{"https_proxy", "http://10.0.0.2:3128"}}, "127.0.0.1:9000", "", false},
        {{}, "bucket.example", "", false},
    };
    for (const auto& c : cases) {
        // Starts at false for each case, so a true left from an earlier case cannot carry over.
        bool socks = false;
        EXPECT_EQ(VMRUploader::proxyFor(c.host, true, c.env, &socks), c.proxy) << c.host.toStdString();
        EXPECT_EQ(socks, c.socks);
    }
}

TEST(StorageProxy, CurlCodeTexts)
{
    // The numbers are libcurl result codes: 6 for a failed name lookup, 7 for a failed connection,
    // 1 for an unsupported protocol.
    EXPECT_EQ(VMRUploader::curlCodeToDescription(6), "Couldn't resolve host. The given remote host was not resolved.");
    EXPECT_EQ(VMRUploader::curlCodeToDescription(7), "Failed to connect() to host or proxy.");
    EXPECT_EQ(VMRUploader::curlCodeToDescription(1), "Unsupported protocol");
    // A code without a text of its own still gives a message, with the number in it for the log.
    EXPECT_EQ(VMRUploader::curlCodeToDescription(9999), "(unknown. We don't know what code 9999 means)");
}
