#include "Collector.h"
#include "StandardPaths.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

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

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList zipEntries(const QString& archive)
{
    QProcess unzip;
    unzip.start("unzip", {"-Z1", archive});
    unzip.waitForFinished();
    return QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

struct Events : OperationWithFlagDelegate {
    QStringList seen;
    void operationStarted(OperationWithFlag*) override { seen << "started"; }
    void operationFinished(OperationWithFlag* op) override { seen << (op->operationSucceeded() ? "finished" : "failed"); }
};

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(dir_.path() + "/tools/cpu", "#!/bin/sh\necho 'Model name:   Test CPU'\necho \"args: $*\"\n", true);
        writeFile(dir_.path() + "/tools/broken", "#!/bin/sh\necho partial\nexit 3\n", true);
        tools_ = {{"Hardware", dir_.path() + "/tools/cpu", {"-x", "a b"}},
                  {"Nothing", "no-such-profile-tool-here", {}},
                  {"Broken", dir_.path() + "/tools/broken", {}},
                  {"Later", dir_.path() + "/tools/cpu", {}}};
        systemLogs_ = dir_.path() + "/system-crash";
        userLogs_ = dir_.path() + "/user-crash";
        writeFile(userLogs_ + "/Glimtra HD_2026-12-01.crash", "crash one");
        writeFile(userLogs_ + "/Glimtra HD_2026-12-02.crash", "crash two");
        writeFile(userLogs_ + "/Other_2026-12-02.crash", "not ours");
        writeFile(dir_.path() + "/secret", "private");
        QFile::link(dir_.path() + "/secret", userLogs_ + "/Glimtra HD_link.crash");
        QDir().mkpath(systemLogs_);
    }

    std::unique_ptr<Collector> run(const QString& bundleID, const QString& zip = {})
    {
        auto collector = std::make_unique<Collector>(&events_, "Glimtra HD", bundleID);
        collector->setProfileTools(tools_);
        collector->setCrashLogFolders(systemLogs_, userLogs_);
        collector->setZipToolPath(zip);
        collector->start();
        EXPECT_TRUE(testsupport::waitUntil([&] { return collector->finishedOrCancelled(); }, 30000));
        collector->waitUntilFinished();
        return collector;
    }

    QTemporaryDir dir_;
    QList<ProfileTool> tools_;
    QString systemLogs_, userLogs_;
    Events events_;
};

} // namespace

TEST_F(CollectorTest, ProfileArchiveAndPreferencesInAPrivateFolderRemovedAfterwards)
{
    if (QStandardPaths::findExecutable("zip").isEmpty() || QStandardPaths::findExecutable("unzip").isEmpty())
        GTEST_SKIP() << "no zip tool";
    const QString prefs = StandardPaths::preferencesDirectory() + "/com.velmarook.GlimtraHD.plist";
    writeFile(prefs, "<plist/>");
    // Files of the same names on the Desktop belong to the user and stay untouched.
    const QString desktopProfile = StandardPaths::desktopDirectory() + "/System_Profile.text";
    writeFile(desktopProfile, "the user's own");
    const QStringList desktopBefore = QDir(StandardPaths::desktopDirectory()).entryList(QDir::Files);

    auto collector = run("com.velmarook.GlimtraHD");
    EXPECT_EQ(events_.seen, QStringList({"started", "finished"}));
    ASSERT_TRUE(collector->operationSucceeded());
    const QString folder = collector->folder();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(folder.startsWith(StandardPaths::temporaryDirectory() + "/diagnostics-"));

    EXPECT_EQ(collector->filename(), folder + "/System_Profile.text");
    EXPECT_EQ(readText(collector->filename()),
              "Hardware:\n\nModel name:   Test CPU\nargs: -x a b\n\n"
              "Broken:\n\npartial\n(" + dir_.path() + "/tools/broken ended with status 3)\n\n"
              "Later:\n\nModel name:   Test CPU\nargs: \n\n");

    const QString archive = folder + "/User_CrashReporter_Logs_" + StandardPaths::loginName() + ".zip";
    EXPECT_EQ(collector->crashLogNames(), QStringList({prefs, collector->filename(), archive}));
    EXPECT_EQ(zipEntries(archive), QStringList({"Glimtra HD_2026-12-01.crash", "Glimtra HD_2026-12-02.crash"}));

    collector->removeTemporaryFiles();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(prefs));
    EXPECT_EQ(readText(desktopProfile), "the user's own");
    EXPECT_EQ(QDir(userLogs_).entryList(QDir::Files | QDir::System).size(), 4);
    EXPECT_EQ(QDir(StandardPaths::desktopDirectory()).entryList(QDir::Files), desktopBefore);
}

TEST_F(CollectorTest, WithoutZipEachLogIsAttachedAndOddIdentifiersGetNoPreferences)
{
    writeFile(StandardPaths::preferencesDirectory() + "/../escape.plist", "<plist/>");
    auto collector = run("../escape", dir_.path() + "/no-zip-here");
    ASSERT_TRUE(collector->operationSucceeded());
    EXPECT_EQ(collector->crashLogNames(),
              QStringList({collector->filename(), userLogs_ + "/Glimtra HD_2026-12-01.crash",
                           userLogs_ + "/Glimtra HD_2026-12-02.crash"}));
    EXPECT_TRUE(collector->productVersion().isEmpty());
    const QString folder = collector->folder();
    collector.reset(); // the destructor removes the folder too
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(userLogs_ + "/Glimtra HD_2026-12-01.crash"));
}

TEST_F(CollectorTest, NoMatchingLogNoArchiveAndAFailingArchiverAttachesNothing)
{
    Collector collector(nullptr, "Glimtra HD", {});
    EXPECT_EQ(collector.scanCrashLogsForProduct("Braskel", userLogs_, "User_CrashReporter_Logs_x"), QString());
    EXPECT_EQ(collector.scanCrashLogsForProduct("", userLogs_, "User_CrashReporter_Logs_x"), QString());
    writeFile(dir_.path() + "/tools/zip", "#!/bin/sh\nexit 12\n", true);
    collector.setZipToolPath(dir_.path() + "/tools/zip");
    EXPECT_EQ(collector.scanCrashLogsForProduct("Glimtra HD", userLogs_, "User_CrashReporter_Logs_x"), QString());
    EXPECT_TRUE(collector.crashLogNames().isEmpty());
    const QString folder = collector.folder();
    collector.removeTemporaryFiles();
    EXPECT_FALSE(QFileInfo::exists(folder));
}
