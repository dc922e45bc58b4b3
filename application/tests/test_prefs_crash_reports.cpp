// Crash and stop-fault reports: a real crash of a child process leaves the log the next start
// offers, the first run offers nothing, the description carries the stop fault, and the report
// that goes out (captured by a loopback server) is a well-formed form without account data.
#include "NSApplication+Identification.h"
#include "UserDefaults.h"
#include "VMRCrashReporter.h"
#include "support/OneRequestServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <gtest/gtest.h>

namespace {

// Gives each test its own settings file in a temporary folder, while the crash log sits at the one
// path the reporter uses. That path is shared by all tests in the process, so the log is removed
// both before and after each of them. The helpers make a real crash in a child process and stand
// in for the user's answer and for the sender.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be noted before a test creates the folder; TearDown deletes the folder only if it
        // wasn't there at this point.
        crashesFolderWasThere_ = QFileInfo::exists(crashesFolder());
        QFile::remove(VMRCrashReporter::crashLogPath());
        defaults_ = std::make_unique<UserDefaults>(QStringLiteral("com.velmarook.crashtest"), dir_.filePath(QStringLiteral("d.plist")));
        // Two cm- settings that must never reach a report, and below them an ordinary one that
        // must, so that an empty preferences section can't pass for a filtered one.
        defaults_->setObject(QStringLiteral("cm-email"), QStringLiteral("someone@example.org"));
        defaults_->setObject(QStringLiteral("cm-password"), QStringLiteral("c2VjcmV0"));
        defaults_->setBool(QStringLiteral("promptToSaveChanges"), true);
    }
    void TearDown() override
    {
        QFile::remove(VMRCrashReporter::crashLogPath());
        // The data folder as the test found it, for the tests after it in the same process.
        if (!crashesFolderWasThere_)
            QDir(crashesFolder()).removeRecursively();
    }
    static QString crashesFolder() { return QFileInfo(VMRCrashReporter::crashLogPath()).absolutePath(); }
    bool crashesFolderWasThere_ = false;

    // A child process that installs the handler and dies of a segmentation fault.
    void crashAChild()
    {
        // The crash happens in a forked child, so the test process survives to read the log left
        // behind.
        const pid_t pid = ::fork();
        // An ASSERT in a helper ends only the helper; the calling test carries on and fails at its
        // own checks.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Installed in the child only, which leaves the test process's own signal handling as
            // it was. Should the signal not kill the child, _exit ends it at once, without running
            // the exit handlers inherited from the parent.
            VMRCrashReporter::installCrashHandler();
            ::raise(SIGSEGV);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // After writing the log the handler must still let the signal end the process; a normal
        // exit, even with an error code, would fail here.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }

    // Records what the reporter showed: times adds up over several calls, while the texts are
    // those of the latest one.
    struct Asked {
        int times = 0;
        QString description, log;
    };
    VMRCrashReporter::Asker answer(Asked& asked, VMRCrashReporter::Answer a)
    {
        // Holds asked by reference, so the Asked object must outlive the returned function. The
        // description is passed in changeable, but this answer leaves it as the reporter filled it
        // in.
        return [&asked, a](QString& description, const QString& log) {
            ++asked.times;
            asked.description = description;
            asked.log = log;
            return a;
        };
    }
    // Passed as the sender wherever nothing may go out; being called is itself the failure.
    static bool neverSend(const QUrl&, const QByteArray&, const QString&, VMRError*)
    {
        ADD_FAILURE() << "nothing may be sent";
        return false;
    }

    // Declared before defaults_ and so destroyed after it: the settings object is gone before its
    // folder is deleted.
    QTemporaryDir dir_;
    std::unique_ptr<UserDefaults> defaults_;
    // Fixed values make the report's heading predictable: 4 cores at 2400 give "4x 2.40 GHz".
    VMRCrashReporter::Machine machine_{QStringLiteral("Test Box"), 4, 2400};
};

} // namespace

TEST_F(CrashReportTest, TheFirstRunStampsTheDateAndOffersNothingThenACrashIsOfferedWithTheStopFault)
{
    // An old crash log from before the first run.
    QDir().mkpath(QFileInfo(VMRCrashReporter::crashLogPath()).absolutePath());
    QFile old(VMRCrashReporter::crashLogPath());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old crash");
    old.close();
    old.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime);
    Asked asked;
    // On a first run the reporter only sets its flag and stamps the date, so a log already lying
    // there is not offered, although the prepared answer would be Send.
    EXPECT_FALSE(VMRCrashReporter::doCrashReporting(*defaults_, answer(asked, VMRCrashReporter::Answer::Send), neverSend, machine_));
    EXPECT_EQ(asked.times, 0);
    EXPECT_TRUE(defaults_->boolForKey(kHaveRunCrashReporter));
    // Kept precisely: a float would be up to 128 s off at today's dates.
    const double stamped = defaults_->doubleForKey(kLastCrashReportDate);
    EXPECT_NEAR(stamped, QDateTime::currentMSecsSinceEpoch() / 1000.0, 5.0);
    EXPECT_NE(double(float(stamped)), stamped);

    // The last run's stop failed, then the application crashed.
    defaults_->setObject(QStringLiteral("_asyncStopFault"), QStringLiteral("The grabber did not stop"));
    ::usleep(20000);
    // The short pause before this puts the new log's time after the date just stamped, which makes
    // it count as a new crash.
    crashAChild();
    QFile log(VMRCrashReporter::crashLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The file held "old crash" before, so the handler replaces the old log and doesn't add to it.
    EXPECT_TRUE(log.readAll().startsWith("Crashed with signal 11"));
    // Remind later: nothing recorded, offered again.
    EXPECT_TRUE(VMRCrashReporter::doCrashReporting(*defaults_, answer(asked, VMRCrashReporter::Answer::RemindLater), neverSend, machine_));
    // True means that a crash was offered, not that anything was sent: both Remind later and
    // Discard return it. Only Discard moves the recorded date on.
    EXPECT_TRUE(VMRCrashReporter::doCrashReporting(*defaults_, answer(asked, VMRCrashReporter::Answer::Discard), neverSend, machine_));
    EXPECT_EQ(asked.times, 2);
    EXPECT_TRUE(asked.description.startsWith(QStringLiteral("The last run had an issue:\r\n\r\nThere was a problem shutting down")));
    EXPECT_TRUE(asked.description.endsWith(QStringLiteral("The grabber did not stop")));
    EXPECT_TRUE(asked.log.startsWith(QStringLiteral("Model: Test Box\nCPU Speed: 4x 2.40 GHz\nCrashed with signal 11")));
    // Discarded: the stop fault is cleared and the same crash is not offered again.
    EXPECT_TRUE(defaults_->stringForKey(QStringLiteral("_asyncStopFault")).isEmpty());
    // The answer is Send, yet the call returns false and the count stays at 2, so the user wasn't
    // even asked.
    EXPECT_FALSE(VMRCrashReporter::doCrashReporting(*defaults_, answer(asked, VMRCrashReporter::Answer::Send), neverSend, machine_));
    EXPECT_EQ(asked.times, 2);
}

TEST_F(CrashReportTest, TheReportTextAndDescriptionFollowTheLogAndTheComment)
{
    EXPECT_EQ(VMRCrashReporter::reportFromCrashLogText(QStringLiteral("just a trace")), QStringLiteral("just a trace"));
    // Of several sections divided by the line of asterisks, only the last is used, without the
    // blank lines around it; text with no divider is taken whole, and empty text gives a fixed
    // message.
    EXPECT_EQ(VMRCrashReporter::reportFromCrashLogText(QStringLiteral("one\n\n**********\n\ntwo\n\n**********\n\nthree")),
              QStringLiteral("three"));
    EXPECT_EQ(VMRCrashReporter::reportFromCrashLogText({}), QStringLiteral("*** Couldn't read Report ***"));
    EXPECT_EQ(VMRCrashReporter::prefilledDescription({}), kCrashPlaceholder);
    const VMRCrashReporter::Machine oneCore{QStringLiteral("Box"), 1, 1000};
    // With one core the "1x" is left out, and 1000 is written as 1.00 GHz.
    EXPECT_TRUE(VMRCrashReporter::logString(QStringLiteral("r"), oneCore, *defaults_).startsWith(QStringLiteral("Model: Box\nCPU Speed: 1.00 GHz\nr\n\nPreferences:\n")));
}

TEST_F(CrashReportTest, TheSentReportIsAFormWithoutAccountDataAndOnlyGoesToSecureAddresses)
{
    crashAChild();
    ::usleep(20000);
    // Without the flag this would count as a first run and nothing would be offered; the date of 0
    // then makes any log newer than the last report.
    defaults_->setBool(kHaveRunCrashReporter, true);
    defaults_->setDouble(kLastCrashReportDate, 0);
    OneRequestServer server;
    defaults_->setObject(kCrashReportURL, server.url());
    Asked asked;
    // The only doCrashReporting call here with the real sender. It must finish before the server
    // is asked for the request it received.
    EXPECT_TRUE(VMRCrashReporter::doCrashReporting(*defaults_, answer(asked, VMRCrashReporter::Answer::Send),
                                                   VMRCrashReporter::postForm, machine_));
    const QByteArray request = server.request();
    const QByteArray body = server.body();
    EXPECT_TRUE(request.startsWith("POST /report HTTP/1.1\r\n"));
    EXPECT_TRUE(request.contains("Content-Type: multipart/form-data; boundary=0xKhTmLbOuNdArY\r\n"));
    EXPECT_TRUE(body.startsWith("--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"customerName\"\r\n"));
    EXPECT_TRUE(body.endsWith("--0xKhTmLbOuNdArY--\r\n"));
    // The crashLog field joins the user's description and the log with a line of equals signs. No
    // stop fault was set, so the description is still the placeholder.
    EXPECT_TRUE(body.contains("name=\"crashLog\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kCrashPlaceholder.toUtf8()
                              + "\n==========\nModel: Test Box"));
    EXPECT_TRUE(body.contains("promptToSaveChanges = true"));
    // Looks for the key prefix first and then for both stored values, so a value that slipped in
    // under another name would also be found.
    EXPECT_FALSE(body.contains("cm-"));
    EXPECT_FALSE(body.contains("someone@example.org"));
    EXPECT_FALSE(body.contains("c2VjcmV0"));
    // Sent: recorded, not offered again.
    EXPECT_GT(defaults_->doubleForKey(kLastCrashReportDate), 0);

    // Any host may be used over https, but plain http only for the loopback addresses, IPv4 or
    // IPv6; being loopback doesn't help another scheme such as ftp.
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {{"https://reports.example.org/x", true}, {"http://reports.example.org/x", false},
                 {"http://127.0.0.1:9/x", true},          {"http://[::1]:9/x", true},
                 {"ftp://127.0.0.1/x", false},            {"not a url", false}};
    for (const Case& k : cases)
        EXPECT_EQ(VMRCrashReporter::reportAddressAllowed(QUrl(QString::fromLatin1(k.url))), k.allowed) << k.url;
    VMRError error;
    // The sender applies the address rule itself and explains the refusal through the error, so
    // calling it directly doesn't get round the check.
    EXPECT_FALSE(VMRCrashReporter::postForm(QUrl(QStringLiteral("http://reports.example.org/x")), "b", kCrashReportBoundary, &error));
    EXPECT_TRUE(error.description().contains(QStringLiteral("not a secure address")));
}

TEST_F(CrashReportTest, FormDataLeavesOutValuesOfOtherKinds)
{
    // The number is written as text, 5. A map can't be, so "bad" loses its name and value but
    // still leaves a boundary and an empty line. Fields keep the order in which they are given.
    const QByteArray body = VMRCrashReporter::generateFormData(
        {{QStringLiteral("n"), 5}, {QStringLiteral("bad"), QVariantMap{{QStringLiteral("a"), 1}}}}, QStringLiteral("B"));
    EXPECT_EQ(body, QByteArray("--B\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n5\r\n"
                               "--B\r\n\r\n--B--\r\n"));
    // Without a boundary there is no valid form, and the result is empty.
    EXPECT_TRUE(VMRCrashReporter::generateFormData({{QStringLiteral("n"), 5}}, {}).isEmpty());
}

TEST_F(CrashReportTest, TheMachineIsNamedByItsDmiTableAndThePreferencesByTheirValuesInEffect)
{
    // In turn: line ends are trimmed, a vendor already at the start of the product name isn't
    // repeated, the board's names serve when the product's are missing, and no files at all gives
    // a fixed text.
    struct Case {
        QList<QPair<const char*, const char*>> files;
        QString model;
    } cases[] = {
        {{{"sys_vendor", "LENOVO\n"}, {"product_name", "ThinkPad X13\n"}}, QStringLiteral("LENOVO ThinkPad X13")},
        {{{"sys_vendor", "Dell Inc."}, {"product_name", "Dell Inc. OptiPlex 7090"}}, QStringLiteral("Dell Inc. OptiPlex 7090")},
        {{{"board_vendor", "ASUSTeK"}, {"board_name", "PRIME B450"}}, QStringLiteral("ASUSTeK PRIME B450")},
        {{}, QStringLiteral("Unknown model")},
    };
    for (const Case& k : cases) {
        // A new folder for each case, so no file is left from the one before and the real
        // machine's table plays no part.
        QTemporaryDir dmi;
        for (const auto& [name, content] : k.files) {
            // The file is closed when it goes out of scope at the end of each round, so its
            // content is on disk before the model is read.
            QFile f(dmi.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        EXPECT_EQ(VMRCrashReporter::Machine::current(dmi.path()).model, k.model);
    }
    // A setting the user never changed is reported with its registered value.
    defaults_->registerDefaults({{QStringLiteral("hotkeysAreGlobal"), true}, {QStringLiteral("maxFpsDuringPreview"), 12}});
    const QString prefs = VMRCrashReporter::preferencesText(*defaults_);
    // The first two lines come from registered defaults and the third from a value stored in
    // SetUp; all are written in the same indented form.
    for (const char* line : {"    hotkeysAreGlobal = true;\n", "    maxFpsDuringPreview = 12;\n", "    promptToSaveChanges = true;\n"})
        EXPECT_TRUE(prefs.contains(QString::fromLatin1(line))) << line << prefs.toStdString();
    // The cm- settings are stored in SetUp, so their absence shows that the preferences text
    // itself leaves them out, before any form is built.
    EXPECT_FALSE(prefs.contains(QStringLiteral("cm-")));
}
