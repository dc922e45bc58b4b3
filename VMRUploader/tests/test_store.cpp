// The hosting library's store and its lock.

#include "FileLock.h"
#include "PropertyList.h"
#include "VMRException.h"
#include "VMRUploaderPrefs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSize>
#include <QTemporaryDir>

namespace {

// Points the static store folder into a temporary directory. The folder itself is not created
// here, so the first test also shows that opening the store creates it.
class UploaderStore : public ::testing::Test {
protected:
    void SetUp() override { VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader")); }
    void TearDown() override { VMRUploaderPrefs::setStoreFolder({}); }
    QString path(const QString& name) const { return QDir(dir.filePath("Velmarook Uploader")).filePath(name); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(UploaderStore, CreatedStoredAndReadBack)
{
    {
        // The handle lives in its own scope because releasing it is what writes the changes; the
        // file is read only after that.
        auto prefs = VMRUploaderPrefs::uploaderPrefs();
        ASSERT_TRUE(prefs);
        // The file is there as soon as the store is opened, before any value is set.
        EXPECT_TRUE(QFile::exists(path("uploader.plist")));
        prefs->setObject(QStringLiteral("Ann"), "vmrCredentialsName");
        prefs->setBool(true, "flag");
        EXPECT_TRUE(VMRUploaderPrefs::changed());
        try {
            prefs->setObject(QVariant(), "x");
            ADD_FAILURE();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), "CantStoreNil");
        }
        try {
            // QSize is a valid QVariant but has no property list form, so it is refused when set
            // and not later, when the store is written.
            prefs->setObject(QVariant::fromValue(QSize(1, 2)), "size");
            ADD_FAILURE();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), "ObjectNotSerializable");
        }
        // The refused value must leave no entry behind.
        EXPECT_FALSE(prefs->objectForKey("size").isValid());
    } // released while changed: written
    // Reads the file without the prefs class, so a value that was merely kept in memory would not
    // pass.
    const QVariantMap onDisk = PropertyList::readFile(path("uploader.plist")).toMap();
    EXPECT_EQ(onDisk.value("vmrCredentialsName").toString(), "Ann");
    QFile f(path("uploader.plist"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("<?xml"));

    VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader")); // as a new process
    auto again = VMRUploaderPrefs::uploaderPrefs();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->boolForKey("flag"));
    EXPECT_FALSE(again->boolForKey("absent"));
}

TEST_F(UploaderStore, DamagedStoreRaises)
{
    QDir().mkpath(dir.filePath("Velmarook Uploader"));
    QFile f(path("uploader.plist"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The XML breaks off inside the dictionary, as after an interrupted write.
    f.write("<plist><dict><key>a</key>");
    f.close();
    try {
        VMRUploaderPrefs::uploaderPrefs();
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "UploaderPrefsConstruction");
    }
    // Nothing stored was overwritten.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The bytes must be unchanged: replacing a store that cannot be parsed with an empty one would
    // lose the user's data.
    EXPECT_EQ(f.readAll(), "<plist><dict><key>a</key>");
}

TEST_F(UploaderStore, LockIsPerUserStaleOrHeld)
{
    QDir().mkpath(dir.filePath("Velmarook Uploader"));
    // A lock file left by a process that has gone: taken over.
    ASSERT_TRUE(PropertyList::writeFile(path("lock-uploader.plist"), QVariantMap{{"pid", qint64(999999)}}, PropertyList::Xml));
    // The file names a pid, but nobody holds a lock on it, so its mere presence must not block.
    EXPECT_TRUE(VMRUploaderPrefs::exclusiveLock());
    EXPECT_EQ(PropertyList::readFile(path("lock-uploader.plist")).toMap().value("pid").toLongLong(), QCoreApplication::applicationPid());
    EXPECT_TRUE(VMRUploaderPrefs::exclusiveLock()); // this process holds it
    EXPECT_FALSE(QFile::permissions(path("lock-uploader.plist")) & (QFile::WriteOther | QFile::WriteGroup));

    // Another holder of the lock (as another running application would be).
    VMRUploaderPrefs::setStoreFolder(dir.filePath("other"));
    QDir().mkpath(dir.filePath("other"));
    const QString other = QDir(dir.filePath("other")).filePath("lock-uploader.plist");
    // Writing the file locks nothing; it only supplies the name to report. The lock is taken by
    // tryLock below.
    ASSERT_TRUE(PropertyList::writeFile(other, QVariantMap{{"pid", qint64(1)}, {"name", "Other Recorder"}}, PropertyList::Xml));
    FileLock held;
    ASSERT_EQ(held.tryLock(other), FileLock::Status::Locked);
    QString holder;
    EXPECT_FALSE(VMRUploaderPrefs::exclusiveLock(&holder));
    EXPECT_EQ(holder, "Other Recorder");
    // Without the lock there is no store at all, so two applications cannot write the same file.
    EXPECT_EQ(VMRUploaderPrefs::uploaderPrefs(), nullptr);
    held.unlock();
    // Once the other holder lets go, the lock can be had again.
    EXPECT_TRUE(VMRUploaderPrefs::exclusiveLock());
}
