// Damaged replies of the media server, served by the loopback fake: each command of the client
// ends in its error or in a valid result (a usable object number, a link, a storage target that
// uploads), never in a success without what the command promised.

#include "support/FakeHostingServer.h"
#include "VMRUploader.h"

#include "Mutator.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <limits>

namespace {

const uint64_t kSeed = testsupport::mutationSeed(1139);

class Outcome : public VMRUploaderFeedback {
public:
    int finished = 0, failed = 0;
    void uploadFinished(VMRUploader*) override { ++finished; }
    void uploadFailed(VMRUploader*) override { ++failed; }
};

// One command, its undamaged reply, and the check of what the client made of a reply.
struct Command {
    const char* path;
    QByteArray reply;
    // Empty when the client's answer is consistent; else what is wrong.
    std::function<QString(VMRUploader&, Outcome&)> run;
};

QString failedWithoutError(bool ok, const VMRUploader& u)
{
    if (ok && !u.error().isNull())
        return QStringLiteral("success with an error: ") + u.error().description();
    if (!ok && u.error().isNull())
        return QStringLiteral("a failure without an error");
    return {};
}

class MutatedReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        VMRUploader::setDefaultMediaServerHost(server.baseUrl() + "/api/");
        VMRUploader::setDefaultMediaServerS3Host(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        server.setReply("/", FakeReply{204, {}});
        movie = dir.filePath("Demo.m4v");
        QFile f(movie);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(256, 'm'));
    }
    void TearDown() override
    {
        VMRUploader::setDefaultMediaServerHost({});
        VMRUploader::setDefaultMediaServerS3Host({});
    }

    std::vector<Command> commands() const
    {
        return {
            {"/api/media_object_for", R"({"key":"k1","oid":42})",
             [](VMRUploader& u, Outcome&) -> QString {
                 u.setObjectName("Movie");
                 const long oid = u.mediaObjectFor();
                 if (oid != 0 && !u.error().isNull())
                     return QStringLiteral("an object number with an error");
                 if (oid == 0)
                     return u.error().isNull() ? QStringLiteral("no object number and no error") : QString();
                 // The number is kept as an item's 32-bit server number.
                 if (oid < 0 || quint64(oid) > std::numeric_limits<quint32>::max())
                     return QStringLiteral("object number out of range: %1").arg(oid);
                 return u.mediaKey().isEmpty() ? QStringLiteral("an object number without key") : QString();
             }},
            {"/api/list", R"({"objects":[{"oid":1,"title":"A","key":"k1","version":2}],"s3host":"s3"})",
             [](VMRUploader& u, Outcome&) -> QString {
                 const QVariantMap reply = u.list();
                 if (!u.error().isNull() && !reply.isEmpty())
                     return QStringLiteral("a list with an error");
                 (void)u.listOfServerObjects();
                 return {};
             }},
            {"/api/rename", R"({"url":"https://media.example/pub/Movie_2"})",
             [](VMRUploader& u, Outcome&) { return failedWithoutError(u.renameObject("Movie", "Movie 2"), u); }},
            {"/api/uploaded", R"({"url":"https://media.example/pub/Movie"})",
             [](VMRUploader& u, Outcome&) {
                 u.setMediaKey("k1");
                 return failedWithoutError(u.completeUpload({{"title", "Movie"}}, QImage()), u);
             }},
            {"/api/change_username", R"({})",
             [](VMRUploader& u, Outcome&) { return failedWithoutError(u.changeUsernameTo("new name"), u); }},
            {"/api/s3_target_for",
             R"({"obj_name":"Movie_2","policy":"cG9saWN5","AWSAccessKeyId":"AKID","signature":"c2ln","key":"pub/Movie_2.m4v"})",
             [this](VMRUploader& u, Outcome& o) -> QString {
                 u.setMediaKey("k1");
                 u.uploadFile(movie, ".m4v");
                 if (o.finished + o.failed != 1)
                     return QStringLiteral("%1 outcomes").arg(o.finished + o.failed);
                 return failedWithoutError(o.finished == 1, u);
             }},
        };
    }

    FakeHostingServer server;
    QTemporaryDir dir;
    QString movie;
};

} // namespace

TEST_F(MutatedReplies, TheUndamagedRepliesSucceed)
{
    for (const Command& c : commands()) {
        server.setReply(c.path, FakeReply{200, c.reply});
        VMRUploader uploader("pub", "secret");
        Outcome outcome;
        uploader.setDelegate(&outcome);
        EXPECT_EQ(c.run(uploader, outcome), QString()) << c.path;
        EXPECT_TRUE(uploader.error().isNull()) << c.path;
    }
}

TEST_F(MutatedReplies, EachDamagedReplyIsAnErrorOrAValidResult)
{
    testsupport::Mutator mutator(kSeed);
    const int rounds = testsupport::mutationRounds(50);
    for (const Command& c : commands()) {
        for (int round = 0; round < rounds; ++round) {
            const QByteArray damaged = round % 2 ? mutator.mutateText(c.reply) : mutator.mutate(c.reply);
            server.setReply(c.path, FakeReply{200, damaged});
            VMRUploader uploader("pub", "secret");
            Outcome outcome;
            uploader.setDelegate(&outcome);
            const QString wrong = c.run(uploader, outcome);
            EXPECT_TRUE(wrong.isEmpty()) << c.path << " seed " << kSeed << " round " << round << ": " << wrong.toStdString()
                                         << "\nreply: " << damaged.toStdString();
        }
    }
}
