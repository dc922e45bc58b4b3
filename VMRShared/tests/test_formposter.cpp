/*
 * Exercises the form posters without leaving this machine: multipart bodies are compared byte for
 * byte, then sent to a fake server, a closed port or a local TLS server. generateFormData builds
 * the body and makeRequest sends it and answers a map, in which failures appear as status "error"
 * with a message. The plain HTTPPoster leaves the reply bytes in resultData, while StoreHTTPPoster
 * also reads them as a property list. Refused input and transport failures are checked apart,
 * since lastError stays null when no transfer was tried.
 */
#include "support/FakeStoreServer.h"
#include "HTTPPoster.h"
#include "StoreHTTPPoster.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Without a leading slash; the slash between host and path is added when the address is put
// together.
const QString kPath = QStringLiteral("store/unlock.php");

QVariantMap okReply() { return {{QStringLiteral("status"), QStringLiteral("OK")}}; }

// A loopback port that nothing listens on.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then reads
    // back which. As listen is never called, a connection to that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket address holds the port in network byte order.
    return ntohs(addr.sin_port);
}

struct FormCase {
    const char* name;
    QVariantMap values;
    QByteArray expected;
};

// Compares complete bodies, as a missing line break or dash would already make a receiver misread
// the parts.
TEST(FormData, BodiesForEachKindOfValue)
{
    const QByteArray textHead = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    // QVariantMap keeps its keys sorted, so b, a, c are sent as a, b, c. The value true is written
    // as 1, an empty form is just the closing line, and a list, which has no form text, leaves a
    // part without headers or content.
    const std::vector<FormCase> cases = {
        {"string", {{"x", "a"}},
         "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"x\"\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\na\r\n--0xKhTmLbOuNdArY--\r\n"},
        {"empty form", {}, "--0xKhTmLbOuNdArY--\r\n"},
        {"numbers and keys in order",
         {{"b", 42}, {"a", 1.5}, {"c", true}},
         "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"a\"\r\n" + textHead + "1.5\r\n"
         "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"b\"\r\n" + textHead + "42\r\n"
         "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"c\"\r\n" + textHead + "1\r\n"
         "--0xKhTmLbOuNdArY--\r\n"},
        {"UTF-8 text", {{"k", QString::fromUtf8("p\xc3\xa4\xe2\x82\xac")}},
         "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"k\"\r\n" + textHead
             + "p\xc3\xa4\xe2\x82\xac\r\n--0xKhTmLbOuNdArY--\r\n"},
        {"value that is no form value", {{"l", QVariantList{1, 2}}},
         "--0xKhTmLbOuNdArY\r\n\r\n--0xKhTmLbOuNdArY--\r\n"},
    };
    HTTPPoster poster;
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Receives the boundary that was really used. None of these values contains the standard
        // one, so it must come back unchanged.
        QString used;
        EXPECT_EQ(poster.generateFormData(c.values, kHTTPPosterBoundary, &used), c.expected);
        EXPECT_EQ(used, kHTTPPosterBoundary);
    }
    // Without a boundary no body can be built, and the answer is empty.
    EXPECT_TRUE(poster.generateFormData({{"x", "a"}}, QString()).isEmpty());
}

TEST(FormData, FileValueSendsTheWholeFileUnderItsName)
{
    QTemporaryDir dir;
    // The length is given because the first byte is zero and would otherwise end the text at once.
    // The bytes also hold a line break and dashes, which must pass through unchanged.
    const QByteArray bytes("\x00\x01\r\n--binary\xff", 13);
    QFile f(dir.filePath("clip one.mov"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closed first, so that the poster reads all the bytes from disk.
    f.close();
    HTTPPoster poster;
    // A file URL as value means the file's content. Only the last part of the path is sent as its
    // name, with the space kept. The boundary B stays in use, although the content has "--b" after
    // a line break: the comparison minds upper and lower case.
    EXPECT_EQ(poster.generateFormData({{"movie", QUrl::fromLocalFile(f.fileName())}}, "B"),
              "--B\r\nContent-Disposition: form-data; name=\"movie\"; filename=\"clip one.mov\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"
                  + bytes + "\r\n--B--\r\n");
}

TEST(FormData, HeaderBreakingKeysAndFileNamesAreRefused)
{
    QTemporaryDir dir;
    // A double quote is allowed in a file name here, but it would end the quoted filename in the
    // part's header.
    QFile f(dir.filePath("a\"b.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Put into the header as they are, these would add a header line, break the line, add a second
    // attribute, or end the file name early.
    const std::vector<QVariantMap> forms = {
        {{"a\r\nX-Injected: 1", "v"}},
        {{"a\nb", "v"}},
        {{"a\"; filename=\"x", "v"}},
        {{"file", QUrl::fromLocalFile(f.fileName())}},
    };
    FakeStoreServer server([](const FakeStoreServer::Request&) { return FakeStoreServer::plist(okReply()); });
    HTTPPoster poster(server.baseURL());
    for (const QVariantMap& form : forms) {
        SCOPED_TRACE(form.firstKey().toStdString());
        // generateFormData throws on such input, while makeRequest below turns the same refusal
        // into an error reply.
        try {
            poster.generateFormData(form, kHTTPPosterBoundary);
            ADD_FAILURE() << "accepted";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("HTTPPoster"));
            EXPECT_TRUE(e.reason().contains(QStringLiteral("line break or a double quote"))) << e.reason().toStdString();
        }
        const QVariantMap reply = poster.makeRequest(kPath, form);
        EXPECT_EQ(reply.value("status"), QStringLiteral("error"));
    }
    // The server saw none of the forms: they are refused before anything is sent.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(FormData, ABoundaryThatOccursInAPartIsReplaced)
{
    // Holds the complete closing line of the standard boundary. Sent under that boundary, the
    // value would end after "before" for the receiver.
    const QString value = QStringLiteral("before\r\n--0xKhTmLbOuNdArY--\r\nafter");
    HTTPPoster poster;
    QString used;
    const QByteArray body = poster.generateFormData({{"x", value}}, kHTTPPosterBoundary, &used);
    EXPECT_NE(used, kHTTPPosterBoundary);
    // The replacement is the standard boundary with something added, and both the opening and the
    // closing line must use it.
    EXPECT_TRUE(used.startsWith(kHTTPPosterBoundary));
    EXPECT_FALSE(value.contains(used));
    EXPECT_TRUE(body.startsWith("--" + used.toUtf8() + "\r\n"));
    EXPECT_TRUE(body.endsWith("\r\n--" + used.toUtf8() + "--\r\n"));

    // The receiver reads the value back whole, under the boundary the header names.
    FakeStoreServer server([](const FakeStoreServer::Request&) { return FakeStoreServer::plist(okReply()); });
    HTTPPoster sender(server.baseURL());
    // The plain poster does not read the reply, so success shows as a map without a status.
    EXPECT_EQ(sender.makeRequest(kPath, {{"x", value}, {"y", "z"}}).value("status"), QVariant());
    ASSERT_EQ(server.requests().size(), 1);
    const FakeStoreServer::Request r = server.requests().first();
    EXPECT_NE(r.headers.value("content-type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");
    EXPECT_EQ(r.fields(), (QMap<QString, QString>{{"x", value}, {"y", "z"}}));
}

class PosterAgainstFake : public ::testing::Test {
protected:
    // Replies in turn: the first request gets replies[0], and so on; the last one repeats.
    void serve(std::vector<FakeStoreServer::Reply> replies)
    {
        // The handler outlives this call, so it holds its own copy of the replies. With two of
        // them, requests 0, 1 and 2 get replies 0, 1 and 1. The list must not be empty, since
        // size() - 1 would then wrap around to a huge index.
        server_ = std::make_unique<FakeStoreServer>([this, replies](const FakeStoreServer::Request&) {
            const size_t i = std::min(served_++, replies.size() - 1);
            return replies[i];
        });
    }
    // The full address as the posters write it in their messages.
    QString url() const { return server_->baseURL() + "/" + kPath; }

    std::unique_ptr<FakeStoreServer> server_;
    // Counts the requests answered so far and so picks the next reply; atomic, so that the count
    // holds whichever thread runs the handler.
    std::atomic<size_t> served_{0};
};

TEST_F(PosterAgainstFake, SendsTheFormAndReadsThePropertyListReply)
{
    const QVariantMap answer{{"status", "OK"}, {"count", qint64(3)}, {"names", QVariantList{"a", "b"}}};
    serve({FakeStoreServer::plist(answer)});
    StoreHTTPPoster poster(server_->baseURL());
    const QVariantMap form{{"method", "requestMediaPublishingName"}, {"email", "me@example.com"}};
    const QVariantMap reply = poster.makeRequest(kPath, form);
    EXPECT_EQ(reply, answer);

    ASSERT_EQ(server_->requests().size(), 1);
    const FakeStoreServer::Request r = server_->requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/store/unlock.php");
    EXPECT_EQ(r.headers.value("content-type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");
    EXPECT_EQ(r.headers.value("user-agent"), "vmrHTTPPoster");
    EXPECT_EQ(r.headers.value("content-length"), QByteArray::number(r.body.size()));
    // Building the same form again gives the same bytes, so the body that arrived can be compared
    // with a second run of the generator.
    EXPECT_EQ(r.body, poster.generateFormData(form, kHTTPPosterBoundary));
    // The raw reply stays available after it has been read as a property list.
    EXPECT_EQ(poster.resultData(), FakeStoreServer::plist(answer).body);
}

TEST_F(PosterAgainstFake, AReplyThatIsNoPropertyListComesBackAsPayload)
{
    serve({FakeStoreServer::text("<html>Internal error</html>")});
    StoreHTTPPoster poster(server_->baseURL());
    const QVariantMap reply = poster.makeRequest(kPath, {{"x", "a"}});
    EXPECT_EQ(reply.value("status"), QStringLiteral("error"));
    EXPECT_EQ(reply.value("payload"), QStringLiteral("<html>Internal error</html>"));
    // The middle of the message is the parser's own explanation, so only the text before and after
    // it is fixed here.
    const QString message = reply.value("message").toString();
    EXPECT_TRUE(message.startsWith("Unable to convert received data to a property list. ")) << message.toStdString();
    EXPECT_TRUE(message.endsWith(". Data was: <html>Internal error</html>")) << message.toStdString();

    // The plain poster leaves the reply to its subclasses.
    HTTPPoster plain(server_->baseURL());
    EXPECT_EQ(plain.makeRequest(kPath, {}), QVariantMap());
    EXPECT_EQ(plain.resultData(), "<html>Internal error</html>");
}

TEST_F(PosterAgainstFake, AStallingServerTimesOutAndTheNextRequestIsClean)
{
    FakeStoreServer::Reply stall;
    stall.stall = true;
    serve({stall, FakeStoreServer::plist({{"status", "second"}})});
    StoreHTTPPoster poster(server_->baseURL());
    // Shortens the default of 30, as the first request is certain to run into the limit.
    poster.setTimeout(1);

    // The caller's own events go on while it waits.
    bool timerFired = false;
    // Can only fire during makeRequest if that call runs an event loop while it waits.
    QTimer::singleShot(50, [&] { timerFired = true; });
    const QVariantMap timedOut = poster.makeRequest(kPath, {{"n", 1}});
    EXPECT_TRUE(timerFired);
    // Compares the whole map, so a timeout brings nothing but status and message.
    EXPECT_EQ(timedOut, (QVariantMap{{"status", "error"},
                                     {"message", "Timed out while waiting for response to " + url()}}));

    // The same poster is used again: neither the timeout nor a late answer to the first request
    // may show in this reply.
    EXPECT_EQ(poster.makeRequest(kPath, {{"n", 2}}), (QVariantMap{{"status", "second"}}));
    EXPECT_EQ(server_->requests().size(), 2);
    // The abandoned transfer was closed by the poster before the late reply could be sent.
    EXPECT_EQ(server_->stalledClosedByClient(), 1);
}

TEST_F(PosterAgainstFake, AnOversizedReplyIsAnErrorAndPlainHttpStaysOnThisMachine)
{
    // One byte more than the 4194304 that are accepted, so the limit itself is what is tested.
    serve({FakeStoreServer::text(QByteArray(4 * 1024 * 1024 + 1, 'x'))});
    StoreHTTPPoster poster(server_->baseURL());
    const QVariantMap reply = poster.makeRequest(kPath, {{"x", "a"}});
    EXPECT_EQ(reply.value("status"), QStringLiteral("error"));
    // The address appears twice: once in the text of the size error and once in the general
    // wording around it. The part received so far is not handed on as payload.
    EXPECT_EQ(reply.value("message"), "Completed, but had error: The reply from " + url() + " is larger than 4194304 bytes with " + url());
    EXPECT_FALSE(reply.contains("payload"));

    // Refused by its address alone, before a transfer starts, which is why lastError stays null.
    // Names ending in .invalid are reserved and never resolve.
    HTTPPoster plain(QStringLiteral("http://forms.example.invalid"));
    EXPECT_EQ(plain.makeRequest(kPath, {{"x", "a"}}),
              (QVariantMap{{"status", "error"},
                           {"message", "Cannot post to http://forms.example.invalid/store/unlock.php: only https is used, "
                                       "and plain http only to this machine"}}));
    EXPECT_TRUE(plain.lastError().isNull());
}

TEST_F(PosterAgainstFake, ConnectionFailuresAndMissingHosts)
{
    const int port = closedPort();
    StoreHTTPPoster poster(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const QVariantMap reply = poster.makeRequest(kPath, {{"x", "a"}});
    EXPECT_EQ(reply.value("status"), QStringLiteral("error"));
    // What stands between the fixed beginning and the address comes from the failed transfer and
    // is left open.
    const QString message = reply.value("message").toString();
    EXPECT_TRUE(message.startsWith("Completed, but had error: ")) << message.toStdString();
    EXPECT_TRUE(message.endsWith(QStringLiteral(" with http://127.0.0.1:%1/store/unlock.php").arg(port)))
        << message.toStdString();
    // Here a transfer was tried, so lastError is set, unlike after a refusal.
    EXPECT_EQ(poster.lastError().domain, kHTTPPosterErrorDomain);

    // A poster without a host is a mistake of the caller and throws from makeRequest, instead of
    // giving an error reply as a network failure does.
    HTTPPoster nowhere;
    EXPECT_EQ(nowhere.timeout(), 30);
    try {
        nowhere.makeRequest(kPath, {});
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("HTTPPoster"));
        EXPECT_EQ(e.reason(), QStringLiteral("No host name specified - cannot perform post to store/unlock.php"));
    }
}

TEST(StorePoster, PlainHttpOnlyReachesLoopback)
{
    // The whole 127 block belongs to this machine, not just 127.0.0.1. The host is taken from a
    // QUrl, which removes the brackets around an IPv6 address.
    for (const char* host : {"127.0.0.1", "127.4.5.6", "localhost", "[::1]"})
        EXPECT_TRUE(StoreHTTPPoster::isLoopbackHost(QUrl(QStringLiteral("http://%1/").arg(host)).host())) << host;
    // Near misses: the first address after the 127 block, a name that merely begins like a
    // loopback address, an ordinary name, and a private address of some other machine.
    for (const char* host : {"128.0.0.1", "127.0.0.1.example.com", "example.com", "10.0.0.1"})
        EXPECT_FALSE(StoreHTTPPoster::isLoopbackHost(QUrl(QStringLiteral("http://%1/").arg(host)).host())) << host;

    StoreHTTPPoster poster(QStringLiteral("http://store.example.invalid"));
    const QVariantMap reply = poster.makeRequest(kPath, {{"password", "secret"}});
    EXPECT_EQ(reply.value("status"), QStringLiteral("error"));
    // The store poster has a wording of its own for this refusal. No transfer is tried, so the
    // password in the form is not sent.
    EXPECT_EQ(reply.value("message"),
              QStringLiteral("Refusing to send to http://store.example.invalid/store/unlock.php: the store service is "
                             "reached over https only"));
    EXPECT_TRUE(poster.lastError().isNull());
}

TEST(StorePoster, HttpsChecksTheServerCertificate)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        GTEST_SKIP() << "no openssl program for a TLS server";
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    // Makes a certificate that is signed with its own key and lasts one day. The key has no
    // passphrase, so the server can start without asking for one.
    make.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1", "-batch"});
    ASSERT_TRUE(make.waitForFinished());
    ASSERT_EQ(make.exitCode(), 0) << make.readAll().toStdString();
    // A TLS server on loopback whose certificate nobody vouches for.
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 lets the system choose, and the server prints the choice in its ACCEPT line. It ends
    // by itself after one connection.
    server.start(openssl, {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www", "-naccept", "1"});
    QString port;
    QByteArray seen;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Output may arrive in pieces, so it is collected and searched as a whole each time. The
        // wait also ends if the server has stopped; the port is then empty, and the check below
        // shows what it printed.
        seen += server.readAll();
        port = QRegularExpression("ACCEPT 127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(seen)).captured(1);
        return !port.isEmpty() || server.state() == QProcess::NotRunning;
    }));
    ASSERT_FALSE(port.isEmpty()) << seen.toStdString();

    StoreHTTPPoster poster("https://127.0.0.1:" + port);
    const QVariantMap reply = poster.makeRequest(kPath, {{"x", "a"}});
    EXPECT_EQ(reply.value("status"), QStringLiteral("error"));
    // The wording matters: it shows that the connection was made and then given up over the
    // certificate, not that the server could not be reached.
    EXPECT_TRUE(reply.value("message").toString().startsWith("Completed, but had error: SSL certificate problem"))
        << reply.value("message").toString().toStdString();
    // The server may or may not have ended after its one connection. Waiting makes sure that it is
    // gone before the QProcess object is destroyed.
    server.kill();
    server.waitForFinished();
}

} // namespace
