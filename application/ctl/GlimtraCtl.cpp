// glimtra-ctl: drives a running Glimtra HD from scripts over the user's session bus.
//
//   glimtra-ctl start [--file MOVIE.mov]    start a recording (into the named movie)
//   glimtra-ctl stop                        stop the recording
//   glimtra-ctl get PROPERTY                print a property (folders as paths)
//   glimtra-ctl set PROPERTY VALUE          set movieDestination, temporaryStoragePath (a
//                                           folder path or a file URL) or countdownTimerEnabled
//   glimtra-ctl wait recording|idle [--timeout SECONDS]
//                                           wait until a recording keeps frames (its countdown and
//                                           preroll are over) / none runs (default 30 s)
//
// Exit status: 0 done, 1 refused by the recorder, 2 wrong usage, 3 no recorder on the bus,
// 4 the wait timed out.

#include "BusTypes.h"
#include "ScriptingInterface.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <cstdio>

using namespace ScriptingInterface;

namespace {

enum Status { kDone = 0, kRefused = 1, kUsage = 2, kNoRecorder = 3, kTimedOut = 4 };

int usage()
{
    std::fputs("usage: glimtra-ctl start [--file MOVIE.mov] | stop | get PROPERTY | set PROPERTY VALUE |\n"
               "                   wait recording|idle [--timeout SECONDS]\n"
               "properties: movieDestination temporaryStoragePath countdownTimerEnabled isMovieBeingRecorded recordingHasBegun\n",
               stderr);
    return kUsage;
}

void say(const QString& text) { std::fprintf(stderr, "glimtra-ctl: %s\n", qPrintable(text)); }

// Sends the call and answers the reply; an error reply is printed and turned into a status.
int send(const QString& interface, const QString& member, const QList<QVariant>& args, QDBusMessage* reply = nullptr,
         int timeoutMs = -1)
{
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say(QStringLiteral("no session bus: ") + bus.lastError().message());
        return kNoRecorder;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, interface, member);
    call.setArguments(args);
    const QDBusMessage answer = bus.call(call, QDBus::Block, timeoutMs);
    if (answer.type() == QDBusMessage::ErrorMessage) {
        if (answer.errorName() == kScriptErrorName) {
            say(QStringLiteral("error %1: %2").arg(kScriptErrorNumber).arg(answer.errorMessage()));
            return kRefused;
        }
        if (answer.errorName() == kScriptExceptionName) {
            say(answer.errorMessage());
            return kRefused;
        }
        say(answer.errorMessage() + QStringLiteral(" (") + answer.errorName() + QLatin1Char(')'));
        const bool absent = answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
                            || answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
        return absent ? kNoRecorder : kRefused;
    }
    if (reply)
        *reply = answer;
    return kDone;
}

int getProperty(const QString& name, QVariant* value)
{
    QDBusMessage reply;
    const int status = send(kPropertiesInterface, QStringLiteral("Get"), {kInterface, name}, &reply);
    if (status == kDone)
        *value = reply.arguments().value(0).value<QDBusVariant>().variant();
    return status;
}

int get(const QString& name)
{
    QVariant value;
    const int status = getProperty(name, &value);
    if (status != kDone)
        return status;
    if (value.typeId() == QMetaType::Bool) {
        std::printf("%s\n", value.toBool() ? "true" : "false");
    } else {
        const QUrl url(value.toString());
        std::printf("%s\n", qPrintable(url.isLocalFile() ? url.toLocalFile() : value.toString()));
    }
    return kDone;
}

int set(const QString& name, const QString& text)
{
    QVariant value;
    if (name == kCountdownTimerEnabled) {
        const QString t = text.toLower();
        if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1"))
            value = true;
        else if (t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0"))
            value = false;
        else
            return usage();
    } else {
        // A plain path is a folder of this machine, as given: the recorder refuses a relative
        // one (it has no folder of the script's to go by). Anything with a scheme goes as it
        // is, so that the recorder can refuse what is not a file URL.
        const bool hasScheme = text.contains(QLatin1String(":")) && !text.startsWith(QLatin1Char('/'));
        value = hasScheme ? text : QUrl::fromLocalFile(text).toString();
    }
    return send(kPropertiesInterface, QStringLiteral("Set"), {kInterface, name, QVariant::fromValue(QDBusVariant(value))});
}

int wait(bool recording, double seconds)
{
    QDeadlineTimer deadline(qint64(seconds * 1000));
    for (;;) {
        QVariant value;
        int status = getProperty(kIsMovieBeingRecorded, &value);
        bool reached = status == kDone && value.toBool() == recording;
        // A recording counts once it keeps frames: after its countdown and preroll.
        if (reached && recording) {
            status = getProperty(kRecordingHasBegun, &value);
            reached = status == kDone && value.toBool();
        }
        if (reached)
            return kDone;
        if (status == kRefused)
            return status;
        if (deadline.hasExpired()) {
            say(recording ? QStringLiteral("no recording started in time") : QStringLiteral("the recording did not end in time"));
            return status == kDone ? kTimedOut : status;
        }
        // Often enough that a script timing its recording from here is off by well under a
        // frame.
        QThread::msleep(20);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("start")) {
        QVariantMap arguments;
        if (args.size() == 2 && args.at(0) == QLatin1String("--file"))
            // Relative to where the script runs, not to the recorder's own folder.
            arguments.insert(kFileArgument, args.at(1).startsWith(QLatin1String("file:")) ? args.at(1) : QFileInfo(args.at(1)).absoluteFilePath());
        else if (!args.isEmpty())
            return usage();
        // The answer comes once the recording runs or has failed to start, which may wait on the
        // user (a question first, the screen-sharing dialog of a Wayland desktop).
        constexpr int kStartAnswerMs = 10 * 60 * 1000;
        return send(kInterface, kStartRecording, {arguments}, nullptr, kStartAnswerMs);
    }
    if (command == QLatin1String("stop") && args.isEmpty())
        return send(kInterface, kStopRecording, {});
    if (command == QLatin1String("get") && args.size() == 1)
        return get(args.at(0));
    if (command == QLatin1String("set") && args.size() == 2)
        return set(args.at(0), args.at(1));
    if (command == QLatin1String("wait") && !args.isEmpty()) {
        const QString what = args.takeFirst();
        double seconds = 30;
        if (args.size() == 2 && args.at(0) == QLatin1String("--timeout")) {
            bool ok = false;
            seconds = args.at(1).toDouble(&ok);
            if (!ok || seconds < 0)
                return usage();
        } else if (!args.isEmpty()) {
            return usage();
        }
        if (what == QLatin1String("recording") || what == QLatin1String("idle"))
            return wait(what == QLatin1String("recording"), seconds);
    }
    return usage();
}
