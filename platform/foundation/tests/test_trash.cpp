/*
 * Checks moving files to the Trash, looking up where they came from and putting them back, and an
 * alias that finds its file again after renaming, moving and trashing. The fixture points
 * XDG_DATA_HOME at a fresh folder, so the Trash is data/Trash under root(), with the items in
 * files and a record for each in info. Tests create files with make(), trash them and then compare
 * both subfolders and the original place. An item and its record share a name and have to come and
 * go together.
 */
#include "FileAlias.h"
#include "Trash.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every test has a Trash of its own under a fresh $XDG_DATA_HOME.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        oldDataHome_ = qgetenv("XDG_DATA_HOME");
        QDir(root()).mkpath(QStringLiteral("data"));
        // Has to be set before the first Trash call of a test, or that call would use the real
        // Trash of the user.
        qputenv("XDG_DATA_HOME", QFile::encodeName(root() + "/data"));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", oldDataHome_); }

    // Links in the temporary folder's path are resolved, because the tests compare whole paths as
    // text.
    QString root() const { return QFileInfo(dir_.path()).canonicalFilePath(); }
    QString trash() const { return root() + "/data/Trash"; }
    // Creates missing parent folders and overwrites a file that is already there. Returns the
    // absolute path.
    QString make(const QString& rel, const QByteArray& content = "x")
    {
        const QString p = root() + "/" + rel;
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that has a result.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return p;
    }
    // A file that cannot be opened reads as empty, so the tests compare against contents that are
    // not empty.
    static QByteArray read(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    QByteArray oldDataHome_;
};

TEST_F(TrashTest, TrashedItemHasAnInfoFileWithItsEncodedPathAndDate)
{
    const QString original = make(QString::fromUtf8("movies/My m\u00f6vie 100%.mov"), "frames");
    const auto trashed = Trash::moveToTrash(original);
    ASSERT_TRUE(trashed.has_value());
    EXPECT_EQ(*trashed, trash() + QString::fromUtf8("/files/My m\u00f6vie 100%.mov"));
    EXPECT_FALSE(QFile::exists(original));
    EXPECT_EQ(read(*trashed), QByteArray("frames"));

    const QByteArray info = read(trash() + QString::fromUtf8("/info/My m\u00f6vie 100%.mov.trashinfo"));
    // Slashes are exempt from the encoding, so the path keeps its separators.
    const QByteArray encodedFolder = QUrl::toPercentEncoding(root() + "/movies", "/");
    const QRegularExpression shape(QStringLiteral("^\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$"));
    const auto m = shape.match(QString::fromLatin1(info));
    ASSERT_TRUE(m.hasMatch()) << info.toStdString();
    EXPECT_EQ(m.captured(1), QString::fromLatin1(encodedFolder + "/My%20m%C3%B6vie%20100%25.mov"));

    EXPECT_TRUE(Trash::isInTrash(*trashed));
    EXPECT_EQ(Trash::originalPath(*trashed), original);
}

TEST_F(TrashTest, ClashingNamesGetNumbers)
{
    const QString a = make("one/a.mov"), b = make("two/a.mov"), c = make("three/a.mov");
    // The three calls run in this order, which decides who keeps the plain name.
    const auto ta = Trash::moveToTrash(a), tb = Trash::moveToTrash(b), tc = Trash::moveToTrash(c);
    ASSERT_TRUE(ta && tb && tc);
    EXPECT_EQ(QFileInfo(*ta).fileName(), "a.mov");
    // Numbering starts at 2 and goes before the extension, so the file keeps its type.
    EXPECT_EQ(QFileInfo(*tb).fileName(), "a.2.mov");
    EXPECT_EQ(QFileInfo(*tc).fileName(), "a.3.mov");
    EXPECT_EQ(Trash::originalPath(*tb), b);
    EXPECT_TRUE(QFile::exists(trash() + "/info/a.2.mov.trashinfo"));
}

// Names up to the file system's limit: the Trash's name is cut so that its record (name +
// ".trashinfo") fits too, the record keeps the whole original path, and clashes still number.
TEST_F(TrashTest, NamesAtTheFileSystemsLimitAreTrashedUnderAShorterName)
{
    const QString oe = QString::fromUtf8("\u00f6");
    const struct {
        const char* label;
        QString name;
    } cases[] = {
        {"246 bytes + .mov", QString(246, u'a') + ".mov"},
        {"255 bytes", QString(251, u'b') + ".mov"},
        {"two-byte letters", QString(125, oe[0]) + ".mov"},
        {"combining marks", QString::fromUtf8("e\u0301").repeated(83) + ".mov"},
        {"no extension", QString(255, u'c')},
        {"long extension", "d." + QString(253, u'e')},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(QFile::encodeName(c.name).size() <= 255, true) << c.label;
        // Two files with the same long name, so that the shortened name clashes as well.
        const QString first = make("one/" + c.name), second = make("two/" + c.name);
        QString error;
        const auto a = Trash::moveToTrash(first, &error);
        ASSERT_TRUE(a.has_value()) << c.label << ": " << error.toStdString();
        const auto b = Trash::moveToTrash(second, &error);
        ASSERT_TRUE(b.has_value()) << c.label << ": " << error.toStdString();
        EXPECT_NE(*a, *b) << c.label;
        for (const auto& [trashed, original] : {std::pair{*a, first}, std::pair{*b, second}}) {
            const QString name = QFileInfo(trashed).fileName();
            EXPECT_FALSE(QFile::exists(original)) << c.label;
            EXPECT_TRUE(QFile::exists(trashed)) << c.label;
            // The record's name is the longer of the two, so it is the one measured against the
            // limit.
            EXPECT_LE(QFile::encodeName(name + ".trashinfo").size(), 255) << c.label;
            EXPECT_TRUE(QFile::exists(trash() + "/info/" + name + ".trashinfo")) << c.label;
            EXPECT_TRUE(c.name.startsWith(name.left(8))) << c.label;
            if (c.name.endsWith(".mov"))
                EXPECT_TRUE(name.endsWith(".mov")) << c.label << ": " << name.toStdString();
            EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name) << c.label; // whole letters only
            EXPECT_EQ(Trash::originalPath(trashed), original) << c.label;
        }
        // An empty target means the original path from the record, which is free again because the
        // file was moved away.
        EXPECT_TRUE(Trash::restore(*a, {}, &error)) << c.label << ": " << error.toStdString();
        EXPECT_TRUE(QFile::exists(first)) << c.label;
    }
}

TEST_F(TrashTest, ConcurrentTrashingNeverSharesAName)
{
    std::vector<QString> originals;
    for (int i = 0; i < 8; ++i)
        originals.push_back(make(QStringLiteral("t%1/same.txt").arg(i)));
    std::mutex m;
    QSet<QString> names;
    std::vector<std::thread> threads;
    for (const auto& p : originals)
        threads.emplace_back([&, p] {
            // Runs outside the lock so that the calls really overlap; the mutex only guards the
            // set.
            const auto t = Trash::moveToTrash(p);
            std::lock_guard lock(m);
            if (t)
                names.insert(*t);
        });
    for (auto& t : threads)
        t.join();
    // A shared name would collapse in the set and a failed call would add nothing, so both show up
    // as fewer than 8.
    EXPECT_EQ(names.size(), 8);
    EXPECT_EQ(QDir(trash() + "/info").entryList(QDir::Files).size(), 8);
}

TEST_F(TrashTest, RestoreNeverReplacesAndTakesTheInfoFileAlong)
{
    const QString original = make("keep/clip.mov", "old");
    const auto trashed = Trash::moveToTrash(original);
    ASSERT_TRUE(trashed);
    // A new file takes the original place, so restoring there would have to overwrite it.
    make("keep/clip.mov", "new");
    bool exists = false;
    QString error;
    EXPECT_FALSE(Trash::restore(*trashed, {}, &error, &exists));
    // The flag tells an occupied target apart from other failures, so a caller can offer another
    // name.
    EXPECT_TRUE(exists);
    EXPECT_EQ(read(original), QByteArray("new"));

    const QString elsewhere = root() + "/keep/clip-2.mov";
    // The refused attempt must have left the item and its record intact, or this second one could
    // not succeed.
    EXPECT_TRUE(Trash::restore(*trashed, elsewhere, &error, &exists)) << error.toStdString();
    EXPECT_EQ(read(elsewhere), QByteArray("old"));
    EXPECT_FALSE(QFile::exists(*trashed));
    EXPECT_FALSE(QFile::exists(trash() + "/info/clip.mov.trashinfo"));
}

TEST_F(TrashTest, RestoreToTheOriginalPlaceRecreatesItsFolder)
{
    const QString original = make("gone/deep/x.txt");
    const auto trashed = Trash::moveToTrash(original);
    ASSERT_TRUE(trashed);
    // Removes both gone and deep, so restoring has to create the whole chain of folders.
    QDir(root() + "/gone").removeRecursively();
    EXPECT_TRUE(Trash::restore(*trashed));
    EXPECT_TRUE(QFile::exists(original));
}

TEST_F(TrashTest, RefusesWhatCannotBeTrashed)
{
    QString error;
    EXPECT_FALSE(Trash::moveToTrash(root() + "/missing", &error));
    EXPECT_FALSE(error.isEmpty());
    // An item that is really in the Trash, needed for the next check; trashing it also makes sure
    // the Trash exists inside data.
    const auto trashed = Trash::moveToTrash(make("f.txt"));
    ASSERT_TRUE(trashed);
    EXPECT_FALSE(Trash::moveToTrash(*trashed)); // already there
    EXPECT_FALSE(Trash::moveToTrash(root() + "/data")); // holds the Trash
    EXPECT_FALSE(Trash::isInTrash(root() + "/missing"));
    EXPECT_FALSE(Trash::isInTrash(make("g.txt")));
    EXPECT_FALSE(Trash::isInTrash(trash())); // the Trash itself is not inside a Trash
}

TEST_F(TrashTest, AliasFollowsTheFile)
{
    const QString p = make("folder/sub/a.mov");
    // The alias is created once and never renewed, so each later result comes from following the
    // file itself.
    auto alias = FileAlias::create(p);
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->resolve(), p);

    const QString renamed = root() + "/folder/sub/b.mov";
    ASSERT_TRUE(QFile::rename(p, renamed));
    EXPECT_EQ(alias->resolve(), renamed);

    const QString moved = root() + "/folder/other/deeper/c.mov"; // a sibling tree of the old folder
    QDir().mkpath(root() + "/folder/other/deeper");
    ASSERT_TRUE(QFile::rename(renamed, moved));
    EXPECT_EQ(alias->resolve(), moved);

    const auto trashed = Trash::moveToTrash(moved);
    ASSERT_TRUE(trashed);
    EXPECT_FALSE(FileAlias::create(moved)); // nothing there any more
    // Trashing is a move like the others, so the alias leads to the item inside the Trash.
    EXPECT_EQ(alias->resolve(), *trashed);

    QFile::remove(*trashed);
    make("folder/sub/a.mov"); // same name, another file (which may get the freed inode)
    // An empty result means the file is gone. Matching by path alone, or by inode alone, could
    // return the new file instead.
    EXPECT_EQ(alias->resolve(), QString());
}

} // namespace
