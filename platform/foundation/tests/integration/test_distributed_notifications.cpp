/*
 * Sends notifications over a real session bus between this process and a helper program, and
 * checks who hears what. The peer announces itself, then gets malformed signals, then well-formed
 * posts from a second thread, the last of which makes it quit. Its standard output shows which
 * filters matched, its standard error what was dropped, and its echoes whether the values kept
 * their types. This process observes the same pings, so delivery to the poster is covered too.
 */
#include "DistributedNotificationCenter.h"
#include "TestSupport.h"
#include "Threads.h"
#include "support/TypedVariant.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

using testsupport::typedDescription;
using testsupport::waitUntil;

namespace {

QString peerProgram()
{
    const QString dir = testsupport::binDir().isEmpty() ? QCoreApplication::applicationDirPath() : testsupport::binDir();
    return dir + QStringLiteral("/glimtra-notification-peer");
}

// Puts a signal on the bus without the center's encoding, so that its arguments can break the
// expected form. A failed ASSERT_TRUE leaves only this helper, not the calling test.
void sendRaw(const QVariantList& args)
{
    QDBusMessage msg = QDBusMessage::createSignal(kDistributedNotificationsPath, kDistributedNotificationsInterface,
                                                  kDistributedNotificationsSignal);
    msg.setArguments(args);
    ASSERT_TRUE(QDBusConnection::sessionBus().send(msg));
}

} // namespace

TEST(DistributedNotificationCenter, ReachesAnotherProcessAndThePosterWithTypesAndFilters)
{
    auto& center = DistributedNotificationCenter::defaultCenter();
    ASSERT_TRUE(center.isConnected()) << "needs a session bus (scripts/with-session)";
    ASSERT_TRUE(QFileInfo(peerProgram()).isExecutable()) << peerProgram().toStdString();

    const QString ping = QStringLiteral("glimtra.test.ping");
    // One value of each kind whose type could get lost on the way: 1 << 42 does not fit in 32
    // bits, the bytes contain a zero and so need their explicit length, and the nested list mixes
    // int, unsigned and string.
    const QVariantMap alphaInfo{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("level"), 15},
        {QStringLiteral("big"), qlonglong(1) << 42},
        {QStringLiteral("ratio"), 2.25},
        {QStringLiteral("name"), QStringLiteral("Glimtra ☃")},
        {QStringLiteral("bytes"), QByteArray("\x00\x01\xfe", 3)},
        {QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1234567890123, Qt::UTC)},
        {QStringLiteral("where"), QUrl(QStringLiteral("file:///tmp/x.mov"))},
        {QStringLiteral("nested"),
         QVariantMap{{QStringLiteral("off"), false}, {QStringLiteral("list"), QVariantList{1, 2u, QStringLiteral("3")}}}},
    };
    // A zero, so that a value that is falsy but present has to arrive as well.
    const QVariantMap betaInfo{{QStringLiteral("count"), 0}};

    struct Received {
        QString object;
        QVariantMap userInfo;
    };
    std::vector<Received> ownPings, echoes;
    // The empty object lets pings with any object through. The handler is expected on the main
    // thread, where the test also reads ownPings, so the vector needs no lock although the posts
    // come from another thread.
    const auto pingToken = center.addObserver(ping, QString(), [&](const Notification& n) {
        EXPECT_TRUE(isMainThread());
        ownPings.push_back({n.object.toString(), n.userInfo});
    });
    const auto echoToken = center.addObserver(QStringLiteral("glimtra.test.echo"), QStringLiteral("peer"),
                                              [&](const Notification& n) {
                                                  echoes.push_back({n.userInfo.value(QStringLiteral("object")).toString(),
                                                                    n.userInfo.value(QStringLiteral("userInfo")).toMap()});
                                              });

    QProcess peer;
    peer.start(peerProgram(), {});
    ASSERT_TRUE(peer.waitForStarted());
    QByteArray out;
    // Also ends when the peer dies early, so that the comparison below fails at once with its
    // error output instead of after the full 20 seconds.
    ASSERT_TRUE(waitUntil([&] {
        out += peer.readAllStandardOutput();
        return out.contains("ready\n") || peer.state() == QProcess::NotRunning;
    }, 20000));
    ASSERT_EQ(out, "ready\n") << peer.readAllStandardError().toStdString();

    // Malformed signals on the same interface are dropped by every receiver, which goes on working.
    sendRaw({QStringLiteral("only a name")});
    sendRaw({ping, QStringLiteral("alpha"), QByteArray("\x01\x0c\xff\xff\xff\xff", 6)});
    sendRaw({ping, QStringLiteral("alpha"), QByteArray()});
    {
        QDBusArgument point;
        point.beginStructure();
        point << 1 << 2;
        point.endStructure();
        sendRaw({ping, QStringLiteral("alpha"), QVariantMap{{QStringLiteral("where"), QVariant::fromValue(point)}}});
    }

    // Posted from a thread other than the main one, as the logging code does.
    NamedThread(QStringLiteral("poster"), [&] {
        // The posts share one thread because the expected output depends on their order; quit has
        // to be the last.
        center.post(ping, QStringLiteral("alpha"), alphaInfo);
        center.post(ping, QStringLiteral("beta"), betaInfo);
        center.post(QStringLiteral("glimtra.test.other"), QStringLiteral("beta"));
        center.post(QStringLiteral("glimtra.test.other"), QStringLiteral("gamma"));
        center.post(QStringLiteral("glimtra.test.quit"), QString());
    }).join();

    ASSERT_TRUE(waitUntil([&] { return peer.state() == QProcess::NotRunning; }, 20000));
    // Appends to the "ready" line that was read before, so the comparison covers the peer's whole
    // output.
    out += peer.readAllStandardOutput();
    const QString err = QString::fromUtf8(peer.readAllStandardError());
    EXPECT_EQ(peer.exitCode(), 0) << err.toStdString();
    // Ping alpha matches A (any object) and B (alpha); ping beta matches A and C (any name, object
    // beta). Other beta reaches C alone, and other gamma matches no observer, so it leaves no
    // line.
    EXPECT_EQ(QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts),
              QStringList({"ready", "A glimtra.test.ping alpha", "B glimtra.test.ping alpha", "A glimtra.test.ping beta",
                           "C glimtra.test.ping beta", "C glimtra.test.other beta", "done"}));
    // One message for each of the four sendRaw() calls, however many observers the peer has.
    EXPECT_EQ(err.count(QStringLiteral("dropped a malformed notification")), 4) << err.toStdString();

    // The peer's echoes carry what it received, types included.
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 2; }));
    EXPECT_EQ(echoes[0].object, QStringLiteral("alpha"));
    EXPECT_EQ(typedDescription(echoes[0].userInfo), typedDescription(alphaInfo));
    EXPECT_EQ(echoes[1].object, QStringLiteral("beta"));
    EXPECT_EQ(typedDescription(echoes[1].userInfo), typedDescription(betaInfo));

    // The poster heard its own posts, and none of the malformed ones.
    ASSERT_EQ(ownPings.size(), 2u);
    EXPECT_EQ(ownPings[0].object, QStringLiteral("alpha"));
    EXPECT_EQ(typedDescription(ownPings[0].userInfo), typedDescription(alphaInfo));
    EXPECT_EQ(ownPings[1].object, QStringLiteral("beta"));

    // The handlers hold references to this test's local vectors, so they must be gone before it
    // returns.
    center.removeObserver(pingToken);
    center.removeObserver(echoToken);
    center.post(ping, QStringLiteral("alpha"));
    // Gives a wrongly delivered post time to arrive; the count staying at 2 then shows that the
    // removal worked.
    testsupport::spin(100);
    EXPECT_EQ(ownPings.size(), 2u);
}
