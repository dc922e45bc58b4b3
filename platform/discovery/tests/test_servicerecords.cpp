/*
 * Checks how service records are written to and read from the user's runtime folder. Each test
 * makes a RuntimeDir, which points XDG_RUNTIME_DIR at a temporary folder, and then calls
 * LocalServiceRecord against it. The cases are a round trip with its file modes, a record whose
 * process has ended, and a folder that others may enter. The variable belongs to the whole
 * process, so these tests must not run side by side in one process.
 */
#include "LocalServiceRecord.h"
#include "ProcessList.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// A failed stat gives 0, which equals none of the modes expected below, so a missing file fails
// the check.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A runtime folder of the test's own for the length of a test.
class RuntimeDir {
public:
    explicit RuntimeDir(QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        : old_(qgetenv("XDG_RUNTIME_DIR"))
    {
        QFile::setPermissions(dir_.path(), mode);
        qputenv("XDG_RUNTIME_DIR", dir_.path().toUtf8());
    }
    ~RuntimeDir()
    {
        // A null array means the variable was unset, which is not the same as set but empty; each
        // case is put back as it was.
        if (old_.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", old_);
    }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray old_;
};

ServiceRecord record(const QString& name, int port)
{
    ServiceRecord r;
    r.name = name;
    r.type = QStringLiteral("_http._tcp.");
    r.domain = QStringLiteral("local.");
    r.host = QStringLiteral("127.0.0.1");
    r.port = port;
    r.txt.insert(QStringLiteral("token"), QStringLiteral("secret"));
    return r;
}

} // namespace

TEST(ServiceRecords, PublishedPrivatelyAndFoundAgain)
{
    RuntimeDir runtime;
    QString error;
    const QString path = LocalServiceRecord::publish(record(QStringLiteral("abc-Service"), 8123), &error);
    ASSERT_FALSE(path.isEmpty()) << error.toStdString();
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(LocalServiceRecord::directory()), 0700u);
    // Hidden files are listed too, so a leftover with a dot in its name would be counted beside
    // the record.
    EXPECT_TRUE(QDir(LocalServiceRecord::directory()).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".")).size() <= 1);

    const QList<ServiceRecord> found = LocalServiceRecord::browse(QStringLiteral("_http._tcp."));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].name, QStringLiteral("abc-Service"));
    EXPECT_EQ(found[0].port, 8123);
    // record() sets no pid, so the current one must have been filled in on the way.
    EXPECT_EQ(found[0].pid, ProcessList::currentPid());
    EXPECT_EQ(found[0].txt.value(QStringLiteral("token")).toString(), QStringLiteral("secret"));
    EXPECT_TRUE(LocalServiceRecord::browse(QStringLiteral("_ftp._tcp.")).isEmpty());

    EXPECT_TRUE(LocalServiceRecord::unpublish(path));
    EXPECT_TRUE(LocalServiceRecord::browse().isEmpty());
}

TEST(ServiceRecords, RecordsOfEndedProcessesAreDropped)
{
    RuntimeDir runtime;
    QProcess gone;
    gone.start(QStringLiteral("true"));
    ASSERT_TRUE(gone.waitForStarted());
    const pid_t pid = pid_t(gone.processId());
    // Waiting also reaps the child, so its pid no longer stands for a running process when the
    // record is published.
    ASSERT_TRUE(gone.waitForFinished());
    ServiceRecord r = record(QStringLiteral("old"), 8000);
    r.pid = pid;
    const QString path = LocalServiceRecord::publish(r);
    ASSERT_FALSE(path.isEmpty());
    // A file that is no record is skipped and left alone.
    QFile junk(LocalServiceRecord::directory() + QStringLiteral("/junk.service"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("{not json");
    junk.close();
    EXPECT_TRUE(LocalServiceRecord::browse().isEmpty());
    // Nothing here unpublishes the record: browse() itself has to remove its file.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(junk.exists());
}

TEST(ServiceRecords, RefusedInAFolderOthersCanEnter)
{
    // Mode 0705: the owner's 0700 plus read and enter for others.
    RuntimeDir open(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QString error;
    EXPECT_TRUE(LocalServiceRecord::publish(record(QStringLiteral("x"), 8000), &error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("other users"))) << error.toStdString();
    // The refusal has to come before anything is created in the folder.
    EXPECT_TRUE(QDir(open.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(LocalServiceRecord::directory(&error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}
