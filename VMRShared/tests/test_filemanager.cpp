/*
 * Checks how free file names are found and reserved, how folders are made, tested and measured,
 * how trashed files return through undo, and when privileged execution is refused. The tests share
 * a fixture that points XDG_DATA_HOME into a temporary folder, so what they throw away lands there
 * and goes with the folder. They call the functions under test directly and then look at the disk
 * as well as at the answer, because a finder reserves a name by making its file. Callbacks and the
 * size delegate are small recorders whose lists are compared after the call.
 */
#include "NSApplication+Identification.h"
#include "NSFileManager+NameForTempFile.h"
#include "Trash.h"
#include "UndoManager.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fm = NSFileManagerNameForTempFile;

namespace {

// Each test has its own Trash under a fresh $XDG_DATA_HOME.
class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before the override, so that TearDown can put it back. A variable that was unset
        // reads as empty here and comes back as an empty one, which the XDG rules treat alike.
        oldDataHome_ = qgetenv("XDG_DATA_HOME");
        QDir(root()).mkpath("data");
        qputenv("XDG_DATA_HOME", QFile::encodeName(root() + "/data"));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", oldDataHome_); }

    // Resolved through symbolic links, because the tests compare whole paths as text. The folder
    // must still exist: canonicalFilePath answers an empty string for one that is gone.
    QString root() const { return QFileInfo(dir_.path()).canonicalFilePath(); }
    // Makes missing parent folders, replaces the content of a file that is already there, and
    // answers the full path, so a call can stand as an argument of another. The file is closed by
    // the time the caller has the path. EXPECT is used since ASSERT cannot stand in a function
    // that returns a value.
    QString make(const QString& rel, const QByteArray& content = "x")
    {
        const QString p = root() + "/" + rel;
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return p;
    }
    // The marker text keeps a file that cannot be opened apart from one that is empty, so a
    // comparison with expected content fails readably.
    static QByteArray read(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // googletest builds a new fixture object for each test, so this folder is new as well; it is
    // deleted with the object, after TearDown has run.
    QTemporaryDir dir_;
    QByteArray oldDataHome_;
};

// Whoever must record a name before its file exists is told in time, and told again when
// another process made that file first (here: in the gap, for the first free name).
TEST_F(FileManagerTest, ANameIsToldBeforeItsFileIsMadeAndWhenItWentToAnother)
{
    // Takes the plain name, so that the search starts with a-2.mov as its first free one.
    make("a.mov");
    QStringList told, lost;
    bool existedWhenTold = false;
    // The first callback hears of a-2.mov while it is free and makes that file itself. The claim
    // on it then fails, the second callback hears of the loss, and the search goes on to a-3.mov.
    // So told ends with two names and lost with one.
    const QString got = fm::fileOn(
        root(), "a", "mov",
        [&](const QString& path) {
            told << path;
            // Must be looked at before make runs below, or the rival's file would count as one
            // that existed when the name was told.
            existedWhenTold |= QFileInfo::exists(path);
            if (told.size() == 1)
                make("a-2.mov"); // another process is quicker
        },
        [&](const QString& path) { lost << path; });
    EXPECT_EQ(got, root() + "/a-3.mov");
    EXPECT_TRUE(QFileInfo(got).isFile());
    EXPECT_FALSE(existedWhenTold);
    EXPECT_EQ(told, (QStringList{root() + "/a-2.mov", root() + "/a-3.mov"})) << "a.mov was never free";
    EXPECT_EQ(lost, QStringList{root() + "/a-2.mov"});
}

// Two numbering styles are pinned here: fileOn puts a hyphen before the number (a-2.mov), while
// the prefix and suffix finders append it directly (x2.mov). Counting starts at 2 in both.
TEST_F(FileManagerTest, FreeNamesCountUpAndAreReserved)
{
    make("a.mov");
    make("a-2.mov");
    const QString third = fm::fileOn(root(), "a", "mov");
    EXPECT_EQ(third, root() + "/a-3.mov");
    EXPECT_TRUE(QFileInfo(third).isFile()); // taken: the next caller gets another name
    EXPECT_EQ(fm::fileOn(root(), "a", "mov"), root() + "/a-4.mov");
    // A folder that does not exist holds no rival names, so the plain name is answered. Only the
    // path is checked here, not a file.
    EXPECT_EQ(fm::fileOn(root() + "/missing", "a", "mov"), root() + "/missing/a.mov");

    QDir().mkpath(root() + "/one");
    QDir().mkpath(root() + "/two");
    make("one/x.mov");
    // x.mov is taken in the first folder only, yet the answer in the second is x2.mov: a name used
    // in one listed folder is passed over for the others too. The next check shows that x2.mov was
    // still free in the first.
    EXPECT_EQ(fm::fileWithin({root() + "/one", root() + "/two"}, "x", ".mov"), root() + "/two/x2.mov");
    EXPECT_EQ(fm::fileOnFilePrefixSuffix(root() + "/one", "x", ".mov"), root() + "/one/x2.mov");
    // Without folders there is no place for a name, and the answer is a null string, not merely an
    // empty one.
    EXPECT_TRUE(fm::fileWithin({}, "x", ".mov").isNull());
}

// Names longer than the file system takes are cut, by their bytes and on a character boundary,
// so that every finder answers a name whose file exists; a name that fits stays as it is.
TEST_F(FileManagerTest, NamesTooLongForTheFileSystemAreCutOnACharacterBoundary)
{
    // The byte counts below are worked out for 255, so a file system with another limit ends the
    // test here instead of failing in many places.
    ASSERT_EQ(fm::fileNameLimit(root()), 255);
    // A folder still to be made has a limit too, so names can be fitted before it exists.
    EXPECT_EQ(fm::fileNameLimit(root() + "/not/made/yet"), 255);
    // In UTF-8 the first takes 2 bytes, the second 3. The third also takes 3, but is two
    // characters, a plain e and a combining accent.
    const QString e = QString::fromUtf8("\u00e9"), cjk = QString::fromUtf8("\u6f22"), combined = QString::fromUtf8("e\u0301");
    // The limit counts encoded bytes, not characters. 249 bytes hold 124 letters of 2 bytes with
    // one left over; 254 hold 84 of 3 bytes with two left over. For the accented e, 83 pairs fill
    // 249 of 250 bytes, and the last byte could hold a bare e, which must not be left without its
    // accent.
    struct Case {
        QString name;
        int bytes;
        QString want;
    } cases[] = {
        {"short", 255, "short"},
        {QString(300, u'a'), 255, QString(255, u'a')},
        {e.repeated(125), 249, e.repeated(124)},         // 2 bytes each: never half of one
        {cjk.repeated(85), 254, cjk.repeated(84)},       // 3 bytes each
        {combined.repeated(90), 250, combined.repeated(83)}, // a letter keeps its accent
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        const QString got = fm::nameFitting(c.name, c.bytes);
        EXPECT_EQ(got, c.want) << c.name.left(8).toStdString() << " in " << c.bytes;
        EXPECT_LE(QFile::encodeName(got).size(), c.bytes);
    }
    // The 400 bytes of two-byte letters can only be cut to an even count, so one byte beside the
    // room kept by kMovieNameRoom stays unused; hence the minus one.
    EXPECT_EQ(QFile::encodeName(fm::movieBaseName(root(), e.repeated(200))).size(), 255 - fm::kMovieNameRoom - 1);

    // Every finder answers a name that the file system took, numbered ones too.
    const QString longName = e.repeated(125) + QString(200, u'x');
    // The long name has 250 bytes of two-byte letters and then 200 of x. With ".mov" at most 251
    // bytes are left for it, with "-2.mov" at most 249, so the numbered name has to be cut further
    // than the first.
    const QString first = fm::fileOn(root(), longName, "mov");
    const QString second = fm::fileOn(root(), longName, "mov");
    const QString prefixed = fm::fileOnFilePrefixSuffix(root(), longName, ".mov");
    const QString prefixedAgain = fm::fileOnFilePrefixSuffix(root(), longName, ".mov");
    // The start number has ten digits, so the cut must leave room for a long number and for the
    // companion's suffix as well as for the extension.
    const QString temporary = fm::nameForTempFile(root(), longName + ".mov", {"-db-journal"}, 2147483600);
    for (const QString& p : {first, second, prefixed, prefixedAgain, temporary}) {
        EXPECT_TRUE(QFileInfo(p).isFile()) << p.toStdString();
        EXPECT_LE(QFile::encodeName(QFileInfo(p).fileName()).size(), 255);
        // The first 100 characters lie well before the cut and before any number, so they must
        // match the name that was asked for.
        EXPECT_TRUE(longName.startsWith(QFileInfo(p).fileName().left(100)));
        // Only the temporary name has to leave room for a companion. For the other four the first
        // half of the condition is already true, and no companion is opened.
        QFile companion(p + "-db-journal");
        EXPECT_TRUE(p != temporary || companion.open(QIODevice::WriteOnly)) << "no room for the temporary movie's companions";
    }
    EXPECT_TRUE(second.endsWith("-2.mov"));
    // A cut that dropped the number, or fell on the same text for two finders, would make the set
    // smaller than five.
    EXPECT_EQ(QSet<QString>({first, second, prefixed, prefixedAgain, temporary}).size(), 5);
}

TEST_F(FileManagerTest, FolderNamesExpandTheTilde)
{
    // HOME is turned to the test folder for a single call and put back before the result is
    // checked. The trailing slash of "~/" must not show up doubled in the answer.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(root()));
    const QString got = fm::fileOn("~/", "clip", "mov");
    qputenv("HOME", oldHome);
    EXPECT_EQ(got, root() + "/clip.mov");
}

TEST_F(FileManagerTest, ConcurrentCallersNeverGetTheSameName)
{
    // 8 threads with 25 rounds ask each of the three finders for 200 names.
    constexpr int kThreads = 8, kEach = 25;
    std::mutex m;
    QStringList movies, temps, tmpPaths;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const QString a = fm::fileOn(root(), "clip", "mov");
                const QString b = fm::nameForTempFile(root(), "part");
                const QString c = fm::newTmpFilePath();
                // Taken only after the three finders have answered: the lock guards the lists, and
                // holding it earlier would keep the threads from racing for names.
                std::lock_guard lock(m);
                movies << a;
                temps << b;
                tmpPaths << c;
            }
        });
    for (auto& t : threads)
        t.join();
    for (const QStringList* names : {&movies, &temps, &tmpPaths}) {
        // One name handed out twice would leave fewer than 200 in the set.
        EXPECT_EQ(QSet<QString>(names->begin(), names->end()).size(), kThreads * kEach);
        for (const QString& n : *names)
            EXPECT_TRUE(QFileInfo(n).isFile()) << n.toStdString();
    }
    // These were made without a folder argument, not under root(), so deleting the test folder
    // does not remove them.
    for (const QString& n : tmpPaths)
        QFile::remove(n);
}

// A temporary movie's name is new in every process (the C library's rand() starts alike in all of
// them), and never one whose files an interrupted recording left: its movie, or the frames that
// go with it while a resume rebuilds the movie.
TEST_F(FileManagerTest, TemporaryNamesAreNewInEveryRunAndPassOverALeftoversFiles)
{
    // The number follows the extension, as in Take.mov_7, so the whole movie name stays in front
    // of it.
    static const QRegularExpression shape(QStringLiteral("^.*\\.mov_[0-9]+$"));
    std::srand(1);
    const QString first = fm::nameForTempFile(root(), "Take.mov");
    // Removed so that its presence cannot be what makes the second name differ. With rand() seeded
    // alike both times, a name drawn from it would come out the same.
    QFile::remove(first);
    std::srand(1); // as the next run starts
    const QString again = fm::nameForTempFile(root(), "Take.mov");
    EXPECT_NE(again, first);
    for (const QString& n : {first, again})
        EXPECT_TRUE(shape.match(n).hasMatch()) << n.toStdString();

    // Take.mov_7 is a leftover's movie, Take.mov_8 a leftover's frames alone.
    for (const char* leftover : {"/Take.mov_7", "/Take.mov_8-bulk"}) {
        QFile f(root() + QString::fromLatin1(leftover));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("left") == 4);
    }
    // A number is free only if neither the name itself nor the name with one of these suffixes
    // exists. Starting at 7, the movie blocks 7 and the "-bulk" file blocks 8, so 9 is taken; the
    // same call again finds 9 occupied and answers 10.
    const QStringList companions{"-db", "-db-journal", "-bulk"};
    const QString taken = fm::nameForTempFile(root(), "Take.mov", companions, 7);
    EXPECT_EQ(taken, root() + "/Take.mov_9");
    EXPECT_TRUE(QFileInfo(taken).isFile()) << "made with the name";
    EXPECT_EQ(fm::nameForTempFile(root(), "Take.mov", companions, 7), root() + "/Take.mov_10");
}

TEST_F(FileManagerTest, TemporaryNamesLiveInThePrivateFolder)
{
    const QString tmp = fm::temporaryDirectory();
    // With an empty path the patterns below would lose their meaning, so the test stops here.
    ASSERT_FALSE(tmp.isEmpty());
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(tmp).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be full
    // access for the owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    // An empty folder argument stands for the private folder. No start number is given, so the
    // digits are matched by a pattern, and the path is escaped because it may hold characters with
    // a meaning there.
    const QString t = fm::nameForTempFile(QString(), "pfx");
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(tmp) + "/pfx_\\d+$").match(t).hasMatch()) << t.toStdString();
    ASSERT_EQ(::stat(QFile::encodeName(t).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile::remove(t);
    const QString n = fm::newTmpFilePath();
    // Without a prefix of the caller's, the application identifier takes its place.
    const QString id = QRegularExpression::escape(NSApplicationIdentification::applicationIdentifier());
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(tmp) + "/" + id + "_\\d+$").match(n).hasMatch()) << n.toStdString();
    QFile::remove(n);
    EXPECT_EQ(fm::fileInTempDir("x.mov"), tmp + "/x.mov");
    EXPECT_TRUE(fm::nameForTempFile().startsWith(tmp + "/temp_"));
}

TEST_F(FileManagerTest, FolderChains)
{
    EXPECT_TRUE(fm::ensureDirectoryExists(root() + "/a/b/c"));
    EXPECT_TRUE(QFileInfo(root() + "/a/b/c").isDir());
    EXPECT_TRUE(fm::ensureDirectoryExists(root() + "/a/b/c")); // already there
    make("a/file");
    // a/file is a plain file, so nothing can be made below it. The call must fail without
    // replacing that file or leaving part of the chain.
    EXPECT_FALSE(fm::ensureDirectoryExists(root() + "/a/file/d/e"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/a/file/d"));
    EXPECT_TRUE(QFileInfo(root() + "/a/file").isFile());
}

TEST_F(FileManagerTest, WritabilityErrorsAreSentences)
{
    make("plain");
    // reason is compared only where ok is false.
    struct Case {
        QString path;
        bool ok;
        QString reason;
    };
    const QString uncreatable = "/proc/glimtra-nowhere/x";
    // The first folder does not exist yet: a successful check makes it, as the isDir test below
    // confirms. The two /proc paths fail differently: one is there but takes no new files, the
    // other cannot be made.
    const Case cases[] = {
        {root() + "/new/folder", true, {}},
        {root(), true, {}},
        {root() + "/plain", false, "The location " + root() + "/plain exists, but it is a file and not a directory."},
        {"/proc/1", false, "Unable to write to /proc/1, no permission"},
        {uncreatable, false, "Unable to create directory " + uncreatable + ". Please change preferences to use another directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        VMRError error;
        EXPECT_EQ(fm::canWriteTo(c.path, &error), c.ok);
        if (c.ok) {
            EXPECT_TRUE(error.isNull());
            EXPECT_TRUE(QFileInfo(c.path).isDir());
        } else {
            EXPECT_EQ(error.domain, "Glimtra");
            EXPECT_EQ(error.code, 1);
            EXPECT_EQ(error.localizedFailureReason(), c.reason);
        }
        // The error pointer may be null, and the answer stays the same. For the first case the
        // folder exists by now, so this call also covers a folder that is already there.
        EXPECT_EQ(fm::canWriteTo(c.path, nullptr), c.ok);
    }
}

TEST_F(FileManagerTest, SameDevice)
{
    EXPECT_TRUE(fm::fileAreOnSameDevice(make("p"), make("q")));
    EXPECT_FALSE(fm::fileAreOnSameDevice(make("r"), root() + "/missing"));
    // /proc is a file system of its own, so its device differs from that of the test folder. A
    // missing file, as in the check before, also counts as not the same.
    EXPECT_FALSE(fm::fileAreOnSameDevice(make("s"), "/proc/1"));
}

// Notes the folder and size of each report and returns answer; false asks the scan to stop.
struct RecordingDelegate : FolderSizeDelegate {
    bool answer = true;
    QStringList folders;
    std::vector<float> sizes;
    bool progressDuringDiscovery(const QString& folder, float sizeInMb) override
    {
        folders << folder;
        sizes.push_back(sizeInMb);
        return answer;
    }
};

TEST_F(FileManagerTest, FolderSizeAndCancellation)
{
    make("top/one", QByteArray(1024 * 1024, 'a'));
    make("top/sub/half", QByteArray(512 * 1024, 'b'));
    make("top/sub/deeper/quarter", QByteArray(256 * 1024, 'c'));
    // 1 MB, 0.5 MB and 0.25 MB at three depths add up to 1.75, so the subfolders are counted too.
    // A missing folder counts as 0, not as an error.
    EXPECT_FLOAT_EQ(fm::sizeOfFolderInMb(root() + "/top"), 1.75f);
    EXPECT_FLOAT_EQ(fm::sizeOfFolderInMb(root() + "/missing"), 0.0f);

    // A report is due at once when the last one is long past.
    RecordingDelegate delegate;
    QVariantMap state{{"_.time.lastUpdate", QDateTime::fromSecsSinceEpoch(0)}};
    EXPECT_FLOAT_EQ(fm::sizeOfFolderInMb(root() + "/top", state, &delegate, 10.0f), 1.75f);
    // One report for three folders: the first one starts a new waiting time, and the scan ends
    // before that is over.
    ASSERT_EQ(delegate.folders.size(), 1);
    // The last argument is added to what is reported, not to what is returned: the report starts
    // from 10, while the result above is still 1.75.
    EXPECT_GE(delegate.sizes.front(), 10.0f);

    delegate.answer = false;
    // Made old again, so that a report is due and the refusing answer is asked for at all. A
    // stopped scan gives -1, which cannot be mistaken for the 0 of a missing folder.
    state["_.time.lastUpdate"] = QDateTime::fromSecsSinceEpoch(0);
    EXPECT_FLOAT_EQ(fm::sizeOfFolderInMb(root() + "/top", state, &delegate, 0), -1.0f);
}

TEST_F(FileManagerTest, TrashWithUndoRestoresTheFile)
{
    const QString movie = make("movies/a.mov", "frames");
    UndoManager undo;
    QStringList told;
    // The callback is for the undo: it receives the path at which the file is to be found again.
    ASSERT_TRUE(fm::moveFileToTrash(movie, &undo, [&](const QString& p) { told << p; }));
    EXPECT_FALSE(QFileInfo::exists(movie));
    ASSERT_TRUE(undo.canUndo());
    undo.undo();
    EXPECT_EQ(read(movie), QByteArray("frames"));
    EXPECT_EQ(told, QStringList{movie});
    EXPECT_FALSE(undo.canRedo()); // the undo itself cannot be undone
}

// Undo never writes over a file that has taken the old name meanwhile. The old movie comes back as
// a-2.mov, and the callback hears that path, not the former one.
TEST_F(FileManagerTest, UndoAfterTheNameWasTakenAgainUsesTheNextName)
{
    const QString movie = make("movies/a.mov", "old");
    UndoManager undo;
    QStringList told;
    ASSERT_TRUE(fm::moveFileToTrash(movie, &undo, [&](const QString& p) { told << p; }));
    make("movies/a.mov", "new");
    undo.undo();
    EXPECT_EQ(read(movie), QByteArray("new"));
    EXPECT_EQ(read(root() + "/movies/a-2.mov"), QByteArray("old"));
    EXPECT_EQ(told, QStringList{root() + "/movies/a-2.mov"});
}

TEST_F(FileManagerTest, UndoAfterTheTrashWasEmptiedTellsTheFormerPath)
{
    const QString movie = make("movies/b.mov");
    UndoManager undo;
    QStringList told;
    ASSERT_TRUE(fm::moveFileToTrash(movie, &undo, [&](const QString& p) { told << p; }));
    const QString trashed = root() + "/data/Trash/files/b.mov";
    // Must succeed, which proves that the file really lay in this Trash before it was taken away.
    ASSERT_TRUE(QFile::remove(trashed));
    // Nothing is left to bring back, yet the callback still runs, with the path the movie had.
    undo.undo();
    EXPECT_FALSE(QFileInfo::exists(movie));
    EXPECT_EQ(told, QStringList{movie});
}

TEST_F(FileManagerTest, NothingIsTrashedOrRegisteredTwice)
{
    const QString movie = make("c.mov");
    ASSERT_TRUE(fm::moveFileToTrash(movie));
    UndoManager undo;
    // A failed move must register nothing, or the user would be offered an undo without effect.
    // The same holds below for a file that already lies in the Trash.
    EXPECT_FALSE(fm::moveFileToTrash(movie, &undo)); // gone
    EXPECT_FALSE(undo.canUndo());
    const QString trashed = root() + "/data/Trash/files/c.mov";
    ASSERT_TRUE(fm::isFileInTrash(trashed));
    EXPECT_FALSE(fm::moveFileToTrash(trashed, &undo));
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(fm::isFileInTrash(make("d.mov")));
}

TEST_F(FileManagerTest, PrivilegedExecutionRefusesAndRunsNothing)
{
    // The script and the shell command would each make this file if they ran, so its absence at
    // the end shows that none did.
    const QString marker = root() + "/ran";
    const QString script = make("repair.sh", "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
    // Made executable, so that a missing permission cannot be the reason it does not run.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    struct Case {
        QString tool;
        QStringList args;
        int32_t status;
    };
    // Programs other than the helper are turned down whatever their arguments. For the helper's
    // path, an option, an empty text or a line break counts as a bad argument even though the
    // helper is not installed, so the arguments are judged first. Only the last case gets as far
    // as the helper itself.
    const Case cases[] = {
        {script, {}, kAuthorizationToolExecuteFailure},
        {"/bin/bash", {"-p", script}, kAuthorizationToolExecuteFailure},
        {"/bin/sh", {"-c", "touch " + marker}, kAuthorizationToolExecuteFailure},
        {kPrivilegedHelperPath, {"-rf"}, kAuthorizationBadArguments},
        {kPrivilegedHelperPath, {""}, kAuthorizationBadArguments},
        {kPrivilegedHelperPath, {"a\nb"}, kAuthorizationBadArguments},
        // Not installed here, so not root's alone.
        {kPrivilegedHelperPath, {root()}, kAuthorizationToolExecuteFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool.toStdString() + " " + c.args.join(' ').toStdString());
        // Both entry points must give the same status for the same input.
        EXPECT_EQ(fm::executeAuthorized(c.tool, c.args), c.status);
        EXPECT_EQ(fm::authorizedExecuteScript(c.tool, c.args), c.status);
    }
    EXPECT_FALSE(QFileInfo::exists(marker));
}

} // namespace
