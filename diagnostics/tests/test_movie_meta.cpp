/*
 * Makes a small movie with ffmpeg and checks which files count as movies, what the attribute text
 * made from one contains, and how long that text exists. The extractor owns its file and folder:
 * both are there while it lives and gone after it.
 */
#include "MovieFileMetaExtract.h"
#include "StandardPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// Two seconds of a test picture without sound, which is where the duration and the audio value
// expected below come from.
bool makeMovie(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2",
                            "-c:v", "mjpeg", path});
    return ffmpeg.waitForFinished(30000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

} // namespace

TEST(MovieFileMetaExtract, AMovieBecomesAPrivateAttributeFileThatGoesWithItsExtractor)
{
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
        GTEST_SKIP() << "no ffmpeg";
    QTemporaryDir dir;
    const QString movie = dir.path() + "/clip one.mov";
    ASSERT_TRUE(makeMovie(movie));
    // A real movie under the wrong extension, and below it the right extension without a movie
    // inside. Both are refused, so name and content both count.
    QFile::copy(movie, dir.path() + "/clip.txt");
    QFile fake(dir.path() + "/fake.mov");
    fake.open(QIODevice::WriteOnly);
    fake.write("not a movie at all");
    fake.close();

    EXPECT_TRUE(MovieFileMetaExtract::validMoviePath(movie));
    EXPECT_FALSE(MovieFileMetaExtract::validMoviePath(dir.path() + "/clip.txt"));
    EXPECT_FALSE(MovieFileMetaExtract::validMoviePath(fake.fileName()));
    EXPECT_FALSE(MovieFileMetaExtract::validMoviePath(dir.path() + "/missing.mov"));

    QString path;
    {
        // The inner block ends the extractor's life before the last two checks; only the path is
        // kept.
        MovieFileMetaExtract extract(movie);
        path = extract.fileWithFormattedText();
        ASSERT_FALSE(path.isEmpty());
        EXPECT_EQ(QFileInfo(path).fileName(), "meta-clip one.mov.txt");
        const QString folder = QFileInfo(path).absolutePath();
        EXPECT_TRUE(folder.startsWith(StandardPaths::temporaryDirectory() + "/movie-meta-"));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        EXPECT_EQ(lines.value(0), "Quicktime attribute keys for file: " + movie);
        EXPECT_EQ(lines.value(1), "");
        // Names are right-aligned to 45 columns: 37 spaces and the 8 letters of "duration", or 21
        // spaces and the 24 of "QTMovieHasVideoAttribute".
        EXPECT_TRUE(lines.value(2).startsWith(QString(37, ' ') + "duration: ")) << lines.value(2).toStdString();
        EXPECT_TRUE(lines.value(2).endsWith(" duration, 2.000000 seconds")) << lines.value(2).toStdString();
        EXPECT_TRUE(lines.contains(QString(21, ' ') + "QTMovieHasVideoAttribute: 1"));
        EXPECT_TRUE(lines.contains(QString(21, ' ') + "QTMovieHasAudioAttribute: 0"));
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).absolutePath()));
}
