// The other process of the distributed-notification test. Observes a fixed set of names and
// objects, prints one line per call on standard output, echoes every ping back with what it
// received, and quits on "glimtra.test.quit".
#include "DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {
void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    auto& center = DistributedNotificationCenter::defaultCenter();
    if (!center.isConnected())
        return 2;

    auto report = [](const char* label) {
        return [label](const Notification& n) {
            say(QStringLiteral("%1 %2 %3").arg(QLatin1String(label), n.name, n.object.toString()));
        };
    };
    const QString ping = QStringLiteral("glimtra.test.ping");
    const QString peer = QStringLiteral("peer");
    center.addObserver(ping, QString(), report("A"));
    center.addObserver(ping, QStringLiteral("alpha"), report("B"));
    center.addObserver(QString(), QStringLiteral("beta"), report("C"));
    center.addObserver(ping, QString(), [&](const Notification& n) {
        center.post(QStringLiteral("glimtra.test.echo"), peer,
                    {{QStringLiteral("object"), n.object}, {QStringLiteral("userInfo"), n.userInfo}});
    });
    // Hearing our own announcement proves that the bus delivers to us; only then is the test told.
    center.addObserver(QStringLiteral("glimtra.test.peerReady"), peer, [](const Notification&) { say("ready"); });
    center.addObserver(QStringLiteral("glimtra.test.quit"), QString(), [&](const Notification&) {
        say("done");
        app.quit();
    });
    center.post(QStringLiteral("glimtra.test.peerReady"), peer, {{QStringLiteral("pid"), QCoreApplication::applicationPid()}});

    QTimer::singleShot(30000, &app, [&] {
        say("timeout");
        app.exit(3);
    });
    return app.exec();
}
