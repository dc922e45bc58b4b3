// glimtra-ctl: drives a running Glimtra HD from scripts over the user's session bus.
//
//   glimtra-ctl start [--file MOVIE.mov]    start a recording (into the named movie)
//   glimtra-ctl stop                        stop the recording
//   glimtra-ctl get PROPERTY                print a property (folders as paths)
//   glimtra-ctl set PROPERTY VALUE          set movieDestination, temporaryStoragePath (a
//                                           folder path or a file URL) or countdownTimerEnabled
//   glimtra-ctl wait recording|idle [--timeout SECONDS]
//                                           wait until a recording keeps frames (its countdown and
//                                           preroll are over) / none runs (default 30 s); a
//                                           wait for a recording whose take has ended (before it
//                                           recorded, or stopped by the recorder itself) is
//                                           refused at once with how it ended
//   glimtra-ctl --help | -h                 print the usage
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

#include <cmath>
#include <cstdio>
#include <limits>

using namespace ScriptingInterface;

namespace {

enum Status { kDone = 0, kRefused = 1, kUsage = 2, kNoRecorder = 3, kTimedOut = 4 };

const char kUsageText[] =
    "usage: glimtra-ctl start [--file MOVIE.mov] | stop | get PROPERTY | set PROPERTY VALUE |\n"
    "                   wait recording|idle [--timeout SECONDS] | --help\n"
    "properties: movieDestination temporaryStoragePath countdownTimerEnabled isMovieBeingRecorded recordingHasBegun\n"
    "            lastTakeEnding\n"
    "exit status: 0 done, 1 refused by the recorder, 2 wrong usage, 3 no recorder on the bus, 4 the wait timed out\n";

int usage()
{
    std::fputs(kUsageText, stderr);
    return kUsage;
}

void say(const QString& text) { std::fprintf(stderr, "glimtra-ctl: %s\n", qPrintable(text)); }

// What a call came back with: the status it makes, and the line that tells a script why when it
// is not done.
struct Answer {
    int status = kDone;
    QString why;
    bool absent = false; // nothing on the bus answers for the recorder
    QDBusMessage reply;
};

// startRecorder: the bus may start a recorder that is not running to answer the call.
// timeoutMs: how long the answer may take (-1: the bus's default).
Answer call(const QString& interface, const QString& member, const QList<QVariant>& args, bool startRecorder = true, int timeoutMs = -1)
{
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return {kNoRecorder, QStringLiteral("no session bus: ") + bus.lastError().message(), true, {}};
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, interface, member);
    message.setArguments(args);
    message.setAutoStartService(startRecorder);
    const QDBusMessage answer = bus.call(message, QDBus::Block, timeoutMs);
    if (answer.type() != QDBusMessage::ErrorMessage)
        return {kDone, {}, false, answer};
    if (answer.errorName() == kScriptErrorName)
        return {kRefused, QStringLiteral("error %1: %2").arg(kScriptErrorNumber).arg(answer.errorMessage()), false, {}};
    if (answer.errorName() == kScriptExceptionName)
        return {kRefused, answer.errorMessage(), false, {}};
    const QString why = answer.errorMessage() + QStringLiteral(" (") + answer.errorName() + QLatin1Char(')');
    // None running (and none to be started for this call), or the bus could not start one.
    if (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || answer.errorName().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
        return {kNoRecorder, QStringLiteral("no recorder on the session bus: ") + why, true, {}};
    // A recorder that took the call but did not answer it in time (busy, or gone meanwhile).
    if (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
        return {kNoRecorder, why, false, {}};
    return {kRefused, why, false, {}};
}

// Sends the call; an error reply is printed and turned into a status.
int send(const QString& interface, const QString& member, const QList<QVariant>& args, int timeoutMs = -1)
{
    const Answer answer = call(interface, member, args, true, timeoutMs);
    if (answer.status != kDone)
        say(answer.why);
    return answer.status;
}

Answer property(const QString& name, QVariant* value, bool startRecorder = true)
{
    Answer answer = call(kPropertiesInterface, QStringLiteral("Get"), {kInterface, name}, startRecorder);
    if (answer.status == kDone)
        *value = answer.reply.arguments().value(0).value<QDBusVariant>().variant();
    return answer;
}

int getProperty(const QString& name, QVariant* value)
{
    const Answer answer = property(name, value);
    if (answer.status != kDone)
        say(answer.why);
    return answer.status;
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

// A timeout in seconds as a script writes it: a finite number, not below zero. One longer than a
// deadline can hold waits for ever.
bool parseTimeout(const QString& text, QDeadlineTimer* deadline)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0)
        return false;
    const double milliseconds = std::ceil(seconds * 1000);
    *deadline = milliseconds >= double(std::numeric_limits<qint64>::max() / 2)
                    ? QDeadlineTimer(QDeadlineTimer::Forever)
                    : QDeadlineTimer(qint64(milliseconds));
    return true;
}

// Waiting never starts a recorder: one that is not running has nothing to wait for.
int wait(bool recording, const QDeadlineTimer& deadline)
{
    for (;;) {
        QVariant value;
        Answer answer = property(kIsMovieBeingRecorded, &value, false);
        const bool running = answer.status == kDone && value.toBool();
        bool reached = answer.status == kDone && running == recording;
        // A recording counts once it keeps frames: after its countdown and preroll.
        if (reached && recording) {
            answer = property(kRecordingHasBegun, &value, false);
            reached = answer.status == kDone && value.toBool();
        }
        if (reached)
            return kDone;
        // No take runs: one that ended before it recorded, or that the recorder stopped of
        // itself, will not record now; the script hears how it ended rather than waiting.
        if (recording && answer.status == kDone && !running) {
            QVariant ending;
            if (property(kLastTakeEnding, &ending, false).status == kDone && !ending.toString().isEmpty()) {
                say(QStringLiteral("error %1: %2").arg(kScriptErrorNumber).arg(ending.toString()));
                return kRefused;
            }
        }
        // No recorder on the bus is nothing to wait for; a refusal does not change by asking
        // again. A recorder that was slow to answer is asked again, quietly, until the deadline.
        if (answer.status == kRefused || answer.absent) {
            say(answer.why);
            return answer.status;
        }
        if (deadline.hasExpired()) {
            if (answer.status != kDone) {
                say(answer.why);
                return answer.status;
            }
            say(recording ? QStringLiteral("no recording started in time") : QStringLiteral("the recording did not end in time"));
            return kTimedOut;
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
    if (args.size() == 1 && (args.at(0) == QLatin1String("--help") || args.at(0) == QLatin1String("-h"))) {
        std::fputs(kUsageText, stdout);
        return kDone;
    }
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
        return send(kInterface, kStartRecording, {arguments}, kStartAnswerMs);
    }
    if (command == QLatin1String("stop") && args.isEmpty())
        return send(kInterface, kStopRecording, {});
    if (command == QLatin1String("get") && args.size() == 1)
        return get(args.at(0));
    if (command == QLatin1String("set") && args.size() == 2)
        return set(args.at(0), args.at(1));
    if (command == QLatin1String("wait") && !args.isEmpty()) {
        const QString what = args.takeFirst();
        QDeadlineTimer deadline(30000);
        if (args.size() == 2 && args.at(0) == QLatin1String("--timeout")) {
            if (!parseTimeout(args.at(1), &deadline)) {
                say(QStringLiteral("the timeout must be a number of seconds, not ") + args.at(1));
                return usage();
            }
        } else if (!args.isEmpty()) {
            return usage();
        }
        if (what == QLatin1String("recording") || what == QLatin1String("idle"))
            return wait(what == QLatin1String("recording"), deadline);
    }
    return usage();
}
