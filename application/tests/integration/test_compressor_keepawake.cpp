// Keeping the desktop awake while recording: the session bus's screen saver hears of user
// activity where one answers (here a stand-in that owns its name), and nothing is sent where
// none does; the X server's screen saver is reset.
#include "ScreenSaverPoke.h"
#include "UserActivity.h"
#include "XConnection.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

class FakeScreenSaver : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (message.interface() == UserActivity::kService && message.member() == QStringLiteral("SimulateUserActivity"))
            ++calls;
        return true;
    }
    int calls = 0;
};

} // namespace

TEST(CompressorKeepAwake, TheSessionScreenSaverHearsOfActivityWhereOneAnswers)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "needs a session bus (run under scripts/with-session)";
    if (bus.interface()->isServiceRegistered(UserActivity::kService).value())
        GTEST_SKIP() << "a real screen saver owns the name";
    EXPECT_FALSE(UserActivity::simulateUserActivity()) << "nobody answers: nothing is sent";

    FakeScreenSaver saver;
    ASSERT_TRUE(bus.registerVirtualObject(UserActivity::kPath, &saver));
    ASSERT_TRUE(bus.registerService(UserActivity::kService));
    EXPECT_TRUE(UserActivity::simulateUserActivity());
    QElapsedTimer t;
    t.start();
    while (saver.calls == 0 && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(saver.calls, 1);
    bus.unregisterService(UserActivity::kService);
    bus.unregisterObject(UserActivity::kPath);

    EXPECT_EQ(resetScreenSaver(), XConnection::available());
}
