// Video frames through document segments, compared with what ffmpeg decodes from the same files.

#include "MovieDocument.h"
#include "VideoFrameReader.h"

#include "support/MovieTestSupport.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace movietest;

namespace {

// Makes two movies of the same test picture once for the whole suite, 2 s at 30 frames a second
// and so 60 frames each: one uncompressed, one H.264. The tests share them through dir_ and only
// read them, so they can run in any order.
class FrameReader : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Has to come first, as uncompressed() and h264() build their paths from dir_.
        dir_ = new QTemporaryDir;
        QString error;
        // Both files state their colour matrix, so that the conversion to RGB is not left to a
        // decoder's default.
        const QStringList colour{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"};
        ASSERT_TRUE(makeMovie(uncompressed(),
                              QStringList{"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "2", "-c:v",
                                          "rawvideo", "-pix_fmt", "uyvy422"} +
                                  colour,
                              &error))
            << error.toStdString();
        // B-frames make decode order differ from display order, and a key frame at least every 12
        // frames gives five groups or more. A jump therefore often has to start decoding at an
        // earlier frame than the one asked for.
        ASSERT_TRUE(makeMovie(h264(),
                              QStringList{"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "2", "-c:v",
                                          "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "12"} +
                                  colour,
                              &error))
            << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the directory with both movies.
        delete dir_;
        dir_ = nullptr;
    }
    static QString uncompressed() { return dir_->filePath(QStringLiteral("2vuy.mov")); }
    static QString h264() { return dir_->filePath(QStringLiteral("h264.mov")); }

private:
    static QTemporaryDir* dir_;
};

QTemporaryDir* FrameReader::dir_ = nullptr;

// RGB bytes of an RGBA image.
QByteArray rgb(const ImageBuffer& image)
{
    QByteArray out;
    out.reserve(image.width() * image.height() * 3);
    for (int y = 0; y < image.height(); ++y) {
        // Rows are found by stride, which may be larger than 4 * width. The result has no padding
        // and no alpha, so it lines up byte for byte with ffmpeg's RGB frames.
        const uint8_t* row = image.data() + qsizetype(y) * image.stride();
        for (int x = 0; x < image.width(); ++x)
            out.append(reinterpret_cast<const char*>(row + 4 * x), 3);
    }
    return out;
}

QByteArray hash(const ImageBuffer& image)
{
    return QCryptographicHash::hash(rgb(image), QCryptographicHash::Md5);
}

// Starts at the worst values, so that a comparison which could not be made fails every limit set
// on it.
struct Difference {
    double mean = 255;
    int max = 255;
};

Difference compare(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return {};
    Difference d{0, 0};
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Through uint8_t first, as char may be signed: 0xFF against 0x00 has to count as 255, not
        // 1.
        const int v = std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
        d.mean += v;
        d.max = std::max(d.max, v);
    }
    d.mean /= double(a.size());
    return d;
}

SegmentList videoSegments(const MovieDocument& doc)
{
    // Needs a document with at least one video track.
    return doc.tracksOfMediaType(MediaType::Video).value(0)->segments();
}

TEST_F(FrameReader, FramesEqualWhatFfmpegDecodesAtTheSameTime)
{
    for (const QString& path : {uncompressed(), h264()}) {
        SCOPED_TRACE(path.toStdString());
        auto doc = MovieDocument::open(path);
        ASSERT_TRUE(doc);
        const qsizetype frameBytes = 160 * 90 * 3;
        const QByteArray all = ffmpegFramesRGB(path);
        ASSERT_EQ(all.size(), 60 * frameBytes);
        VideoFrameReader reader(videoSegments(*doc), doc->timeScale(), codec::PixelFormat::RGBA);
        VideoFrameReader::Frame frame;
        for (int n = 0; reader.next(&frame); ++n) {
            // Stops a reader that gives too many frames before mid() is asked for bytes beyond the
            // 60 decoded ones.
            ASSERT_LT(n, 60);
            ASSERT_EQ(frame.image->width(), 160);
            ASSERT_EQ(frame.image->height(), 90);
            const Difference d = compare(rgb(*frame.image), all.mid(n * frameBytes, frameBytes));
            // Leaves room for rounding in the conversion to RGB, while a wrong frame of the moving
            // picture should exceed it.
            EXPECT_LT(d.mean, 0.5) << n;
            EXPECT_LE(d.max, 4) << n;
        }
        // Frames asked for by time, in the middle of each (ffmpeg gives the first frame at or after
        // its time): back into an earlier group, then forward past a few.
        for (int n : {37, 16}) {
            SCOPED_TRACE(n);
            // For n = 37 this is 75/60 = 1.25 s, inside the frame that lasts from 1.233 s to 1.267
            // s. ffmpeg is asked for 1 ms before that frame's start, so the first frame it finds
            // is the same one.
            ASSERT_TRUE(reader.frameAt((2 * n + 1) * doc->timeScale() / 60, &frame));
            const Difference d = compare(rgb(*frame.image), ffmpegFrameRGB(path, n / 30.0 - 0.001));
            EXPECT_LT(d.mean, 0.5);
            EXPECT_LE(d.max, 4);
        }
    }
}

TEST_F(FrameReader, EveryFrameOnceInOrderAndTheSameWhenJumpedTo)
{
    auto doc = MovieDocument::open(h264());
    ASSERT_TRUE(doc);
    const int32_t scale = doc->timeScale();
    VideoFrameReader reader(videoSegments(*doc), scale, codec::PixelFormat::RGBA);
    EXPECT_EQ(reader.frameCount(), 60);

    QList<QByteArray> hashes;
    QList<int64_t> starts;
    VideoFrameReader::Frame frame;
    int64_t end = 0;
    while (reader.next(&frame)) {
        // Each frame starts where the one before ended, from 0 on, so a gap, an overlap or a frame
        // out of order fails here.
        EXPECT_EQ(frame.time, end);
        EXPECT_GT(frame.duration, 0);
        end = frame.time + frame.duration;
        starts.append(frame.time);
        hashes.append(hash(*frame.image));
    }
    ASSERT_EQ(hashes.size(), 60);
    EXPECT_EQ(end, doc->duration());
    EXPECT_EQ(QSet<QByteArray>(hashes.begin(), hashes.end()).size(), 60); // testsrc2 moves every frame

    // Jumps back and forth, and steps inside one frame, give the frames in sequence gave.
    std::vector<int> order(60);
    for (int i = 0; i < 60; ++i)
        order[size_t(i)] = i;
    // A fixed seed keeps the order the same from run to run, so a failure can be repeated.
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    VideoFrameReader jumping(videoSegments(*doc), scale, codec::PixelFormat::RGBA);
    for (int i : order) {
        // Two thirds into the frame: one lasting 100 units is asked for at its start + 66. The
        // last frame has no next start to measure by, so 1 unit is added. Asking for starts[i]
        // afterwards steps back within the frame just given.
        const int64_t inside = starts[i] + (i + 1 < starts.size() ? (starts[i + 1] - starts[i]) * 2 / 3 : 1);
        for (int64_t t : {inside, starts[i]}) {
            ASSERT_TRUE(jumping.frameAt(t, &frame)) << t;
            EXPECT_EQ(frame.time, starts[i]);
            EXPECT_EQ(hash(*frame.image), hashes[i]) << "frame " << i << " at " << t;
        }
    }
    EXPECT_FALSE(jumping.frameAt(-1, &frame));
    // The end is exclusive: the last valid time is end - 1.
    EXPECT_FALSE(jumping.frameAt(end, &frame));
}

TEST_F(FrameReader, SegmentsShowTheirStretchOfTheSourceAtTheirPlace)
{
    auto doc = MovieDocument::open(h264());
    ASSERT_TRUE(doc);
    const int32_t scale = doc->timeScale();
    // Copied so that both segments keep the track's other fields and differ just in their times.
    // The divisions below are exact if the time scale is a multiple of 20.
    const TrackSegment whole = videoSegments(*doc)[0];
    // 1.0 s to 1.5 s of the source at 0.25 s, then 0.2 s to 0.5 s of it after a gap of 0.25 s.
    TrackSegment first = whole, second = whole;
    first.sourceStart = scale;
    first.sourceDuration = scale / 2;
    first.destinationStart = scale / 4;
    second.sourceStart = scale / 5;
    second.sourceDuration = scale * 3 / 10;
    second.destinationStart = scale;
    VideoFrameReader reader({first, second}, scale, codec::PixelFormat::RGBA);
    // 0.5 s and 0.3 s at 30 frames a second.
    EXPECT_EQ(reader.frameCount(), 15 + 9);

    VideoFrameReader source(videoSegments(*doc), scale, codec::PixelFormat::RGBA);
    // The segments fill 0.25 to 0.75 s and 1.0 to 1.3 s, ends excluded. A source time is the time
    // minus the segment's place plus its source start: 0.6 - 0.25 + 1.0 = 1.35, and 1.29 - 1.0 +
    // 0.2 = 0.49.
    const struct {
        double at;     // on the reader's timeline
        double source; // in the source, or -1 for no frame
    } cases[] = {{0.1, -1}, {0.25, 1.0}, {0.6, 1.35}, {0.8, -1}, {1.0, 0.2}, {1.29, 0.49}, {1.3, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        VideoFrameReader::Frame got, want;
        // Rounded, since a product that lands just below a whole number would be cut to the unit
        // before and could fall outside the segment.
        const bool shown = reader.frameAt(int64_t(std::llround(c.at * scale)), &got);
        ASSERT_EQ(shown, c.source >= 0);
        if (!shown)
            continue;
        const QByteArray h = hash(*got.image);
        ASSERT_TRUE(source.frameAt(int64_t(std::llround(c.source * scale)), &want));
        EXPECT_EQ(h, hash(*want.image));
    }
}

TEST_F(FrameReader, DocumentFrameImagesAreScaledAndEndWithTheLastFrame)
{
    auto doc = MovieDocument::open(uncompressed());
    ASSERT_TRUE(doc);
    const int64_t scale = doc->timeScale();
    VMRError error;
    const QImage image = doc->frameImageAtTime(scale / 2, QSize(80, 45), &error);
    ASSERT_FALSE(image.isNull()) << error.description().toStdString();
    EXPECT_EQ(image.size(), QSize(80, 45));
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    const QImage natural = doc->frameImageAtTime(scale / 2);
    EXPECT_EQ(natural.size(), QSize(160, 90));
    QByteArray bytes;
    for (int y = 0; y < natural.height(); ++y)
        for (int x = 0; x < natural.width(); ++x) {
            // Taken apart by colour, because the byte order of a QRgb in memory is not the R, G, B
            // order that ffmpeg writes.
            const QRgb p = natural.pixel(x, y);
            bytes.append(char(qRed(p))).append(char(qGreen(p))).append(char(qBlue(p)));
        }
    EXPECT_LT(compare(bytes, ffmpegFrameRGB(uncompressed(), 0.499)).mean, 0.5);

    // Times outside the movie are clamped to the last or first frame here, whereas
    // VideoFrameReader::frameAt refuses them.
    const QImage last = doc->frameImageAtTime(doc->duration() - 1);
    EXPECT_EQ(doc->frameImageAtTime(doc->duration() * 3), last);
    EXPECT_EQ(doc->frameImageAtTime(-5), doc->frameImageAtTime(0));
    // Without this, the two checks above would also pass if every time gave the same picture.
    EXPECT_NE(last, doc->frameImageAtTime(0));

    auto empty = MovieDocument::empty();
    EXPECT_TRUE(empty->frameImageAtTime(0, {}, &error).isNull());
    EXPECT_EQ(error.code, MovieErr::invalidTrack);
}

} // namespace
