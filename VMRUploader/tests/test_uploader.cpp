// The media-server client against the loopback fake hosting service: commands on the wire, the
// server's error values, the endpoint rules and the availability check.

#include "support/FakeHostingServer.h"
#include "VMRUploader.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Counts failures only; the commands tested here do not upload a file.
class Feedback : public VMRUploaderFeedback {
public:
    int failed = 0;
    void uploadFailed(VMRUploader*) override { ++failed; }
};

// The default host is static, so it is set for each test and cleared again afterwards. The
// delegate is declared before the uploader that points to it.
class MediaServerClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        VMRUploader::setDefaultMediaServerHost(server.baseUrl() + "/api/");
        uploader.setDelegate(&feedback);
    }
    void TearDown() override { VMRUploader::setDefaultMediaServerHost({}); }
    static FakeReply json(const QByteArray& body, int status = 200) { return FakeReply{status, body}; }
    FakeHostingServer server;
    Feedback feedback;
    // The space in the name makes escaping visible in every request that carries it.
    VMRUploader uploader{"pub name", "secret"};
};

} // namespace

TEST_F(MediaServerClient, ServerErrorValuesBecomeErrors)
{
    const QString cantReach = "No Internet connection : We could not contact the publishing server. Are you sure you are connected to "
                              "the Internet? If there is a problem with the server itself this will be resolved soon...";
    // The cases are an error value the client knows, one it does not know and therefore quotes in
    // the text, an HTTP 500 whose body is not JSON, and a connection closed without an answer.
    struct Case {
        FakeReply reply;
        QString type, description;
    } cases[] = {
        {json(R"({"error":"namespace_collision"})"), "namespace_collision",
         "Name used already : You already have a file of that name being served. Please either change the name of this file or remove the "
         "old one first."},
        {json(R"({"error":"fancy_new"})"), "fancy_new",
         "Protocol error : Something funny happened and the server gave an error I've never heard before. [fancy_new]"},
        {json("<html>oops</html>", 500), "server_ill",
         "Server failure : Our server failed while being accessed. Sorry about this, an administrator has been informed and will deal with "
         "it ASAP."},
        {FakeReply{200, {}, {}, FakeReply::Close}, "no_connectivity", cantReach},
    };
    for (const auto& c : cases) {
        server.setReply("/api/change_username", c.reply);
        EXPECT_FALSE(uploader.changeUsernameTo("new name")) << c.type.toStdString();
        EXPECT_EQ(uploader.error().domain, VMRUploaderErrorDomain);
        EXPECT_EQ(uploader.error().userInfo.value(VMRUploaderErrorType).toString(), c.type);
        EXPECT_EQ(uploader.error().localizedDescription(), c.description);
        // The password is never kept in an error that may be logged.
        EXPECT_FALSE(uploader.error().description().contains("secret"));
    }
    // Four refused changes must leave the name as it was.
    EXPECT_EQ(uploader.publishName(), "pub name");
    server.setReply("/api/change_username", json("{}"));
    EXPECT_TRUE(uploader.changeUsernameTo("new name"));
    EXPECT_EQ(uploader.publishName(), "new name");
    const auto sent = server.requestsTo("/api/change_username").back().form();
    // The request still identifies the user by the old name, since the uploader takes the new one
    // only after the server has agreed.
    EXPECT_EQ(sent.value("username"), "pub name");
    EXPECT_EQ(sent.value("new_username"), "new name");
}

TEST_F(MediaServerClient, ParameterValuesAreEscapedKeysAreNot)
{
    server.setReply("/api/replace_metadata", json("{}"));
    // Holds the characters that would split or alter a form body, quotes and a backslash, and a
    // letter that takes two bytes in UTF-8.
    const QString name = QString::fromUtf8("a b+&=;'\"\\é");
    EXPECT_TRUE(uploader.replaceMetadataFor(name, {{"title", "T & T"}}));
    const auto req = server.requestsTo("/api/replace_metadata").back();
    EXPECT_EQ(req.method, "POST");
    // Spaces become %20, and the plus sign becomes %2B because a form decoder would read a bare
    // one as a space. The é is sent as its two UTF-8 bytes, %C3%A9. The JSON is left out here and
    // compared after parsing, so its layout does not matter.
    EXPECT_TRUE(req.body.startsWith("username=pub%20name&password=secret&obj_name=a%20b%2B%26%3D%3B%27%22%5C%C3%A9&metadata="))
        << req.body.toStdString();
    EXPECT_EQ(req.form().value("obj_name"), name);
    EXPECT_EQ(QJsonDocument::fromJson(req.form().value("metadata").toUtf8()).object().value("title").toString(), "T & T");
    EXPECT_EQ(asQuotedString({}), QString());
}

TEST_F(MediaServerClient, MediaObjectNeedsKeyAndOid)
{
    // Without an object name the call fails before a request is made; this still counts as a
    // failure for the delegate.
    EXPECT_EQ(uploader.mediaObjectFor(), 0);
    EXPECT_EQ(uploader.error().localizedFailureReason(), "no 'objectName' specified, must have one before we can do a media_object_for call");
    uploader.setObjectName("Movie");
    // Both fields must be present and usable: an empty key is treated like a missing one, and the
    // oid must be positive and fit in 32 bits. 4294967296 is 2 to the power of 32, one more than
    // the largest such number.
    struct Case {
        QByteArray body;
        long oid;
        QString reason;
    } cases[] = {
        {R"({"key":"","oid":3})", 0, "no 'key' response returned by media_object_for"},
        {R"({"key":"k1"})", 0, "no 'oid' response returned by media_object_for"},
        {R"({"key":"k1","oid":-1})", 0, "no valid 'oid' response returned by media_object_for"},
        {R"({"key":"k1","oid":4294967296})", 0, "no valid 'oid' response returned by media_object_for"},
        {R"({"key":"k1","oid":42})", 42, {}},
    };
    for (const auto& c : cases) {
        server.setReply("/api/media_object_for", json(c.body));
        EXPECT_EQ(uploader.mediaObjectFor(), c.oid) << c.body.toStdString();
        // For the last case the expected reason is empty, so a successful call must also clear the
        // error left by the one before it.
        EXPECT_EQ(uploader.error().localizedFailureReason(), c.reason);
    }
    EXPECT_EQ(uploader.mediaKey(), "k1");
    // One failure for the missing name and four for the bad answers.
    EXPECT_EQ(feedback.failed, 5);
    server.setReply("/api/media_object_for", json("not json"));
    EXPECT_EQ(uploader.mediaObjectFor(), 0);
    EXPECT_EQ(uploader.error().localizedDescription(), "JSON Error");
    // An answer that cannot be parsed despite status 200 is an internal error, unlike the HTTP 500
    // case, which gives server_ill.
    EXPECT_EQ(uploader.error().userInfo.value(VMRUploaderErrorType).toString(), VMRUploaderInternal);
}

TEST_F(MediaServerClient, ListRenameAndComplete)
{
    server.setReply("/api/list", json(R"({"objects":[{"oid":1}],"s3host":"s3"})"));
    EXPECT_EQ(uploader.listOfServerObjects().size(), 1);
    ASSERT_EQ(server.requestsTo("/api/list").size(), 1u);
    const auto req = server.requestsTo("/api/list").back();
    EXPECT_EQ(req.method, "GET");
    // The whole query is compared, so this also shows that the password is not put into the
    // address of a GET request. The fake gives the query decoded.
    EXPECT_EQ(req.query, "username=pub name");

    VMRUploader noPassword("pub", QString());
    EXPECT_TRUE(noPassword.list().isEmpty());
    EXPECT_EQ(noPassword.error().userInfo.value(VMRUploaderErrorType).toString(), VMRUploaderDidntValidate);
    // The uploader without a password is refused locally: the number of requests has not changed.
    EXPECT_EQ(server.requestsTo("/api/list").size(), 1u);

    server.setReply("/api/rename", json(R"({"url":"https://media.example/pub/Movie_2"})"));
    EXPECT_TRUE(uploader.renameObject("Movie", "Movie 2"));
    // The address comes from the server's answer and is not put together from the new name.
    EXPECT_EQ(uploader.url(), "https://media.example/pub/Movie_2");

    uploader.setMediaKey("k1");
    server.setReply("/api/uploaded", json(R"({"url":"https://media.example/pub/Movie"})"));
    QImage poster(64, 48, QImage::Format_RGB32);
    poster.fill(Qt::red);
    EXPECT_TRUE(uploader.completeUpload({{"title", "Movie"}, {"version", 3}}, poster));
    const auto form = server.requestsTo("/api/uploaded").back().form();
    EXPECT_EQ(form.value("key"), "k1");
    EXPECT_EQ(QJsonDocument::fromJson(form.value("metadata").toUtf8()).object().value("version").toInt(), 3);
    // The poster travels as Base64 text in a form field. Only its size is compared after decoding,
    // since JPEG does not keep pixel values exactly.
    QByteArray jpeg = QByteArray::fromBase64(form.value("poster").toLatin1());
    QBuffer buf(&jpeg);
    QImageReader reader(&buf, "JPEG");
    EXPECT_EQ(reader.read().size(), QSize(64, 48));
    EXPECT_EQ(uploader.url(), "https://media.example/pub/Movie");
}

TEST_F(MediaServerClient, EndpointsAreHttpsOrLoopback)
{
    // Plain http is accepted for a loopback address alone, and ftp not even there. A refused
    // address gives empty URLs. The public URL drops the path but keeps the port.
    struct Case {
        QString url, accepted, publicUrl;
    } cases[] = {
        {"https://media.example/api", "https://media.example/api", "https://media.example"},
        {"http://media.example/api", "", ""},
        {"ftp://127.0.0.1/", "", ""},
        {"http://127.0.0.1:8123/api", "http://127.0.0.1:8123/api", "http://127.0.0.1:8123"},
    };
    for (const auto& c : cases) {
        VMRUploader::setDefaultMediaServerHost(c.url);
        EXPECT_EQ(VMRUploader::mediaServerURL(), c.accepted) << c.url.toStdString();
        EXPECT_EQ(VMRUploader::mediaServerPublicURL(), c.publicUrl);
    }
    VMRUploader::setDefaultMediaServerHost({});
    // With no host set, calls fail at once, and the fake, which is still running, must see no
    // request.
    EXPECT_FALSE(VMRUploader::mediaServerHostIsAvailable());
    EXPECT_FALSE(uploader.remove("Movie"));
    EXPECT_TRUE(server.requests().empty());
    // A publishing name is required: an empty one makes the constructor throw, so such an uploader
    // cannot exist.
    EXPECT_THROW(VMRUploader("", "x"), VMRException);
}

TEST_F(MediaServerClient, AvailabilityIsCachedOnlyWhenPositive)
{
    // Set without /api/, so the check arrives at /can_upload directly.
    VMRUploader::setDefaultMediaServerHost(server.baseUrl());
    server.setReply("/can_upload", FakeReply{500, "down"});
    EXPECT_FALSE(VMRUploader::mediaServerHostIsAvailable());
    EXPECT_FALSE(VMRUploader::mediaServerHostIsAvailable());
    // Two failed checks make two requests: a server that was down is asked again, so its return is
    // noticed.
    EXPECT_EQ(server.requestsTo("/can_upload").size(), 2u);
    server.setReply("/can_upload", FakeReply{200, "yes"});
    EXPECT_TRUE(VMRUploader::mediaServerHostIsAvailable());
    EXPECT_TRUE(VMRUploader::mediaServerHostIsAvailable());
    // Only one request is added for two positive answers, as the second comes from the cache.
    EXPECT_EQ(server.requestsTo("/can_upload").size(), 3u);
    EXPECT_EQ(server.requestsTo("/can_upload").back().query, "username=foo");
}
