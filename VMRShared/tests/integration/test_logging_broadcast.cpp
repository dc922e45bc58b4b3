#include "DistributedNotificationCenter.h"
#include "Logging.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <iterator>
#include <gtest/gtest.h>

namespace {

TEST(LoggingBroadcast, QuickChangesGiveOneBroadcastThatAPeerAppliesWithoutEcho)
{
    Logging::initialize();
    QList<Notification> received;
    auto token = DistributedNotificationCenter::defaultCenter().addObserver(
        kLoggingOptionsChanged, QString(), [&](const Notification& n) { received << n; });

    QProcess peer;
    peer.setProgram(testsupport::binDir() + "/logging_peer");
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start();
    ASSERT_TRUE(peer.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(testsupport::waitUntil([&] { out += peer.readAllStandardOutput(); return out.contains("ready"); }, 10000));
    testsupport::spin(300);
    const QString mine = Logging::defaultLogger()->description();
    received.clear();

    // Three changes within 0.25 s: one broadcast, 0.25 s after the last.
    Logging::setSharedLoggingLevel(15);
    Logging::setLegacyLoggingLevel(1);
    UserDefaults::standard().setBool("kLoggingAudio", true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !received.isEmpty(); }, 5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { out += peer.readAllStandardOutput(); return out.contains("shared=15 legacy=1"); }, 5000))
        << out.toStdString();
    testsupport::spin(1000); // room for a wrong second broadcast or an echo from the peer

    // Only this process's one broadcast; the peer's own start-up broadcast may arrive late under
    // load, but the peer never sends back what it applied.
    QList<Notification> fromMe;
    for (const Notification& r : received) {
        if (r.object.toString() == mine)
            fromMe << r;
        else
            EXPECT_NE(r.userInfo.value(kVMRSharedLoggingLevel).toInt(), 4) << "the peer echoed the change";
    }
    ASSERT_EQ(fromMe.size(), 1);
    const Notification& n = fromMe.first();
    EXPECT_EQ(n.userInfo.value(kVMRSharedLoggingLevel).toInt(), 4);
    EXPECT_EQ(n.userInfo.value(kVMRLegacyLoggingLevel).toInt(), 1);
    EXPECT_EQ(n.userInfo.value("kLoggingAudio").toBool(), true);
    EXPECT_EQ(n.userInfo.value(kLoggingOptionsReceiveCount).toInt(), 0);
    EXPECT_EQ(n.userInfo.value(kLoggingDistributedNotification).toBool(), true);
    // 6 level keys, 13 areas, the two markers, and no other defaults.
    EXPECT_EQ(n.userInfo.size() - (n.userInfo.contains(kVMRLoggingEnabled) ? 1 : 0), 21);

    peer.kill();
    peer.waitForFinished();
    DistributedNotificationCenter::defaultCenter().removeObserver(token);
}

// A process with logging off prints nothing on its terminal: not at its start, not when it
// applies a broadcast that leaves logging off.
TEST(LoggingBroadcast, APeerThatLogsNothingPrintsNothing)
{
    Logging::initialize();
    UserDefaults& defaults = UserDefaults::standard();
    const QVariant enabledBefore = defaults.objectForKey(kVMRLoggingEnabled);
    const int sharedBefore = Logging::sharedLoggingLevel();
    const auto restore = qScopeGuard([&] {
        if (enabledBefore.isValid())
            defaults.setObject(kVMRLoggingEnabled, enabledBefore);
        else
            defaults.removeObjectForKey(kVMRLoggingEnabled);
        Logging::setSharedLoggingLevel(sharedBefore);
    });
    QTemporaryDir config; // nothing stored: logging is off
    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    peer.setProcessEnvironment(env);
    peer.setProgram(testsupport::binDir() + "/logging_peer");
    peer.start();
    ASSERT_TRUE(peer.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(testsupport::waitUntil([&] { out += peer.readAllStandardOutput(); return out.contains("ready"); }, 10000));

    defaults.setBool(kVMRLoggingEnabled, false);
    Logging::setSharedLoggingLevel(15);
    ASSERT_TRUE(testsupport::waitUntil([&] { out += peer.readAllStandardOutput(); return out.contains("shared=15"); }, 5000))
        << out.toStdString();
    peer.kill();
    peer.waitForFinished();
    EXPECT_EQ(QString::fromUtf8(peer.readAllStandardError()), QString());
}

// The bus's own tools read a settings change as a typed dictionary, key by key.
TEST(LoggingBroadcast, BusMonitorShowsTheChangeAsADictionary)
{
    Logging::initialize();
    QProcess monitor;
    monitor.setProgram(QStringLiteral("dbus-monitor"));
    monitor.setArguments({QStringLiteral("--session"),
                          QStringLiteral("type='signal',interface='%1',member='%2'")
                              .arg(kDistributedNotificationsInterface, kDistributedNotificationsSignal)});
    monitor.start();
    ASSERT_TRUE(monitor.waitForStarted()) << "needs dbus-monitor";
    QString out;
    auto read = [&] {
        out += QString::fromUtf8(monitor.readAllStandardOutput());
        return monitor.state() == QProcess::NotRunning;
    };
    // Its own name comes and goes once it has become a monitor; only then does it see everything.
    ASSERT_TRUE(testsupport::waitUntil([&] { return read() || out.contains(QStringLiteral("member=NameLost")); }, 10000))
        << out.toStdString();

    Logging::setSharedLoggingLevel(15);
    const QString mine = Logging::defaultLogger()->description();
    // dbus-monitor's text with its line breaks and indentation folded into single spaces.
    auto entry = [](const QString& key, const QString& value) {
        return QStringLiteral("dict entry( string \"%1\" variant %2 )").arg(key, value);
    };
    const QString expected[] = {
        QStringLiteral("interface=%1; member=%2").arg(kDistributedNotificationsInterface, kDistributedNotificationsSignal),
        QStringLiteral("string \"%1\" string \"%2\" array [ dict entry(").arg(kLoggingOptionsChanged, mine),
        entry(kVMRSharedLoggingLevel, QStringLiteral("int64 4")),
        entry(kVMRLegacyLoggingLevel, QStringLiteral("int64 2")),
        entry(QStringLiteral("kLoggingAudio"), QStringLiteral("boolean false")),
        entry(kLoggingDistributedNotification, QStringLiteral("boolean true")),
        entry(kLoggingOptionsReceiveCount, QStringLiteral("int32 0")),
    };
    auto complete = [&] {
        const QString text = out.simplified();
        return std::all_of(std::begin(expected), std::end(expected), [&](const QString& e) { return text.contains(e); });
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return read() || (out.contains(mine) && complete()); }, 10000))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("array of bytes"))) << out.toStdString();
    monitor.kill();
    monitor.waitForFinished();
}

} // namespace
