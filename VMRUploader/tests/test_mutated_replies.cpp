// Damaged replies of the hosting service, served by the loopback fake: each request of a publish
// (object number, storage target, storage post, completion), a list, a sync and a download gets a
// damaged copy of its good reply, in its body or on the wire (status line, headers, lengths).
// Each call ends in its error or in a valid result (a usable object number, a link, a storage
// target that uploads, a library merged or left alone, a whole file), never in a success without
// what the call promised, and a download never leaves a partial file.

#include "support/FakeHostingServer.h"
#include "TestSupport.h"
#include "VMRMedia.h"
#include "VMRMediaSync.h"
#include "VMRUploader.h"

#include "Mutator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <limits>
#include <map>

namespace hostingreplies {

// The failure messages print the seed, so a run can be repeated with the same damage. The wire
// test uses this value plus one, which gives it a sequence different from that of the body test.
const uint64_t kSeed = testsupport::mutationSeed(1139);

// Counts instead of flags, so that an upload which reports twice, or not at all, shows up:
// upload() requires that the two add up to exactly one.
class Outcome : public VMRUploaderFeedback {
public:
    int finished = 0, failed = 0;
    void uploadFinished(VMRUploader*) override { ++finished; }
    void uploadFailed(VMRUploader*) override { ++failed; }
};

// The library of one published item, as the synchronisation sees it.
class OneItemLibrary : public VMRMediaSyncSource {
public:
    // Number 1 and key "k1" are those of the record in kList, so a good list is merged into this
    // item and not taken as a new one. Sync is off so that these setters make no requests.
    OneItemLibrary()
    {
        item->setPerformMetadataSync(false);
        item->updateOID(1);
        item->setMediaKey(QStringLiteral("k1"));
        item->setTitle(QStringLiteral("Local title"));
        item->setPublished(true);
        item->setLive(true);
    }
    QList<std::shared_ptr<VMRMedia>> mediaArrayForSync() override { return {item}; }
    // Joins the number, key, title, version and published flag into one text, so that comparing
    // two strings tells whether a failed sync touched one of them.
    QString state() const
    {
        return QStringLiteral("%1 %2 %3 %4 %5").arg(item->oid()).arg(item->mediaKeyStored(), item->title()).arg(item->version()).arg(item->published());
    }
    std::shared_ptr<VMRMedia> item = VMRMedia::create();
};

// A reply as it goes on the wire.
QByteArray onTheWire(const FakeReply& r)
{
    // The length is taken from the body, so the undamaged answer is correct HTTP. The blank line
    // written after the headers is what the wire test searches for to find where they end.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " Answer\r\n";
    if (!r.contentType.isEmpty())
        out += "Content-Type: " + r.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    return out;
}

QString failedWithoutError(bool ok, const VMRUploader& u)
{
    // Checks both directions: a success must leave no error and a failure must leave one. The
    // returned text says what is wrong and is empty when the two agree.
    if (ok && !u.error().isNull())
        return QStringLiteral("success with an error: ") + u.error().description();
    if (!ok && u.error().isNull())
        return QStringLiteral("a failure without an error");
    return {};
}

// A published item's link is a web address or none.
QString withLink(bool ok, const VMRUploader& u)
{
    if (const QString wrong = failedWithoutError(ok, u); !wrong.isEmpty())
        return wrong;
    // Strict mode makes a malformed address invalid, where Qt's default mode would first try to
    // repair it and so hide a bad link.
    const QUrl link(u.url(), QUrl::StrictMode);
    if (ok && !u.url().isEmpty() && !(link.isValid() && (link.scheme() == QLatin1String("https") || link.scheme() == QLatin1String("http")) && !link.host().isEmpty()))
        return QStringLiteral("a link that is no web address: ") + u.url();
    return {};
}

// One request whose reply is damaged, its undamaged reply, and the call that makes it with the
// check of what the client made of the reply.
struct Exchange {
    // The name appears in the messages only. The path selects which of the server's replies is
    // replaced, so it must be exactly the path that the call below requests.
    const char* name;
    const char* path;
    FakeReply reply;
    // Empty when the client's answer is consistent; else what is wrong.
    std::function<QString(VMRUploader&, Outcome&)> run;
};

class MutatedHostingReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // Commands go below "/api/" while storage posts go to "/" of the same server. This keeps
        // the two apart, so each can be damaged while the other stays good.
        VMRUploader::setDefaultMediaServerHost(server.baseUrl() + "/api/");
        VMRUploader::setDefaultMediaServerS3Host(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        setGoodReplies();
        movie = dir.filePath("Demo.m4v");
        QFile f(movie);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(256, 'm'));
        f.close();
        downloads = dir.filePath("downloads");
        ASSERT_TRUE(QDir().mkpath(downloads));
        published->setPerformMetadataSync(false);
        // A poster already: nothing is asked of the worker once the file is there.
        published->setMovieMetadata({{kMediaMetadataPoster, QByteArray("png")}});
        // The download address is put together from these parts: "pub/gone." and "ipad.m4v" give
        // "/pub/gone.ipad.m4v", the path of the download exchange. The storage host is the fake
        // server.
        published->setMostRecentServerInfo({{"s3host", QStringLiteral("127.0.0.1:%1").arg(server.port())},
                                           {"key", "pub/gone."},
                                           {"extensions", QStringList{"ipad.m4v"}}});
    }
    void TearDown() override
    {
        // The hosts are static settings that outlive the fixture, so they are reset here; later
        // tests would otherwise talk to a server that is gone.
        VMRUploader::setDefaultMediaServerHost({});
        VMRUploader::setDefaultMediaServerS3Host({});
    }

    std::vector<Exchange> exchanges()
    {
        return {
            {"object number", "/api/media_object_for", FakeReply{200, R"({"key":"k1","oid":42})"},
             [](VMRUploader& u, Outcome&) -> QString {
                 u.setObjectName("Movie");
                 // Zero stands for failure here, so it must come with an error, and any other
                 // number must come without one.
                 const long oid = u.mediaObjectFor();
                 if (oid != 0 && !u.error().isNull())
                     return QStringLiteral("an object number with an error");
                 if (oid == 0)
                     return u.error().isNull() ? QStringLiteral("no object number and no error") : QString();
                 // The number is kept as an item's 32-bit server number.
                 if (oid < 0 || quint64(oid) > std::numeric_limits<quint32>::max())
                     return QStringLiteral("object number out of range: %1").arg(oid);
                 // A number alone is not enough for a publish, because the steps after it identify
                 // the object by its key.
                 return u.mediaKey().isEmpty() ? QStringLiteral("an object number without key") : QString();
             }},
            {"storage target", "/api/s3_target_for", kStorageTarget, [this](VMRUploader& u, Outcome& o) { return upload(u, o); }},
            {"storage post", "/", FakeReply{201, "<PostResponse/>", "application/xml"}, [this](VMRUploader& u, Outcome& o) { return upload(u, o); }},
            {"completion", "/api/uploaded", FakeReply{200, R"({"url":"https://media.example/pub/Movie"})"},
             [](VMRUploader& u, Outcome&) {
                 u.setMediaKey("k1");
                 return withLink(u.completeUpload({{"title", "Movie"}}, QImage()), u);
             }},
            {"rename", "/api/rename", FakeReply{200, R"({"url":"https://media.example/pub/Movie_2"})"},
             [](VMRUploader& u, Outcome&) { return withLink(u.renameObject("Movie", "Movie 2"), u); }},
            {"change name", "/api/change_username", FakeReply{200, R"({})"},
             [](VMRUploader& u, Outcome&) { return failedWithoutError(u.changeUsernameTo("new name"), u); }},
            {"list", "/api/list", kList,
             [this](VMRUploader& u, Outcome&) -> QString {
                 // Here the reply itself carries the failure, so it is noted in failedHere. If the
                 // uploader has an error as well, the reply must be empty, so that nobody merges
                 // half a list.
                 const QVariantMap reply = u.list();
                 // The list tells its failure in the reply.
                 failedHere = reply.contains("error");
                 if (!u.error().isNull() && !reply.isEmpty())
                     return QStringLiteral("a list with an error");
                 (void)u.listOfServerObjects();
                 return {};
             }},
            {"sync", "/api/list", kList, [this](VMRUploader& u, Outcome&) { return sync(u); }},
            {"download", "/pub/gone.ipad.m4v", FakeReply{200, kMovie, "video/mp4"}, [this](VMRUploader&, Outcome&) { return download(); }},
        };
    }

    QString upload(VMRUploader& u, Outcome& o)
    {
        u.setMediaKey("k1");
        // One call asks for the storage target and then posts the file. Both exchanges use it:
        // while one reply is damaged, setGoodReplies() keeps the other good. The outcome has to be
        // reported before the call returns.
        u.uploadFile(movie, ".m4v");
        if (o.finished + o.failed != 1)
            return QStringLiteral("%1 outcomes").arg(o.finished + o.failed);
        return failedWithoutError(o.finished == 1, u);
    }

    // A list that cannot be read leaves the library as it was.
    QString sync(VMRUploader& u)
    {
        // A fresh library each time, because an item merged in an earlier round would already hold
        // the server's values and hide a change.
        OneItemLibrary library;
        const QString before = library.state();
        try {
            VMRMediaSync().syncMediaObjectsWithServer(library, u, nullptr);
        } catch (const VMRException& e) {
            // The sync tells its failure by throwing, so it is noted here for lastFailed. Only an
            // exception with the sync's own name counts as an orderly end; another name means that
            // an error from further down came through.
            failedHere = true;
            if (e.name() != QLatin1String("VMRMediaSync"))
                return QStringLiteral("raised ") + e.description();
            // All or nothing: with one good record followed by one that cannot be matched, the
            // good one must not have been merged either.
            if (library.state() != before)
                return QStringLiteral("a failed sync changed the item: ") + library.state();
            return {};
        }
        const QUrl link = library.item->publishedURL();
        // An item may end without a link, but a link that was merged must be absolute and valid;
        // "/pub/Movie" would be relative.
        if (!link.isEmpty() && (link.isRelative() || !link.isValid()))
            return QStringLiteral("a link that is no address: ") + link.toString();
        return {};
    }

    // The file that was there stays unless a whole movie came; nothing else is left in the folder.
    QString download()
    {
        const QString target = QDir(downloads).filePath("Gone movie.ipad.m4v");
        {
            // The old content is written anew for each round, since a successful download has
            // replaced it. The inner block closes the file, so the text is on disk before the
            // download starts.
            QFile f(target);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return QStringLiteral("cannot prepare the target");
            f.write("keep me");
        }
        published->setLastError({});
        published->downloadTo(target);
        // The download runs on its own, so both its progress mark and the item's state are
        // awaited. The limit of 120000 is long because a damaged length can keep the client
        // waiting for bytes that do not come.
        if (!testsupport::waitUntil([&] { return !published->downloadInProgress() && published->storedState() == VMRMedia::Idle; }, 120000))
            return QStringLiteral("the download did not end");
        // Hidden and system files are listed too, since a partial file may have a name starting
        // with a dot.
        const QStringList left = QDir(downloads).entryList(QDir::Files | QDir::Hidden | QDir::System);
        if (left != QStringList{"Gone movie.ipad.m4v"})
            return QStringLiteral("left in the folder: ") + left.join(u',');
        QFile f(target);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("the target is gone");
        const QByteArray content = f.readAll();
        const bool failed = !published->lastError().isNull();
        // A failure must leave the old seven bytes exactly as they were. A success must have
        // replaced them with something that is not empty.
        if (failed)
            return content == "keep me" ? QString() : QStringLiteral("a failed download changed the file");
        if (content == "keep me" || content.isEmpty())
            return QStringLiteral("a download without an error that wrote no movie");
        // What was written is what the server sent as the body.
        if (!lastSent.contains(content) && !lastSent.contains("chunked"))
            return QStringLiteral("%1 bytes written that the server did not send").arg(content.size());
        return {};
    }

    void setGoodReplies()
    {
        server.setReply("/", FakeReply{204, {}, {}});
        server.setReply("/api/s3_target_for", kStorageTarget);
    }

    // Runs the exchange with the given reply on its path; empty when consistent.
    QString runWith(const Exchange& x, const FakeReply& reply)
    {
        // The good replies come first and the reply under test second. The other way round, the
        // storage exchanges would have their damaged reply overwritten, and without the reset the
        // damage of the previous exchange would stay.
        setGoodReplies();
        server.setReply(x.path, reply);
        lastSent = reply.body;
        failedHere = false;
        // The item is shared by all exchanges of a test, so an old download error would otherwise
        // make this exchange look failed.
        published->setLastError({});
        VMRUploader uploader("pub", "secret");
        Outcome outcome;
        uploader.setDelegate(&outcome);
        const QString wrong = x.run(uploader, outcome);
        // Failures show in three places: in the uploader, in failedHere for the list and the sync,
        // and in the item for downloads. Only together do they tell whether the exchange failed.
        lastFailed = !uploader.error().isNull() || failedHere || !published->lastError().isNull();
        return wrong;
    }

    static inline const FakeReply kStorageTarget{
        200, R"({"obj_name":"Movie_2","policy":"cG9saWN5","AWSAccessKeyId":"AKID","signature":"c2ln","key":"pub/Movie_2.m4v"})"};
    // Number 1 and key "k1" match the item of OneItemLibrary, and the title and version are there
    // to be merged into it. This makes a sync that merges distinguishable from one that leaves the
    // item alone.
    static inline const FakeReply kList{
        200, R"({"objects":[{"oid":1,"title":"A","key":"k1","name":"a","live":1,"url":"https://media.example/pub/a",)"
             R"("metadata":{"version":2,"title":"Server title","uploadDate":"2026-12-01 10:00:00 +0100"}}],"s3host":"s3"})"};
    static inline const QByteArray kMovie = QByteArray(3000, 'v');

    FakeHostingServer server;
    QTemporaryDir dir;
    QString movie, downloads;
    std::shared_ptr<VMRMedia> published = VMRMedia::create();
    QByteArray lastSent;
    // Whether the last exchange ended in its error.
    bool lastFailed = false, failedHere = false;
};

} // namespace hostingreplies

using hostingreplies::MutatedHostingReplies;

// The counterpart of the damage tests: a client that failed at everything would pass those,
// because an error is a valid end there.
TEST_F(MutatedHostingReplies, TheUndamagedRepliesSucceedInTheBodyAndOnTheWire)
{
    for (const hostingreplies::Exchange& x : exchanges()) {
        for (bool raw : {false, true}) {
            FakeReply r = x.reply;
            // The raw bytes carry their own status line, so the storage post still answers 201
            // although the reply object says 200.
            if (raw)
                r = FakeReply{200, hostingreplies::onTheWire(x.reply), {}, FakeReply::Raw};
            EXPECT_EQ(runWith(x, r), QString()) << x.name << (raw ? " on the wire" : "");
        }
        EXPECT_TRUE(published->lastError().isNull()) << x.name;
    }
}

TEST_F(MutatedHostingReplies, EachDamagedBodyIsAnErrorOrAValidResult)
{
    // One generator serves all exchanges, so the damage in a round depends on every round before
    // it. To see a failure again, run the whole test with the printed seed.
    testsupport::Mutator mutator(hostingreplies::kSeed);
    const int rounds = testsupport::mutationRounds(40);
    for (const hostingreplies::Exchange& x : exchanges()) {
        if (x.reply.body.isEmpty())
            continue;
        for (int round = 0; round < rounds; ++round) {
            FakeReply damaged = x.reply;
            // Even rounds use mutate() and odd ones mutateText(), each starting from the good
            // body, so the damage does not add up over the rounds.
            damaged.body = round % 2 ? mutator.mutateText(x.reply.body) : mutator.mutate(x.reply.body);
            const QString wrong = runWith(x, damaged);
            EXPECT_TRUE(wrong.isEmpty()) << x.name << " seed " << hostingreplies::kSeed << " round " << round << ": " << wrong.toStdString()
                                         << "\nreply: " << damaged.body.left(400).toStdString();
        }
    }
}

TEST_F(MutatedHostingReplies, EachDamagedAnswerOnTheWireIsAnErrorOrAValidResult)
{
    testsupport::Mutator mutator(hostingreplies::kSeed + 1);
    const int rounds = testsupport::mutationRounds(40);
    for (const hostingreplies::Exchange& x : exchanges()) {
        const QByteArray good = hostingreplies::onTheWire(x.reply);
        // The 4 steps over the blank line itself, so headerEnd is the first byte of the body and
        // the range from 0 to it covers the status line and all headers.
        const qsizetype headerEnd = good.indexOf("\r\n\r\n") + 4;
        for (int round = 0; round < rounds; ++round) {
            // The status line and headers (their numbers, the length among them), or all of it.
            QByteArray damaged;
            // Three kinds in turn: round 0 damages the whole answer as text, round 1 only the part
            // before the body, round 2 any byte. Headers are short next to a 3000-byte movie and
            // would seldom be hit without a kind of their own.
            switch (round % 3) {
            case 0: damaged = mutator.mutateText(good); break;
            case 1: damaged = mutator.mutate(good, 0, headerEnd); break;
            default: damaged = mutator.mutate(good); break;
            }
            const QString wrong = runWith(x, FakeReply{200, damaged, {}, FakeReply::Raw});
            EXPECT_TRUE(wrong.isEmpty()) << x.name << " seed " << hostingreplies::kSeed + 1 << " round " << round << ": " << wrong.toStdString()
                                         << "\nanswer: " << damaged.left(400).toStdString();
        }
    }
}

TEST_F(MutatedHostingReplies, AnswersThatBreakHTTPOrJSONAreErrors)
{
    using Damage = std::function<QByteArray(const FakeReply&)>;
    // Builds a damage function for a given Content-Length text. The inner lambda keeps only the
    // pointer, which is fine for the string literals passed below.
    auto withLength = [](const char* length) {
        return [length](const FakeReply& r) {
            return "HTTP/1.1 " + QByteArray::number(r.status) + " OK\r\nContent-Length: " + length + "\r\n\r\n" + r.body;
        };
    };
    const std::vector<std::pair<const char*, Damage>> broken{
        {"a body cut short of its length", [](const FakeReply& r) {
             // Announces ten bytes more than are sent, so the connection ends before the body is
             // complete.
             return "HTTP/1.1 " + QByteArray::number(r.status) + " OK\r\nContent-Length: " + QByteArray::number(r.body.size() + 10)
                 + "\r\n\r\n" + r.body;
         }},
        {"a huge length", withLength("9223372036854775807")},
        {"a negative length", withLength("-1")},
        {"a chunk longer than what comes", [](const FakeReply& r) {
             // The chunk size ffffffff is 4294967295 bytes, far more than follows, and the closing
             // chunk of length zero is missing.
             return "HTTP/1.1 " + QByteArray::number(r.status) + " OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n" + r.body;
         }},
        {"no status line", [](const FakeReply& r) { return r.body; }},
        {"a status line alone", [](const FakeReply&) { return QByteArray("HTTP/1.1 200 OK\r\n"); }},
        {"nothing", [](const FakeReply&) { return QByteArray(); }},
        {"an empty body", [](const FakeReply& r) { return "HTTP/1.1 " + QByteArray::number(r.status) + " OK\r\nContent-Length: 0\r\n\r\n"; }},
    };
    // These arrive with a good status and length, so only the content can be refused. The first
    // one has the fields that the number, link and list calls look for, and the bytes ff, fe and
    // c0, which do not occur in UTF-8, are its only fault.
    const std::vector<std::pair<const char*, QByteArray>> brokenJSON{
        {"not UTF-8", "{\"key\":\"k\xff\xfe\",\"oid\":42,\"url\":\"https://media.example/\xc0\",\"objects\":[]}"},
        {"deep nesting", QByteArray(100000, '[') + QByteArray(100000, ']')},
        {"an array", R"([{"key":"k1","oid":42}])"},
        {"a redirect's page", "<html>Moved</html>"},
    };
    for (const hostingreplies::Exchange& x : exchanges()) {
        // Stricter than the random damage tests: the result must be consistent and the exchange
        // must also have ended in an error.
        auto mustFail = [&](const char* what, const FakeReply& reply) {
            const QString wrong = runWith(x, reply);
            EXPECT_TRUE(wrong.isEmpty()) << x.name << ", " << what << ": " << wrong.toStdString();
            // The storage service's answer is its status: a body it did not send whole is not needed.
            if (x.path != QByteArray("/"))
                EXPECT_TRUE(lastFailed) << x.name << ", " << what << ": taken as a good answer";
        };
        for (const auto& [what, damage] : broken)
            mustFail(what, FakeReply{200, damage(x.reply), {}, FakeReply::Raw});
        // Keeps the storage post and the download out, whose replies are XML and video and are not
        // read as JSON.
        if (x.reply.contentType != "application/json")
            continue;
        for (const auto& [what, body] : brokenJSON)
            mustFail(what, FakeReply{200, body});
        // The media server's answers are never followed elsewhere.
        mustFail("a redirect", FakeReply{200, "HTTP/1.1 302 Found\r\nLocation: " + server.baseUrl().toUtf8() + x.path
                                                 + "\r\nContent-Length: 0\r\n\r\n", {}, FakeReply::Raw});
    }
}

TEST_F(MutatedHostingReplies, ValuesOfOtherTypesAreAnErrorOrAValidResult)
{
    // All of this is well-formed JSON with unexpected types or values, and a client may convert
    // some of it, such as "42" to 42, so only consistency is required. 4294967296 is one more than
    // a 32-bit number holds. The bodies with alert(1) need the j delimiter because they contain
    // the two characters that would end a plain raw string.
    const std::map<QByteArray, std::vector<QByteArray>> odd{
        {"/api/media_object_for",
         {R"({"key":42,"oid":"42"})", R"({"key":["k1"],"oid":42})", R"({"key":"k1","oid":4294967296})", R"({"key":"k1","oid":-1})",
          R"({"key":"k1","oid":1.5})", R"({"key":null,"oid":42})", R"({"key":"k1","oid":true})", R"({"error":42})"}},
        {"/api/s3_target_for",
         {R"({"policy":1,"AWSAccessKeyId":[],"signature":{},"key":null})", R"({"obj_name":7,"policy":"p","AWSAccessKeyId":"a","signature":"s","key":"k"})",
          R"({"error":["server_ill"]})"}},
        {"/api/uploaded", {R"({"url":42})", R"({"url":{"a":1}})", R"j({"url":"javascript:alert(1)"})j", R"({"url":"/pub/Movie"})", R"({"error":null})"}},
        {"/api/rename", {R"({"url":["https://media.example/a"]})", R"({"url":"file:///etc/passwd"})"}},
        {"/api/list",
         {R"({"objects":{"oid":1}})", R"({"objects":[1,"a",null,[]]})", R"({"objects":[{"oid":"1","key":7,"metadata":"x","url":3,"live":"yes"}]})",
          R"({"objects":[{"oid":1e308,"key":"k1","metadata":{"version":-5,"uploadDate":42,"hidden":"no"}}]})",
          // A record that cannot be matched after one that can: nothing is merged.
          R"({"objects":[{"oid":1,"key":"k1","name":"a","live":1,"metadata":{"version":2,"title":"Server title"}},{"key":"k2"}]})",
          R"({"objects":[{"oid":1,"key":"k1","name":"a","live":1,"metadata":{"version":2,"title":"Server title"}},7]})",
          R"j({"objects":[{"oid":1,"key":"k1","url":"javascript:alert(1)","metadata":{"version":4294967296}}],"s3host":[]})j"}},
    };
    for (const hostingreplies::Exchange& x : exchanges()) {
        // Looked up by path, so the list and the sync, which share "/api/list", both get its
        // bodies. Exchanges without an entry, such as the download, are passed over.
        const auto it = odd.find(QByteArray(x.path));
        if (it == odd.end())
            continue;
        for (const QByteArray& body : it->second) {
            const QString wrong = runWith(x, FakeReply{200, body});
            EXPECT_TRUE(wrong.isEmpty()) << x.name << ", " << body.toStdString() << ": " << wrong.toStdString();
        }
    }
}
