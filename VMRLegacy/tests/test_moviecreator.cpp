#include "MovieDocument.h"
#include "QTMovieCreator.h"
#include "TestSupport.h"
#include "Threads.h"
#include "support/LegacyMovieSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace {

// A one-second 2vuy movie with a sound track, made once per process.
QString recordingLikeMovie()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QStringLiteral("creator.mov"));
        const auto r = legacytest::run(QStringLiteral("ffmpeg"),
                                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi",
                                        "-i", "sine=f=440:r=48000", "-map", "0", "-map", "1", "-t", "1", "-c:v", "rawvideo",
                                        "-pix_fmt", "uyvy422", "-c:a", "pcm_s16le", "-ac", "1", p});
        return r.exitCode == 0 ? p : QString();
    }();
    return path;
}

} // namespace

TEST(QTMovieCreator, OpensOnceAndAnswersTheSameMovie)
{
    const QString path = recordingLikeMovie();
    ASSERT_FALSE(path.isEmpty());
    QTMovieCreator creator(path);
    const std::shared_ptr<MovieDocument> first = creator.open(true);
    ASSERT_TRUE(first);
    EXPECT_TRUE(creator.error().isNull());
    EXPECT_TRUE(creator.detachedFromMain());
    EXPECT_TRUE(creator.attachedToOtherThread());
    EXPECT_EQ(first->fileName(), path);
    EXPECT_EQ(first->tracksOfMediaType(MediaType::Video).size(), 1);
    EXPECT_EQ(first->naturalSize(), QSizeF(160, 90));
    EXPECT_EQ(creator.open(false), first);
    EXPECT_EQ(creator.movie(), first);
    EXPECT_FALSE(first->isIdling()) << "a detached movie does not idle on the main thread";
}

TEST(QTMovieCreator, WithoutAPathMakesAnEmptyMovie)
{
    QTMovieCreator creator;
    const std::shared_ptr<MovieDocument> movie = creator.open(false);
    ASSERT_TRUE(movie);
    EXPECT_TRUE(creator.error().isNull());
    EXPECT_FALSE(creator.detachedFromMain());
    EXPECT_TRUE(movie->fileName().isEmpty());
    EXPECT_EQ(movie->duration(), 0);
    EXPECT_TRUE(movie->tracks().isEmpty());
}

TEST(QTMovieCreator, AFileThatCannotBeOpenedGivesNoMovieAndAnError)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.mov"));
    const QString notAMovie = dir.filePath(QStringLiteral("text.mov"));
    {
        QFile f(notAMovie);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is no movie at all, just some text\n");
    }
    for (const QString& path : {missing, notAMovie}) {
        SCOPED_TRACE(path.toStdString());
        QTMovieCreator creator(path);
        std::shared_ptr<MovieDocument> movie;
        EXPECT_NO_THROW(movie = creator.open(true));
        EXPECT_FALSE(movie);
        EXPECT_FALSE(creator.movie());
        EXPECT_FALSE(creator.error().isNull());
        EXPECT_NE(creator.error().code, 0);
        EXPECT_FALSE(creator.attachedToOtherThread());
    }
}

// Opened and let go on a worker thread: both steps run on the main thread, which frees the movie.
TEST(QTMovieCreator, AMovieOpenedOnAnotherThreadIsFreedOnTheMainThread)
{
    const QString path = recordingLikeMovie();
    ASSERT_FALSE(path.isEmpty());
    legacytest::clearCapturedLogLines();
    std::atomic<bool> done{false};
    std::atomic<bool> opened{false};
    std::thread worker([&] {
        setCurrentThreadName(QStringLiteral("creator test"));
        {
            QTMovieCreator creator(path);
            opened = creator.open(true) != nullptr && creator.attachedToOtherThread();
        }
        done = true;
    });
    // The worker waits for the main thread twice; the event loop must run meanwhile.
    const bool finished = testsupport::waitUntil([&] { return done.load(); }, 20000);
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(opened.load());
    const QStringList deallocs = legacytest::capturedLogLines().filter(QStringLiteral("Deallocing on thread: "));
    ASSERT_EQ(deallocs.size(), 1) << deallocs.join(u'\n').toStdString();
    EXPECT_TRUE(deallocs.first().contains(QStringLiteral("{name = main}"))) << deallocs.first().toStdString();
}

// Opening takes the QuickTime lock on the main thread; the main thread may already hold it.
TEST(QTMovieCreator, OpensWhileTheMainThreadHoldsTheLock)
{
    std::lock_guard lock(QTMovieCreator::globalLock());
    QTMovieCreator creator;
    EXPECT_TRUE(creator.open(true));
}
