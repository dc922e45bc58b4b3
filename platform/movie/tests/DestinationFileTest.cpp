// Files that replace their destination only once complete.

#include "DestinationFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    QTemporaryDir dir;
    const QString dest = dir.filePath(QString(250, QLatin1Char('m')) + QStringLiteral(".mov"));
    DestinationFile file(dest);
    const MovieStatus s = file.prepare();
    ASSERT_TRUE(s.ok()) << s.description().toStdString();
    ASSERT_TRUE(file.commit().ok());
    EXPECT_TRUE(QFileInfo(dest).isFile());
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

} // namespace
