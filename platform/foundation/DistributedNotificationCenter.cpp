#include "DistributedNotificationCenter.h"

#include "BusTypes.h"
#include "Threads.h"

#include <QAtomicInteger>
#include <QBuffer>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <cstdio>

namespace {

// The payload starts with this byte; a new layout gets a new number so that old peers drop it
// instead of misreading it.
constexpr quint8 kWireVersion = 1;
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;
// Deep enough for any settings dictionary, shallow enough that a hostile payload cannot exhaust
// the stack.
constexpr int kMaxDepth = 32;

enum Tag : quint8 {
    TagInvalid = 0,
    TagBool = 1,
    TagInt = 2,
    TagUInt = 3,
    TagLongLong = 4,
    TagULongLong = 5,
    TagDouble = 6,
    TagFloat = 7,
    TagString = 8,
    TagBytes = 9,
    TagStringList = 10,
    TagList = 11,
    TagMap = 12,
    TagDateTime = 13,
    TagUrl = 14,
};

void writeValue(QDataStream& out, const QVariant& v, int depth);

void writeMap(QDataStream& out, const QVariantMap& map, int depth)
{
    out << quint8(TagMap) << quint32(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        out << it.key();
        writeValue(out, it.value(), depth + 1);
    }
}

void writeValue(QDataStream& out, const QVariant& v, int depth)
{
    if (depth > kMaxDepth) {
        std::fprintf(stderr, "DistributedNotificationCenter: userInfo nested deeper than %d levels; left out\n",
                     kMaxDepth);
        out << quint8(TagInvalid);
        return;
    }
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        out << quint8(TagInvalid);
        return;
    case QMetaType::Bool:
        out << quint8(TagBool) << quint8(v.toBool() ? 1 : 0);
        return;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        out << quint8(TagInt) << qint32(v.toInt());
        return;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
        out << quint8(TagUInt) << quint32(v.toUInt());
        return;
    case QMetaType::LongLong:
    case QMetaType::Long:
        out << quint8(TagLongLong) << qint64(v.toLongLong());
        return;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        out << quint8(TagULongLong) << quint64(v.toULongLong());
        return;
    case QMetaType::Double:
        out << quint8(TagDouble) << v.toDouble();
        return;
    case QMetaType::Float:
        out << quint8(TagFloat) << v.toFloat();
        return;
    case QMetaType::QString:
        out << quint8(TagString) << v.toString();
        return;
    case QMetaType::QByteArray:
        out << quint8(TagBytes) << v.toByteArray();
        return;
    case QMetaType::QStringList:
        out << quint8(TagStringList) << v.toStringList();
        return;
    case QMetaType::QVariantList: {
        const QVariantList list = v.toList();
        out << quint8(TagList) << quint32(list.size());
        for (const QVariant& e : list)
            writeValue(out, e, depth + 1);
        return;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        writeMap(out, v.toMap(), depth);
        return;
    case QMetaType::QDateTime:
        out << quint8(TagDateTime) << v.toDateTime();
        return;
    case QMetaType::QUrl:
        out << quint8(TagUrl) << v.toUrl().toEncoded();
        return;
    default:
        break;
    }
    if (v.canConvert<QString>()) {
        std::fprintf(stderr, "DistributedNotificationCenter: userInfo value of type %s sent as text\n",
                     v.typeName());
        out << quint8(TagString) << v.toString();
    } else {
        std::fprintf(stderr, "DistributedNotificationCenter: userInfo value of type %s cannot be sent; left out\n",
                     v.typeName());
        out << quint8(TagInvalid);
    }
}

// Reads what writeValue wrote; any inconsistency sets `failed` and stops.
class Reader {
public:
    explicit Reader(const QByteArray& payload) : payload_(payload)
    {
        buffer_.setBuffer(&payload_);
        buffer_.open(QIODevice::ReadOnly);
        in_.setDevice(&buffer_);
        in_.setVersion(kStreamVersion);
    }

    std::optional<QVariantMap> readTop()
    {
        quint8 version = 0;
        in_ >> version;
        if (!ok() || version != kWireVersion)
            return std::nullopt;
        quint8 tag = 0;
        in_ >> tag;
        if (!ok() || tag != TagMap)
            return std::nullopt;
        QVariant map = readMapBody(1);
        if (failed_ || !ok() || !in_.atEnd())
            return std::nullopt;
        return map.toMap();
    }

private:
    bool ok() const { return in_.status() == QDataStream::Ok; }
    qint64 remaining() const { return buffer_.size() - buffer_.pos(); }

    // A count can never exceed the bytes left, since every element takes at least one.
    bool readCount(quint32& n)
    {
        in_ >> n;
        if (!ok() || qint64(n) > remaining()) {
            failed_ = true;
            return false;
        }
        return true;
    }

    QVariant readMapBody(int depth)
    {
        quint32 n = 0;
        if (!readCount(n))
            return {};
        QVariantMap map;
        for (quint32 i = 0; i < n && !failed_; ++i) {
            QString key;
            in_ >> key;
            if (!ok()) {
                failed_ = true;
                break;
            }
            map.insert(key, readValue(depth + 1));
        }
        return map;
    }

    QVariant readValue(int depth)
    {
        if (depth > kMaxDepth) {
            failed_ = true;
            return {};
        }
        quint8 tag = 0;
        in_ >> tag;
        if (!ok()) {
            failed_ = true;
            return {};
        }
        QVariant v;
        switch (tag) {
        case TagInvalid:
            break;
        case TagBool: {
            quint8 b = 0;
            in_ >> b;
            if (b > 1)
                failed_ = true;
            v = bool(b);
            break;
        }
        case TagInt: {
            qint32 x = 0;
            in_ >> x;
            v = int(x);
            break;
        }
        case TagUInt: {
            quint32 x = 0;
            in_ >> x;
            v = uint(x);
            break;
        }
        case TagLongLong: {
            qint64 x = 0;
            in_ >> x;
            v = qlonglong(x);
            break;
        }
        case TagULongLong: {
            quint64 x = 0;
            in_ >> x;
            v = qulonglong(x);
            break;
        }
        case TagDouble: {
            double x = 0;
            in_ >> x;
            v = x;
            break;
        }
        case TagFloat: {
            float x = 0;
            in_ >> x;
            v = x;
            break;
        }
        case TagString: {
            QString s;
            in_ >> s;
            v = s;
            break;
        }
        case TagBytes: {
            QByteArray b;
            in_ >> b;
            v = b;
            break;
        }
        case TagStringList: {
            quint32 n = 0;
            if (!readCount(n))
                return {};
            QStringList list;
            for (quint32 i = 0; i < n && ok(); ++i) {
                QString s;
                in_ >> s;
                list.append(s);
            }
            v = list;
            break;
        }
        case TagList: {
            quint32 n = 0;
            if (!readCount(n))
                return {};
            QVariantList list;
            for (quint32 i = 0; i < n && !failed_; ++i)
                list.append(readValue(depth + 1));
            v = list;
            break;
        }
        case TagMap:
            v = readMapBody(depth);
            break;
        case TagDateTime: {
            QDateTime dt;
            in_ >> dt;
            v = dt;
            break;
        }
        case TagUrl: {
            QByteArray encoded;
            in_ >> encoded;
            v = QUrl::fromEncoded(encoded);
            break;
        }
        default:
            failed_ = true;
            return {};
        }
        if (!ok())
            failed_ = true;
        return v;
    }

    QByteArray payload_;
    QBuffer buffer_;
    QDataStream in_;
    bool failed_ = false;
};

// Runs on the main thread, so the observers (all main-thread ones) are called right here.
void deliverLocally(NotificationCenter& local, const QString& name, const QString& object, const QVariantMap& userInfo)
{
    local.postNotification(name, nullptr, userInfo, QVariant(object));
}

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

class DistributedNotificationCenter::Receiver : public QObject {
    Q_OBJECT
public:
    explicit Receiver(std::weak_ptr<NotificationCenter> local) : local_(std::move(local)) {}

public slots:
    void handle(const QDBusMessage& msg)
    {
        const QVariantList args = msg.arguments();
        if (msg.signature() != QLatin1String("ssay") || args.size() != 3) {
            drop(msg, QStringLiteral("arguments (%1) are not (ssay)").arg(msg.signature()));
            return;
        }
        const QString name = args.at(0).toString();
        if (name.isEmpty()) {
            drop(msg, QStringLiteral("no name"));
            return;
        }
        const std::optional<QVariantMap> userInfo = decodeUserInfo(args.at(2).toByteArray());
        if (!userInfo) {
            drop(msg, QStringLiteral("userInfo of %1 cannot be read").arg(name));
            return;
        }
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

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter()
{
    // Never destroyed: the bus connection and the observers live as long as the process.
    static DistributedNotificationCenter* center = new DistributedNotificationCenter(defaultBusAddress());
    return *center;
}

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
    receiver_->moveToThread(app->thread());
    if (busAddress.isEmpty()) {
        notAvailable(QStringLiteral("no session bus address"));
        return;
    }
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, connectionName_);
    if (!bus.isConnected()) {
        notAvailable(QStringLiteral("cannot connect to the session bus: ") + bus.lastError().message());
        QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    if (!bus.connect(QString(), kDistributedNotificationsPath, kDistributedNotificationsInterface,
                     kDistributedNotificationsSignal, receiver_, SLOT(handle(QDBusMessage)))) {
        notAvailable(QStringLiteral("cannot listen on the session bus: ") + bus.lastError().message());
        QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    connected_ = true;
    // Posts are written by the bus thread; without this the last ones die with a quitting process.
    QObject::connect(app, &QCoreApplication::aboutToQuit, receiver_, [this] { flush(); });
}

DistributedNotificationCenter::~DistributedNotificationCenter()
{
    if (connected_)
        QDBusConnection::disconnectFromBus(connectionName_);
    if (receiver_) {
        if (receiver_->thread() == QThread::currentThread())
            delete receiver_;
        else
            receiver_->deleteLater();
    }
}

bool DistributedNotificationCenter::isConnected() const { return connected_; }

void DistributedNotificationCenter::post(const QString& name, const QString& object, const QVariantMap& userInfo)
{
    const QByteArray payload = encodeUserInfo(userInfo);
    if (!connected_) {
        // Without a bus the process still hears itself, with the same conversions as over the bus.
        performOnMainThread([local = std::weak_ptr<NotificationCenter>(local_), name, object, payload] {
            auto center = local.lock();
            auto decoded = decodeUserInfo(payload);
            if (center && decoded)
                deliverLocally(*center, name, object, *decoded);
        }, false);
        return;
    }
    QDBusMessage msg = QDBusMessage::createSignal(kDistributedNotificationsPath, kDistributedNotificationsInterface,
                                                  kDistributedNotificationsSignal);
    msg << name << object << payload;
    if (!QDBusConnection(connectionName_).send(msg)) {
        static QAtomicInteger<int> reported = 0;
        if (reported.fetchAndStoreRelaxed(1) == 0)
            std::fprintf(stderr, "Distributed notifications not available: sending %s failed\n", qPrintable(name));
    }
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
    QDBusConnection(connectionName_).call(call, QDBus::Block, 5000);
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(const QString& name,
                                                                                const QString& object,
                                                                                Callback callback)
{
    return local_->addObserver(
        name, nullptr,
        [object, callback = std::move(callback)](const Notification& n) {
            if (object.isEmpty() || n.object.toString() == object)
                callback(n);
        },
        true);
}

void DistributedNotificationCenter::removeObserver(Token token) { local_->removeObserver(token); }

QByteArray DistributedNotificationCenter::encodeUserInfo(const QVariantMap& userInfo)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << kWireVersion;
    writeMap(out, userInfo, 1);
    return bytes;
}

std::optional<QVariantMap> DistributedNotificationCenter::decodeUserInfo(const QByteArray& payload)
{
    return Reader(payload).readTop();
}

#include "DistributedNotificationCenter.moc"
