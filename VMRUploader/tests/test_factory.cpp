// Clients made from the stored account, against the loopback fake (media server and account
// server in one).

#include "CustomerMetadata.h"
#include "PropertyList.h"
#include "UserDefaults.h"
#include "VMRUploaderFactory.h"
#include "support/FakeHostingServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// Refuses every request for credentials and counts them, so a test can tell "the user was not
// asked" from "the user was asked and declined".
class CountingAuthenticator : public VMRAuthentication {
public:
    int asked = 0;
    bool requestCredentialsFromUser() override
    {
        ++asked;
        return false;
    }
};

FakeReply storeReply(const QVariantMap& m)
{
    return FakeReply{200, PropertyList::toData(m, PropertyList::Xml), "application/xml"};
}

// Stored account, password file and default hosts are shared by the whole process, so the fixture
// empties them on both sides of each test. The fake server, the factory and the authenticator are
// new for each test.
class UploaderFactory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No session bus: the account's password goes to the private file.
        savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        // Nothing creates a socket at this path inside the temporary folder, so a connection to
        // the bus cannot succeed. The old value is saved first for TearDown to put back.
        qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + busDir.path() + "/no-bus").toUtf8());
        clear();
        // When this fails, googletest skips the test body but still runs TearDown, so the
        // environment and the defaults are restored all the same.
        ASSERT_TRUE(server.start());
        factory.setAuthenticator(auth);
    }
    void TearDown() override
    {
        clear();
        // The hosts are static settings and would otherwise go on pointing at a server that ends
        // with this fixture.
        VMRUploader::setDefaultMediaServerHost({});
        VMRUploader::setDefaultAuthServerHost({});
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
    }
    static void clear()
    {
        UserDefaults& d = UserDefaults::standard();
        for (const QString& key : {CustomerMetadata::userDefsKeyFor(kMediaCustomerEmail), CustomerMetadata::userDefsKeyFor(kMediaCustomerPass),
                                   CustomerMetadata::userDefsKeyFor(kMediaCustomerPublishingName), kCustomerMetadataEncryptionKey,
                                   kStoreServiceBaseURL})
            d.removeObjectForKey(key);
        QFile::remove(CustomerMetadata::passwordFilePath());
    }
    QTemporaryDir busDir;
    QByteArray savedBus;
    FakeHostingServer server;
    VMRUploaderFactory factory;
    std::shared_ptr<CountingAuthenticator> auth = std::make_shared<CountingAuthenticator>();
};

} // namespace

TEST_F(UploaderFactory, ServerDownMeansNoClientAndNoSheet)
{
    VMRUploader::setDefaultMediaServerHost(server.baseUrl());
    server.setReply("/can_upload", FakeReply{200, {}, {}, FakeReply::Close});
    // An unreachable server gives no client, and the count of 0 shows that it is not mistaken for
    // a missing log-in.
    EXPECT_EQ(factory.sharedUploader(), nullptr);
    EXPECT_EQ(auth->asked, 0);
    try {
        // The setup call reports by exception the condition that the factory turns into a null
        // client.
        VMRUploaderSetup::uploadingUsingCustomerMetadata();
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), VMRUploaderServerNotAvailable);
        EXPECT_EQ(e.reason(), "Connection to server cannot be made");
    }
}

TEST_F(UploaderFactory, MissingPublishingNameIsFetchedAndClientsRefresh)
{
    VMRUploader::setDefaultMediaServerHost(server.baseUrl());
    VMRUploader::setDefaultAuthServerHost(server.baseUrl());
    server.setReply("/can_upload", FakeReply{200, "yes"});
    // Only the first of the two queued replies carries a publishing name, and the account below is
    // stored without one. "annpub" can therefore have come only from this reply.
    server.queueReply("/store/unlock.php", storeReply({{"status", "OK"}, {"media_publishing_name", "annpub"}}));
    server.queueReply("/store/unlock.php", storeReply({{"status", "OK"}}));
    CustomerMetadata().storeUserData("ann@example.com", "pw1");

    auto shared = factory.sharedUploader();
    ASSERT_TRUE(shared);
    EXPECT_EQ(auth->asked, 0);
    EXPECT_EQ(shared->uploader().publishName(), "annpub");
    // The fetched name is also written back to the stored account, not just kept in the client.
    EXPECT_EQ(CustomerMetadata().getUserData().value(kMediaCustomerPublishingName).toString(), "annpub");

    // Another log-in reaches the client that exists already.
    CustomerMetadata().storeUserData("bob@example.com", "pw2", "bobpub");
    EXPECT_EQ(shared->uploader().publishName(), "bobpub");
    EXPECT_EQ(shared->uploader().password(), "pw2");

    // The two integers serve only as addresses. Clients are kept per media pointer: the same
    // address gives the same client, another address a different one, and null gives none.
    int a = 0, b = 0;
    auto forA = factory.uploaderForMedia(&a);
    ASSERT_TRUE(forA);
    EXPECT_EQ(forA, factory.uploaderForMedia(&a));
    EXPECT_NE(forA, factory.uploaderForMedia(&b));
    EXPECT_NE(forA, shared);
    EXPECT_EQ(factory.uploaderForMedia(nullptr), nullptr);
    // The key is made from the address in decimal, not from the media's contents, so it is
    // meaningful only while that object lives.
    EXPECT_EQ(VMRUploaderFactory::stringForMedia(&a), QStringLiteral("media-%1").arg(reinterpret_cast<quintptr>(&a)));
}
