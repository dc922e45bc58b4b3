/*
 * Checks HttpRequest from both ends of an exchange: the HttpReply that perform() returns, and the
 * requests a FakeStoreServer recorded. Each server gets a handler that answers with text or,
 * through stalling(), not at all. As perform() blocks its thread, cancelling is done from a
 * callback or a second thread, which watches the server's request count to know that the exchange
 * is under way.
 */
#include "HttpRequest.h"

#include "support/FakeStoreServer.h"

#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The server takes the request and then stays silent, which leaves the ending to the client: a
// cancel or a time-out.
FakeStoreServer::Reply stalling()
{
    FakeStoreServer::Reply r;
    r.stall = true;
    return r;
}

} // namespace

TEST(HttpRequest, PlainHttpIsRefusedBeyondThisMachineBeforeAnyConnection)
{
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a", true},  {"http://127.0.0.1:8080/a", true}, {"http://127.9.8.7/", true},
        {"http://[::1]:80/", true},       {"http://localhost/", true},       {"http://LocalHost/", true},
        {"http://example.com/a", false},  {"http://128.0.0.1/", false},      {"http://127.0.0.1.example.com/", false},
        {"http://127.0.0.256/", false},   {"ftp://127.0.0.1/", false},       {"file:///etc/passwd", false},
        {"https:///nohost", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpRequest::allows(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;

    // A name that cannot be resolved shows that no lookup, let alone a connection, was tried.
    HttpRequest request(QUrl(QStringLiteral("http://store.example.invalid/form")));
    request.setBody("secret=1");
    const HttpReply reply = request.perform();
    EXPECT_EQ(reply.outcome, HttpReply::Refused);
    // Zero shows that libcurl reported nothing; a failed lookup would have ended as Failed with
    // libcurl's own code.
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.error, QStringLiteral("The address http://store.example.invalid/form is refused: only https is "
                                          "used, and plain http only to this machine"));
}

TEST(HttpRequest, SendsTheCallersRequestAndReadsTheWholeReply)
{
    FakeStoreServer server([](const FakeStoreServer::Request&) { return FakeStoreServer::text("the reply"); });
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("attachment.txt"));
    {
        // The block closes the file, so its bytes are flushed before libcurl reads it by path.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("file bytes");
    }

    HttpRequest get(QUrl(server.baseURL() + QStringLiteral("/list?user=a")));
    get.addHeader("Cache-Control: no-cache");
    get.setUserAgent("tester");
    const HttpReply got = get.perform();
    ASSERT_TRUE(got.completed()) << got.error.toStdString();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "the reply");
    EXPECT_EQ(got.contentLength, 9);
    EXPECT_EQ(got.header("content-type"), "application/xml");

    HttpRequest post(QUrl(server.baseURL() + QStringLiteral("/post")));
    post.setBody("a=1&b=2");
    EXPECT_TRUE(post.perform().completed());

    HttpRequest form(QUrl(server.baseURL() + QStringLiteral("/form")));
    form.addFormField("name", "value");
    form.addFormFile("file", file);
    EXPECT_TRUE(form.perform().completed());

    // The requests ran one after another, so the list holds get, post and form in that order; its
    // size is asserted first because the indexing below relies on it.
    const QList<FakeStoreServer::Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/list?user=a");
    EXPECT_EQ(seen[0].headers.value("cache-control"), "no-cache");
    EXPECT_EQ(seen[0].headers.value("user-agent"), "tester");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "a=1&b=2");
    EXPECT_FALSE(seen[1].headers.contains("expect"));
    EXPECT_EQ(seen[2].fields().value(QStringLiteral("name")), QStringLiteral("value"));
    EXPECT_TRUE(seen[2].body.contains("filename=\"attachment.txt\""));
    EXPECT_TRUE(seen[2].body.contains("file bytes"));

    // libcurl reads form files itself, so a missing one shows up only in perform(); the server's
    // count stays at the three requests above.
    HttpRequest missing(QUrl(server.baseURL() + QStringLiteral("/form")));
    missing.addFormFile("file", dir.filePath(QStringLiteral("gone.txt")));
    const HttpReply unread = missing.perform();
    EXPECT_EQ(unread.outcome, HttpReply::Failed);
    EXPECT_EQ(server.requests().size(), 3);
}

TEST(HttpRequest, AReplyBeyondTheCapIsNotKept)
{
    // 262144 bytes: far over the caps of 1000 and 10 below, yet under the 16 MiB default.
    const QByteArray big(256 * 1024, 'x');
    FakeStoreServer server([&big](const FakeStoreServer::Request&) { return FakeStoreServer::text(big); });
    const QUrl url(server.baseURL() + QStringLiteral("/big"));

    HttpRequest capped(url);
    capped.setReplyLimit(1000);
    const HttpReply tooLarge = capped.perform();
    EXPECT_EQ(tooLarge.outcome, HttpReply::TooLarge);
    EXPECT_TRUE(tooLarge.body.isEmpty());
    EXPECT_EQ(tooLarge.error, QStringLiteral("The reply from %1 is larger than 1000 bytes").arg(url.toString()));

    HttpRequest truncated(url);
    // Truncate reads the remaining 261144 bytes and drops them, so the exchange still completes,
    // with the first 1000 kept.
    truncated.setReplyLimit(1000, HttpRequest::Overflow::Truncate);
    const HttpReply head = truncated.perform();
    EXPECT_TRUE(head.completed());
    EXPECT_EQ(head.body, big.left(1000));

    HttpRequest whole(url);
    // A cap equal to the body's size is enough: only going past it fails.
    whole.setReplyLimit(big.size());
    EXPECT_EQ(whole.perform().body, big);

    // A sink takes the body as it comes, whatever its size, and may stop it.
    qsizetype sunk = 0;
    long statusSeen = 0;
    HttpRequest sunkRequest(url);
    sunkRequest.setReplyLimit(10);
    sunkRequest.setReplySink([&](QByteArrayView data) {
        // Read here because the status is available only inside the callbacks.
        statusSeen = sunkRequest.responseStatus();
        sunk += data.size();
        return true;
    });
    EXPECT_TRUE(sunkRequest.perform().completed());
    EXPECT_EQ(sunk, big.size());
    EXPECT_EQ(statusSeen, 200);

    HttpRequest stopped(url);
    stopped.setReplySink([](QByteArrayView) { return false; });
    // A sink that returns false gives Failed; Cancelled is for the progress and waiting callbacks
    // and the switch.
    EXPECT_EQ(stopped.perform().outcome, HttpReply::Failed);
}

TEST(HttpRequest, TheProgressOrWaitingCallbackCancelsAnUnansweredRequest)
{
    FakeStoreServer server([](const FakeStoreServer::Request&) { return stalling(); });
    const QUrl url(server.baseURL() + QStringLiteral("/slow"));

    // Each callback stops the exchange once the server holds the request it will never answer.
    HttpRequest byProgress(url);
    // True while the server has seen nothing, false from its first request on. The callback also
    // runs when no bytes move, so the silent server cannot hold it off.
    byProgress.setProgress([&](const HttpProgress&) { return server.requests().size() < 1; });
    const HttpReply cancelled = byProgress.perform();
    EXPECT_EQ(cancelled.outcome, HttpReply::Cancelled);
    EXPECT_EQ(cancelled.code, HttpReply::kCancelledCode);
    EXPECT_EQ(cancelled.error, QStringLiteral("The transfer was cancelled"));

    HttpRequest byWaiting(url);
    // The server already counts the request of byProgress, so this one has arrived when the count
    // reaches 2.
    byWaiting.setWhileWaiting([&] { return server.requests().size() < 2; }, 10);
    EXPECT_EQ(byWaiting.perform().outcome, HttpReply::Cancelled);
    EXPECT_EQ(server.requests().size(), 2);
}

TEST(HttpRequest, ACancelFromAnotherThreadEndsARequestThatWaitsOnASilentServer)
{
    FakeStoreServer server([](const FakeStoreServer::Request&) { return stalling(); });
    const QUrl url(server.baseURL() + QStringLiteral("/silent"));
    auto cancel = std::make_shared<HttpCancel>();
    HttpRequest request(url);
    // Without the cancel the exchange would last until this limit, and end TimedOut.
    request.setTimeoutMs(10 * 60 * 1000);
    request.setCancel(cancel);
    // Waiting until the server holds the request makes the cancel hit perform() in mid-wait, not
    // before it starts.
    std::thread canceller([&] {
        while (server.requests().isEmpty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel->cancel();
    });
    const HttpReply reply = request.perform();
    canceller.join();
    EXPECT_EQ(reply.outcome, HttpReply::Cancelled);
    EXPECT_EQ(reply.code, HttpReply::kCancelledCode);

    // A switch once thrown ends the next request before anything is sent.
    HttpRequest later(url);
    later.setCancel(cancel);
    EXPECT_EQ(later.perform().outcome, HttpReply::Cancelled);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST(HttpRequest, AServerThatAcceptsButNeverAnswersTimesOut)
{
    FakeStoreServer server([](const FakeStoreServer::Request&) { return stalling(); });
    const QUrl url(server.baseURL() + QStringLiteral("/never"));
    // The first pass limits the whole exchange to 300 ms, the second allows one second without a
    // byte; both must end as TimedOut, with status 0 as no response came.
    for (const bool overall : {true, false}) {
        HttpRequest request(url);
        if (overall)
            request.setTimeoutMs(300);
        else
            request.setStallTimeout(1);
        const HttpReply reply = request.perform();
        EXPECT_EQ(reply.outcome, HttpReply::TimedOut) << overall;
        EXPECT_EQ(reply.status, 0);
        EXPECT_FALSE(reply.error.isEmpty());
    }
}
