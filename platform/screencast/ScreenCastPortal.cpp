#include "ScreenCastPortal.h"

#include "BusTypes.h"
#include "TerminationSignals.h"
#include "VMRException.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Portal cursor modes.
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kCursorMetadata = 4;
// Persist until the user revokes it: the token then survives restarts of the application.
constexpr uint32_t kPersistPermanently = 2;
// How often a wait for the portal's answer looks whether the program is asked to quit.
constexpr int kQuitWatchMs = 100;

std::atomic<int> tokenCounter{0};

QString newToken()
{
    return QStringLiteral("glimtra%1_%2").arg(getpid()).arg(++tokenCounter);
}

// Collects the one Response of a portal Request, on the thread that waits for it.
class ResponseWaiter : public QObject {
    Q_OBJECT
public:
    bool answered = false;
    uint32_t response = 2;
    QVariantMap results;
    QEventLoop loop;

public Q_SLOTS:
    void onResponse(uint code, const QVariantMap& values)
    {
        answered = true;
        response = code;
        results = values;
        loop.quit();
    }
};

QString senderPart(const QDBusConnection& bus)
{
    QString name = bus.baseService();
    name.remove(0, 1); // the leading ':'
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return name;
}

QVariant dbusValue(const QVariant& v)
{
    if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        return v.value<QDBusVariant>().variant();
    return v;
}

QPair<int, int> intPair(const QVariant& v)
{
    QPair<int, int> out{0, 0};
    if (v.userType() != qMetaTypeId<QDBusArgument>())
        return out;
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg.beginStructure();
    arg >> out.first >> out.second;
    arg.endStructure();
    return out;
}

QList<ScreenCastSource> parseStreams(const QVariant& v)
{
    QList<ScreenCastSource> out;
    if (v.userType() != qMetaTypeId<QDBusArgument>())
        return out;
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        ScreenCastSource s;
        QVariantMap props;
        arg.beginStructure();
        arg >> s.nodeId >> props;
        arg.endStructure();
        const auto pos = intPair(props.value(QStringLiteral("position")));
        const auto size = intPair(props.value(QStringLiteral("size")));
        s.position = QPoint(pos.first, pos.second);
        s.size = QSize(size.first, size.second);
        s.sourceType = props.value(QStringLiteral("source_type")).toUInt();
        out.append(s);
    }
    arg.endArray();
    return out;
}
} // namespace

struct ScreenCastPortal::Impl {
    // A connection of its own: the portal's answers come to it on any thread.
    const QString connectionName = newToken();
    QDBusConnection bus = [this] {
        BusTypes::registerBeforeFirstConnection();
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    }();
    ~Impl() { QDBusConnection::disconnectFromBus(connectionName); }
    QString sessionPath;
    ScreenCastGrant grant;

    [[noreturn]] void fail(const char* name, const QString& step, const QString& why)
    {
        throw VMRException(QString::fromLatin1(name), QStringLiteral("The screen-capture portal's %1 failed: %2").arg(step, why));
    }

    // Calls a portal method that answers through a Request and waits for its Response. The
    // wait runs an event loop, on a thread of its own: a loop on the caller's thread would run
    // the caller's timers and queued calls in the middle of its work (a recording that a
    // countdown starts while the preview is being built, and that the preview then replaces).
    QVariantMap request(const QString& method, const QList<QVariant>& args, const QVariantMap& options, const QString& step,
                        int timeoutMs)
    {
        QThread waiting;
        waiting.setObjectName(QStringLiteral("ScreenCast portal"));
        QObject onWaitingThread;
        onWaitingThread.moveToThread(&waiting);
        waiting.start();
        QVariantMap results;
        std::exception_ptr failure;
        QMetaObject::invokeMethod(
            &onWaitingThread,
            [&] {
                try {
                    results = requestAndWait(method, args, options, step, timeoutMs);
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        waiting.quit();
        waiting.wait();
        if (failure)
            std::rethrow_exception(failure);
        return results;
    }

    QVariantMap requestAndWait(const QString& method, QList<QVariant> args, QVariantMap options, const QString& step, int timeoutMs)
    {
        const QString token = newToken();
        options.insert(QStringLiteral("handle_token"), token);
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(senderPart(bus), token);
        ResponseWaiter waiter;
        // Subscribe before the call so that a quick answer is not missed.
        if (!bus.connect(kPortalService, path, kRequest, QStringLiteral("Response"), &waiter, SLOT(onResponse(uint, QVariantMap))))
            fail("ScreenCastFailed", step, bus.lastError().message());
        args.append(options);
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenCast, method);
        call.setArguments(args);
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            bus.disconnect(kPortalService, path, kRequest, QStringLiteral("Response"), &waiter, SLOT(onResponse(uint, QVariantMap)));
            const bool missing = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
                || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
                || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
            fail(missing ? "ScreenCastUnavailable" : "ScreenCastFailed", step, reply.errorMessage());
        }
        if (!waiter.answered) {
            QTimer::singleShot(timeoutMs, &waiter.loop, &QEventLoop::quit);
            // The user may take minutes to choose; a quit asked meanwhile (the desktop session
            // ends) does not wait for that.
            QTimer quitWatch;
            quitWatch.setInterval(kQuitWatchMs);
            QObject::connect(&quitWatch, &QTimer::timeout, &waiter.loop, [&waiter] {
                if (TerminationSignals::requested())
                    waiter.loop.quit();
            });
            quitWatch.start();
            if (!TerminationSignals::requested())
                waiter.loop.exec();
        }
        bus.disconnect(kPortalService, path, kRequest, QStringLiteral("Response"), &waiter, SLOT(onResponse(uint, QVariantMap)));
        if (!waiter.answered && TerminationSignals::requested())
            fail("ScreenCastCancelled", step, QStringLiteral("the program is quitting"));
        if (!waiter.answered)
            fail("ScreenCastFailed", step, QStringLiteral("no answer"));
        if (waiter.response == 1)
            fail("ScreenCastRefused", step, QStringLiteral("the screen was not shared"));
        if (waiter.response != 0)
            // Not the user's no: the desktop could not share it (its compositor or PipeWire failed).
            fail("ScreenCastFailed", step, QStringLiteral("the portal could not share the screen (response %1)").arg(waiter.response));
        return waiter.results;
    }

    uint32_t property(const QString& name)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get.setArguments({kScreenCast, name});
        const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
        unanswered.clear();
        lastError = reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() + QStringLiteral(": ") + reply.errorMessage() : QString();
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
            // A portal that is there but did not answer is not one that offers nothing.
            if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout")
                || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.LimitsExceeded"))
                unanswered = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
            return 0;
        }
        return dbusValue(reply.arguments().constFirst()).toUInt();
    }
    QString unanswered; // why the last property() had no answer, when the portal did not answer
    QString lastError;  // the last property()'s error, if any
};

ScreenCastPortal::ScreenCastPortal() : d(std::make_unique<Impl>()) {}

ScreenCastPortal::~ScreenCastPortal()
{
    close();
}

bool ScreenCastPortal::waylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool ScreenCastPortal::available()
{
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kPortalService).value())
        return false;
    Impl probe;
    return probe.property(QStringLiteral("AvailableSourceTypes")) != 0;
}

const ScreenCastGrant& ScreenCastPortal::open(uint32_t sourceTypes, const QString& restoreToken, int timeoutMs)
{
    close();
    if (!d->bus.isConnected())
        d->fail("ScreenCastUnavailable", QStringLiteral("connection"), QStringLiteral("there is no session bus"));
    const uint32_t offeredTypes = d->property(QStringLiteral("AvailableSourceTypes"));
    if (offeredTypes == 0 && !d->unanswered.isEmpty())
        d->fail("ScreenCastFailed", QStringLiteral("connection"), d->unanswered);
    if (offeredTypes == 0)
        d->fail("ScreenCastUnavailable", QStringLiteral("connection"),
                d->lastError.isEmpty() ? QStringLiteral("no portal offers screen casting")
                                       : QStringLiteral("no portal offers screen casting (%1)").arg(d->lastError));
    const uint32_t types = sourceTypes & offeredTypes ? sourceTypes & offeredTypes : offeredTypes;
    const uint32_t cursorModes = d->property(QStringLiteral("AvailableCursorModes"));
    const uint32_t cursorMode = (cursorModes & kCursorMetadata) ? kCursorMetadata : kCursorEmbedded;
    const uint32_t version = d->property(QStringLiteral("version"));

    QVariantMap created = d->request(QStringLiteral("CreateSession"), {},
                                     {{QStringLiteral("session_handle_token"), newToken()}}, QStringLiteral("CreateSession"), timeoutMs);
    d->sessionPath = created.value(QStringLiteral("session_handle")).toString();
    if (d->sessionPath.isEmpty())
        d->fail("ScreenCastFailed", QStringLiteral("CreateSession"), QStringLiteral("no session handle"));
    const QDBusObjectPath session(d->sessionPath);

    QVariantMap select{{QStringLiteral("types"), QVariant::fromValue(types)},
                       {QStringLiteral("multiple"), false},
                       {QStringLiteral("cursor_mode"), QVariant::fromValue(cursorMode)}};
    // Restore tokens came with version 4 of the interface.
    if (version >= 4) {
        select.insert(QStringLiteral("persist_mode"), QVariant::fromValue(kPersistPermanently));
        if (!restoreToken.isEmpty())
            select.insert(QStringLiteral("restore_token"), restoreToken);
    }
    d->request(QStringLiteral("SelectSources"), {QVariant::fromValue(session)}, select, QStringLiteral("SelectSources"), timeoutMs);

    const QVariantMap started = d->request(QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {},
                                           QStringLiteral("Start"), timeoutMs);
    d->grant.sources = parseStreams(started.value(QStringLiteral("streams")));
    if (d->grant.sources.isEmpty())
        d->fail("ScreenCastFailed", QStringLiteral("Start"), QStringLiteral("no stream was shared"));
    d->grant.restoreToken = started.value(QStringLiteral("restore_token")).toString();
    d->grant.cursorAsMetadata = cursorMode == kCursorMetadata;

    QDBusMessage remote = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    remote.setArguments({QVariant::fromValue(session), QVariantMap()});
    const QDBusMessage fdReply = d->bus.call(remote, QDBus::Block, timeoutMs);
    if (fdReply.type() == QDBusMessage::ErrorMessage || fdReply.arguments().isEmpty())
        d->fail("ScreenCastFailed", QStringLiteral("OpenPipeWireRemote"), fdReply.errorMessage());
    const auto fd = fdReply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!fd.isValid())
        d->fail("ScreenCastFailed", QStringLiteral("OpenPipeWireRemote"), QStringLiteral("no file descriptor"));
    // Close-on-exec: a program the application starts while the screen is shared must not keep
    // the connection (PipeWire would keep the stream linked after we closed it).
    d->grant.pipeWireFd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (d->grant.pipeWireFd < 0)
        d->fail("ScreenCastFailed", QStringLiteral("OpenPipeWireRemote"), QString::fromLocal8Bit(strerror(errno)));
    return d->grant;
}

void ScreenCastPortal::close()
{
    if (!d->sessionPath.isEmpty()) {
        QDBusMessage closeCall = QDBusMessage::createMethodCall(kPortalService, d->sessionPath, kSession, QStringLiteral("Close"));
        // Not waited for: the compositor behind the portal may wait for PipeWire, and the caller
        // (the main thread, at a stop) would wait with them. The portal closes a session whose
        // owner left the bus anyway.
        d->bus.send(closeCall);
        d->sessionPath.clear();
    }
    if (d->grant.pipeWireFd >= 0)
        ::close(d->grant.pipeWireFd);
    d->grant = ScreenCastGrant();
}

#include "ScreenCastPortal.moc"
