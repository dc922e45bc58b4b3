/*
 * Runs the worker's job classes inside the test process on small movies and checks what they leave
 * in the message and on disk. A VMROperationBase factory builds the message, runJob carries it
 * through one implementation, and the test then reads the message's error, progress, completion
 * and metadata, and the files written. Where a test must act on a job that is still running, it
 * sets the message on the job and puts it in an OperationQueue itself. Tests that count log lines
 * empty the captured log first, since earlier work may have left lines there.
 */
#include "AudioMuxerImplementation.h"
#include "EncodeMovieImplementation.h"
#include "FileLock.h"
#include "MetadataImplementation.h"
#include "StandardPaths.h"
#include "TestCaseImplementation.h"
#include "TestSupport.h"
#include "ThumbnailerImplementation.h"
#include "support/JobTestSupport.h"
#include "support/MovieTestSupport.h"
#include "support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>

using namespace workertest;

namespace {

// ASSERT_TRUE in a helper leaves only the helper, so after a failed open the calling test is
// marked failed but still runs on. The QFile closes when it goes out of scope, so the bytes are on
// disk before a job looks at the path.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, the same as an empty file. Callers compare with
// non-empty text, so a deleted file fails their check.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Mean absolute difference of two packed RGB pictures of the same size.
double meanDifference(const QByteArray& a, const QByteArray& b)
{
    // A true mean cannot exceed 255, so 1e9 fails an upper limit on the difference when a picture
    // is missing or has the wrong size. The check also keeps the division below from dividing by
    // zero.
    if (a.size() != b.size() || a.isEmpty())
        return 1e9;
    double sum = 0;
    // char may be signed, so each byte goes through uchar first: 200 against 100 must count as
    // 100, not as -56 against 100, which would give 156.
    for (qsizetype i = 0; i < a.size(); ++i)
        sum += std::abs(int(uchar(a[i])) - int(uchar(b[i])));
    return sum / double(a.size());
}

// Copies row by row because QImage pads each scan line to a multiple of four bytes. A row 355
// pixels wide has 1065 bytes of colour but takes 1068 in the image; leaving out the three padding
// bytes gives the 355 * 200 * 3 bytes that a packed frame of that size has. A null image gives an
// empty array.
QByteArray packedRGB(const QImage& image)
{
    // The conversion fixes three bytes per pixel in the order red, green, blue, whatever format
    // the image was loaded in; the width * 3 below depends on it.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray out;
    for (int y = 0; y < rgb.height(); ++y)
        out.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), rgb.width() * 3);
    return out;
}

} // namespace

TEST(WorkerJobs, EncodeToABusyDestinationTriesSixTimesThenFails)
{
    const QString movie = movie480();
    ASSERT_FALSE(movie.isEmpty());
    const QString dest = freshFolder(QStringLiteral("busy")) + QStringLiteral("/out.mov");
    writeFile(dest, "the user's file");
    // Declared at test scope so that the destination stays locked through all of the job's
    // attempts; a shorter life would let a later attempt succeed.
    FileLock held;
    ASSERT_EQ(held.tryLock(dest), FileLock::Status::Locked);

    // Throws away lines logged earlier, so that the counts below cover this job alone.
    takeWorkerLogLines();
    auto message = VMROperationBase::encodeVideoOperation(movie, dest);
    message->setUniqueID(QStringLiteral("BUSY-1"));
    ASSERT_TRUE(runJob(std::make_shared<EncodeMovieImplementation>(), message));
    const QStringList lines = takeWorkerLogLines();
    // Six tries give five of these lines: a line announces the next try, and after the sixth
    // failure there is none to announce.
    EXPECT_EQ(countLines(lines, QStringLiteral("Waiting a bit and trying again. Attempt:")), 5);
    // With a total of five, finding each number from 1 to 5 once shows that the counter neither
    // skips nor repeats.
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(countLines(lines, QStringLiteral("Attempt: %1").arg(n)), 1) << n;
    EXPECT_TRUE(message->completed());
    const VMRError error = message->error();
    EXPECT_EQ(error.domain, QStringLiteral("EncodeMovieImplementation"));
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Failed to encode video"));
    // The error must name the destination, not the source, and carry the message's own ID, so that
    // a client can match it to its request.
    EXPECT_EQ(error.userInfo.value(kErrorFilePathKey).toString(), dest);
    EXPECT_EQ(error.userInfo.value(QStringLiteral("operationID")).toString(), QStringLiteral("BUSY-1"));
    // Neither the retries nor the final failure may replace or shorten the file that was there.
    EXPECT_EQ(readFile(dest), QByteArray("the user's file"));
}

TEST(WorkerJobs, EncodeFailuresAreReportedAndCancelledEncodesAreNot)
{
    const QString folder = freshFolder(QStringLiteral("fail"));
    // No movie at all: at once, without retries.
    const QString notAMovie = folder + QStringLiteral("/notes.txt");
    writeFile(notAMovie, "no movie here");
    takeWorkerLogLines();
    auto bad = VMROperationBase::encodeVideoOperation(notAMovie, folder + QStringLiteral("/out.mov"));
    // runJob succeeding means only that the job ran to its end; whether the encode worked is told
    // by the message's error.
    ASSERT_TRUE(runJob(std::make_shared<EncodeMovieImplementation>(), bad));
    EXPECT_EQ(bad->error().domain, QStringLiteral("EncodeMovieImplementation"));
    EXPECT_EQ(countLines(takeWorkerLogLines(), QStringLiteral("Attempt:")), 0);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/out.mov")));

    // A conversion that the client cancels mid-way: no movie, no error.
    const QString longMovie = movie720p();
    ASSERT_FALSE(longMovie.isEmpty());
    auto cancelled = VMROperationBase::encodeVideoOperation(longMovie, folder + QStringLiteral("/cancelled.mov"));
    auto job = std::make_shared<EncodeMovieImplementation>();
    OperationQueue queue(QStringLiteral("Test Job Queue"));
    // The message has to be set before the job is queued, because the queue may start the job as
    // soon as it is added.
    job->setOperation(cancelled);
    queue.addOperation(job);
    // Progress above zero shows that the conversion is under way, so the cancel hits it in the
    // middle and not before its start. Watching isFinished as well ends the wait early if the job
    // stops before it reports progress.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cancelled->progress() > 0.0f || job->isFinished(); }, 60000));
    // The message is marked as cancelled before the job is told to stop, so the flag is already
    // set when the job winds down. The result must be a completed message with a null error.
    cancelled->setCancelled(true);
    job->cancel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return job->isFinished(); }, 60000));
    EXPECT_TRUE(cancelled->completed());
    EXPECT_TRUE(cancelled->error().isNull()) << cancelled->error().description().toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/cancelled.mov")));
    // QDir::Hidden is needed because a leftover with a leading dot would not be listed otherwise.
    // A cancelled encode must clear away its unfinished output as well as leave no movie at the
    // destination.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("partial")).isEmpty());
}

TEST(WorkerJobs, EncodeWritesAMovieThatPlays)
{
    const QString movie = movie480();
    const QString dest = freshFolder(QStringLiteral("ok")) + QStringLiteral("/out.mov");
    auto message = VMROperationBase::encodeVideoOperation(movie, dest);
    ASSERT_TRUE(runJob(std::make_shared<EncodeMovieImplementation>(), message));
    EXPECT_TRUE(message->error().isNull()) << message->error().description().toStdString();
    EXPECT_FLOAT_EQ(message->progress(), 1.0f);
    // Receives the probe's reason, which is printed if the result cannot be read as a movie.
    QString why;
    const QJsonObject probe = movietest::probe(dest, &why, false);
    ASSERT_FALSE(probe.isEmpty()) << why.toStdString();
    EXPECT_EQ(movietest::stream(probe, 0).value(QStringLiteral("codec_name")).toString(), QStringLiteral("h264"));
}

TEST(WorkerJobs, MetadataOfMovies)
{
    auto message = VMROperationBase::provideMetadataFor(movie480());
    ASSERT_TRUE(runJob(std::make_shared<MetadataImplementation>(), message));
    EXPECT_TRUE(message->error().isNull());
    const QVariantMap m = message->metadata();
    EXPECT_EQ(m.value(kMediaMetadataDimensions).toString(), QStringLiteral("{640, 480}"));
    EXPECT_EQ(m.value(kMediaMetadataAudio).toString(), QStringLiteral("No Audio"));
    EXPECT_FALSE(m.value(kMediaMetadataCodec).toString().isEmpty());
    EXPECT_EQ(m.value(kMediaMetadataPath).toString(), movie480());
    EXPECT_NEAR(m.value(kMediaMetadataFrameRate).toDouble(), 10.0, 0.01);
    // The size is the file's length in bytes, not a formatted text, so it can be compared directly
    // with QFileInfo.
    EXPECT_EQ(m.value(kMediaMetadataSize).toLongLong(), QFileInfo(movie480()).size());
    EXPECT_FALSE(m.value(kMediaMetadataDuration).toString().isEmpty());
    EXPECT_TRUE(m.contains(kMediaMetadataModified));
    // The poster travels as encoded image bytes; decoding them shows that they are a complete
    // picture at the movie's full size, not a thumbnail.
    const QImage poster = QImage::fromData(m.value(kMediaMetadataPoster).toByteArray());
    EXPECT_EQ(poster.size(), QSize(640, 480));

    // The sound as the Info panel names it; AAC is 'mp4a' in the movie's sample description.
    const std::pair<QString, QString> sounds[] = {
        {movieWithSound(), QStringLiteral("Linear PCM, 48 kHz, 1 channels")},
        {movieWithAACSound(), QStringLiteral("AAC, 44.1 kHz, 2 channels")},
    };
    // Pins the exact wording: a whole rate has no decimals (48 kHz), a fractional one keeps them
    // (44.1 kHz), and the plural "channels" is used even for one.
    for (const auto& [movie, expected] : sounds) {
        auto withSound = VMROperationBase::provideMetadataFor(movie);
        ASSERT_TRUE(runJob(std::make_shared<MetadataImplementation>(), withSound));
        EXPECT_EQ(withSound->metadata().value(kMediaMetadataAudio).toString(), expected) << movie.toStdString();
    }

    // No movie: completed, nothing found, no error.
    const QString text = freshFolder(QStringLiteral("meta")) + QStringLiteral("/notes.txt");
    writeFile(text, "no movie");
    auto none = VMROperationBase::provideMetadataFor(text);
    ASSERT_TRUE(runJob(std::make_shared<MetadataImplementation>(), none));
    EXPECT_TRUE(none->completed());
    EXPECT_TRUE(none->error().isNull());
    // An empty map, with completion and a null error, is how a client learns that the file is no
    // movie, so callers must check for it.
    EXPECT_TRUE(none->metadata().isEmpty());
}

TEST(WorkerJobs, AudioMixdownAndItsFailure)
{
    const QString folder = freshFolder(QStringLiteral("mux"));
    // The source has one channel of linear PCM, as MetadataOfMovies checks, so a stereo AAC result
    // shows that both the format and the channel count were changed.
    auto ok = VMROperationBase::muxAudioTo2chOperation(movieWithSound(), folder + QStringLiteral("/mixed.mov"));
    ASSERT_TRUE(runJob(std::make_shared<AudioMuxerImplementation>(), ok));
    EXPECT_TRUE(ok->error().isNull()) << ok->error().description().toStdString();
    const QJsonObject probe = movietest::probe(folder + QStringLiteral("/mixed.mov"), nullptr, false);
    // Codec and channel count must match on the same stream. && binds tighter than |=, so one AAC
    // stream and a different two-channel stream would not pass together.
    bool aacStereo = false;
    for (const QJsonValue& s : probe.value(QStringLiteral("streams")).toArray())
        aacStereo |= s.toObject().value(QStringLiteral("codec_name")).toString() == QStringLiteral("aac")
                     && s.toObject().value(QStringLiteral("channels")).toInt() == 2;
    EXPECT_TRUE(aacStereo);

    // A source that is no movie: the muxer's error, and the file already at the destination stays.
    const QString text = folder + QStringLiteral("/notes.txt");
    writeFile(text, "no movie");
    const QString earlier = folder + QStringLiteral("/earlier.mov");
    writeFile(earlier, "an earlier mixdown");
    auto bad = VMROperationBase::muxAudioTo2chOperation(text, earlier);
    ASSERT_TRUE(runJob(std::make_shared<AudioMuxerImplementation>(), bad));
    EXPECT_EQ(bad->error().domain, QStringLiteral("AudioMuxerImplementation"));
    EXPECT_EQ(bad->error().code, -1);
    EXPECT_EQ(bad->error().localizedDescription(), QStringLiteral("Could not mix the audio tracks together."));
    // A failed mixdown must not touch the destination before it has a result to put there.
    EXPECT_EQ(readFile(earlier), QByteArray("an earlier mixdown"));
}

TEST(WorkerJobs, TestJobOptions)
{
    {
        auto message = VMROperationBase::httpServerTestingOperation();
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(runJob(std::make_shared<TestCaseImplementation>(), message));
        // The factory's timeToLive of 3 makes the job last about three seconds; the limit is 100
        // ms lower to allow for timer inaccuracy.
        EXPECT_GE(clock.elapsed(), 2900);
        // This job leaves its progress at about 0.13 even when it ends without error, so
        // completion cannot be judged from progress here.
        EXPECT_NEAR(message->progress(), 0.13, 0.005);
        EXPECT_TRUE(message->error().isNull());
    }
    // Expected error for one pair of switches. An empty description means that the text is not
    // checked.
    struct Case {
        bool shouldError, shouldThrow;
        const char* domain;
        const char* description;
    };
    // The domain tells the two failures apart: an error the job reports itself carries the job's
    // own name, while an exception it throws is reported under OperationImplementationBase. With
    // both switches on, the exception wins.
    const Case cases[] = {
        {true, false, "TestCaseImplementation", ""},
        {true, true, "OperationImplementationBase", "TestCaseImplementation Exception"},
    };
    for (const Case& c : cases) {
        auto message = VMROperationBase::httpServerTestingOperation();
        // Zero removes the three-second wait, so the cases run quickly.
        message->testInfo().timeToLive = 0;
        message->testInfo().shouldError = c.shouldError;
        message->testInfo().shouldThrow = c.shouldThrow;
        ASSERT_TRUE(runJob(std::make_shared<TestCaseImplementation>(), message));
        EXPECT_TRUE(message->completed());
        EXPECT_EQ(message->error().domain, QString::fromLatin1(c.domain));
        EXPECT_EQ(message->error().code, -1);
        if (*c.description) {
            EXPECT_EQ(message->error().localizedDescription(), QString::fromLatin1(c.description));
        }
    }
    // Not completing on its own: it waits for the cancel.
    auto waiting = VMROperationBase::httpServerTestingOperation();
    waiting->testInfo().timeToLive = 0;
    waiting->testInfo().shouldComplete = false;
    auto job = std::make_shared<TestCaseImplementation>();
    OperationQueue queue(QStringLiteral("Test Job Queue"));
    job->setOperation(waiting);
    queue.addOperation(job);
    // With timeToLive at zero, a job that completed by itself would have done so within this
    // second.
    testsupport::spin(1000);
    EXPECT_FALSE(waiting->completed());
    // Only the job is cancelled here, not the message; that alone must bring the message to
    // completion.
    job->cancel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return waiting->completed(); }, 5000));
}

TEST(WorkerJobs, ThumbnailFilesOfAMovie)
{
    const QString movie = movie720p();
    ASSERT_FALSE(movie.isEmpty());
    const QString root = freshFolder(QStringLiteral("thumbs"));
    const QString folder = root + QStringLiteral("/missing/parent"); // made by the job, with its parent
    const QString cacheFile = folder + QStringLiteral("/metadata");

    for (int round = 0; round < 2; ++round) {
        // The second round renders into a folder that holds all 21 files and a file of the cache.
        auto message = VMROperationBase::createThumbnailsForVideo(movie, folder, QSizeF(320, 200));
        ASSERT_TRUE(runJob(std::make_shared<ThumbnailerImplementation>(), message));
        ASSERT_TRUE(message->error().isNull()) << message->error().description().toStdString();
        EXPECT_FLOAT_EQ(message->progress(), 1.0f);
        QStringList expected;
        // Steps of 5 from 0 to 100 inclusive give 21 names.
        for (int p = 0; p <= 100; p += 5)
            expected << QString::number(p);
        QStringList found = QDir(folder).entryList(QDir::Files);
        // The first round has no such file; the second does, and it must not count as a thumbnail.
        found.removeAll(QStringLiteral("metadata"));
        // Both lists are sorted as text, where "100" comes before "15", because the expected names
        // were built in number order.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
        for (const QString& name : expected) {
            // The files have no extension, so the reader finds the format from the content.
            QImageReader reader(folder + u'/' + name);
            EXPECT_EQ(reader.format(), QByteArray("tiff")) << name.toStdString();
            // The height decides the scale: 200 * 16 / 9 is 355.56, cut down to 355. The requested
            // width of 320 does not limit the result.
            EXPECT_EQ(reader.size(), QSize(355, 200)) << name.toStdString();
        }
        // Written only after the first round, so that the second has a foreign file it must leave
        // alone.
        if (round == 0)
            writeFile(cacheFile, "the cache's own file");
    }
    EXPECT_EQ(readFile(cacheFile), QByteArray("the cache's own file"));

    // "50" shows the movie at 5 s.
    const QByteArray ours = packedRGB(QImage(folder + QStringLiteral("/50")));
    const double atFive = meanDifference(ours, movietest::ffmpegFrameRGB(movie, 5.0, 355, 200));
    // Allows for small differences in decoding and scaling; 12 is on a scale from 0 to 255.
    EXPECT_LT(atFive, 12.0);
    // The thumbnail must also be closer to 5 s than to its neighbours, which catches a wrong seek
    // in a movie whose frames look much alike.
    for (double other : {3.0, 4.0, 6.0, 7.0})
        EXPECT_LT(atFive, meanDifference(ours, movietest::ffmpegFrameRGB(movie, other, 355, 200))) << other;

    // 4:3 gives 266 wide.
    const QString other = freshFolder(QStringLiteral("thumbs43"));
    // 200 * 640 / 480 is 266.67, and the fraction is dropped as for the wide movie.
    auto narrow = VMROperationBase::createThumbnailsForVideo(movie480(), other, QSizeF(320, 200));
    ASSERT_TRUE(runJob(std::make_shared<ThumbnailerImplementation>(), narrow));
    EXPECT_EQ(QImageReader(other + QStringLiteral("/0")).size(), QSize(266, 200));
}

TEST(WorkerJobs, APositionThatCannotBeWrittenIsLeftOut)
{
    // A folder where the image "50" should go: that one file cannot be written, the rest can.
    const QString folder = freshFolder(QStringLiteral("thumbs-one-blocked"));
    // A file cannot be opened for writing where a folder has the same name, which blocks exactly
    // one position.
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("50")));
    auto message = VMROperationBase::createThumbnailsForVideo(movie480(), folder, QSizeF(320, 200));
    ASSERT_TRUE(runJob(std::make_shared<ThumbnailerImplementation>(), message));
    // One failed write does not fail the job: there is no error and progress still reaches 1.0, so
    // a client sees the gap only by looking for the file.
    EXPECT_TRUE(message->error().isNull()) << message->error().description().toStdString();
    EXPECT_TRUE(message->completed());
    EXPECT_FLOAT_EQ(message->progress(), 1.0f);
    QStringList images = QDir(folder).entryList(QDir::Files);
    // 21 positions less the blocked one. QDir::Files does not list the folder "50" itself.
    EXPECT_EQ(images.size(), 20);
    EXPECT_FALSE(images.contains(QStringLiteral("50")));
    // The positions on either side and the last one show that the job went on after the failed
    // write.
    for (const char* name : {"45", "55", "100"})
        EXPECT_EQ(QImageReader(folder + u'/' + QLatin1String(name)).format(), QByteArray("tiff")) << name;
}

TEST(WorkerJobs, ThumbnailNamesAndRefusals)
{
    ThumbnailerImplementation t;
    // Fractions go to the nearest multiple of 5 percent: 0.52 is 10.4 steps and gives 50, 0.53 is
    // 10.6 steps and gives 55, 0.974 is 19.48 steps and gives 95. A half step goes up, so 0.025
    // gives 5.
    const std::pair<float, const char*> names[] = {{0.0f, "0"}, {0.52f, "50"}, {0.53f, "55"}, {0.025f, "5"},
                                                   {0.974f, "95"}, {1.0f, "100"}};
    for (const auto& [fraction, name] : names)
        EXPECT_EQ(t.percentToPath(fraction), QString::fromLatin1(name)) << fraction;
    // Index 20 is the last of the 21 positions, at 5 percent each.
    EXPECT_EQ(t.percentFromIndex(20), 100);
    EXPECT_EQ(t.cachePathFor(QStringLiteral("/c"), 0.5f), QStringLiteral("/c/50"));
    // Without a folder the result is a null string and not "/50", which would point to the root of
    // the file system.
    EXPECT_TRUE(t.cachePathFor(QString(), 0.5f).isNull());

    const QString folder = freshFolder(QStringLiteral("refused"));
    // Zero, negative and huge heights are refused; the width is the same valid 320 throughout, so
    // the height alone causes the error.
    const QSizeF sizes[] = {QSizeF(320, 0), QSizeF(320, -5), QSizeF(320, 1e9)};
    for (const QSizeF& size : sizes) {
        auto message = VMROperationBase::createThumbnailsForVideo(movie480(), folder, size);
        ASSERT_TRUE(runJob(std::make_shared<ThumbnailerImplementation>(), message));
        EXPECT_EQ(message->error().domain, QStringLiteral("OperationImplementationBase")) << size.height();
    }
    // A movie without pictures never ends quietly with files missing.
    const QString soundOnly = testMovie(QStringLiteral("sound-only.mov"), {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "1",
                                                                          "-c:a", "pcm_s16le"});
    ASSERT_FALSE(soundOnly.isEmpty());
    auto noPictures = VMROperationBase::createThumbnailsForVideo(soundOnly, folder, QSizeF(320, 200));
    ASSERT_TRUE(runJob(std::make_shared<ThumbnailerImplementation>(), noPictures));
    EXPECT_EQ(noPictures->error().domain, QStringLiteral("OperationImplementationBase"));
    auto noMovie = VMROperationBase::createThumbnailsForVideo(folder + QStringLiteral("/none.mov"), folder, QSizeF(320, 200));
    ASSERT_TRUE(runJob(std::make_shared<ThumbnailerImplementation>(), noMovie));
    EXPECT_FALSE(noMovie->error().isNull());
    // All five refused jobs used this folder, so one look at the end shows that none of them left
    // a file behind.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}
