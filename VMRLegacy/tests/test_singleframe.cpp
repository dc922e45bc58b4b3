/*
 * Compares still images taken from movies with the frames that ffmpeg decodes from the same files.
 * Small movies are generated on first use and cached in temporary folders; each test asks a
 * SingleFrame for images by time, converts them to packed RGB and measures how many channel values
 * differ. Both rendering routes are exercised, frame images and the visual context, the latter
 * depending on a running display link. Where the picture alone cannot show what happened, the
 * tests look at captured log lines, which the fixture clears and enables before each test.
 */
#include "DisplayLink.h"
#include "LoggingGlobals.h"
#include "MovieDocument.h"
#include "SingleFrame.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "support/LegacyMovieSupport.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QTemporaryDir>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// Movies are asked for at this same height in most tests, so no scaling gets in the way of the
// pixel comparison.
constexpr int kWidth = 160, kHeight = 90; // 16:9

// Builds a movie once per name and returns the existing path on later calls; the static folder
// lives until the process ends. Two seconds at 30 frames a second give 60 frames, numbered 0 to
// 59. The colours are tagged bt709 to agree with the matrix used when the reference frames are
// converted. A failed ffmpeg run gives an empty path, which callers can test for.
QString fixture(const QString& name, const QStringList& encoding)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (QFile::exists(path))
        return path;
    QStringList args{"-v", "error", "-f", "lavfi", "-i", QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(kWidth).arg(kHeight),
                     "-t", "2"};
    args << encoding << "-colorspace" << "bt709" << "-color_primaries" << "bt709" << "-color_trc" << "bt709" << path;
    return legacytest::run(QStringLiteral("ffmpeg"), args).exitCode == 0 ? path : QString();
}

QString uyvyMovie() { return fixture(QStringLiteral("2vuy.mov"), {"-c:v", "rawvideo", "-pix_fmt", "uyvy422"}); }
// With B-frames, so that display order differs from decode order.
QString h264Movie() { return fixture(QStringLiteral("h264.mov"), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2"}); }

QString soundOnlyMovie()
{
    // The folder is static as well as the path, because a temporary directory deletes its contents
    // when it is destroyed.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QStringLiteral("sound.mov"));
        const auto r = legacytest::run(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=48000",
                                                                  "-t", "1", "-c:a", "pcm_s16le", p});
        return r.exitCode == 0 ? p : QString();
    }();
    return path;
}

// The conversion of the movie layer's pixel converter (full chroma interpolation), not the CLI's
// default, so that only the codec's rounding is left.
QStringList rgbOutput()
{
    return {"-vf", "scale=in_color_matrix=bt709:in_range=tv,format=rgb24", "-sws_flags",
            "bilinear+accurate_rnd+full_chroma_int+full_chroma_inp", "-f", "rawvideo", "-"};
}

// What `ffmpeg -ss T -i F -frames:v 1` decodes, as packed RGB.
QByteArray ffmpegFrameAt(const QString& path, double seconds)
{
    // The seek stands before the input, so it applies to opening the file and the first frame
    // written is the one for that time. Three decimals are enough for the times used here.
    QStringList args{"-v", "error", "-ss", QString::number(seconds, 'f', 3), "-i", path, "-frames:v", "1"};
    return legacytest::run(QStringLiteral("ffmpeg"), args + rgbOutput()).out;
}

// Frame number n in display order (all frames decoded once per file).
QByteArray ffmpegFrameNumber(const QString& path, int n)
{
    static QHash<QString, QByteArray> decoded;
    if (!decoded.contains(path))
        decoded.insert(path, legacytest::run(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-i", path} + rgbOutput()).out);
    // One frame is 160 × 90 × 3 = 43200 bytes, so frame 59 starts at byte 2548800. Asking past the
    // end yields too few bytes, which the comparison below treats as completely different.
    constexpr qsizetype frameBytes = qsizetype(kWidth) * kHeight * 3;
    return decoded.value(path).mid(frameBytes * n, frameBytes);
}

// Copies row by row and only width × 3 bytes of each, since QImage pads its scan lines to a
// multiple of four bytes while ffmpeg's raw output has no padding.
QByteArray packedRGB(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray out;
    for (int y = 0; y < rgb.height(); ++y)
        out.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), rgb.width() * 3);
    return out;
}

// The share of channel values that differ by more than the conversions' rounding can explain.
double differingShare(const QByteArray& a, const QByteArray& b)
{
    // Missing data counts as a full mismatch. Without this, two empty arrays from a failed image
    // and a failed decode would look identical and let a test pass.
    if (a.size() != b.size() || a.isEmpty())
        return 1.0;
    qsizetype differing = 0;
    // The bytes go through uint8_t first because char may be signed; otherwise 127 and 128 would
    // appear 255 apart instead of 1.
    for (qsizetype i = 0; i < a.size(); ++i)
        if (std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))) > 24)
            ++differing;
    return double(differing) / double(a.size());
}

// Every line of the worker-client level, with the debug area, is captured.
class SingleFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        legacytest::clearCapturedLogLines();
        // The level is a global shared with other tests, so the old value is kept here and put
        // back in TearDown.
        savedLevel_ = qtClientLogLevel;
        qtClientLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
    }
    void TearDown() override { qtClientLogLevel = savedLevel_; }
    static QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

private:
    int savedLevel_ = 0;
};

// Holds a function rather than a path, so a movie is generated only when its case runs.
struct PathCase {
    const char* name;
    QString (*movie)();
    bool useQTKit;
};

} // namespace

// Forward, backward, to the end: each image is the frame ffmpeg decodes at that time, and no neighbour.
TEST_F(SingleFrameTest, FramesMatchWhatFFmpegDecodesAtTheSameTimes)
{
    const PathCase cases[] = {
        {"2vuy, frame images", &uyvyMovie, true},
        {"2vuy, visual context", &uyvyMovie, false},
        {"H.264, frame images", &h264Movie, true},
        {"H.264, visual context", &h264Movie, false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.movie();
        ASSERT_FALSE(path.isEmpty());
        SingleFrame frames(url(path), kHeight, true, c.useQTKit);
        EXPECT_EQ(frames.size(), QSizeF(kWidth, kHeight));
        // The last time lies before the one preceding it, so the sequence ends with a jump
        // backward, which for H.264 means decoding again from an earlier point.
        for (const double t : {0.0, 0.5, 1.0, 1.9, 0.3}) {
            SCOPED_TRACE(t);
            const QImage image = frames.imageAtTime(t);
            ASSERT_FALSE(image.isNull());
            ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
            const QByteArray got = packedRGB(image);
            const double own = differingShare(got, ffmpegFrameAt(path, t));
            EXPECT_LT(own, 0.005);
            // Turns the time into a frame number: 1.9 × 30 gives 57, so frames 56 and 58 are the
            // neighbours. Rounding matters because the product may fall just short of the whole
            // number. At time 0 only frame 1 is compared, as there is no frame before it.
            const int n = int(std::lround(t * 30));
            for (const int neighbour : {n - 1, n + 1}) {
                if (neighbour >= 0 && neighbour < 60) {
                    // The test is relative: a neighbour merely has to match worse than the right
                    // frame does, since successive pictures of the test pattern are largely alike.
                    EXPECT_GT(differingShare(got, ffmpegFrameNumber(path, neighbour)), own) << "frame " << neighbour;
                }
            }
        }
    }
}

TEST_F(SingleFrameTest, SizesKeepTheMoviesAspect)
{
    for (const bool useQTKit : {true, false}) {
        SCOPED_TRACE(useQTKit);
        SingleFrame frames(url(uyvyMovie()), 200, true, useQTKit);
        // The width follows from the height: 200 × 160 / 90 is 355.6, cut down to 355 and not
        // rounded up.
        EXPECT_EQ(frames.size(), QSizeF(355, 200));
        EXPECT_EQ(frames.imageAtTime(1.0).size(), QSize(355, 200));
    }
    // Only the second pass of the loop uses the visual context, so exactly one line may carry "No"
    // for this movie and size.
    EXPECT_TRUE(legacytest::capturedLogLines()
                    .filter(QStringLiteral("Creating SingleFrame for movie %1, with size {355, 200}, duration: 2.00s (using QTKit:No)")
                                .arg(uyvyMovie()))
                    .size()
                == 1);
}

TEST_F(SingleFrameTest, TimesAreClampedToTheMovie)
{
    SingleFrame frames(url(uyvyMovie()), kHeight, true, false);
    const long scale = frames.movie()->timeScale();
    const QTTime before = frames.timeFromSeconds(-4);
    EXPECT_EQ(before.timeValue, 0);
    EXPECT_EQ(before.timeScale, scale);
    EXPECT_EQ(frames.timeFromSeconds(99).timeValue, frames.movie()->duration());
    // In binary, 0.7 is stored slightly too small, so simply cutting off the product could land
    // one unit early and select the frame before. The expected value is computed in whole numbers
    // to avoid the same error.
    EXPECT_EQ(frames.timeFromSeconds(0.7).timeValue, 7 * scale / 10) << "0.7 s is not a hair before 0.7 s";

    const QImage first = frames.imageAtTime(-3);
    ASSERT_FALSE(first.isNull());
    // Equal cache keys mean that both images share the same data, so time 0 was answered with the
    // image already fetched for -3 and not with a second rendering.
    EXPECT_EQ(frames.imageAtTime(0).cacheKey(), first.cacheKey());
    const QByteArray last = packedRGB(frames.imageAtTime(99));
    EXPECT_LT(differingShare(last, ffmpegFrameNumber(uyvyMovie(), 59)), 0.005);
}

TEST_F(SingleFrameTest, TheSameFrameAgainIsTheSameImageWithoutStepping)
{
    SingleFrame frames(url(h264Movie()), kHeight, true, false);
    const QImage image = frames.imageAtTime(1.0);
    ASSERT_FALSE(image.isNull());
    // Drops the lines of the first request, so that the counts below belong to the repeated ones
    // alone.
    legacytest::clearCapturedLogLines();
    EXPECT_EQ(frames.imageAtTime(1.0).cacheKey(), image.cacheKey());
    // The frame at 1.0 s lasts a thirtieth of a second, until about 1.033, so 1.01 falls inside it
    // and 1.04 belongs to the next.
    EXPECT_EQ(frames.imageAtTime(1.01).cacheKey(), image.cacheKey()) << "inside the same frame";
    const QStringList lines = legacytest::capturedLogLines();
    EXPECT_EQ(lines.filter(QStringLiteral("No next interesting time '1.00s', returning last frame")).size(), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("No next interesting time '1.01s', returning last frame")).size(), 1);
    EXPECT_TRUE(lines.filter(QStringLiteral("Expecting a frame at")).isEmpty());
    EXPECT_NE(frames.imageAtTime(1.04).cacheKey(), image.cacheKey()) << "the next frame";
}

TEST_F(SingleFrameTest, TheFirstRequestInsideTheFirstFrameGivesTheFirstFrame)
{
    const QByteArray expected = ffmpegFrameNumber(uyvyMovie(), 0);
    for (const double t : {0.0, 0.01}) {
        SCOPED_TRACE(t);
        // A new object for each time, so that the request at 0.01 really is the first one and
        // cannot be answered from an image kept at 0.
        SingleFrame frames(url(uyvyMovie()), kHeight, true, false);
        const QImage image = frames.imageAtTime(t);
        ASSERT_FALSE(image.isNull());
        EXPECT_LT(differingShare(packedRGB(image), expected), 0.005);
    }
}

// The display link stopped: nothing arrives, and the answer says so instead of handing out the
// previous frame.
TEST_F(SingleFrameTest, AFrameThatDoesNotArriveIsAFailure)
{
    SingleFrame frames(url(uyvyMovie()), kHeight, true, false);
    frames.setTimeout(0.3f);
    // A good image is fetched first, so that there is a previous frame which could wrongly be
    // returned later.
    ASSERT_FALSE(frames.imageAtTime(0.5).isNull());
    DisplayLink* link = DisplayLink::defaultInstance();
    link->stop();
    const QImage missing = frames.imageAtTime(1.0);
    // The link is shared by the whole process, so it is started again before anything is checked;
    // an assertion that ends the test early then cannot leave it stopped for others.
    link->start();
    EXPECT_TRUE(missing.isNull());
    // The cached image is dropped as well, despite the wording of the log line checked next.
    EXPECT_TRUE(frames.lastImage().isNull());
    const QStringList lines = legacytest::capturedLogLines();
    EXPECT_EQ(lines.filter(QStringLiteral("** Didn't get last frame (timedout) - returning last cached frame")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("Couldn't get image at time 1.00s, returning nil")).size(), 1);

    // Nothing stale afterwards: the same time again brings the right frame.
    frames.setTimeout(8.0f);
    const QImage again = frames.imageAtTime(1.0);
    ASSERT_FALSE(again.isNull());
    EXPECT_LT(differingShare(packedRGB(again), ffmpegFrameNumber(uyvyMovie(), 30)), 0.005);
}

TEST_F(SingleFrameTest, MoviesWithoutPicturesGiveNoImages)
{
    QTemporaryDir dir;
    for (const bool useQTKit : {true, false}) {
        SCOPED_TRACE(useQTKit);
        std::unique_ptr<SingleFrame> frames;
        // A file that does not exist is no reason to throw: the object is created without a movie
        // and each request for an image gives a null one.
        ASSERT_NO_THROW(frames = std::make_unique<SingleFrame>(url(dir.filePath(QStringLiteral("none.mov"))), kHeight, true, useQTKit));
        EXPECT_FALSE(frames->movie());
        EXPECT_TRUE(frames->imageAtTime(0.5).isNull());
    }
    EXPECT_EQ(legacytest::capturedLogLines().filter(QStringLiteral("Not returning image at time 0.50s, movie is nil")).size(), 2);

    // A movie with sound only is opened on this route and fails when an image is requested. On the
    // other route the constructor itself throws, because the visual context is needed from the
    // start.
    SingleFrame sound(url(soundOnlyMovie()), kHeight, true, true);
    EXPECT_TRUE(sound.imageAtTime(0.5).isNull());
    EXPECT_EQ(legacytest::capturedLogLines().filter(QStringLiteral("Error getting frame at time 0.50s. Error: imageAtTime: Cannot get image at time")).size(), 1);
    try {
        SingleFrame throughContext(url(soundOnlyMovie()), kHeight, true, false);
        ADD_FAILURE() << "no visual context for a movie without video";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoVisualContext"));
        EXPECT_EQ(e.reason(), QStringLiteral("Could not create visual context"));
    }
}

// The worker's use: made, used and let go on a job thread while the main thread runs its loop.
TEST_F(SingleFrameTest, WorksOnAJobThread)
{
    const QString path = h264Movie();
    std::atomic<bool> done{false};
    QByteArray got;
    // The inner block destroys the SingleFrame on the job thread before the flag is set, so the
    // main loop is still running during the whole of its life, including its destruction.
    std::thread job([&] {
        {
            SingleFrame frames(url(path), kHeight, true, false);
            frames.setTimeout(5.0f);
            got = packedRGB(frames.imageAtTime(1.5));
        }
        done = true;
    });
    const bool finished = testsupport::waitUntil([&] { return done.load(); }, 30000);
    // Joined before the assertion, since leaving the test with a joinable std::thread would end
    // the process. The join also makes the bytes written by the job visible here.
    job.join();
    ASSERT_TRUE(finished);
    EXPECT_LT(differingShare(got, ffmpegFrameAt(path, 1.5)), 0.005);
}
