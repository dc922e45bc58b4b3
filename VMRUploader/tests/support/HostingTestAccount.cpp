/*
 * Builds the surroundings of a hosting test in its constructor and takes them down in its
 * destructor; static helpers make replies, wait for queues and filter the recorded requests. The
 * constructor diverts the session bus, clears the stored account, starts the server, and then
 * points the uploader's hosts at it and sets the accepting replies. If the server doesn't start,
 * it stops there, so a test must look at started() first. Environment, user defaults and default
 * factories belong to the whole process, so two live instances would undo each other's settings.
 */
#include "HostingTestAccount.h"

#include "CustomerMetadata.h"
#include "PropertyList.h"
#include "RemoteOperationsController.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRMedia.h"
#include "VMRQueueFactory.h"
#include "VMRUploader.h"
#include "VMRUploaderFactory.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

HostingTestAccount::HostingTestAccount(FakeHostingServer& server, const QString& publishingName)
    : server_(server)
{
    // No session bus: the account's password goes to the private file.
    savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // Names a socket inside this object's own temporary folder that nobody creates, so connecting
    // to the bus fails.
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + busDir_.path() + "/no-bus").toUtf8());
    clearAccount();
    started_ = server_.start();
    if (!started_)
        return;
    VMRUploader::setDefaultMediaServerHost(server_.baseUrl());
    VMRUploader::setDefaultMediaServerS3Host(QStringLiteral("127.0.0.1:%1").arg(server_.port()));
    VMRUploader::setDefaultAuthServerHost(server_.baseUrl());
    // Each of these replies stays in place however often it is asked for; a test overrides one
    // with another setReply() on the same path.
    server_.setReply(QStringLiteral("/can_upload"), FakeReply{200, "yes"});
    server_.setReply(QStringLiteral("/store/unlock.php"), plist({{QStringLiteral("status"), QStringLiteral("OK")}}));
    // Comes after the bus was diverted, so that the password doesn't reach the user's real secret
    // store.
    if (!publishingName.isEmpty())
        CustomerMetadata().storeUserData(QStringLiteral("ann@example.com"), QStringLiteral("pw1"), publishingName);
    VMRUploaderFactory::defaultFactory().forgetAll();
    RemoteOperationsController::setOperationsFactory(nullptr);
}

HostingTestAccount::~HostingTestAccount()
{
    // Operations still running may use the account and the hosts, so they have to end before
    // either is taken away.
    VMRQueueFactory::defaultQueueFactory().waitUntilAllOperationsAreFinished();
    server_.releaseStalls();
    VMRUploaderFactory::defaultFactory().forgetAll();
    clearAccount();
    VMRUploader::setDefaultMediaServerHost({});
    VMRUploader::setDefaultMediaServerS3Host({});
    VMRUploader::setDefaultAuthServerHost({});
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus_);
}

// Called at both ends: first against leftovers of an aborted run, last so that the next test finds
// no account. Removing a missing password file merely returns false.
void HostingTestAccount::clearAccount()
{
    UserDefaults& d = UserDefaults::standard();
    for (const QString& key : {CustomerMetadata::userDefsKeyFor(kMediaCustomerEmail), CustomerMetadata::userDefsKeyFor(kMediaCustomerPass),
                               CustomerMetadata::userDefsKeyFor(kMediaCustomerPublishingName), kCustomerMetadataEncryptionKey,
                               kStoreServiceBaseURL})
        d.removeObjectForKey(key);
    QFile::remove(CustomerMetadata::passwordFilePath());
}

FakeReply HostingTestAccount::json(const QByteArray& body, int status)
{
    // The content type keeps its default, application/json.
    return FakeReply{status, body};
}

FakeReply HostingTestAccount::plist(const QVariantMap& map)
{
    return FakeReply{200, PropertyList::toData(map, PropertyList::Xml), "application/xml"};
}

bool HostingTestAccount::waitForQueues(const VMRMedia& media, int timeoutMs)
{
    auto& q = VMRQueueFactory::defaultQueueFactory();
    auto mq = q.operationQueueForMedia(media.queueIdentity());
    auto uq = q.uploadOperationQueueForMedia(media.queueIdentity());
    // Both counts are read in one check, so an item whose first queue is empty while its upload
    // queue still works doesn't count as finished.
    return testsupport::waitUntil([&] { return mq->operationCount() == 0 && uq->operationCount() == 0; }, timeoutMs);
}

bool HostingTestAccount::waitForSharedQueue(int timeoutMs)
{
    auto q = VMRQueueFactory::defaultQueueFactory().sharedOperationQueue();
    return testsupport::waitUntil([&] { return q->operationCount() == 0; }, timeoutMs);
}

QStringList HostingTestAccount::commandPaths(const FakeHostingServer& server)
{
    QStringList out;
    // Keeps the order of arrival and repeated paths, so a test can compare the whole sequence.
    for (const auto& r : server.requests())
        if (r.path != QLatin1String("/can_upload") && r.path != QLatin1String("/store/unlock.php"))
            out.append(r.path);
    return out;
}

QByteArray HostingTestAccount::pngPoster()
{
    QImage img(8, 6, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels; filling it makes the picture the same on each run.
    img.fill(Qt::red);
    QByteArray png;
    QBuffer b(&png);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return png;
}

void HostingTestAccount::replyToAPublish(FakeHostingServer& server)
{
    server.setReply("/media_object_for", json(R"({"key":"k42","oid":42})"));
    server.setReply("/s3_target_for",
                    json(R"({"policy":"cG9saWN5","AWSAccessKeyId":"AKID","signature":"c2ln","key":"pub/k42.ipod.m4v"})"));
    // The storage host is this same server, so the storage post arrives at the root path. It
    // answers with 201 and XML, unlike the JSON commands around it.
    server.setReply("/", FakeReply{201, "<PostResponse/>", "application/xml"});
    server.setReply("/uploaded", json(R"({"url":"https://media.example.com/annpub/demo"})"));
    server.setReply("/replace_metadata", json("{}"));
}
