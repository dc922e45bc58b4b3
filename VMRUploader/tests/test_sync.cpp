// The synchronisation of the library with the server's list, through the operations controller,
// against the loopback fake.

#include "GetCustomerMetadataOperation.h"
#include "RemoteOperationsController.h"
#include "TestSupport.h"
#include "VMRMedia.h"
#include "VMRMediaFactory.h"
#include "VMRMediaSync.h"
#include "VMRQueueFactory.h"
#include "support/FakeHostingServer.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// One object plays all the partners of a sync: source of items, maker of new ones, and receiver of
// errors and credit. Its callbacks may come from operation threads, so the mutex guards the lists
// and the credit.
class Library : public VMRMediaSyncSource, public VMRMediaFactory, public VMROperationFeedback, public VMRCustomerInformationFeedback {
public:
    QString credit;
    void customerHasHostingCredits(const QString& c) override
    {
        std::lock_guard lock(mutex);
        credit = c;
    }
    std::mutex mutex;
    QList<std::shared_ptr<VMRMedia>> items;
    QStringList failures;
    // Atomic because the start and completion callbacks count without taking the mutex.
    std::atomic<int> starting{0}, completed{0};
    QList<std::shared_ptr<VMRMedia>> mediaArrayForSync() override
    {
        std::lock_guard lock(mutex);
        return items;
    }
    void synchronizationStarting() override { ++starting; }
    void synchronizationCompleted() override { ++completed; }
    std::shared_ptr<VMRMedia> newMediaObject(const QString&) override
    {
        // The new item joins the same list that the sync reads from, so a test can look it up
        // afterwards with find().
        auto m = VMRMedia::create();
        std::lock_guard lock(mutex);
        items.append(m);
        return m;
    }
    void operationFailedWithError(VMROperation* op, const VMRError& e) override
    {
        std::lock_guard lock(mutex);
        // Keeps only failures of the list sync. Other operations report here too, such as the
        // credit request that follows, and would upset the counts in tests that give them no
        // answer.
        if (op && op->className() == QLatin1String("SyncOperation"))
            failures.append(e.localizedDescription());
    }
    std::shared_ptr<VMRMedia> add(quint32 oid, const QString& key, const QString& title, quint32 version)
    {
        auto m = VMRMedia::create();
        // Metadata sync is off while the fields are filled in, so that preparing an item does not
        // count as an edit to be sent. One test expects exactly one metadata request.
        m->setPerformMetadataSync(false);
        m->updateOID(oid);
        m->setMediaKey(key);
        m->setTitle(title);
        m->setObjectName(title.toLower());
        m->setVersion(version);
        m->setPublished(true);
        m->setLive(true);
        // Set a second time so that the item ends with exactly this version, whatever the setters
        // in between do to it. The merge is decided by comparing versions.
        m->setVersion(version);
        m->setPerformMetadataSync(true);
        std::lock_guard lock(mutex);
        items.append(m);
        return m;
    }
    std::shared_ptr<VMRMedia> find(quint32 oid)
    {
        std::lock_guard lock(mutex);
        for (const auto& m : items)
            if (m->oid() == oid)
                return m;
        return nullptr;
    }
};

// The account is built on the server, so the server is declared before it and outlives it.
class MediaSync : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(account.started()); }
    void TearDown() override
    {
        // Items have queues of their own; their work must end before the server and the account
        // are destroyed.
        for (const auto& m : library->mediaArrayForSync())
            HostingTestAccount::waitForQueues(*m);
    }
    void sync()
    {
        RemoteOperationsController::remoteOperationsController()->syncAllMedia(library, library, library);
        // The shared queue is waited for first, because the merge can give items further work,
        // such as sending metadata. An ASSERT here leaves only sync(), not the calling test.
        ASSERT_TRUE(HostingTestAccount::waitForSharedQueue());
        for (const auto& m : library->mediaArrayForSync())
            ASSERT_TRUE(HostingTestAccount::waitForQueues(*m));
    }
    void list(const QByteArray& json, int status = 200) { server.setReply("/list", HostingTestAccount::json(json, status)); }
    FakeHostingServer server;
    HostingTestAccount account{server};
    std::shared_ptr<Library> library = std::make_shared<Library>();
};

// Each record stands for one case of the merge: 1 is older than the local item, 2 is newer, 3 is
// live but unknown locally, 4 is unknown and not live, and 5 belongs to an item that is busy.
const QByteArray kList = R"({"s3host":"media-bucket.example.com","objects":[
 {"oid":1,"key":"ka","name":"alpha","live":1,"url":"https://media.example.com/annpub/alpha",
  "metadata":{"version":3,"title":"Alpha server","description":"old","uploadDate":"2026-12-01 10:00:00 +0100","hidden":true}},
 {"oid":2,"key":"kb","name":"beta","live":1,"metadata":{"version":5,"title":"Beta title","description":"Beta desc"}},
 {"oid":3,"key":"kc","name":"gamma","live":1,"extensions":["ipod.m4v"],"metadata":{"version":1,"title":"Gamma","description":"G"}},
 {"oid":4,"key":"kd","name":"delta","live":0},
 {"oid":5,"key":"ke","name":"busy","live":1,"metadata":{"version":9,"title":"Busy server"}}]})";

} // namespace

TEST_F(MediaSync, MergesTheServersListIntoTheLibrary)
{
    auto newer = library->add(1, "ka", "Alpha local", 5);  // newer than the server: its metadata goes up
    auto byKey = library->add(0, "kb", "Beta local", 3);   // matched by key, older: takes the server's
    auto busy = library->add(5, "ke", "Busy local", 1);    // uploading: left alone
    // The item must be busy before the sync starts, since the merge skips it because of this
    // state.
    busy->startDoing(VMRMedia::Uploading);
    auto gone = library->add(9, "kz", "Gone", 2);          // the server no longer has it
    list(kList);
    server.setReply("/replace_metadata", HostingTestAccount::json("{}"));

    sync();
    EXPECT_TRUE(library->failures.isEmpty()) << library->failures.join("; ").toStdString();
    EXPECT_EQ(library->starting, 1);
    EXPECT_EQ(library->completed, 1);

    // Local version 5 against the server's 3: the local metadata is sent, the title kept.
    ASSERT_EQ(server.requestsTo("/replace_metadata").size(), 1u);
    const auto sent = server.requestsTo("/replace_metadata").at(0).form();
    // The item was added with the object name "alpha local". The request already carries the
    // server's name, so the server state is merged before the metadata goes out.
    EXPECT_EQ(sent.value("obj_name"), "alpha");
    EXPECT_EQ(QJsonDocument::fromJson(sent.value("metadata").toUtf8()).toVariant().toMap().value("title").toString(), "Alpha local");
    EXPECT_EQ(newer->title(), "Alpha local");
    EXPECT_EQ(newer->objectName(), "alpha");
    // The hidden flag, upload date and URL come from the server even though the local metadata is
    // newer. Only the title and the like follow the version.
    EXPECT_TRUE(newer->hidden());
    // 10:00 at +0100 is 09:00 UTC, so the zone in the server's date has to be respected.
    EXPECT_EQ(newer->uploadDate()->toSecsSinceEpoch(), QDateTime::fromString("2026-12-01T09:00:00Z", Qt::ISODate).toSecsSinceEpoch());
    EXPECT_EQ(newer->publishedURL(), QUrl("https://media.example.com/annpub/alpha"));
    EXPECT_EQ(newer->mostRecentServerInfo().value("s3host").toString(), "media-bucket.example.com");

    // Server version 5 against the local 3: title, description and version from the server.
    EXPECT_EQ(byKey->oid(), 2u);
    EXPECT_TRUE(byKey->published());
    EXPECT_EQ(byKey->title(), "Beta title");
    EXPECT_EQ(byKey->movieDescription(), "Beta desc");
    EXPECT_EQ(byKey->version(), 5u);

    // A live object the library lacks becomes a published item; one that is not live does not.
    auto made = library->find(3);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->published());
    EXPECT_TRUE(made->live());
    EXPECT_EQ(made->title(), "Gamma");
    EXPECT_EQ(made->mediaKey(), "kc");
    // The address is the list's s3host, a slash, then the key and the extension joined without a
    // separator: "kc" and "ipod.m4v" give "kcipod.m4v".
    EXPECT_EQ(made->suggestedURLForDownloading(), "https://media-bucket.example.com/kcipod.m4v");
    EXPECT_FALSE(library->find(4));

    // The busy item kept its state and its record made no second item.
    EXPECT_EQ(busy->title(), "Busy local");
    EXPECT_EQ(busy->version(), 1u);
    // Four items were added and only record 3 made a new one.
    EXPECT_EQ(library->items.size(), 5);
    // Ends the upload begun by this test, so the item is no longer busy in the next sync.
    busy->finishDoing(VMRMedia::Uploading);

    // Unknown to the server: unpublished, without number or key.
    EXPECT_EQ(gone->oid(), 0u);
    EXPECT_FALSE(gone->published());
    EXPECT_TRUE(gone->mediaKeyStored().isEmpty());
    EXPECT_EQ(gone->version(), 0u);
    for (const auto& m : library->mediaArrayForSync())
        EXPECT_NE(m->state(), VMRMedia::Synchronizing);

    // Equal versions change only the server state.
    list(R"({"s3host":"h","objects":[{"oid":2,"key":"kb","name":"beta-2","live":1,"metadata":{"version":5,"title":"Other"}}]})");
    sync();
    EXPECT_EQ(byKey->title(), "Beta title");
    // The object name is server state and follows the list, while the title "Other" is ignored
    // because both versions are 5.
    EXPECT_EQ(byKey->objectName(), "beta-2");
}

TEST_F(MediaSync, AFailedListChangesNothing)
{
    auto item = library->add(1, "ka", "Alpha", 2);
    // Four ways to fail: an HTTP error, an error value in a good answer, an answer without
    // "objects", and text that is not JSON. The third must not pass for an empty list, which would
    // unpublish every item.
    struct Case {
        QByteArray body;
        int status;
    } failures[] = {{"<html>down</html>", 500}, {R"({"error":"didnt_validate"})", 200}, {R"({"s3host":"h"})", 200}, {"not json", 200}};
    for (const auto& c : failures) {
        list(c.body, c.status);
        sync();
        EXPECT_EQ(item->oid(), 1u) << c.body.constData();
        EXPECT_TRUE(item->published());
        EXPECT_EQ(item->mediaKey(), "ka");
        EXPECT_EQ(item->state(), VMRMedia::Idle);
    }
    // One failure for each pass; the list is not cleared in between.
    EXPECT_EQ(library->failures.size(), 4);
    EXPECT_TRUE(library->failures.value(0).startsWith("The server's list of media could not be read")) << library->failures.value(0).toStdString();

    // A record without a number stops the merge; the items leave the synchronising state.
    list(R"({"objects":[{"key":"ka","name":"alpha","live":1}]})");
    sync();
    // The answer is a readable list, so this error comes from the merge itself and not from
    // fetching.
    EXPECT_TRUE(library->failures.last().contains("doesn't contain a oid field"));
    EXPECT_EQ(item->state(), VMRMedia::Idle);
    EXPECT_EQ(item->oid(), 1u);
}

TEST_F(MediaSync, OneIsQueuedAtATimeAndTheHostingCreditFollows)
{
    list(R"({"objects":[]})");
    // The credit arrives doubly wrapped: a property list whose "xml" value is itself an XML
    // document.
    server.setReply("/store/unlock.php", HostingTestAccount::plist({{"status", "OK"},
                                                                   {"xml", R"(<unlockData><customer hostingCredit="12.5"/></unlockData>)"}}));
    auto queue = VMRQueueFactory::defaultQueueFactory().sharedOperationQueue();
    // With the queue suspended, the first sync stays waiting, so the second call has to notice it.
    // On a running queue the first might already be done and both would be let through.
    queue->setSuspended(true);
    auto controller = RemoteOperationsController::remoteOperationsController();
    controller->syncAllMedia(library, library, library);
    controller->syncAllMedia(library, library, library);
    int syncs = 0;
    // The queue also holds operations of other kinds, so they are told apart by class name.
    for (const auto& op : queue->operations())
        if (auto* v = dynamic_cast<VMROperation*>(op.get()); v && v->className() == "SyncOperation")
            ++syncs;
    EXPECT_EQ(syncs, 1);
    queue->setSuspended(false);
    ASSERT_TRUE(HostingTestAccount::waitForSharedQueue());
    EXPECT_EQ(server.requestsTo("/list").size(), 1u);
    // The credit is handed on as the text found in the XML, not as a number.
    EXPECT_EQ(library->credit, "12.5");
    const auto asked = server.requestsTo("/store/unlock.php").back();
    EXPECT_TRUE(asked.body.contains("requestAllCustomerDetail")) << asked.body.constData();
}
