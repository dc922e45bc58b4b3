/*
 * Puts the script commands and properties on the session bus as one virtual object, so Qt passes
 * raw messages to handleMessage() and no slots are bound. Each method call first has its sender's
 * user id checked, then is routed by interface to introspection, properties, activation or call().
 * Those build a reply that handleMessage() sends, except where a start command's answer is sent
 * later by a callback or activation answers early. The member names are spelled out in the
 * dispatch, in propertyValues() and in the introspection text, so a change to one needs the
 * others.
 */
#include "ScriptingService.h"

#include "BusTypes.h"
#include "GlimtraScripting.h"
#include "Log.h"
#include "ScriptingInterface.h"
#include "VMRException.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>

using namespace ScriptingInterface;

namespace {

const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString kApplicationInterface = QStringLiteral("org.freedesktop.Application");

// A container argument can arrive still marshalled as a QDBusArgument and has to be cast to a map;
// a value that is already a map takes the second path, and one that is no map yields an empty one.
QVariantMap argumentsOf(const QVariant& v)
{
    if (v.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
}

// Values inside a{sv} arrive wrapped; scripts' handlers want plain values.
QVariantMap unwrapped(QVariantMap map)
{
    // The file argument's handler tests for exactly a QString or QUrl, so a path still inside a
    // QDBusVariant would be refused. One level is unwrapped: a variant holding "/tmp/a.mov"
    // becomes that string.
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->canConvert<QDBusVariant>() && it->userType() == qMetaTypeId<QDBusVariant>())
            *it = it->value<QDBusVariant>().variant();
    return map;
}

} // namespace

ScriptingService::ScriptingService(GlimtraScripting& scripting, QObject* parent)
    : QDBusVirtualObject(parent), scripting_(scripting)
{
}

// Takes the name and object off the bus while the service still exists to be unregistered.
ScriptingService::~ScriptingService()
{
    unregister();
}

bool ScriptingService::registerOnSessionBus()
{
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        VMR_LOG_WARN(Application, "Scripting is not available: no session bus (%@)", bus.lastError().message());
        return false;
    }
    // The object goes up before the name is claimed, so a client that sees the name appear finds
    // the object answering. SingleNode covers this exact path, not paths below it.
    if (!bus.registerVirtualObject(kPath, this, QDBusConnection::SingleNode)) {
        VMR_LOG_WARN(Application, "Scripting is not available: the object %@ is taken", kPath);
        return false;
    }
    if (!bus.registerService(kService)) {
        VMR_LOG_WARN(Application, "Scripting is not available: another process holds %@", kService);
        // Undoes the first half: registered_ is still false, so unregister() would not remove the
        // object later.
        bus.unregisterObject(kPath);
        return false;
    }
    registered_ = true;
    return true;
}

void ScriptingService::unregister()
{
    if (!registered_)
        return;
    // Cleared first, which makes a second call, such as the destructor's after an explicit one, do
    // nothing. The name is then released before the object, the reverse of registration.
    registered_ = false;
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
}

// Compares the user id the bus reports for the sender with that of our own connection. A lookup
// that fails counts as a refusal and is not remembered, so the next message asks again.
bool ScriptingService::callerIsThisUser(const QDBusMessage& message, const QDBusConnection& connection) const
{
    QDBusConnectionInterface* bus = connection.interface();
    if (!bus)
        return false;
    // Our own id is asked for once and kept, since each serviceUid() is a blocking round trip to
    // the bus.
    if (!ownUid_) {
        const QDBusReply<uint> self = bus->serviceUid(connection.baseService());
        if (!self.isValid())
            return false;
        ownUid_ = self.value();
    }
    const QString sender = message.service();
    // Names starting with ':' are assigned by the bus to one connection. A well-known name can
    // change owner, so it is looked up on each call and never remembered.
    const bool unique = sender.startsWith(QLatin1Char(':'));
    // A unique name is its bus's own: the connection's name goes with it.
    const std::pair<QString, QString> known{connection.name(), sender};
    if (unique && std::find(knownCallers_.begin(), knownCallers_.end(), known) != knownCallers_.end())
        return true;
    const QDBusReply<uint> caller = bus->serviceUid(sender);
    if (!caller.isValid() || caller.value() != *ownUid_)
        return false;
    if (unique) {
        constexpr size_t kKnownCallers = 16;
        // Before each push a full list drops its oldest entry, so the size never passes 16 and the
        // equality test is enough: a 17th caller pushes out the first. A dropped caller is merely
        // looked up again.
        if (knownCallers_.size() == kKnownCallers)
            knownCallers_.pop_front();
        knownCallers_.push_back(known);
    }
    return true;
}

// Returning true means the message has been answered or will be; false tells Qt that it was not
// handled. The user check comes before the routing, so introspection is refused to other users as
// well.
bool ScriptingService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    QDBusMessage reply;
    if (!callerIsThisUser(message, connection)) {
        reply = message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("Only this user's programs may drive the recorder"));
    } else if (message.interface() == kIntrospectable && message.member() == QLatin1String("Introspect")) {
        reply = message.createReply(QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                                                   "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>")
                                    + introspect(kPath) + QStringLiteral("</node>\n"));
    } else if (message.interface() == kPropertiesInterface) {
        if (message.member() == QLatin1String("Get"))
            reply = property(message, false);
        else if (message.member() == QLatin1String("Set"))
            reply = property(message, true);
        else if (message.member() == QLatin1String("GetAll"))
            reply = allProperties(message);
        else
            return false;
    } else if (message.interface() == kApplicationInterface && message.member() == QLatin1String("Activate") && activate_) {
        if (message.signature() != QLatin1String("a{sv}"))
            reply = message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Activate takes one a{sv} of platform data"));
        else
            reply = message.createReply();
        // Answered first: the caller (a second start, waiting to exit) need not wait for the window.
        connection.send(reply);
        // An error reply for a wrong signature does not bring up the window.
        if (reply.type() == QDBusMessage::ReplyMessage)
            activate_();
        return true;
    } else if (message.interface() == kInterface || message.interface().isEmpty()) {
        // When the answer comes later, call() returns an invalid message, just as it does for an
        // unknown member. This flag tells the two apart: the first is handled, the second returns
        // false below. An empty interface is accepted because D-Bus lets a caller leave it out.
        bool answeredLater = false;
        reply = call(message, connection, &answeredLater);
        if (answeredLater)
            return true;
    } else {
        return false;
    }
    if (reply.type() == QDBusMessage::InvalidMessage)
        return false;
    connection.send(reply);
    return true;
}

QDBusMessage ScriptingService::call(const QDBusMessage& message, const QDBusConnection& connection, bool* answeredLater)
{
    ScriptCommand command;
    const QList<QVariant> args = message.arguments();
    if (message.member() == kStartRecording) {
        // The signature must be empty with no argument and exactly a{sv} with one, so a bare
        // string path is refused here.
        if (args.size() > 1 || message.signature() != (args.isEmpty() ? QString() : QStringLiteral("a{sv}")))
            return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("StartRecording takes one a{sv} of arguments"));
        if (!args.isEmpty())
            command.evaluatedArguments = unwrapped(argumentsOf(args.first()));
        // The caller hears how the start ended, not only that it was accepted.
        command.answerLater = [message, connection](const QString& failure) {
            // Message and connection are captured by copy, because this may run from the event
            // loop long after handleMessage() has returned. Nothing of the service itself is
            // captured.
            QDBusConnection(connection).send(failure.isEmpty() ? message.createReply()
                                                               : message.createErrorReply(kScriptErrorName, failure));
        };
        scripting_.scriptingStartCapture(command);
        // An emptied answerLater means the handler took over the reply. This has to be tested
        // before failed(): when recording directly to a file is refused, the handler both sets the
        // script error and calls the answer, and checking the error first would send a second
        // reply. Refusals made before the callback is taken leave it in place and are answered
        // below.
        if (!command.answerLater) {
            *answeredLater = true;
            return {};
        }
    } else if (message.member() == kStopRecording) {
        scripting_.scriptingStopCapture(command);
    } else {
        return QDBusMessage();
    }
    if (command.failed())
        return message.createErrorReply(kScriptErrorName, command.scriptErrorString);
    return message.createReply();
}

QDBusMessage ScriptingService::property(const QDBusMessage& message, bool set)
{
    const QList<QVariant> args = message.arguments();
    // Get carries interface and name, Set also the value. The count is tested first, so the at()
    // calls stay in range. Unlike GetAll, an empty interface name is refused.
    if (args.size() != (set ? 3 : 2) || args.at(0).toString() != kInterface)
        return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("No such interface"));
    const QString name = args.at(1).toString();
    if (!set) {
        const QVariantMap all = propertyValues();
        if (!all.contains(name))
            return message.createErrorReply(QDBusError::UnknownProperty, stringWithFormat("No property %@", name));
        return message.createReply(QVariant::fromValue(QDBusVariant(all.value(name))));
    }
    // Set's value is wrapped in a variant. The type tests that follow are exact, with no
    // conversion: the number 1 is not accepted as a boolean.
    const QVariant value = args.at(2).value<QDBusVariant>().variant();
    try {
        if (name == kMovieDestination || name == kTemporaryStoragePath) {
            if (value.typeId() != QMetaType::QString)
                return message.createErrorReply(QDBusError::InvalidArgs, stringWithFormat("%@ is a URL string", name));
            const QUrl url(value.toString());
            name == kMovieDestination ? scripting_.setMovieDestination(url) : scripting_.setTemporaryStoragePath(url);
        } else if (name == kCountdownTimerEnabled) {
            if (value.typeId() != QMetaType::Bool)
                return message.createErrorReply(QDBusError::InvalidArgs, stringWithFormat("%@ is a boolean", name));
            scripting_.setCountdownTimerEnabled(value.toBool());
        } else if (name == kIsMovieBeingRecorded || name == kRecordingHasBegun || name == kLastTakeEnding) {
            // Known but unsettable names get their own error, so a client can tell them from a
            // misspelt one.
            return message.createErrorReply(QDBusError::PropertyReadOnly, stringWithFormat("%@ is read-only", name));
        } else {
            return message.createErrorReply(QDBusError::UnknownProperty, stringWithFormat("No property %@", name));
        }
    } catch (const VMRException& e) {
        // The setters throw before they store anything, so the old setting still holds when this
        // error goes out.
        VMR_LOG_ERROR(Application, "Script could not set %@: %@", name, e.description());
        return message.createErrorReply(kScriptExceptionName, e.description());
    }
    return message.createReply();
}

// Get and GetAll both read from this map, so a property missing here is unknown to both. The
// folders go out as URL text, the form that Set takes back.
QVariantMap ScriptingService::propertyValues() const
{
    QVariantMap all;
    all.insert(kMovieDestination, scripting_.movieDestination().toString());
    all.insert(kTemporaryStoragePath, scripting_.temporaryStoragePath().toString());
    all.insert(kCountdownTimerEnabled, scripting_.countdownTimerEnabled());
    all.insert(kIsMovieBeingRecorded, scripting_.isMovieBeingRecorded());
    all.insert(kRecordingHasBegun, scripting_.recordingHasBegun());
    all.insert(kLastTakeEnding, scripting_.lastTakeEnding());
    return all;
}

QDBusMessage ScriptingService::allProperties(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() != 1 || (args.at(0).toString() != kInterface && !args.at(0).toString().isEmpty()))
        return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("No such interface"));
    return message.createReply(QVariant::fromValue(propertyValues()));
}

// Gives only the interfaces; handleMessage() adds the doctype and the enclosing node when a client
// calls Introspect. The text is fixed and not derived from the dispatch: Activate is listed even
// while no activation callback is set, and StartRecording shows its argument though call() also
// accepts none.
QString ScriptingService::introspect(const QString&) const
{
    return QStringLiteral(
        "<interface name=\"com.velmarook.GlimtraHD\">"
        "<method name=\"StartRecording\"><arg name=\"arguments\" type=\"a{sv}\" direction=\"in\"/></method>"
        "<method name=\"StopRecording\"/>"
        "<property name=\"movieDestination\" type=\"s\" access=\"readwrite\"/>"
        "<property name=\"temporaryStoragePath\" type=\"s\" access=\"readwrite\"/>"
        "<property name=\"countdownTimerEnabled\" type=\"b\" access=\"readwrite\"/>"
        "<property name=\"isMovieBeingRecorded\" type=\"b\" access=\"read\"/>"
        "<property name=\"recordingHasBegun\" type=\"b\" access=\"read\"/>"
        "<property name=\"lastTakeEnding\" type=\"s\" access=\"read\"/>"
        "</interface>"
        "<interface name=\"org.freedesktop.Application\">"
        "<method name=\"Activate\"><arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/></method>"
        "</interface>"
        "<interface name=\"org.freedesktop.DBus.Properties\">"
        "<method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"v\" direction=\"out\"/></method>"
        "<method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"v\" direction=\"in\"/></method>"
        "<method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>"
        "</interface>");
}
