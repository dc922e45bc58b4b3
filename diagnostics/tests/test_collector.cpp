/*
 * Runs the collector against shell scripts that stand in for the profile tools and coredumpctl,
 * and checks the files it gathers, their order and their removal. The CollectorTest fixture lays
 * out crash logs that should be taken beside ones that should be left, and run() configures a
 * collector, starts it and waits for its end. Further tests call the archiving, the choice of the
 * newest logs, the redaction of preferences and the check of names directly. The product's crash
 * folder, the preferences and the Desktop lie outside the fixture's temporary folder, so what is
 * written there outlives a test.
 */
#include "Collector.h"
#include "CrashLogs.h"
#include "InstalledProducts.h"
#include "PreferencesRedaction.h"
#include "PropertyList.h"
#include "StandardPaths.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the parent folders as needed and replaces an existing file. The ASSERT leaves only this
// helper, so a caller carries on after a failure. The file is closed before it is made executable,
// since Linux refuses to run a program that is still open for writing.
void writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    if (executable)
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A file that can't be opened reads as an empty string, so a comparison with the expected text
// fails instead of stopping the test.
QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Lists the entry names in archive order, one per line, which lets the tests check the order of
// the logs too. If unzip can't be run the list is empty.
QStringList zipEntries(const QString& archive)
{
    QProcess unzip;
    unzip.start("unzip", {"-Z1", archive});
    unzip.waitForFinished();
    return QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Writes down the delegate calls in order, and asks for success at the moment the end is reported.
// The collector gets a plain pointer to it, so it has to outlive the collector.
struct Events : OperationWithFlagDelegate {
    QStringList seen;
    void operationStarted(OperationWithFlag*) override { seen << "started"; }
    void operationFinished(OperationWithFlag* op) override { seen << (op->operationSucceeded() ? "finished" : "failed"); }
};

// What coredumpctl prints for two records (newest first, as asked), and a record of its arguments.
const char* const kCoredumpctl = R"(#!/bin/sh
echo "$*" > "$(dirname "$0")/coredumpctl.args"
cat <<'OUT'
           PID: 4242 (glimtra-hd)
        Signal: 11 (SEGV)
    Executable: /opt/glimtra/bin/glimtra-hd
       Message: Process 4242 (glimtra-hd) of user 1000 dumped core.
                #0  0x0000000000401136 crashHere (glimtra-hd + 0x1136)

           PID: 4100 (glimtra-hd)
        Signal: 6 (ABRT)
    Executable: /opt/glimtra/bin/glimtra-hd
OUT
)";

// An apport report with two fields that run on over indented lines. CoreDump has to go together
// with its indented lines, while Stacktrace has to keep its own; Signal stands between them to
// show where the removal stops.
QByteArray apportReport(const QByteArray& executablePath)
{
    return "ProblemType: Crash\nExecutablePath: " + executablePath +
           "\nCoreDump: base64\n H4sICAAAAAAC/0NvcmVEdW1wAA==\n c2VjcmV0LXBhc3N3b3JkLWluLW1lbW9yeQ==\nSignal: 11\n"
           "Stacktrace:\n #0  crashHere ()\n";
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(dir_.path() + "/tools/cpu", "#!/bin/sh\necho 'Model name:   Test CPU'\necho \"args: $*\"\n", true);
        writeFile(dir_.path() + "/tools/broken", "#!/bin/sh\necho partial\nexit 3\n", true);
        // The four tools cover the cases of a profile: one that prints its arguments, one that
        // doesn't exist, one that prints something and then ends with status 3, and one after
        // these that must still run.
        tools_ = {{"Hardware", dir_.path() + "/tools/cpu", {"-x", "a b"}},
                  {"Nothing", "no-such-profile-tool-here", {}},
                  {"Broken", dir_.path() + "/tools/broken", {}},
                  {"Later", dir_.path() + "/tools/cpu", {}}};
        // Where the product's crash handler writes, and apport's folder.
        productLogs_ = CrashLogs::productCrashFolder("Glimtra HD");
        // This folder is found by product name, not below dir_, so logs of an earlier test may
        // still be in it and would upset the exact lists and counts.
        QDir(productLogs_).removeRecursively();
        writeFile(productLogs_ + "/glimtra-hd.crash.log", "Crashed with signal 11");
        writeFile(productLogs_ + "/glimtra-hd-2.crash.log", "Crashed with signal 6");
        // Both logs are written within moments of each other; making this one a minute older fixes
        // the newest-first order.
        setAge(productLogs_ + "/glimtra-hd-2.crash.log", 60);
        writeFile(dir_.path() + "/secret", "private");
        // A link named like a log but leading to a file elsewhere. The expected lists leave it
        // out, so a link can't bring another file into the ticket.
        QFile::link(dir_.path() + "/secret", productLogs_ + "/glimtra-hd-link.crash.log");
        systemLogs_ = dir_.path() + "/var-crash";
        const QString uid = QString::number(::getuid());
        // Of these three reports only the first belongs in the ticket: the second is of another
        // program, the third of the same program under another user's number.
        writeFile(systemLogs_ + "/_opt_glimtra_bin_glimtra-hd." + uid + ".crash", apportReport("/opt/glimtra/bin/glimtra-hd"));
        writeFile(systemLogs_ + "/_usr_bin_other." + uid + ".crash", apportReport("/usr/bin/other"));
        writeFile(systemLogs_ + "/_opt_glimtra_bin_glimtra-hd.99999.crash", apportReport("/opt/glimtra/bin/glimtra-hd"));
        writeFile(dir_.path() + "/tools/coredumpctl", kCoredumpctl, true);
    }

    static void setAge(const QString& path, int seconds)
    {
        // Qt sets a file time only on an open file. ReadWrite keeps the content, where WriteOnly
        // would empty the file.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime);
    }

    // The tools and folders are set before start(), which begins the work. A timeout is reported
    // with EXPECT because ASSERT can't be used in a function that returns a value. With no zip
    // path given, archives are made only where the zip tool is installed.
    std::unique_ptr<Collector> run(const QString& bundleID, const QString& zip = {}, const QString& product = "Glimtra HD")
    {
        auto collector = std::make_unique<Collector>(&events_, product, bundleID);
        collector->setProfileTools(tools_);
        collector->setSystemCrashFolder(systemLogs_);
        collector->setCoredumpToolPath(dir_.path() + "/tools/coredumpctl");
        collector->setZipToolPath(zip);
        collector->start();
        EXPECT_TRUE(testsupport::waitUntil([&] { return collector->finishedOrCancelled(); }, 30000));
        collector->waitUntilFinished();
        return collector;
    }

    QTemporaryDir dir_;
    QList<ProfileTool> tools_;
    QString productLogs_, systemLogs_;
    Events events_;
};

} // namespace

TEST_F(CollectorTest, ProfileCrashLogsVersionAndCleanPreferencesInAPrivateFolderRemovedAfterwards)
{
    if (QStandardPaths::findExecutable("zip").isEmpty() || QStandardPaths::findExecutable("unzip").isEmpty())
        GTEST_SKIP() << "no zip tool";
    const auto installed = InstalledProducts::withIdentifier("com.velmarook.Glimtra HD");
    ASSERT_TRUE(installed) << "the build writes the product's information into " << InstalledProducts::shareFolder().toStdString();
    // Where the product keeps its settings.
    const QString prefs = StandardPaths::preferencesDirectory() + u'/' + installed->preferencesDomain + ".plist";
    ASSERT_TRUE(PropertyList::writeFile(prefs, QVariantMap{{"cm-kMediaCustomerToken", "6f1c9a"}, {"capturePreview", true}}));
    // Files of the same names on the Desktop belong to the user and stay untouched.
    const QString desktopProfile = StandardPaths::desktopDirectory() + "/System_Profile.text";
    writeFile(desktopProfile, "the user's own");
    // Taken after the user's file is written, so the comparison at the end covers that file as
    // well.
    const QStringList desktopBefore = QDir(StandardPaths::desktopDirectory()).entryList(QDir::Files);

    auto collector = run("com.velmarook.Glimtra HD");
    EXPECT_EQ(events_.seen, QStringList({"started", "finished"}));
    ASSERT_TRUE(collector->operationSucceeded());
    EXPECT_EQ(collector->productVersion(), installed->version);
    const QString folder = collector->folder();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask drops the file type bits; 0700 lets only the owner list or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(folder.startsWith(StandardPaths::temporaryDirectory() + "/diagnostics-"));

    EXPECT_EQ(collector->filename(), folder + "/System_Profile.text");
    // The tool that doesn't exist leaves no heading at all. The broken one keeps its output,
    // "partial", followed by a line with its status 3, and the section after it is complete.
    EXPECT_EQ(readText(collector->filename()),
              "Hardware:\n\nModel name:   Test CPU\nargs: -x a b\n\n"
              "Broken:\n\npartial\n(" + dir_.path() + "/tools/broken ended with status 3)\n\n"
              "Later:\n\nModel name:   Test CPU\nargs: \n\n");

    const QString login = StandardPaths::loginName();
    const QString copy = folder + u'/' + installed->preferencesDomain + ".plist";
    const QString system = folder + "/System_CrashReporter_Logs_" + login + ".zip";
    const QString user = folder + "/User_CrashReporter_Logs_" + login + ".zip";
    // The order matters, as the ticket lists its attachments in the same one: preferences copy,
    // profile, system logs, user logs.
    EXPECT_EQ(collector->crashLogNames(), QStringList({copy, collector->filename(), system, user}));
    EXPECT_EQ(PropertyList::readFile(copy),
              QVariant(QVariantMap{{"cm-kMediaCustomerToken", "<removed>"}, {"capturePreview", true}}));

    // The product's own logs newest first; the system's: its program's records for this user.
    EXPECT_EQ(zipEntries(user), QStringList({"glimtra-hd.crash.log", "glimtra-hd-2.crash.log"}));
    const QString apport = "_opt_glimtra_bin_glimtra-hd." + QString::number(::getuid()) + ".crash";
    // The tool's output is split into one file per record, so its two PID blocks become
    // coredump-1.txt and coredump-2.txt. Of the apport reports only the one for this program and
    // user follows.
    EXPECT_EQ(zipEntries(system), QStringList({"coredump-1.txt", "coredump-2.txt", apport}));
    // The script wrote its arguments beside itself. The COREDUMP_UID match limits the records to
    // the current user.
    EXPECT_EQ(readText(dir_.path() + "/tools/coredumpctl.args"),
              "--no-pager --reverse info glimtra-hd COREDUMP_UID=" + QString::number(::getuid()) + "\n");
    QProcess unzip;
    // With -p unzip prints the entries one after the other without names, so the end of the first
    // record meets the start of the apport report. The check for a single line break between them
    // shows that the blank line that parted the records is gone.
    unzip.start("unzip", {"-p", system, "coredump-1.txt", apport});
    unzip.waitForFinished();
    const QString sent = QString::fromUtf8(unzip.readAllStandardOutput());
    EXPECT_TRUE(sent.startsWith("           PID: 4242 (glimtra-hd)\n")) << sent.toStdString();
    EXPECT_TRUE(sent.contains("crashHere (glimtra-hd + 0x1136)\nProblemType: Crash\n")) << sent.toStdString();
    EXPECT_TRUE(sent.endsWith("Signal: 11\nStacktrace:\n #0  crashHere ()\n")) << sent.toStdString();
    EXPECT_FALSE(sent.contains("CoreDump")) << sent.toStdString();
    // The start of the second indented line under CoreDump: removing the field's heading alone
    // would leave it in.
    EXPECT_FALSE(sent.contains("c2VjcmV0")) << sent.toStdString();

    collector->removeTemporaryFiles();
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Redaction works on the copy; the product's own settings still hold the token.
    EXPECT_EQ(PropertyList::readFile(prefs).toMap().value("cm-kMediaCustomerToken"), "6f1c9a");
    EXPECT_EQ(readText(desktopProfile), "the user's own");
    // The two logs and the link: collecting copies from this folder and removes nothing.
    EXPECT_EQ(QDir(productLogs_).entryList(QDir::Files | QDir::System).size(), 3);
    EXPECT_EQ(QDir(systemLogs_).entryList(QDir::Files).size(), 3);
    EXPECT_EQ(QDir(StandardPaths::desktopDirectory()).entryList(QDir::Files), desktopBefore);
}

TEST_F(CollectorTest, WithoutZipEachLogIsAttachedAndOddIdentifiersGetNoPreferences)
{
    // The file that the identifier would reach if it were joined to the preferences folder as it
    // is. It exists, so its absence from the list shows that the identifier was refused, not that
    // nothing was found.
    writeFile(StandardPaths::preferencesDirectory() + "/../escape.plist", "<plist/>");
    auto collector = run("../escape", dir_.path() + "/no-zip-here");
    ASSERT_TRUE(collector->operationSucceeded());
    // Nothing is known of an unknown product's program: no system records.
    EXPECT_EQ(collector->crashLogNames(),
              QStringList({collector->filename(), productLogs_ + "/glimtra-hd.crash.log",
                           productLogs_ + "/glimtra-hd-2.crash.log"}));
    EXPECT_TRUE(collector->productVersion().isEmpty());
    const QString folder = collector->folder();
    collector.reset(); // the destructor removes the folder too
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Without an archive the list names the product's own log files, so cleaning up must remove
    // the folder and not whatever is listed.
    EXPECT_TRUE(QFileInfo::exists(productLogs_ + "/glimtra-hd.crash.log"));
}

TEST_F(CollectorTest, NoLogNoArchiveAndAFailingArchiverAttachesNothing)
{
    Collector collector(nullptr, "Glimtra HD", {});
    // With no logs the result is an empty name, before any zip tool has been set.
    EXPECT_EQ(collector.archiveCrashLogs({}, "User_CrashReporter_Logs_x"), QString());
    writeFile(dir_.path() + "/tools/zip", "#!/bin/sh\nexit 12\n", true);
    collector.setZipToolPath(dir_.path() + "/tools/zip");
    // The script ends with status 12 and writes no archive. The result is empty again and nothing
    // is added to the list, so no ticket names a file that isn't there.
    EXPECT_EQ(collector.archiveCrashLogs({productLogs_ + "/glimtra-hd.crash.log"}, "User_CrashReporter_Logs_x"), QString());
    EXPECT_TRUE(collector.crashLogNames().isEmpty());
    const QString folder = collector.folder();
    collector.removeTemporaryFiles();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(CollectorTest, CrashLogsAreTheNewestFewAndNoneTooLarge)
{
    const QString folder = dir_.path() + "/many";
    QStringList expected;
    // The files are 0, 10, 20 and more seconds old, two more than the limit. If the limit were 5,
    // files 0 to 6 would be written, 0 to 5 noted here, and 0 to 4 left after removeLast() below.
    for (int i = 0; i < CrashLogs::kMaximumLogs + 2; ++i) {
        const QString path = folder + QString("/crash-%1.log").arg(i);
        writeFile(path, "log");
        setAge(path, 10 * i);
        if (i < CrashLogs::kMaximumLogs + 1)
            expected << path;
    }
    // The newest of all is too large to be a log.
    writeFile(folder + "/huge.log", QByteArray(CrashLogs::kMaximumLogBytes + 1, 'x'));
    expected.removeLast();
    // Since the full number of logs is still expected, the oversized file must not use up one of
    // the places.
    EXPECT_EQ(CrashLogs::newestLogs(folder), expected);
    EXPECT_TRUE(CrashLogs::newestLogs(dir_.path() + "/no-such-folder").isEmpty());
    // No coredumpctl, or no record (its status 1): nothing.
    EXPECT_TRUE(CrashLogs::coredumpReports({}, "glimtra-hd", folder).isEmpty());
    writeFile(dir_.path() + "/tools/none", "#!/bin/sh\necho 'No coredumps found.' >&2\nexit 1\n", true);
    EXPECT_TRUE(CrashLogs::coredumpReports(dir_.path() + "/tools/none", "glimtra-hd", folder).isEmpty());
}

TEST(PreferencesRedaction, SecretsAreRemovedAtAnyDepthAndTheRestStays)
{
    // The secret names here end in token, email, key or password, in upper or lower case.
    // "passwordHint" only begins with such a word and stays, so a search anywhere in the name
    // would be wrong.
    const struct {
        const char* key;
        bool secret;
    } keys[] = {
        {"cm-kMediaCustomerToken", true},  {"cm-kMediaCustomerEmail", true}, {"cm-encryptionKey", true},
        {"YouTubeuploadPassword", true},   {"uploadPassword", true},         {"smtpPASSWORD", true},
        {"kMediaCustomerToken", true},     {"uploadDeveloperKey", true},     {"vmrCredentialsEmail", true},
        {"email", true},                   {"capturePreview", false},        {"movieDestination", false},
        {"YouTubeuploadUsername", false},  {"passwordHint", false},          {"cmTitle", false},
    };
    for (const auto& k : keys)
        EXPECT_EQ(PreferencesRedaction::isSecretKey(k.key), k.secret) << k.key;

    // Secrets in a map inside a list and in a map inside a map. Only the values are replaced: the
    // keys, the neighbouring entries and the number 30 stay as they are.
    const QVariantMap nested{{"accounts", QVariantList{QVariantMap{{"name", "main"}, {"vimeoToken", "t0k"}}}},
                             {"service", QVariantMap{{"uploadPassword", "pw"}, {"title", "x"}}},
                             {"fps", 30}};
    EXPECT_EQ(PreferencesRedaction::redacted(nested),
              QVariant(QVariantMap{{"accounts", QVariantList{QVariantMap{{"name", "main"}, {"vimeoToken", "<removed>"}}}},
                                   {"service", QVariantMap{{"uploadPassword", "<removed>"}, {"title", "x"}}},
                                   {"fps", 30}}));

    QTemporaryDir dir;
    writeFile(dir.path() + "/broken.plist", "not a property list");
    QString error;
    // A file that can't be parsed can't be redacted, so the call fails with a message and leaves
    // no copy behind that could be attached.
    EXPECT_FALSE(PreferencesRedaction::writeRedactedCopy(dir.path() + "/broken.plist", dir.path() + "/copy.plist", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/copy.plist"));
}

TEST(InstalledProducts, NamesThatMayBecomeAPathComponent)
{
    // Single dots, inner spaces, hyphens and underscores are allowed, as the products' own
    // identifiers contain them.
    for (const char* name : {"com.velmarook.Glimtra HD", "com.velmarook.GlimtraHD", "com.velmarook.Braskel", "Glimtra HD",
                             "glimtra-hd", "VMR_Diagnostics"})
        EXPECT_TRUE(InstalledProducts::isPlainName(name)) << name;
    // Refused are an empty name, a slash anywhere, a dot or space in front, two dots in a row and
    // control characters.
    for (const char* name : {"", "../escape", "a/b", ".hidden", " lead", "com..x", "tab\tname", "new\nline", "x/"})
        EXPECT_FALSE(InstalledProducts::isPlainName(name)) << name;
}
