/*
 * Reads and operates another program's widgets through blocking D-Bus calls on the accessibility
 * bus. The constructor asks the session bus for that bus's address, starting the launcher if there
 * is none, and opens a named connection which the other methods look up again by its name. A walk
 * begins at application(), which finds a program's root object by process ID, and goes down
 * through children(); each node is just a service and path pair, so every question about it is a
 * fresh call. A failed call gives an empty or zero answer instead of an error.
 */
#include "AtSpiClient.h"

#include "TestSupport.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFileInfo>

#include <csignal>
#include <sys/types.h>

namespace {

const QString kLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
// A program answers at once unless its main thread is stuck; a walk over its tree then fails
// quickly instead of waiting at every object.
constexpr int kCallMs = 2000;

// An object reference as it travels on the bus: a structure of a string and an object path. The
// two stream operators below must keep this field order, since it decides the D-Bus signature.
struct Reference {
    QString service;
    QDBusObjectPath path;
};

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which must be
// done at global scope.
Q_DECLARE_METATYPE(Reference)

namespace {

// Nothing here sends a Reference, but registering the type with Qt D-Bus needs both directions.
QDBusArgument& operator<<(QDBusArgument& a, const Reference& r)
{
    a.beginStructure();
    a << r.service << r.path;
    a.endStructure();
    return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, Reference& r)
{
    a.beginStructure();
    a >> r.service >> r.path;
    a.endStructure();
    return a;
}

// Asks the session bus where the accessibility bus listens. Empty if the call fails or times out,
// which the constructor takes as a reason to start the launcher.
QString busAddress()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().first().toString() : QString();
}

} // namespace

namespace testsupport {

bool AtSpiClient::available() { return QFileInfo(kLauncher).isExecutable(); }

AtSpiClient::AtSpiClient()
{
    // Both types must be known to Qt D-Bus before children() unpacks a reply; the element is
    // registered ahead of the list made of it.
    qDBusRegisterMetaType<Reference>();
    qDBusRegisterMetaType<QList<Reference>>();
    QString address = busAddress();
    if (address.isEmpty() && available()) {
        launcher_ = std::make_unique<QProcess>();
        // Its bus and the registry it starts outlive nothing of ours: they must not hold the test
        // runner's output open either.
        launcher_->setStandardOutputFile(QProcess::nullDevice());
        launcher_->setStandardErrorFile(QProcess::nullDevice());
        launcher_->start(kLauncher, {QStringLiteral("--launch-immediately")});
        // The launcher needs time to appear on the session bus, so the address is asked for again
        // until it is non-empty or ten seconds have passed. The lambda leaves the answer in
        // address.
        waitUntil([&] { return !(address = busAddress()).isEmpty(); }, 10000);
    }
    if (address.isEmpty())
        return;
    // The object's own address makes the name unique among live clients, so that two of them don't
    // share, or close, one connection.
    connectionName_ = QStringLiteral("atspi-test-%1").arg(quintptr(this));
    connected_ = QDBusConnection::connectToBus(address, connectionName_).isConnected();
}

AtSpiClient::~AtSpiClient()
{
    // The registry that our bus started (on the first program's registration) leaves with it.
    qint64 registry = 0;
    // Only a registry on a bus started here is ended; one that the session already had is left
    // running. Its process ID has to be fetched while the connection is still open.
    if (launcher_ && connected_) {
        const QDBusReply<uint> pid = QDBusConnection(connectionName_).interface()->servicePid(QStringLiteral("org.a11y.atspi.Registry"));
        if (pid.isValid())
            registry = qint64(pid.value());
    }
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
    // Signal 0 delivers nothing and only tests whether the process still exists, so the wait ends
    // as soon as the registry is gone, or after five seconds.
    if (registry > 0 && ::kill(pid_t(registry), SIGTERM) == 0)
        waitUntil([&] { return ::kill(pid_t(registry), 0) != 0; }, 5000);
    if (launcher_) {
        launcher_->terminate();
        if (!launcher_->waitForFinished(5000))
            launcher_->kill();
        // Collects the process after a kill; returns at once if it has already finished.
        launcher_->waitForFinished();
    }
}

// The registry's root has the registered programs as its children. Each one's bus name is turned
// into a process ID by the bus itself, so the match doesn't depend on what the program calls
// itself.
std::optional<AtSpiNode> AtSpiClient::application(qint64 pid)
{
    if (!connected_)
        return std::nullopt;
    QDBusConnection bus(connectionName_);
    for (const AtSpiNode& app : children({QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")})) {
        const QDBusReply<uint> owner = bus.interface()->servicePid(app.service);
        if (owner.isValid() && qint64(owner.value()) == pid)
            return app;
    }
    return std::nullopt;
}

// An empty list means either a node without children or a failed call; callers can't tell which.
QList<AtSpiNode> AtSpiClient::children(const AtSpiNode& node)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, kAccessible, QStringLiteral("GetChildren"));
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    QList<AtSpiNode> out;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return out;
    const QList<Reference> refs = qdbus_cast<QList<Reference>>(reply.arguments().first());
    for (const Reference& r : refs)
        out.append({r.service, r.path.path()});
    return out;
}

QVariant AtSpiClient::property(const AtSpiNode& node, const QString& interface, const QString& name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps its result in a D-Bus variant, so two layers come off: the reply
    // argument, then the value inside. On failure the invalid QVariant above turns into an empty
    // string in name() and description(), and 0 in currentValue().
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QString AtSpiClient::roleName(const AtSpiNode& node)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, kAccessible, QStringLiteral("GetRoleName"));
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().first().toString() : QString();
}

QString AtSpiClient::name(const AtSpiNode& node) { return property(node, kAccessible, QStringLiteral("Name")).toString(); }

QString AtSpiClient::description(const AtSpiNode& node)
{
    return property(node, kAccessible, QStringLiteral("Description")).toString();
}

double AtSpiClient::currentValue(const AtSpiNode& node)
{
    return property(node, QStringLiteral("org.a11y.atspi.Value"), QStringLiteral("CurrentValue")).toDouble();
}

QString AtSpiClient::text(const AtSpiNode& node)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, QStringLiteral("org.a11y.atspi.Text"),
                                                       QStringLiteral("GetText"));
    call << 0 << -1; // all of it
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().toString();
}

QRect AtSpiClient::extents(const AtSpiNode& node)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, QStringLiteral("org.a11y.atspi.Component"),
                                                       QStringLiteral("GetExtents"));
    call << uint(0); // screen coordinates
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // The rectangle arrives as one structure of four integers, which Qt leaves as an undecoded
    // QDBusArgument to be read in order. A failed call gives a null rectangle.
    const QDBusArgument a = reply.arguments().first().value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    a.beginStructure();
    a >> x >> y >> w >> h;
    a.endStructure();
    return QRect(x, y, w, h);
}

quint64 AtSpiClient::states(const AtSpiNode& node)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, kAccessible, QStringLiteral("GetState"));
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    const QDBusArgument a = reply.arguments().first().value<QDBusArgument>();
    QList<uint> words;
    a >> words;
    quint64 bits = 0;
    // The states come as 32-bit words, low word first: state 25 is bit 25 of word 0, and state 40
    // would be bit 8 of word 1. Words past the second are ignored, as they would not fit into 64
    // bits.
    for (int i = 0; i < std::min<int>(2, int(words.size())); ++i)
        bits |= quint64(words[i]) << (32 * i);
    return bits;
}

// True only if the program answered and reported success itself; a timeout or an error reply
// counts as false.
bool AtSpiClient::doAction(const AtSpiNode& node, int index)
{
    QDBusMessage call = QDBusMessage::createMethodCall(node.service, node.path, QStringLiteral("org.a11y.atspi.Action"),
                                                       QStringLiteral("DoAction"));
    call << index;
    const QDBusMessage reply = QDBusConnection(connectionName_).call(call, QDBus::Block, kCallMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().first().toBool();
}

// The root itself is not tested. A child is tested before its own subtree, and that subtree before
// the next sibling; the search stops at the first match, so later objects are never asked.
std::optional<AtSpiNode> AtSpiClient::find(const AtSpiNode& root, const std::function<bool(const AtSpiNode&)>& pred)
{
    for (const AtSpiNode& child : children(root)) {
        if (pred(child))
            return child;
        if (auto below = find(child, pred))
            return below;
    }
    return std::nullopt;
}

QString AtSpiClient::dump(const AtSpiNode& root)
{
    QString out;
    // A std::function because the lambda calls itself by name. Each object costs five calls,
    // extents, role, name, description and children, so a dump of a large tree is slow.
    std::function<void(const AtSpiNode&, int)> walk = [&](const AtSpiNode& n, int depth) {
        const QRect r = extents(n);
        out += QString(depth * 2, u' ') + QStringLiteral("%1 \"%2\" \"%3\" %4,%5 %6x%7\n")
                                              .arg(roleName(n), name(n), description(n))
                                              .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        for (const AtSpiNode& c : children(n))
            walk(c, depth + 1);
    };
    walk(root, 0);
    return out;
}

} // namespace testsupport
