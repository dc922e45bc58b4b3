/*
 * Carries notifications between processes as D-Bus signals and hands the incoming ones to
 * observers in this process. post() turns userInfo into bus types through writeMap and busValue
 * and sends one signal; the Receiver, living on the application's thread, turns an incoming signal
 * back through readMap and receivedValue and posts it into local_, where the observers are
 * registered. Without a bus, post() imitates that round trip with asReceived and delivers to
 * local_ directly. The application object must exist before a center is constructed, since the
 * connection is tried only there.
 */
#include "DistributedNotificationCenter.h"

#include "BusTypes.h"
#include "Threads.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// The signal's arguments: name, object, userInfo as D-Bus's own dictionary, so that bus tools
// show it and the bus library checks it.
const QLatin1String kSignature("ssa{sv}");
// Dates and URLs have no D-Bus type of their own; each travels as a one-member structure.
const QLatin1String kDateSignature("(x)"); // milliseconds since 1970-01-01 00:00 UTC
const QLatin1String kUrlSignature("(s)");  // the encoded URL

// Declared early because writeMap and busValue call each other for nested containers. *error must
// be empty on entry: it is the only sign of failure, and the loop over the entries runs only while
// it is empty.
void writeMap(QDBusArgument& out, const QVariantMap& map, const QString& path, QString* error);

// Types with a D-Bus type of their own (QStringList is "as", QByteArray "ay"); the bus library
// hands them back as they were.
bool hasBusType(const QVariant& v)
{
    // Both directions use this list: busValue sends these types unwrapped and receivedValue
    // accepts them unchanged. A type belongs here only if the bus library returns it as the same
    // type.
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
        return true;
    default:
        return false;
    }
}

// Names a nested value in error messages: key "b" inside "a" gives "a/b", and the third element of
// a list "a" gives "a/2". At the top level the path is empty and the key stands alone.
QString keyPath(const QString& path, const QString& key) { return path.isEmpty() ? key : path + u'/' + key; }

// D-Bus strings end at a NUL character; one inside would cut the text short.
bool holdsNul(const QVariant& v)
{
    if (v.typeId() == QMetaType::QString)
        return v.toString().contains(QChar(0));
    if (v.typeId() == QMetaType::QStringList) {
        const QStringList list = v.toStringList();
        return std::any_of(list.cbegin(), list.cend(), [](const QString& s) { return s.contains(QChar(0)); });
    }
    return false;
}

// The value as it travels (a QDBusArgument for containers, dates and URLs), or an invalid
// QVariant with *error set.
QVariant busValue(const QVariant& v, const QString& path, QString* error)
{
    // This has to come before hasBusType, which would let a QString or QStringList through without
    // a look at its text.
    if (holdsNul(v)) {
        *error = QStringLiteral("the text of \"%1\" holds a NUL character").arg(path);
        return {};
    }
    if (hasBusType(v))
        return v;
    switch (v.typeId()) {
    // D-Bus has no signed 8-bit type, so these are widened and arrive as int.
    case QMetaType::Char:
    case QMetaType::SChar:
        return v.toInt();
    // The width of long differs between platforms; the 64-bit type holds it on each of them.
    case QMetaType::Long:
        return v.toLongLong();
    case QMetaType::ULong:
        return v.toULongLong();
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QVariantList: {
        QDBusArgument out;
        // Each element is wrapped in a variant, so a list may mix types and its signature is "av"
        // even when it is empty. receivedValue recognises lists by exactly that signature.
        out.beginArray(QMetaType::fromType<QDBusVariant>());
        const QVariantList list = v.toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QVariant e = busValue(list.at(i), keyPath(path, QString::number(i)), error);
            // One element that cannot travel fails the whole list; the half-built argument is
            // dropped and *error already names the element.
            if (!e.isValid())
                return {};
            out << QDBusVariant(e);
        }
        out.endArray();
        return QVariant::fromValue(out);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QDBusArgument out;
        writeMap(out, v.toMap(), path, error);
        // writeMap returns nothing, so its failure shows only in *error.
        if (!error->isEmpty())
            return {};
        return QVariant::fromValue(out);
    }
    case QMetaType::QDateTime: {
        const QDateTime date = v.toDateTime();
        // An invalid date has no milliseconds to send; leaving the switch here leads to the common
        // error below.
        if (!date.isValid())
            break;
        QDBusArgument out;
        out.beginStructure();
        // Only the moment is sent, not the time zone, which is why receivers get the date in UTC.
        out << qint64(date.toMSecsSinceEpoch());
        out.endStructure();
        return QVariant::fromValue(out);
    }
    case QMetaType::QUrl: {
        QDBusArgument out;
        out.beginStructure();
        // The percent-encoded form is plain ASCII and is parsed back with fromEncoded on the other
        // side.
        out << QString::fromUtf8(v.toUrl().toEncoded());
        out.endStructure();
        return QVariant::fromValue(out);
    }
    default:
        break;
    }
    *error = QStringLiteral("the value of \"%1\" (%2) cannot travel on the bus")
                 .arg(path, v.isValid() ? QString::fromLatin1(v.typeName()) : QStringLiteral("no value"));
    return {};
}

void writeMap(QDBusArgument& out, const QVariantMap& map, const QString& path, QString* error)
{
    // String keys and variant values give the signature "a{sv}", which readMap insists on.
    out.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    for (auto it = map.cbegin(); it != map.cend() && error->isEmpty(); ++it) {
        if (it.key().contains(QChar(0))) {
            *error = QStringLiteral("the key \"%1\" holds a NUL character").arg(keyPath(path, it.key()));
            break;
        }
        // The value is converted before the entry is opened, so a failure never leaves an entry
        // half written.
        const QVariant value = busValue(it.value(), keyPath(path, it.key()), error);
        if (!value.isValid())
            break;
        out.beginMapEntry();
        out << it.key() << QDBusVariant(value);
        out.endMapEntry();
    }
    // Reached after an error as well, so the map is closed either way; the caller must look at
    // *error before using the result.
    out.endMap();
}

// Declared early because readMap and receivedValue call each other, one level of nesting at a
// time.
std::optional<QVariantMap> readMap(const QDBusArgument& in);

// What a variant on the bus holds, in the types the sender posted; nothing for what no sender of
// ours writes. The bus library has checked the message, nesting depth included.
std::optional<QVariant> receivedValue(const QVariant& v)
{
    if (hasBusType(v))
        return v;
    // Containers and structures come out of a variant as an unread QDBusArgument; a type that is
    // neither this nor in hasBusType is refused.
    if (v.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument in = v.value<QDBusArgument>();
    // The signature alone decides how to read on: "a{sv}" is a map, "av" a list, "(x)" a date and
    // "(s)" a URL. These must match what busValue writes.
    const QString signature = in.currentSignature();
    if (signature == QLatin1String("a{sv}")) {
        if (auto map = readMap(in))
            return QVariant(*map);
        return std::nullopt;
    }
    if (signature == QLatin1String("av")) {
        QVariantList list;
        in.beginArray();
        while (!in.atEnd()) {
            QDBusVariant e;
            in >> e;
            auto value = receivedValue(e.variant());
            // A single unknown element makes the whole list unknown. The failure passes up through
            // readMap, so observers never see a notification with parts left out.
            if (!value)
                return std::nullopt;
            list.append(*value);
        }
        in.endArray();
        return QVariant(list);
    }
    if (signature == kDateSignature) {
        qint64 ms = 0;
        in.beginStructure();
        in >> ms;
        in.endStructure();
        // For example, 1500 becomes 1970-01-01 00:00:01.500 UTC.
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    if (signature == kUrlSignature) {
        QString encoded;
        in.beginStructure();
        in >> encoded;
        in.endStructure();
        return QVariant(QUrl::fromEncoded(encoded.toUtf8()));
    }
    return std::nullopt;
}

std::optional<QVariantMap> readMap(const QDBusArgument& in)
{
    if (in.currentSignature() != QLatin1String("a{sv}"))
        return std::nullopt;
    QVariantMap map;
    in.beginMap();
    while (!in.atEnd()) {
        QString key;
        QDBusVariant value;
        in.beginMapEntry();
        in >> key >> value;
        in.endMapEntry();
        auto received = receivedValue(value.variant());
        if (!received)
            return std::nullopt;
        // Should a sender repeat a key, the last value wins.
        map.insert(key, *received);
    }
    in.endMap();
    return map;
}

// A value that can travel, as receivers over the bus get it, so that a process without a bus
// hears its own posts alike.
QVariant asReceived(const QVariant& v)
{
    // Expects a value that writeMap has already accepted, as post() makes sure. Containers are
    // rebuilt here element by element because busValue would turn them into a QDBusArgument, which
    // observers cannot use as a map or list.
    switch (v.typeId()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap map = v.toMap();
        for (QVariant& e : map)
            e = asReceived(e);
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = v.toList();
        for (QVariant& e : list)
            e = asReceived(e);
        return list;
    }
    case QMetaType::QDateTime:
        return v.toDateTime().toUTC();
    case QMetaType::QUrl:
        return v;
    default: {
        QString ignored;
        // Only simple values get here, so busValue gives the type that would arrive: a float 1.5
        // becomes the double 1.5. The error stays empty because the value was checked before.
        return busValue(v, QString(), &ignored);
    }
    }
}

// Runs on the main thread, so the observers (all main-thread ones) are called right here.
void deliverLocally(NotificationCenter& local, const QString& name, const QString& object, const QVariantMap& userInfo)
{
    // The sender pointer is null because the sender may be another process; the object's text goes
    // along as the notification's object, where the filter in addObserver reads it.
    local.postNotification(name, nullptr, userInfo, QVariant(object));
}

// The environment's address wins over the socket in the runtime folder. With
// XDG_RUNTIME_DIR=/run/user/1000 and a "bus" entry there, the result is
// "unix:path=/run/user/1000/bus". An empty result makes the constructor report that no bus is
// available.
QString defaultBusAddress()
{
    const QString env = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!env.isEmpty())
        return env;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus")))
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    return {};
}

} // namespace

// The object the bus connection calls. It is moved to the application's thread, so handle() runs
// there through the event loop and not on the bus thread. It holds the local center weakly: a
// signal that arrives after the center has gone is ignored.
class DistributedNotificationCenter::Receiver : public QObject {
    Q_OBJECT
public:
    explicit Receiver(std::weak_ptr<NotificationCenter> local) : local_(std::move(local)) {}

public slots:
    void handle(const QDBusMessage& msg)
    {
        const QVariantList args = msg.arguments();
        // Any process on the bus can send a signal with this name, so the shape is checked before
        // an argument is read.
        if (msg.signature() != kSignature || args.size() != 3) {
            drop(msg, QStringLiteral("arguments (%1) are not (%2)").arg(msg.signature(), kSignature));
            return;
        }
        const QString name = args.at(0).toString();
        if (name.isEmpty()) {
            drop(msg, QStringLiteral("no name"));
            return;
        }
        const std::optional<QVariantMap> userInfo = readMap(args.at(2).value<QDBusArgument>());
        if (!userInfo) {
            drop(msg, QStringLiteral("userInfo of %1 holds a value of a type no sender writes").arg(name));
            return;
        }
        // The locked pointer keeps the local center alive until its observers have returned, even
        // if one of them destroys the distributed center.
        if (auto local = local_.lock())
            deliverLocally(*local, name, args.at(1).toString(), *userInfo);
    }

private:
    static void drop(const QDBusMessage& msg, const QString& why)
    {
        std::fprintf(stderr, "DistributedNotificationCenter: dropped a malformed notification from %s: %s\n",
                     qPrintable(msg.service()), qPrintable(why));
    }

    std::weak_ptr<NotificationCenter> local_;
};

// Static initialization lets only one thread build the center. If the first call finds no
// application object or no bus, the center stays unconnected for the rest of the process, since
// nothing tries again later.
DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter()
{
    // Never destroyed: the bus connection and the observers live as long as the process.
    static DistributedNotificationCenter* center = new DistributedNotificationCenter(defaultBusAddress());
    return *center;
}

// Qt keeps bus connections in a table by name, so the random part gives each center a connection
// of its own; closing one does not cut off another.
DistributedNotificationCenter::DistributedNotificationCenter(const QString& busAddress)
    : connectionName_(QStringLiteral("glimtra-notifications-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    auto notAvailable = [](const QString& why) {
        std::fprintf(stderr, "Distributed notifications not available: %s\n", qPrintable(why));
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        notAvailable(QStringLiteral("no application object"));
        return;
    }
    receiver_ = new Receiver(local_);
    // Must happen before the signal is connected, so that the first delivery already goes to the
    // application's thread.
    receiver_->moveToThread(app->thread());
    if (busAddress.isEmpty()) {
        notAvailable(QStringLiteral("no session bus address"));
        return;
    }
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, connectionName_);
    if (!bus.isConnected()) {
        // The error text is read before the connection is given up.
        notAvailable(QStringLiteral("cannot connect to the session bus: ") + bus.lastError().message());
        QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    // The empty service name accepts the signal from any sender, this process included.
    if (!bus.connect(QString(), kDistributedNotificationsPath, kDistributedNotificationsInterface,
                     kDistributedNotificationsSignal, receiver_, SLOT(handle(QDBusMessage)))) {
        notAvailable(QStringLiteral("cannot listen on the session bus: ") + bus.lastError().message());
        QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    // Set only after every step has worked. The early returns leave it false, so post() delivers
    // locally, flush() does nothing and the destructor has no connection to close.
    connected_ = true;
    // Posts are written by the bus thread; without this the last ones die with a quitting process.
    QObject::connect(app, &QCoreApplication::aboutToQuit, receiver_, [this] { flush(); });
}

DistributedNotificationCenter::~DistributedNotificationCenter()
{
    // The connection goes first, so no new signal is directed at the receiver while it is being
    // removed.
    if (connected_)
        QDBusConnection::disconnectFromBus(connectionName_);
    if (receiver_) {
        // An object may be deleted directly only on its own thread, where no event of its can be
        // running meanwhile. From elsewhere its event loop deletes it, and a handle() queued
        // before that finds local_ expired.
        if (receiver_->thread() == QThread::currentThread())
            delete receiver_;
        else
            receiver_->deleteLater();
    }
}

bool DistributedNotificationCenter::isConnected() const { return connected_; }

bool DistributedNotificationCenter::post(const QString& name, const QString& object, const QVariantMap& userInfo)
{
    QDBusArgument payload;
    QString error;
    // Converted even when there is no bus, so that unusable userInfo is refused in the same way in
    // both cases.
    writeMap(payload, userInfo, QString(), &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "DistributedNotificationCenter: %s not posted: %s\n", qPrintable(name), qPrintable(error));
        return false;
    }
    if (!connected_) {
        // Without a bus the process still hears itself, with the same conversions as over the bus.
        performOnMainThread([local = std::weak_ptr<NotificationCenter>(local_), name, object,
                             received = asReceived(userInfo).toMap()] {
            // The center may have been destroyed while this was waiting to run.
            if (auto center = local.lock())
                deliverLocally(*center, name, object, received);
        }, false);
        return true;
    }
    // There is no local delivery on this path: the bus returns the signal to this process too, and
    // observers would hear it twice.
    QDBusMessage msg = QDBusMessage::createSignal(kDistributedNotificationsPath, kDistributedNotificationsInterface,
                                                  kDistributedNotificationsSignal);
    msg << name << object << QVariant::fromValue(payload);
    if (!QDBusConnection(connectionName_).send(msg)) {
        // Shared by all centers and threads. The exchange returns the old value, so the first
        // failure gets 0 and prints, and later ones get 1 and stay silent.
        static QAtomicInteger<int> reported = 0;
        if (reported.fetchAndStoreRelaxed(1) == 0)
            std::fprintf(stderr, "Distributed notifications not available: sending %s failed\n", qPrintable(name));
    }
    // True says that the contents could travel, not that the signal was sent or that anyone
    // received it.
    return true;
}

void DistributedNotificationCenter::flush()
{
    if (!connected_)
        return;
    // Messages leave one connection in order, so the bus's answer to a call means that every
    // signal queued before it has been written.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus.Peer"),
                                                       QStringLiteral("Ping"));
    // Waits at most 5000 ms without running the event loop, so no observer is called meanwhile.
    // The answer is not looked at; on a timeout the function simply returns.
    QDBusConnection(connectionName_).call(call, QDBus::Block, 5000);
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(const QString& name,
                                                                                const QString& object,
                                                                                Callback callback)
{
    // Registering does not touch the bus, because the constructor already listens for every name.
    // The name is filtered by the local center, the object here, since it is text and not a sender
    // pointer: an observer of "disk1" is passed over when "disk2" is posted.
    return local_->addObserver(
        name, nullptr,
        [object, callback = std::move(callback)](const Notification& n) {
            if (object.isEmpty() || n.object.toString() == object)
                callback(n);
        },
        true);
}

// A token is meaningful only to the center that gave it out.
void DistributedNotificationCenter::removeObserver(Token token) { local_->removeObserver(token); }

#include "DistributedNotificationCenter.moc"
