/*
 * Opens movies through QTMovieCreator and compares frame times from QTMovieTimeAdditions with
 * known positions. The movie with content is one second at 30 frames a second, written by ffmpeg
 * on first use and shared by the tests that need it. Opening with true detaches the movie from the
 * main thread, and the worker-thread test follows such a movie from opening to release through the
 * captured log. The time tests open with false, set a current time in the movie's own scale and
 * ask about frames around it.
 */
#include "MovieDocument.h"
#include "QTMovie+TimeAdditions.h"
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
    // The directory is static because it deletes its files when destroyed, so creator.mov lasts
    // until the process ends. It must be declared before path, whose initializer already uses it.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QStringLiteral("creator.mov"));
        const auto r = legacytest::run(QStringLiteral("ffmpeg"),
                                       {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi",
                                        "-i", "sine=f=440:r=48000", "-map", "0", "-map", "1", "-t", "1", "-c:v", "rawvideo",
                                        "-pix_fmt", "uyvy422", "-c:a", "pcm_s16le", "-ac", "1", p});
        // A failed ffmpeg run gives an empty path, and since path is static, later callers get
        // that same empty answer without another attempt.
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
    // The second call passes false, yet it answers the movie that is already open and does not
    // make another one.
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
    // One path has no file behind it, the other has a file whose content is plain text. Both must
    // end the same way: no exception, a null movie and an error with a code other than 0.
    for (const QString& path : {missing, notAMovie}) {
        SCOPED_TRACE(path.toStdString());
        QTMovieCreator creator(path);
        std::shared_ptr<MovieDocument> movie;
        EXPECT_NO_THROW(movie = creator.open(true));
        EXPECT_FALSE(movie);
        EXPECT_FALSE(creator.movie());
        EXPECT_FALSE(creator.error().isNull());
        EXPECT_NE(creator.error().code, 0);
        // No movie came out of the attempt, so no attachment to another thread may be left behind.
        EXPECT_FALSE(creator.attachedToOtherThread());
    }
}

// Opened and let go on a worker thread: both steps run on the main thread, which frees the movie.
TEST(QTMovieCreator, AMovieOpenedOnAnotherThreadIsFreedOnTheMainThread)
{
    const QString path = recordingLikeMovie();
    ASSERT_FALSE(path.isEmpty());
    // The test counts dealloc lines, so lines logged by movies of earlier tests must be gone
    // first.
    legacytest::clearCapturedLogLines();
    std::atomic<bool> done{false};
    std::atomic<bool> opened{false};
    std::thread worker([&] {
        setCurrentThreadName(QStringLiteral("creator test"));
        {
            // The inner block destroys the creator before done is set. Its destruction waits for
            // the main thread; if done came first, the main thread could leave its event loop for
            // join() and the two threads would wait for each other.
            QTMovieCreator creator(path);
            // The pointer that open() returns is a temporary and is gone after this statement, so
            // the creator's reference is the last one the worker lets go.
            opened = creator.open(true) != nullptr && creator.attachedToOtherThread();
        }
        done = true;
    });
    // The worker waits for the main thread twice; the event loop must run meanwhile.
    const bool finished = testsupport::waitUntil([&] { return done.load(); }, 20000);
    // The join comes before the assertion because a failed ASSERT returns at once, and destroying
    // a thread that is still joinable ends the process.
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(opened.load());
    const QStringList deallocs = legacytest::capturedLogLines().filter(QStringLiteral("Deallocing on thread: "));
    // Exactly one line is expected: none would mean the movie was kept alive, two that another
    // movie was freed as well.
    ASSERT_EQ(deallocs.size(), 1) << deallocs.join(u'\n').toStdString();
    EXPECT_TRUE(deallocs.first().contains(QStringLiteral("{name = main}"))) << deallocs.first().toStdString();
}

// Opening takes the QuickTime lock on the main thread; the main thread may already hold it.
TEST(QTMovieCreator, OpensWhileTheMainThreadHoldsTheLock)
{
    // The test body itself takes the lock, so open() must be able to take it again on the same
    // thread. With a lock that cannot be taken twice this test would hang and not fail.
    std::lock_guard lock(QTMovieCreator::globalLock());
    QTMovieCreator creator;
    EXPECT_TRUE(creator.open(true));
}

// ---- Time additions, on a 30 frames a second movie (frame k starts at k/30 s; the table keeps
// to frames whose start is a whole number of milliseconds).

namespace {

// The fields are value, scale and flags, so ms(100) is 100/1000 of a second.
QTTime ms(int64_t value) { return QTTime{value, 1000, 0}; }

int64_t inMilliseconds(const QTTime& t) { return QTMovieTimeAdditions::valueInScale(t, 1000); }

} // namespace

TEST(QTMovieTimeAdditions, WhetherATimeShowsAnotherFrame)
{
    QTMovieCreator creator(recordingLikeMovie());
    const std::shared_ptr<MovieDocument> movie = creator.open(false);
    ASSERT_TRUE(movie);
    const int64_t end = QTMovieTimeAdditions::valueInScale(QTMovieTimeAdditions::duration(movie.get()), 1000);
    // The cases below rely on this length: 1000 ms has to be the end, and 1001 ms has to lie
    // beyond it.
    ASSERT_EQ(end, 1000);
    struct Case {
        int64_t current; // ms
        QTTime sample;
        bool newFrame;
        const char* why;
    };
    // With 33.3 ms a frame, 10 ms lies in frame 0, 50 ms in frame 1, 100 and 110 ms in frame 3
    // (100 to 133.3) and 990 ms in frame 29. The last row is 60/600 s, which is 100 ms again in
    // another scale. Times outside the movie answer false, but the end itself still counts as the
    // last frame.
    const Case cases[] = {
        {0, ms(0), false, "the current time"},
        {0, ms(1001), false, "beyond the end"},
        {0, ms(-5), false, "negative"},
        {0, ms(10), false, "inside the frame shown"},
        {0, ms(100), true, "exactly at a later frame's start"},
        {0, ms(110), true, "inside a later frame"},
        {100, ms(110), false, "forward inside the frame that starts at the current time"},
        {100, ms(50), true, "backward to the frame before"},
        {100, ms(10), true, "backward into the first frame"},
        {100, ms(0), true, "backward to the start"},
        {110, ms(100), false, "backward inside the same frame"},
        {0, ms(990), true, "the last frame, which has no next frame"},
        {0, ms(1000), true, "the end shows the last frame"},
        {0, QTTime{60, 600, 0}, true, "another time scale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // setCurrentTime takes a bare value in the movie's scale, so the milliseconds are
        // converted first. Each case sets its own starting point, because the same movie serves
        // them all.
        movie->setCurrentTime(QTMovieTimeAdditions::valueInScale(ms(c.current), movie->timeScale()));
        EXPECT_EQ(QTMovieTimeAdditions::shouldSampleTimeResultInANewVideoFrame(movie.get(), c.sample), c.newFrame);
    }
    // From one frame's start to the very next one's.
    const QTTime second = QTMovieTimeAdditions::nextInterestingTimeFrom(movie.get(), ms(50));
    // From 50 ms, inside frame 1, the next start is frame 2 at 66.7 ms, and from there frame 3 at
    // 100 ms. Both come back in the movie's scale and go to setCurrentTime unconverted.
    // Neighbouring starts are the tightest case: a step of one frame in either direction must
    // count as new.
    const QTTime third = QTMovieTimeAdditions::nextInterestingTimeFrom(movie.get(), second);
    ASSERT_GT(third.timeValue, second.timeValue);
    movie->setCurrentTime(second.timeValue);
    EXPECT_TRUE(QTMovieTimeAdditions::shouldSampleTimeResultInANewVideoFrame(movie.get(), third));
    movie->setCurrentTime(third.timeValue);
    EXPECT_TRUE(QTMovieTimeAdditions::shouldSampleTimeResultInANewVideoFrame(movie.get(), second));
}

TEST(QTMovieTimeAdditions, InterestingTimesAreFrameStarts)
{
    using namespace QTMovieTimeAdditions;
    QTMovieCreator creator(recordingLikeMovie());
    const std::shared_ptr<MovieDocument> movie = creator.open(false);
    ASSERT_TRUE(movie);
    MovieDocument* m = movie.get();
    // Given in the movie's own scale, so that timeValue can be compared exactly with the answers
    // below.
    const QTTime at100 = QTTime{valueInScale(ms(100), m->timeScale()), long(m->timeScale()), 0};
    // 100 ms is the start of frame 3, and with edges included a start answers itself. Without
    // edges the search moves on to frame 4 at 133.3 ms or back to frame 2 at 66.7 ms; the
    // tolerance of 1 covers the conversion to whole milliseconds.
    EXPECT_EQ(prevInterestingTimeIncludingEdgesFrom(m, at100).timeValue, at100.timeValue);
    EXPECT_NEAR(double(inMilliseconds(nextInterestingTimeFrom(m, at100))), 133.3, 1.0);
    EXPECT_NEAR(double(inMilliseconds(prevInterestingTimeFrom(m, at100))), 66.7, 1.0);
    EXPECT_EQ(nextInterestingTimeFrom(m, at100).timeScale, m->timeScale());

    // The variants without a time argument search from the current time, so it must be set before
    // they are called.
    m->setCurrentTime(at100.timeValue);
    EXPECT_NEAR(double(inMilliseconds(nextInterestingTime(m))), 133.3, 1.0);
    EXPECT_NEAR(double(inMilliseconds(prevInterestingTime(m))), 66.7, 1.0);
    EXPECT_EQ(nextInterestingTimeIncludingEdges(m).timeValue, at100.timeValue);
    int64_t sampleDuration = 0;
    // The last argument receives how long the found frame lasts, in the movie's scale: 1/30 s, or
    // 33.3 ms.
    nextInterestingTimeUsing(m, kNextTimeStep, at100, kFixedOne, &sampleDuration);
    EXPECT_NEAR(double(valueInScale(QTTime{sampleDuration, long(m->timeScale()), 0}, 1000)), 33.3, 1.0);

    // None further: the zero time.
    for (const QTTime t : {nextInterestingTimeFrom(m, ms(990)), prevInterestingTimeFrom(m, ms(0)),
                           prevInterestingTimeFrom(m, ms(20))}) {
        // The scale of 1 is what tells this answer from a frame found at 0, which would carry the
        // movie's scale. Going back from 20 ms, inside frame 0, also counts as finding none.
        EXPECT_EQ(t.timeValue, 0);
        EXPECT_EQ(t.timeScale, 1);
    }
    // 3661 s are 1 hour, 1 minute and 1 second. The leading 0 counts days, and the 30 units left
    // over are shown over the scale of 600.
    EXPECT_EQ(stringFromTime(QTTime{600 * 3661 + 30, 600, 0}), QStringLiteral("0:01:01:01.30/600"));
}
