// Files that replace their destination only once complete.

#include "DestinationFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(DestinationFile, ReplacesTheDestinationOnlyWhenCommittedWithTheUsersFileMode)
{
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("movie.mov"));
    writeAll(dest, "old");
    const mode_t previous = ::umask(027);
    DestinationFile file(dest);
    const MovieStatus prepared = file.prepare();
    ::umask(previous);
    ASSERT_TRUE(prepared.ok()) << prepared.description().toStdString();

    const QFileInfo tmp(file.temporaryPath());
    EXPECT_EQ(tmp.absolutePath(), QFileInfo(dest).absolutePath());
    EXPECT_TRUE(tmp.fileName().startsWith(QStringLiteral(".movie.mov.")));
    EXPECT_EQ(tmp.size(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file.temporaryPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    writeAll(file.temporaryPath(), "new");
    EXPECT_EQ(readAll(dest), "old"); // untouched until the commit
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(readAll(dest), "new");
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("movie.mov")});
}

TEST(DestinationFile, LeavesNothingBehindWhenNotCommitted)
{
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("movie.mov"));
    {
        DestinationFile file(dest);
        ASSERT_TRUE(file.prepare().ok());
        writeAll(file.temporaryPath(), "partial");
        // Preparing again starts a new file and drops the first one.
        const QString first = file.temporaryPath();
        ASSERT_TRUE(file.prepare().ok());
        EXPECT_FALSE(QFileInfo::exists(first));
    }
    EXPECT_TRUE(entries(dir.path()).isEmpty());

    DestinationFile file(dest);
    ASSERT_TRUE(file.prepare().ok());
    file.discard();
    EXPECT_TRUE(file.temporaryPath().isEmpty());
    EXPECT_EQ(file.commit().code, MovieErr::paramErr);
    EXPECT_TRUE(entries(dir.path()).isEmpty());
}

TEST(DestinationFile, ReplacesASymlinkWithoutWritingThroughIt)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.mov"));
    const QString link = dir.filePath(QStringLiteral("link.mov"));
    writeAll(target, "keep");
    ASSERT_TRUE(QFile::link(target, link));

    DestinationFile file(link);
    ASSERT_TRUE(file.prepare().ok());
    writeAll(file.temporaryPath(), "new");
    ASSERT_TRUE(file.commit().ok());
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(link), "new");
    EXPECT_EQ(readAll(target), "keep");
}

TEST(DestinationFile, TakesDestinationsWithNamesNearTheLimit)
{
    // The temporary file's copy of the name is cut on a letter's boundary, never inside one.
    for (const QString& name : {QString(250, QLatin1Char('m')) + QStringLiteral(".mov"),
                                QString(83, QChar(0x20AC)) + QStringLiteral(".mov")}) {
        QTemporaryDir dir;
        const QString dest = dir.filePath(name);
        DestinationFile file(dest);
        const MovieStatus s = file.prepare();
        ASSERT_TRUE(s.ok()) << s.description().toStdString();
        const MovieStatus c = file.commit();
        ASSERT_TRUE(c.ok()) << c.description().toStdString();
        EXPECT_TRUE(QFileInfo(dest).isFile());
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }
}

TEST(DestinationFile, RefusesDestinationsItCannotWrite)
{
    QTemporaryDir dir;
    const struct {
        QString path;
        int code;
    } cases[] = {
        {QString(), MovieErr::paramErr},
        {dir.path(), MovieErr::paramErr},
        {dir.filePath(QStringLiteral("missing/movie.mov")), MovieErr::fnfErr},
    };
    for (const auto& c : cases) {
        DestinationFile file(c.path);
        const MovieStatus s = file.prepare();
        EXPECT_EQ(s.code, c.code) << c.path.toStdString() << ": " << s.description().toStdString();
        EXPECT_TRUE(file.temporaryPath().isEmpty());
    }
    EXPECT_TRUE(entries(dir.path()).isEmpty());
}

// A writer in a process of its own that prepares its file and then, as a killed writer does,
// leaves it there: it ends at once (`end`) or waits to be killed. Answers its process identifier
// once the file exists.
pid_t writerThatLeavesItsFile(const QString& destination, bool end)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto* file = new DestinationFile(destination); // never destroyed: the file stays
        const char ok = file->prepare().ok() ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        if (!end)
            ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    return ok == '1' ? pid : -1;
}

QStringList partials(const QString& dir, const QString& name)
{
    return QDir(dir).entryList({QStringLiteral(".") + name + QStringLiteral(".partial-*")}, QDir::Files | QDir::Hidden);
}

// The temporary files of writers that ended (a killed worker's) are removed when the next file is
// prepared in their folder, with the scratch a flatten left beside one; those of a writer that
// runs, of this process, of older versions and anything else stay.
TEST(DestinationFile, ClearsTheTemporaryFilesOfWritersThatHaveEnded)
{
    QTemporaryDir dir;
    DestinationFile own(dir.filePath(QStringLiteral("own.mov")));
    ASSERT_TRUE(own.prepare().ok());
    const pid_t running = writerThatLeavesItsFile(dir.filePath(QStringLiteral("running.mov")), false);
    ASSERT_GT(running, 0);
    const pid_t ended = writerThatLeavesItsFile(dir.filePath(QStringLiteral("ended.mov")), true);
    ASSERT_GT(ended, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    ASSERT_EQ(partials(dir.path(), QStringLiteral("ended.mov")).size(), 1);
    ASSERT_EQ(partials(dir.path(), QStringLiteral("running.mov")).size(), 1);
    const QString endedFile = partials(dir.path(), QStringLiteral("ended.mov")).first();
    writeAll(dir.filePath(QStringLiteral(".") + endedFile + QStringLiteral(".flatten-x1y2z3")), "scratch");
    // This process's identifier, as if another process had had it before.
    const QString ownName = QFileInfo(own.temporaryPath()).fileName();
    const QString tag = ownName.section(QStringLiteral(".partial-"), 1).section(u'-', 0, 0);
    const QString reused = QStringLiteral(".reused.mov.partial-") + tag.section(u'.', 0, 0) + QStringLiteral(".1-abc");
    const QStringList kept{QStringLiteral(".older.mov.partial-k3j9x2aq81"), QStringLiteral(".notes.partial-list"),
                           QStringLiteral("movie.mov"), QStringLiteral(".hidden")};
    for (const QString& name : kept + QStringList{reused})
        writeAll(dir.filePath(name), "x");
    // A link or a folder with a leftover's name is not a leftover.
    const QString link = QStringLiteral(".link.mov.partial-") + endedFile.section(QStringLiteral(".partial-"), 1);
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("movie.mov")), dir.filePath(link)));

    DestinationFile next(dir.filePath(QStringLiteral("next.mov")));
    ASSERT_TRUE(next.prepare().ok());
    QStringList expected = kept + QStringList{link, ownName, QFileInfo(next.temporaryPath()).fileName()} +
                           partials(dir.path(), QStringLiteral("running.mov"));
    expected.sort();
    EXPECT_EQ(partials(dir.path(), QStringLiteral("running.mov")).size(), 1);
    EXPECT_EQ(entries(dir.path()), expected);

    ::kill(running, SIGKILL);
    ASSERT_EQ(::waitpid(running, &status, 0), running);
    EXPECT_EQ(DestinationFile::removeLeftovers(dir.path()), 1);
    EXPECT_TRUE(partials(dir.path(), QStringLiteral("running.mov")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(own.temporaryPath()));
}

} // namespace
