#pragma once
// The crash report: at start the application looks for the crash log its own crash handler wrote
// in the last run; when it is newer than the last report handled, it offers to send it to the
// maker with the user's description, the machine and a short list of settings. Nothing is sent
// without the user's yes. A failed stop of the last run's capture session ("_asyncStopFault")
// goes into the description. Sending or discarding clears the stop fault and records the date.
//
// The report goes out as a multipart form POST, only over HTTPS (plain HTTP only to this
// machine's loopback address, for tests), and carries only the settings of
// reportedPreferenceKeys(): never account data.
//
// Main thread.

#include "VMRException.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>

class UserDefaults;

inline const QString kVMRCrashReportSentOK = QStringLiteral("kVMRCrashReportSentOK");
inline const QString kVMRCrashReportNoCrashToReport = QStringLiteral("kVMRCrashReportNoCrashToReport");
inline const QString kHaveRunCrashReporter = QStringLiteral("haveRunCrashReporter");
// Seconds since 1970 as a double: a float's step at today's dates is 128 s.
inline const QString kLastCrashReportDate = QStringLiteral("lastCrashReportDate");
inline const QString kCrashReportURL = QStringLiteral("CRASH_REPORT_CGI_URL");
inline const QString kCrashReportBoundary = QStringLiteral("0xKhTmLbOuNdArY");
inline const QString kCrashPlaceholder = QStringLiteral("<please detail what you were doing at the time of the crash>");

class VMRCrashReporter {
public:
    enum class Answer { Send, RemindLater, Discard };
    struct Machine {
        QString model;
        int cores = 1;
        double mhz = 0;
        // The model from the firmware's DMI table (maker and product name), else "Unknown model".
        static Machine current(const QString& dmiFolder = QStringLiteral("/sys/class/dmi/id"));
    };
    // What the user is shown and may edit; answers what to do.
    using Asker = std::function<Answer(QString& description, const QString& logString)>;
    // Sends the form (fields in order) to the address; false with the error when it failed.
    using Sender = std::function<bool(const QUrl& url, const QByteArray& body, const QString& boundary, VMRError* error)>;
    // Sends the report now with that description; false, with what went wrong, when it was not
    // sent (the report then stays for the next start).
    using SendNow = std::function<bool(const QString& description, QString* why)>;
    // An asker that sends while the user still sees the report, so that a failure is shown there
    // and the user can answer again; answers Send only once the report went out.
    using SendingAsker = std::function<Answer(QString& description, const QString& logString, const SendNow& send)>;

    // "<application support>/Crashes/<executable>.crash.log", where the crash handler writes.
    static QString crashLogPath();
    // Installs the crash handler for this process.
    static bool installCrashHandler();

    // The settings a report may carry, with their values in effect (the user's or the defaults').
    static const QStringList& reportedPreferenceKeys();
    static QString preferencesText(const UserDefaults& defaults);
    // The last piece after "\n\n**********\n\n" (the whole text without one).
    static QString reportFromCrashLogText(const QString& text);
    static QString logString(const QString& report, const Machine& machine, const UserDefaults& defaults);
    // The description field: the placeholder, or "The last run had an issue:" with the comment.
    static QString prefilledDescription(const QString& comment);
    // One part per field in order, then the closing boundary; values other than text, numbers
    // and file URLs are left out and logged.
    static QByteArray generateFormData(const QList<QPair<QString, QVariant>>& fields, const QString& boundary);
    // HTTPS, or HTTP to the loopback address.
    static bool reportAddressAllowed(const QUrl& url);
    // The POST through libcurl.
    static bool postForm(const QUrl& url, const QByteArray& body, const QString& boundary, VMRError* error);

    // Asks the user with the report window (CrashReportWindow): "Send", "Remind Me Later" or
    // "Discard"; the description as edited there. Send sends from the window, which says so
    // over itself and stays open when the report could not be sent.
    static Answer askWithWindow(QString& description, const QString& logString, const SendNow& send);

    // The start-up step: stamps the first run, then offers a newer crash log. True when a report
    // was offered. A report that was not sent is offered again at the next start.
    static bool doCrashReporting(UserDefaults& defaults, const SendingAsker& ask, const Sender& send = postForm,
                                 const Machine& machine = Machine::current());
    // With an asker that only answers: Send sends after it.
    static bool doCrashReporting(UserDefaults& defaults, const Asker& ask, const Sender& send = postForm,
                                 const Machine& machine = Machine::current());
};
