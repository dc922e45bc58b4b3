/*
 * Checks what SecretStore answers when no secret service can be reached. The fixture points the
 * session bus variable at a socket path in a fresh temporary folder for the whole suite and puts
 * the old value back afterwards. The test then runs store, lookup and remove in turn and expects a
 * status and a reason from each.
 */
#include "SecretStore.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A session bus address nobody listens on, so no test ever reaches the user's own keyring.
class SecretStoreWithoutService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        saved_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_->path() + "/no-bus").toUtf8());
    }
    static void TearDownTestSuite()
    {
        // A null value means the variable was not set at all, which differs from set but empty, so
        // it is unset again.
        if (saved_.isNull())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", saved_);
        delete dir_;
    }
    static inline QTemporaryDir* dir_ = nullptr;
    static inline QByteArray saved_;

    const QString schema = QStringLiteral("com.velmarook.glimtra.Test");
    const SecretStore::Attributes attributes{{QStringLiteral("key"), QStringLiteral("k")}};
};

TEST_F(SecretStoreWithoutService, EveryCallSaysUnavailableWithAReasonAndNoSecret)
{
    const QString secret = QStringLiteral("s3cr\u00e9t-value");
    QString error;
    EXPECT_EQ(SecretStore::store(schema, attributes, QStringLiteral("label"), secret, &error),
              SecretStore::Status::Unavailable);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(secret));

    // A marker value, to show that a failed lookup leaves the caller's string alone.
    QString found = QStringLiteral("untouched");
    error.clear();
    EXPECT_EQ(SecretStore::lookup(schema, attributes, &found, &error), SecretStore::Status::Unavailable);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(found, QStringLiteral("untouched"));

    // Cleared again so that the reason left by lookup cannot pass for one from remove.
    error.clear();
    EXPECT_EQ(SecretStore::remove(schema, attributes, &error), SecretStore::Status::Unavailable);
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
