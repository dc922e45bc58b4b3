#include "CustomerMetadata.h"
#include "NotificationCenter.h"
#include "SecretStore.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
const QString kTestLockName = QStringLiteral("com.velmarook.glimtra.tests.SecretServiceSession");

// A keyring daemon of the test's own on the session's private bus, with an unlocked default
// keyring whose files lie in the test's own data folder.
class SecretServiceSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        if (!bus)
            GTEST_SKIP() << "no session bus";
        // One of these tests at a time on the bus (ctest runs them in parallel processes), since
        // each starts the one keyring daemon; the bus frees the name when a test process dies.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                return bus->registerService(kTestLockName, QDBusConnectionInterface::DontQueueService,
                                            QDBusConnectionInterface::DontAllowReplacement)
                           .value() == QDBusConnectionInterface::ServiceRegistered;
            },
            120000));
        locked_ = true;
        if (bus->isServiceRegistered(kSecretsName))
            GTEST_SKIP() << "a Secret Service is already running on this bus; not touching it";
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
            GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        startDaemon();
    }
    void TearDown() override
    {
        clear();
        stopDaemon();
        if (locked_)
            QDBusConnection::sessionBus().interface()->unregisterService(kTestLockName);
    }
    void startDaemon()
    {
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon_.start(QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")),
                      {"--foreground", "--unlock", "--components=secrets"});
        ASSERT_TRUE(daemon_.waitForStarted());
        daemon_.write("keyring-test-unlock");
        daemon_.closeWriteChannel();
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        ASSERT_TRUE(testsupport::waitUntil([&] { return bus->isServiceRegistered(kSecretsName).value(); }, 10000));
    }
    void stopDaemon()
    {
        if (daemon_.state() == QProcess::NotRunning)
            return;
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000)) {
            daemon_.kill();
            daemon_.waitForFinished();
        }
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !bus->isServiceRegistered(kSecretsName).value(); }, 10000));
    }
    void clear()
    {
        UserDefaults& d = UserDefaults::standard();
        for (const QString& key : {QStringLiteral("cm-kMediaCustomerEmail"), QStringLiteral("cm-kMediaCustomerToken"),
                                   QStringLiteral("cm-kMediaCustomerPublishingName"), kCustomerMetadataUseSecretService})
            d.removeObjectForKey(key);
        QFile::remove(CustomerMetadata::passwordFilePath());
    }

    QProcess daemon_;
    bool locked_ = false;
};

bool anyFileContains(const QByteArray& bytes)
{
    QDirIterator it(qEnvironmentVariable("GLIMTRA_TEST_HOME"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(bytes))
            return true;
    }
    return false;
}

TEST_F(SecretServiceSession, SecretsRoundTripThroughTheService)
{
    const QString schema = QStringLiteral("com.velmarook.glimtra.Test");
    const SecretStore::Attributes attrs{{"key", "k1"}};
    const QString secret = QString::fromUtf8("gr\xc3\xbc\xc3\x9f \xf0\x9f\x94\x91");
    QString error;
    ASSERT_EQ(SecretStore::store(schema, attrs, "label", secret, &error), SecretStore::Status::Ok) << error.toStdString();
    // A restarted service is reached again, although the old session is gone with it.
    stopDaemon();
    startDaemon();
    QString found;
    EXPECT_EQ(SecretStore::lookup(schema, attrs, &found, &error), SecretStore::Status::Ok) << error.toStdString();
    EXPECT_EQ(found, secret);
    EXPECT_EQ(SecretStore::lookup(schema, {{"key", "other"}}, &found), SecretStore::Status::NotFound);
    EXPECT_EQ(SecretStore::remove(schema, attrs), SecretStore::Status::Ok);
    EXPECT_EQ(SecretStore::lookup(schema, attrs, &found), SecretStore::Status::NotFound);
}

TEST_F(SecretServiceSession, TheAccountPasswordGoesToTheServiceAndLeavesNoFile)
{
    clear();
    auto cm = CustomerMetadata::defaultMetadata();

    // The upload sheets ask on the main thread: the answer comes from what this process last saw
    // of the service (first thing here, so no lookup of ours is under way), and a lookup in the
    // background brings a change made elsewhere (here the secret is removed behind the account's
    // back, as another process would) with a notification.
    cm->storeUserData("me@example.com", "pw", "name");
    QCoreApplication::processEvents(); // what storing it announced
    int changes = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kCustomerMetadataRequiredFieldsChanged, nullptr,
                                                                       [&](const Notification&) { ++changes; });
    ASSERT_EQ(SecretStore::remove(QStringLiteral("com.velmarook.glimtra.StoreAccount"),
                                  {{QStringLiteral("domain"), UserDefaults::standardDomain()},
                                   {QStringLiteral("key"), QStringLiteral("cm-kMediaCustomerToken")}}),
              SecretStore::Status::Ok);
    EXPECT_TRUE(cm->hasAllRequiredFieldsForUploadService()) << "answered from what was last seen, not looked up here";
    EXPECT_TRUE(testsupport::waitUntil([&] { return changes == 1; }, 10000));
    EXPECT_FALSE(cm->hasAllRequiredFieldsForUploadService());
    EXPECT_EQ(changes, 1);
    NotificationCenter::defaultCenter().removeObserver(token);

    // Kept in the file while the service is not to be asked, then moved when it answers.
    UserDefaults::standard().setBool(kCustomerMetadataUseSecretService, false);
    cm->storeUserData("me@example.com", "first-pw", "name");
    EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::File);
    UserDefaults::standard().setBool(kCustomerMetadataUseSecretService, true);

    for (const QString& pw : {QStringLiteral("abc"), QString::fromUtf8("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c").repeated(7).left(40)}) {
        cm->storeUserData("me@example.com", pw, "name");
        EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::SecretService);
        EXPECT_FALSE(QFile::exists(CustomerMetadata::passwordFilePath()));
        EXPECT_FALSE(UserDefaults::standard().objectForKey("cm-kMediaCustomerToken").isValid());
        EXPECT_EQ(cm->getUserData().value(kMediaCustomerPass), pw);
        EXPECT_TRUE(cm->hasAllRequiredFieldsForUploadService());
        EXPECT_FALSE(anyFileContains(pw.toUtf8()));
    }
    cm->storeUserData("me@example.com", QString());
    EXPECT_EQ(CustomerMetadata::passwordLocation(), CustomerMetadata::PasswordLocation::None);
}

} // namespace
