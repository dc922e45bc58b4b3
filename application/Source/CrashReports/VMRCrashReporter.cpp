/*
 * Finds out whether the crash log has changed since the last report was dealt with, asks the user
 * about it and sends it on request. doCrashReporting compares the log's modification time with a
 * date kept in the user defaults, then builds the report from the log's last entry, the machine
 * and a fixed list of preferences. The asker gets a callback that packs the form and hands it to
 * the sender; postForm has the parameters such a sender needs. The date moves on only after a
 * discard or a successful send, so in other cases the same report comes up again.
 */
#include "VMRCrashReporter.h"

#include "WebAddress.h"

#include "Capture.h"
#include "CrashReportWindow.h"
#include "CrashHandler.h"
#include "Format.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <utility>

namespace {

// Returns the first capture group, trimmed. An unreadable file and a file without a match both
// give an empty string, so callers need a single test.
QString readFirstMatch(const QString& path, const QRegularExpression& re)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const auto m = re.match(QString::fromUtf8(f.readAll()));
    return m.hasMatch() ? m.captured(1).trimmed() : QString();
}

} // namespace

VMRCrashReporter::Machine VMRCrashReporter::Machine::current(const QString& dmiFolder)
{
    Machine m;
    // The dot stops at a line break, so this takes the first line that is not empty.
    const QRegularExpression line(QStringLiteral("(.+)"));
    auto field = [&](const char* name) { return readFirstMatch(dmiFolder + u'/' + QLatin1String(name), line); };
    // The product names the machine; without one (a self-built computer) the board does.
    for (const auto& [maker, product] : {std::pair{"sys_vendor", "product_name"}, std::pair{"board_vendor", "board_name"}}) {
        const QString name = field(product);
        if (name.isEmpty())
            continue;
        const QString vendor = field(maker);
        // The vendor is not repeated: "Acme" with "X1" gives "Acme X1", while a product already
        // called "Acme X1" stays as it is.
        m.model = vendor.isEmpty() || name.startsWith(vendor) ? name : vendor + u' ' + name;
        break;
    }
    if (m.model.isEmpty())
        m.model = QStringLiteral("Unknown model");
    m.cores = QThread::idealThreadCount();
    // Takes the first processor listed. Where there is no such line, the empty string converts to
    // 0 and the report shows 0.00 GHz.
    m.mhz = readFirstMatch(QStringLiteral("/proc/cpuinfo"), QRegularExpression(QStringLiteral("cpu MHz\\s*:\\s*([0-9.]+)"))).toDouble();
    return m;
}

QString VMRCrashReporter::crashLogPath()
{
    // The handler is installed with this path and doCrashReporting looks for the log there, so
    // both have to go through this method.
    return NSApplicationIdentification::applicationSupportFolder() + QStringLiteral("/Crashes/")
           + NSApplicationIdentification::applicationName() + QStringLiteral(".crash.log");
}

bool VMRCrashReporter::installCrashHandler() { return CrashHandler::install(crashLogPath()); }

const QStringList& VMRCrashReporter::reportedPreferenceKeys()
{
    // Only preferences named here go into a report; adding a key means its value is sent along.
    static const QStringList keys{
        QStringLiteral("capturePreview"),         QStringLiteral("maxFpsDuringPreview"),
        QStringLiteral("hotkeysAreGlobal"),       QStringLiteral("preventSleepWhileCompressing"),
        QStringLiteral("promptToSaveChanges"),    QStringLiteral("showIconInDock"),
        QStringLiteral("checkForBetaUpdates"),    QStringLiteral("loggingEnabled"),
        QStringLiteral("recordingNamingMethod"),  QStringLiteral("kDPActiveGrabberRenderer"),
    };
    return keys;
}

QString VMRCrashReporter::preferencesText(const UserDefaults& defaults)
{
    QString text;
    for (const QString& key : reportedPreferenceKeys()) {
        if (key.startsWith(QStringLiteral("cm-")))
            continue; // account data never leaves the machine
        // A key without a value is left out rather than shown as empty.
        const QVariant value = defaults.objectForKey(key);
        if (value.isValid())
            text += stringWithFormat("    %@ = %@;\n", key, value.toString());
    }
    return QStringLiteral("{\n") + text + QStringLiteral("}");
}

QString VMRCrashReporter::reportFromCrashLogText(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("*** Couldn't read Report ***");
    // Takes what follows the last separator; a text without one comes back whole.
    return text.split(QStringLiteral("\n\n**********\n\n")).last();
}

QString VMRCrashReporter::logString(const QString& report, const Machine& machine, const UserDefaults& defaults)
{
    // With 8 cores at 3400 MHz the line reads "CPU Speed: 8x 3.40 GHz"; with one core the prefix
    // is dropped.
    const QString processor = machine.cores > 1 ? stringWithFormat("%dx ", machine.cores) : QString();
    return stringWithFormat("Model: %@\nCPU Speed: %@%.2f GHz\n%@\n\nPreferences:\n%@", machine.model, processor,
                            machine.mhz / 1000.0, report, preferencesText(defaults));
}

QString VMRCrashReporter::prefilledDescription(const QString& comment)
{
    if (comment.isEmpty())
        return kCrashPlaceholder;
    // The placeholder is left out here, so the window has nothing to select and puts the cursor at
    // the start.
    return stringWithFormat("The last run had an issue:\r\n\r\n%@", comment);
}

// Builds a multipart body: each field opens with the boundary line, then come its headers, an
// empty line and the value, and a boundary with two more dashes closes the whole. Keys and values
// go in unescaped, so the boundary must not occur in a value, nor a quote or line break in a key.
QByteArray VMRCrashReporter::generateFormData(const QList<QPair<QString, QVariant>>& fields, const QString& boundary)
{
    if (boundary.isEmpty())
        return {};
    QByteArray body;
    const QByteArray b = boundary.toLatin1();
    for (const auto& [key, value] : fields) {
        body += "--" + b + "\r\n";
        const QByteArray k = key.toLatin1();
        if (value.typeId() == QMetaType::QUrl && value.toUrl().isLocalFile()) {
            QFile f(value.toUrl().toLocalFile());
            body += "Content-Disposition: form-data; name=\"" + k + "\"; filename=\""
                    + QFileInfo(f.fileName()).fileName().toUtf8() + "\"\r\n";
            body += "Content-Type: application/octet-stream\r\n\r\n";
            // A file that can't be opened still gets its part, with empty content.
            if (f.open(QIODevice::ReadOnly))
                body += f.readAll();
        } else if (value.typeId() == QMetaType::QString
                   || (value.canConvert<double>() && value.typeId() != QMetaType::QUrl && value.typeId() != QMetaType::QVariantMap
                       && value.typeId() != QMetaType::QVariantList)) {
            // Text, numbers and other values that convert to a double go in as text: 42 becomes
            // "42", a bool "true" or "false".
            body += "Content-Disposition: form-data; name=\"" + k + "\"\r\n";
            body += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
            body += value.toString().toUtf8();
        } else {
            VMR_LOG_ERROR(Application, "VMRCrashReporterError: formValues contained illegal object %@ of class %@",
                          value.toString(), QString::fromLatin1(value.typeName()));
        }
        body += "\r\n";
    }
    body += "--" + b + "--\r\n";
    return body;
}

bool VMRCrashReporter::reportAddressAllowed(const QUrl& url) { return WebAddress::allowed(url); }

bool VMRCrashReporter::postForm(const QUrl& url, const QByteArray& body, const QString& boundary, VMRError* error)
{
    // Gives each failure below a one-line exit; the caller may pass no error object.
    auto fail = [error](const QString& why) {
        if (error)
            *error = VMRError{QStringLiteral("VMRCrashReporter"), 1, {{kErrorDescriptionKey, why}}};
        return false;
    };
    // Checked before the request is built, so nothing goes out to an address that is turned down.
    if (!reportAddressAllowed(url))
        return fail(stringWithFormat("The crash report address %@ is not a secure address.", url.toString()));
    WebAddress::Request request;
    request.url = url;
    request.postBody = body;
    // The boundary named here must be the one the body was built with, or the receiver can't split
    // the parts.
    request.headers = {stringWithFormat("Content-Type: multipart/form-data; boundary=%@", boundary).toLatin1(), "Expect:"};
    request.userAgent = NSApplicationIdentification::appNameByBundle().toUtf8() + "-CrashReporter/"
                        + NSApplicationIdentification::applicationVersion().toUtf8();
    const WebAddress::Outcome outcome = WebAddress::perform(request);
    if (outcome.kind == WebAddress::Outcome::NotPrepared)
        return fail(QStringLiteral("The crash report could not be prepared."));
    if (outcome.kind == WebAddress::Outcome::TransferFailed)
        return fail(stringWithFormat("The crash report could not be sent: %@", outcome.transferError));
    // Only the 2xx range counts as delivered: 204 passes, a final 302 or 500 is a refusal.
    if (outcome.status < 200 || outcome.status >= 300)
        return fail(stringWithFormat("The crash report was refused (HTTP %ld).", outcome.status));
    return true;
}

bool VMRCrashReporter::doCrashReporting(UserDefaults& defaults, const Asker& ask, const Sender& send, const Machine& machine)
{
    // Wraps an asker that can't send by itself: it drops the callback, so a Send answer is carried
    // out after the asker has returned.
    return doCrashReporting(defaults, SendingAsker([&ask](QString& description, const QString& logString, const SendNow&) {
                                return ask(description, logString);
                            }),
                            send, machine);
}

bool VMRCrashReporter::doCrashReporting(UserDefaults& defaults, const SendingAsker& ask, const Sender& send, const Machine& machine)
{
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // On the first run the date is set to now, so a log left from earlier counts as old and is not
    // offered.
    if (!defaults.boolForKey(kHaveRunCrashReporter)) {
        defaults.setDouble(kLastCrashReportDate, now);
        defaults.setBool(kHaveRunCrashReporter, true);
        defaults.synchronize();
    }
    QString comment = defaults.stringForKey(kAsyncStopFault);
    if (!comment.isEmpty())
        comment = stringWithFormat("There was a problem shutting down the capture engine on the last run.\r\nThe problem was recorded as: \r\n\r\n%@", comment);
    auto clearStopFault = [&defaults] {
        defaults.removeObjectForKey(kAsyncStopFault);
        defaults.synchronize();
    };
    try {
        const QFileInfo log(crashLogPath());
        // The stop fault stays recorded on this path and can still go into the description of a
        // later report.
        if (!log.exists() || !log.lastModified().isValid())
            return false;
        const double modified = double(log.lastModified().toMSecsSinceEpoch()) / 1000.0;
        // Both times are seconds since the epoch. An equal time counts as already dealt with; only
        // a later one brings up the question.
        if (!(defaults.doubleForKey(kLastCrashReportDate) < modified)) {
            clearStopFault(); // nothing new: the stop fault has been seen with the last report
            return false;
        }
        QFile f(log.filePath());
        // An unreadable log gives an empty text, which reportFromCrashLogText() replaces by a
        // notice, so the user is asked all the same.
        const QString text = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        const QString logText = logString(reportFromCrashLogText(text), machine, defaults);
        bool sent = false;
        // Captures this call's locals by reference, so an asker must not keep it beyond its own
        // return. It may run several times, once for each attempt.
        const SendNow sendNow = [&](const QString& description, QString* why) {
            const QUrl url(defaults.stringForKey(kCrashReportURL));
            const QString name = qEnvironmentVariable("USER");
            const QList<QPair<QString, QVariant>> fields{
                {QStringLiteral("customerName"), name.isEmpty() ? QStringLiteral("<unknown customer name>") : name},
                {QStringLiteral("email"), QStringLiteral("<unknown email address>")},
                {QStringLiteral("applicationName"), NSApplicationIdentification::appNameByBundle().isEmpty()
                                                        ? QStringLiteral("<unknown application>")
                                                        : NSApplicationIdentification::appNameByBundle()},
                {QStringLiteral("crashLog"), description + QStringLiteral("\n==========\n") + logText},
            };
            VMRError error;
            if (!send(url, generateFormData(fields, kCrashReportBoundary), kCrashReportBoundary, &error)) {
                VMR_LOG_ERROR(Application, "The crash report was not sent: %@", error);
                // The window passes a string here to show the reason; the attempt made after the
                // asker has returned passes null.
                if (why)
                    *why = error.localizedDescription();
                return false;
            }
            // Tells the code after the asker that the report has gone out, so a Send answer does
            // not post it twice.
            sent = true;
            return true;
        };
        QString description = prefilledDescription(comment);
        const Answer answer = ask(description, logText, sendNow);
        // Neither the date nor the stop fault is touched, so both are there again at the next
        // check. The result is true because the user was asked.
        if (answer == Answer::RemindLater)
            return true;
        // Not recorded when it was not sent: the same report is offered at the next start.
        if (answer == Answer::Send && !sent && !sendNow(description, nullptr))
            return true;
        // A log dated in the future would stay newer than now and be offered again each time: with
        // now at 1000 and the log at 1500, 1500 is stored. As now was taken before the question, a
        // log written while the window was open still counts as new.
        defaults.setDouble(kLastCrashReportDate, std::max(now, modified));
        clearStopFault();
        return true;
    } catch (const VMRException& e) {
        // Only VMRException ends here, with the same result as having nothing to report; other
        // exceptions pass on to the caller.
        VMR_LOG_ERROR(Application, "Error during check for crash: %@", e.reason());
        return false;
    }
}

VMRCrashReporter::Answer VMRCrashReporter::askWithWindow(QString& description, const QString& logString, const SendNow& send)
{
    CrashReportWindow window(description, logString, VMRAlert::parentForAlerts());
    // Has to come before ask(), or the Send button would close the window without trying to send.
    window.setSender(send);
    const Answer answer = window.ask();
    // Copied back for each answer: doCrashReporting sends this text if the window itself has not
    // sent it.
    description = window.description();
    return answer;
}
