// The compressor stage on a real encoder and a real movie: frames get their slots on the movie's
// frame grid (duplicated or stretched), late frames are skipped unless rebuilt from the disk
// stage, the preroll threshold holds frames back, and every frame goes back to the pool whatever
// becomes of it. The video frame writer's durations, colour marks and failure reports.
#include "test_compressor_support.h"

#include "GLCapturedRawFrame.h"
#include "HostTime.h"
#include "Media.h"
#include "MovieFile.h"
#include "PixelBuffer.h"
#include "QuicktimeCompressor.h"
#include "RawFrame.h"
#include "Track.h"
#include "VMRMovie.h"
#include "VideoFrameWriter2.h"
#include "VMRException.h"
#include "Format.h"
#include "TestSupport.h"
#include "support/FullDisk.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The pipeline as the stage sees it: a queue of frames, the pile they come back to, the skips.
class FakePipeline : public QuicktimeCompressorCallbacks {
public:
    bool useRec709() const override { return rec709; }
    bool yuvFrames() const override { return true; }
    bool colourCorrection() const override { return colour; }
    bool gammaCorrection() const override { return false; }
    void frameSkipNotification(const std::shared_ptr<RawFrame>&, int32_t numSkipped, int32_t) override
    {
        std::lock_guard l(lock);
        skips.push_back(numSkipped);
    }
    int32_t framesRemainingToBeCompressed() const override
    {
        std::lock_guard l(lock);
        return int32_t(queue.size());
    }
    bool diskStageOnWithWorkRemaining() const override { return false; }
    void finalCompressorHasCompleted() override { stoppingFlag = false, ++completions; }
    void returnFrameToIdlePile(const std::shared_ptr<RawFrame>& frame) override
    {
        std::lock_guard l(lock);
        returned.push_back(frame.get());
    }
    std::shared_ptr<RawFrame> getFrameForCompressor() override
    {
        std::lock_guard l(lock);
        if (queue.empty())
            return nullptr;
        auto f = queue.front();
        queue.pop_front();
        return f;
    }
    bool compressorIsPaused() const override { return false; }
    bool isFrameForCompressor() override
    {
        std::lock_guard l(lock);
        return !queue.empty();
    }
    QString filename() const override { return {}; }
    std::shared_ptr<SavedSettings> videoSettings() const override { return settings; }
    QSizeF roundedOutputSize() const override { return QSizeF(kWidth, kHeight); }
    QSizeF outputSize() const override { return QSizeF(kWidth, kHeight); }
    float originalRequestedRate() const override { return 30.0f; }
    float desiredCaptureRate() const override { return 30.0f; }
    float actualCaptureRate() const override { return 30.0f; }
    bool stopping() const override { return stoppingFlag; }
    void videoWriteFailed(int status, int framesLost) override
    {
        std::lock_guard l(lock);
        failures.push_back({status, framesLost});
    }

    void push(const std::shared_ptr<RawFrame>& f)
    {
        std::lock_guard l(lock);
        queue.push_back(f);
    }

    mutable std::mutex lock;
    std::deque<std::shared_ptr<RawFrame>> queue;
    std::vector<RawFrame*> returned;
    std::vector<int> skips;
    std::vector<std::pair<int, int>> failures;
    std::atomic<bool> stoppingFlag{false};
    std::atomic<int> completions{0};
    bool rec709 = true;
    bool colour = true;
    std::shared_ptr<SavedSettings> settings = compressortest::h264Settings();
};

// A frame that the pipeline does not pool: what the disk stage rebuilds.
class ProxyFrame : public RawFrame {
public:
    explicit ProxyFrame(bool withPixels = true)
    {
        if (withPixels)
            buffer_ = PixelBuffer::create(kWidth, kHeight, kPixelFormat422YpCbCr8);
    }
};

// Host ticks of movie time t at time scale 3000.
int64_t ticks(int64_t movieTime)
{
    return int64_t(double(movieTime) / 3000.0 * VMR_USECONDS_TIMESCALE);
}

struct Recording {
    QTemporaryDir dir;
    QString path;
    std::shared_ptr<VMRMovie> movie;
    FakePipeline pipe;
    std::unique_ptr<QuicktimeCompressor> stage;

    explicit Recording(bool duplicate)
    {
        (void)vmr_useconds();
        path = dir.filePath(QStringLiteral("movie.mov"));
        movie = VMRMovie::createNewMovie(path, 30.0);
        stage = std::make_unique<QuicktimeCompressor>(pipe, movie, duplicate);
    }

    // A pooled frame of one grey level (the buffer is 4:2:2, already locked by the frame).
    std::shared_ptr<RawFrame> glFrame(int64_t movieTime, int64_t lateBy = 0, int uid = 1, uint8_t luma = 16)
    {
        auto f = std::make_shared<GLCapturedRawFrame>(QSizeF(kWidth, kHeight), true, uid);
        f->setTimeStamp(base + ticks(movieTime));
        lateness[f.get()] = lateBy;
        auto* bytes = static_cast<uint8_t*>(f->buffer()->baseAddress());
        for (qsizetype i = 0; i < f->buffer()->dataSize(); ++i)
            bytes[i] = (i & 1) ? luma : 128;
        return f;
    }

    // The mean luma of every picture the movie shows, in display order.
    std::vector<int> shownLumas() const
    {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                                 QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-vf"),
                                                 QStringLiteral("scale=1:1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                                                 QStringLiteral("-pix_fmt"), QStringLiteral("gray"), QStringLiteral("-")});
        ffmpeg.waitForFinished(120000);
        std::vector<int> out;
        for (char c : ffmpeg.readAllStandardOutput())
            out.push_back(uint8_t(c));
        return out;
    }

    // Starts the stage, then hands it the frames as the grabber would: each one captured lateBy
    // movie units before it is queued. Stamping them only now keeps a slow encoder start (a busy
    // machine) from making frames late that are meant to be on time.
    void run(const std::vector<std::shared_ptr<RawFrame>>& frames)
    {
        stage->start();
        for (const auto& f : frames) {
            f->setRealTimeTimestamp(int64_t(vmr_useconds()) - ticks(lateness[f.get()]));
            pipe.push(f);
        }
        finish();
    }

    // Runs the queued frames through the stage and ends the recording.
    void finish()
    {
        pipe.stoppingFlag = true;
        stage->blockTillStopped();
        movie->closeMovieStorage();
    }

    // Display times of the video samples, in order, from the first (the encoder's reordering
    // delay shifts them all; the track's edit starts at the first).
    std::vector<int64_t> displayTimes()
    {
        std::vector<int64_t> times;
        auto reopened = VMRMovie::openMovieForReadWrite(path);
        Media* media = reopened->firstVideoMedia();
        if (!media)
            return times;
        for (int64_t n = 1; n <= media->sampleCount(); ++n) {
            MediaSample s;
            if (media->sample(n, &s, 1, false).ok())
                times.push_back(s.decodeTime + s.displayOffset);
        }
        std::sort(times.begin(), times.end());
        const int64_t first = times.empty() ? 0 : times.front();
        for (int64_t& t : times)
            t -= first;
        return times;
    }

    int64_t base = int64_t(vmr_useconds()) + ticks(3000);
    std::map<RawFrame*, int64_t> lateness;
};

} // namespace

TEST(CompressorStage, FramesTakeTheirSlotsOnTheFrameGrid)
{
    // Frames at movie times 0, 100, 340 (2.4 intervals after the previous one: the screen stood
    // still, or frames were lost) and 440, each of its own grey. The slot at 200 shows the
    // picture that was on the screen then, the one of 100; the frame of 340 never shows before
    // it was grabbed.
    struct Case {
        bool duplicate;
        std::vector<int64_t> movieTimes;
        int encodes;
        std::vector<int> skips;
    } cases[] = {
        {true, {0, 100, 200, 300, 400}, 5, {2}},
        {false, {0, 100, 200, 300, 400}, 5, {2}},
    };
    const std::vector<uint8_t> greys = {40, 90, 140, 190};
    const std::vector<int> shown = {40, 90, 90, 140, 190};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duplicate ? "duplication" : "variable durations");
        Recording r(c.duplicate);
        std::vector<std::shared_ptr<RawFrame>> frames;
        const int64_t times[] = {0, 100, 340, 440};
        for (size_t i = 0; i < 4; ++i)
            frames.push_back(r.glFrame(times[i], 0, 1, greys[i]));
        r.run(frames);
        EXPECT_EQ(r.pipe.completions.load(), 1);
        EXPECT_EQ(r.pipe.skips, c.skips);
        EXPECT_EQ(r.stage->frameCount(), 4);
        EXPECT_EQ(r.stage->framesCurrentlyInCompression(), 0);
        // Every frame came back once, the duplicated one after its last copy.
        EXPECT_EQ(r.pipe.returned.size(), frames.size());
        for (auto& f : frames)
            EXPECT_EQ(f->in_compressor_count(), 0);
        EXPECT_EQ(r.displayTimes(), c.movieTimes);
        EXPECT_EQ(r.stage->numberOfFramesWritten(), c.encodes);
        const std::vector<int> lumas = r.shownLumas();
        ASSERT_EQ(lumas.size(), shown.size());
        for (size_t i = 0; i < shown.size(); ++i)
            EXPECT_NEAR(lumas[i], (shown[i] - 16) * 255 / 219, 6) << "picture " << i; // decoded to full range
    }
}

// A still screen: one frame, then the next only 40 slots later. Every slot in between shows the
// first frame's picture again, exactly as its own slot shows it, and the movie decodes without a
// complaint from ffmpeg, the frames after the repeats too.
TEST(CompressorStage, TheSlotsOfAStillScreenShowItsPictureExactlyAndTheMovieDecodes)
{
    Recording r(true);
    // Pictures with detail (a still screen is rarely flat): each frame its own pattern.
    const auto patterned = [&](int64_t movieTime, int seed) {
        std::shared_ptr<RawFrame> f = r.glFrame(movieTime);
        auto* bytes = static_cast<uint8_t*>(f->buffer()->baseAddress());
        const qsizetype row = f->buffer()->bytesPerRow();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                bytes[y * row + x * 2 + 1] = uint8_t(16 + (x * 7 + y * 13 + seed * 61) % 200);
        return f;
    };
    r.run({patterned(0, 1), patterned(100, 2), patterned(4100, 3), patterned(4200, 4)});
    EXPECT_EQ(r.pipe.returned.size(), 4u);
    const std::vector<int64_t> times = r.displayTimes();
    ASSERT_EQ(times.size(), 43u);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], int64_t(i) * 100);

    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-xerror"),
                                             QStringLiteral("-i"), r.path, QStringLiteral("-fps_mode"),
                                             QStringLiteral("passthrough"), QStringLiteral("-f"), QStringLiteral("framemd5"),
                                             QStringLiteral("-")});
    ASSERT_TRUE(ffmpeg.waitForFinished(120000));
    const QByteArray errors = ffmpeg.readAllStandardError();
    EXPECT_EQ(ffmpeg.exitCode(), 0) << errors.toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    std::vector<QByteArray> hashes;
    for (const QByteArray& line : ffmpeg.readAllStandardOutput().split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            hashes.push_back(line.split(',').last().trimmed());
    ASSERT_EQ(hashes.size(), 43u);
    for (size_t i = 2; i <= 40; ++i)
        EXPECT_EQ(hashes[i], hashes[1]) << "slot " << i << " shows the second frame's picture";
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[41], hashes[1]);
    EXPECT_NE(hashes[42], hashes[41]);
}

// --- the movie's colours ---

namespace {

struct Rgb {
    int r, g, b;
};

// The limited-range Y'CbCr of an R'G'B' colour with BT.709 or BT.601 weights, as the grabber's
// programs make it.
std::array<int, 3> ycbcrOf(Rgb c, bool bt709)
{
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b - y) / (2 * (1 - kb)))),
            int(std::lround(128 + 224 * (r - y) / (2 * (1 - kr))))};
}

// Bands of 16 columns, a macroblock wide: pure red, green and blue, and a skin tone.
constexpr Rgb kBands[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {224, 172, 140}};

// One output per line of ffmpeg or ffprobe (stderr apart); empty when the tool failed.
QByteArray runTool(const QString& tool, const QStringList& args)
{
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        ADD_FAILURE() << tool.toStdString() << ": " << p.readAllStandardError().toStdString();
        return {};
    }
    return p.readAllStandardOutput();
}

} // namespace

// The screen's colours come back from the movie as a player that honours the movie's colour tags
// shows them: 4:2:2 frames made with BT.601 (the grabber's matrix unless the recording asks for
// BT.709) are tagged BT.601, those made with BT.709 are tagged BT.709, whatever the codec.
TEST(CompressorStage, TheMovieShowsTheScreensColoursThroughTheMatrixItsFramesWereMadeWith)
{
    struct Case {
        uint32_t codec;
        bool rec709;
        const char* colorSpace; // ffprobe's name of the stream's matrix
    } cases[] = {
        {codec::fourCC("avc1"), false, "smpte170m"},
        {codec::fourCC("avc1"), true, "bt709"},
        {codec::fourCC("apch"), false, "smpte170m"},
        {codec::fourCC("2vuy"), false, "smpte170m"},
    };
    for (const Case& c : cases) {
        const std::string name = codec::fourCCString(c.codec).toStdString() + (c.rec709 ? " BT.709" : " BT.601");
        Recording r(true);
        r.pipe.colour = false;
        r.pipe.rec709 = c.rec709;
        r.pipe.settings = compressortest::codecSettings(c.codec);
        const auto banded = [&](int64_t movieTime) {
            std::shared_ptr<RawFrame> f = r.glFrame(movieTime);
            auto* bytes = static_cast<uint8_t*>(f->buffer()->baseAddress());
            const qsizetype row = f->buffer()->bytesPerRow();
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; x += 2) {
                    const std::array<int, 3> v = ycbcrOf(kBands[x / 16], c.rec709);
                    uint8_t* p = bytes + y * row + x * 2; // Cb Y0 Cr Y1
                    p[0] = uint8_t(v[1]), p[1] = uint8_t(v[0]), p[2] = uint8_t(v[2]), p[3] = uint8_t(v[0]);
                }
            return f;
        };
        r.run({banded(0), banded(100)});

        const QByteArray probe =
            runTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                                QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                                QStringLiteral("stream=color_space"), QStringLiteral("-of"),
                                                QStringLiteral("default=nw=1:nk=1"), r.path});
        EXPECT_EQ(probe.trimmed().toStdString(), c.colorSpace) << name;
        const QByteArray rgb = runTool(
            QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), r.path,
                                       QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                                       QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                       QStringLiteral("-")});
        ASSERT_EQ(rgb.size(), kWidth * kHeight * 3) << name;
        for (int band = 0; band < 4; ++band) {
            const auto* p = reinterpret_cast<const uint8_t*>(rgb.constData()) + ((kHeight / 2) * kWidth + band * 16 + 8) * 3;
            const Rgb want = kBands[band];
            const int error = std::max({std::abs(p[0] - want.r), std::abs(p[1] - want.g), std::abs(p[2] - want.b)});
            EXPECT_LE(error, 6) << name << ", band " << band << ": " << int(p[0]) << ", " << int(p[1]) << ", "
                                << int(p[2]) << " for " << want.r << ", " << want.g << ", " << want.b;
        }
    }
}

TEST(CompressorStage, OnlyAFramePaintedOverTheLastPictureTellsTheEncoderItsChangedAreas)
{
    // The last picture the encoder took: frame 7, 4:2:2, letterboxed 4 rows up and pillarboxed 2
    // columns right. The rectangles lie in the capture area, y upwards; the areas' rows run from
    // the top of the buffer, their columns from its left, widened to whole pixel pairs and a pair
    // more either side.
    auto last = std::make_shared<GLCapturedRawFrame>(QSizeF(kWidth, kHeight), true, 1);
    last->setFrame_no(7);
    last->setOffset_y(4);
    last->setOffset_x(2);
    const QuicktimeCompressor::SubmittedPicture taken = QuicktimeCompressor::submittedPicture(*last);
    using Areas = std::vector<codec::ChangedArea>;
    struct Case {
        const char* name;
        std::function<void(RawFrame&)> change;
        bool yuv = true;
        bool known = true;
        Areas areas = {};
    } cases[] = {
        {"the next picture", [](RawFrame&) {}, true, true, {{38, 45, 2, 16}, {0, 5, 0, 12}, {8, 13, 4, 12}, {31, 35, 60, 64}}},
        {"the picture after a lost one", [](RawFrame& f) { f.setFrame_no(9); }, true, false},
        {"the same picture's number", [](RawFrame& f) { f.setFrame_no(7); }, true, false},
        {"a key frame", [](RawFrame& f) { f.setKeyframe(true); }, true, false},
        {"movement", [](RawFrame& f) { f.setVert_movement(-3); }, true, false},
        {"another letterbox", [](RawFrame& f) { f.setOffset_y(0); }, true, false},
        {"another pillarbox", [](RawFrame& f) { f.setOffset_x(0); }, true, false},
        {"an RGB frame", [](RawFrame&) {}, false, false},
        {"nothing changed", [](RawFrame& f) { f.dirtyRects().clear(); }, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = std::make_shared<GLCapturedRawFrame>(QSizeF(kWidth, kHeight), c.yuv, 1);
        next->setFrame_no(8);
        next->setOffset_y(4);
        next->setOffset_x(2);
        // Rows 40..44 from the bottom; one reaching past the top and to the left edge; a
        // fractional one; one reaching past the right edge.
        next->dirtyRects() = {QRectF(3, 0, 10, 5), QRectF(0, 40, 8, 20), QRectF(5, 32.5, 4, 2.2), QRectF(60, 10, 10, 2)};
        c.change(*next);
        Areas areas = {{1, 2, 3, 4}};
        EXPECT_EQ(QuicktimeCompressor::changedAreasSince(taken, *next, areas), c.known);
        if (c.known) {
            EXPECT_EQ(areas, c.areas);
        }
    }
    // Nothing taken yet, or a frame rebuilt from the disk stage before: the whole picture.
    Areas areas;
    auto next = std::make_shared<GLCapturedRawFrame>(QSizeF(kWidth, kHeight), true, 1);
    next->setFrame_no(1);
    EXPECT_FALSE(QuicktimeCompressor::changedAreasSince({}, *next, areas));
}

TEST(CompressorStage, LateFramesAreSkippedUnlessRebuiltFromDisk)
{
    Recording r(true);
    // The limit is D x max(3, rate) = 3000 movie units (1 s) late.
    auto onTime = r.glFrame(0);
    auto late = r.glFrame(100, 3600, 2);
    auto proxy = std::make_shared<ProxyFrame>();
    proxy->setTimeStamp(r.base + ticks(200));
    r.lateness[proxy.get()] = 3600;
    r.run({onTime, late, proxy});
    EXPECT_EQ(r.stage->frameCount(), 2) << "the late pooled frame is skipped";
    EXPECT_EQ(r.pipe.returned.size(), 3u) << "the skipped frame too goes back";
    EXPECT_EQ(r.displayTimes(), (std::vector<int64_t>{0, 100, 200})) << "the proxy's slot follows the grid";
}

TEST(CompressorStage, PrerollThresholdHoldsBackFramesUpToItsTime)
{
    Recording r(false);
    auto before = r.glFrame(0);
    auto at = r.glFrame(100);
    auto after = r.glFrame(200);
    r.stage->setIgnoreFramesWithTimestampLessThan(uint64_t(at->timeStamp()));
    r.run({before, at, after});
    EXPECT_EQ(r.stage->ignoreFramesWithTimestampLessThan(), 0u) << "the first later frame clears it";
    EXPECT_EQ(r.stage->frameCount(), 1);
    EXPECT_EQ(r.stage->timeOfFirstCompressedFrame(), uint64_t(after->timeStamp()));
    EXPECT_EQ(r.displayTimes(), std::vector<int64_t>{0}) << "the first accepted frame starts the movie";
    EXPECT_EQ(r.pipe.returned.size(), 3u);
}

// A preroll's frames are never written to the movie; once the writer has taken the half second
// of them that shows the encoder keeps up, the rest of the countdown goes back unencoded.
TEST(CompressorStage, APrerollEncodesOnlyTheFramesThatShowTheEncoderKeepsUp)
{
    Recording r(false);
    r.stage->start();
    r.stage->prerollRequired();
    VideoFrameWriter2* writer = r.stage->videoWriter();
    ASSERT_TRUE(writer);
    std::vector<std::shared_ptr<RawFrame>> frames;
    int64_t t = 0;
    const auto feed = [&] {
        auto f = r.glFrame(t, 0, int(frames.size()) + 1, uint8_t(40 + 4 * frames.size()));
        t += 100;
        f->setRealTimeTimestamp(int64_t(vmr_useconds()));
        frames.push_back(f);
        r.pipe.push(f);
    };
    const auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 60000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    const auto returned = [&] {
        std::lock_guard l(r.pipe.lock);
        return r.pipe.returned.size();
    };
    // 16 frames written are more than half of 30 a second. The writer takes each frame when the
    // next one gives it its duration: 17 are encoded, each as it comes.
    feed();
    for (uint64_t n = 1; n <= 16; ++n) {
        feed();
        ASSERT_TRUE(waitFor([&] { return writer->numberOfFramesWritten() == n; })) << "frame " << n;
    }
    for (int i = 0; i < 10; ++i)
        feed();
    // Every frame but the last one encoded (kept for a gap) is back in the pile.
    ASSERT_TRUE(waitFor([&] { return returned() == frames.size() - 1; })) << returned();
    EXPECT_EQ(r.stage->frameCount(), 17) << "the frames after the preroll's half second are not encoded";
    EXPECT_EQ(writer->numberOfFramesWritten(), 16u);
    EXPECT_FALSE(writer->hasWrittenFrames());

    // The preroll ends: the recording starts afresh from the next frame and every frame is encoded.
    r.stage->setIgnoreFramesWithTimestampLessThan(uint64_t(frames.back()->timeStamp()));
    r.stage->prerollCompleted();
    for (int i = 0; i < 3; ++i)
        feed();
    r.finish();
    EXPECT_EQ(returned(), frames.size());
    EXPECT_EQ(r.displayTimes(), (std::vector<int64_t>{0, 100, 200}));
    const std::vector<int> lumas = r.shownLumas();
    ASSERT_EQ(lumas.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(lumas[i], (40 + 4 * (27 + i) - 16) * 255 / 219, 2) << "picture " << i << " is the recording's own";
}

TEST(CompressorStage, AFrameWithoutPixelsTakesNoSlotAndGoesBack)
{
    Recording r(false);
    auto good = r.glFrame(0);
    auto empty = std::make_shared<ProxyFrame>(false);
    empty->setTimeStamp(r.base + ticks(100));
    auto next = r.glFrame(200);
    r.run({good, empty, next});
    EXPECT_EQ(r.pipe.returned.size(), 3u);
    EXPECT_EQ(empty->in_compressor_count(), 0);
    EXPECT_EQ(r.stage->framesCurrentlyInCompression(), 0);
    EXPECT_EQ(r.displayTimes(), (std::vector<int64_t>{0, 100, 200})) << "the slot without a picture keeps the previous one";
}

TEST(CompressorStage, WithoutMovieOrRateTheStageRefuses)
{
    FakePipeline pipe;
    QuicktimeCompressor stage(pipe, nullptr, true);
    try {
        stage.start();
        FAIL() << "started without a movie";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("QTCompress"));
        EXPECT_EQ(e.reason(), QStringLiteral("No movie specified."));
    }
    EXPECT_THROW(stage.frameDuration(), VMRException);
    stage.blockTillStopped(); // never started: returns at once
}

// --- the video frame writer ---

namespace {

class WriterTarget : public VideoFrameWriter2Delegate {
public:
    explicit WriterTarget(const QString& path) : movie(VMRMovie::createNewMovie(path, 30.0)) {}
    void createMediaForWriter(VideoFrameWriter2* writer, const SampleDescription& d, int32_t timeScale) override
    {
        movie->newVideoTrack(timeScale, QSizeF(d.width, d.height), &track, &media);
        movie->beginEdits(media);
        writer->setMedia(media, movie);
    }
    void handleError(int status, const QString& exception, const QString& message) override
    {
        errors.push_back(stringWithFormat("%@ %@ %d", exception, message, status));
    }
    std::shared_ptr<VMRMovie> movie;
    Track* track = nullptr;
    Media* media = nullptr;
    std::vector<QString> errors;
};

icm::EncodedFrameRef encodedFrame(int64_t decodeTime, int bytes = 64)
{
    static const auto description = std::make_shared<const SampleDescription>(
        SampleDescription::video(codec::fourCC("avc1"), kWidth, kHeight));
    auto f = std::make_shared<icm::EncodedFrame>();
    f->data = QByteArray(bytes, 'x');
    f->decodeTimeStamp = f->displayTimeStamp = decodeTime;
    f->decodeDuration = f->displayDuration = 100;
    f->timeScale = 3000;
    f->imageDescription = description;
    return f;
}

std::vector<int64_t> durations(Media* media)
{
    std::vector<int64_t> out;
    for (int64_t n = 1; n <= media->sampleCount(); ++n) {
        MediaSample s;
        EXPECT_TRUE(media->sample(n, &s, 1, false).ok());
        out.push_back(s.duration);
    }
    return out;
}

} // namespace

TEST(VideoFrameWriter2, EachFrameLastsUntilTheNextAndTheLastKeepsAPositiveDuration)
{
    struct Case {
        const char* name;
        std::vector<int64_t> decodeTimes;
        std::vector<int64_t> durations;
    } cases[] = {
        {"a lone frame", {0}, {100}},
        {"stretched frames", {0, 200, 300}, {200, 100, 100}},
        // The middle frame shares its successor's time: it is skipped, and the last frame keeps
        // the last real duration instead of being dropped too.
        {"equal decode times", {0, 150, 150}, {150, 150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        WriterTarget target(dir.filePath(QStringLiteral("w.mov")));
        VideoFrameWriter2 writer;
        writer.setPollIntervalMs(5);
        writer.setDelegate(&target);
        writer.start();
        for (int64_t t : c.decodeTimes)
            writer.writeFrame(encodedFrame(t));
        writer.stop();
        ASSERT_TRUE(target.media);
        EXPECT_EQ(durations(target.media), c.durations);
        EXPECT_EQ(writer.numberOfFramesWritten(), c.durations.size());
        EXPECT_EQ(writer.queueSize(), 0);
    }
}

TEST(VideoFrameWriter2, ImageDescriptionsCarryTheRecordingsColours)
{
    struct Case {
        bool colour, rec709;
        QByteArray colr, gama;
    } cases[] = {
        {true, true, SampleDescription::colrNclc(1, 1, 1), {}},
        {true, false, SampleDescription::colrNclc(1, 2, 6), SampleDescription::gama(2.2)},
        {false, false, {}, {}},
    };
    for (const Case& c : cases) {
        VideoFrameWriter2 writer;
        writer.setColourCorrection(c.colour);
        writer.setUseRec709(c.rec709);
        SampleDescription d = SampleDescription::video(codec::fourCC("avc1"), kWidth, kHeight);
        writer.setupImageDescriptionProps(&d);
        EXPECT_EQ(d.version, 2);
        EXPECT_EQ(d.extension(codec::fourCC("colr")), c.colr);
        EXPECT_EQ(d.extension(codec::fourCC("gama")), c.gama);
        if (!c.gama.isEmpty())
            EXPECT_EQ(qFromBigEndian<uint32_t>(c.gama.constData() + 8), 0x23333u);
        if (c.colour)
            EXPECT_EQ(VideoFrameWriter2::describeImageDescription(d),
                      stringWithFormat("NCLC: nclc - %d, %d, %d", 1, c.rec709 ? 1 : 2, c.rec709 ? 1 : 6));
    }
}

TEST(VideoFrameWriter2, AFailedAppendIsReportedAndTheLostFramesCounted)
{
    QTemporaryDir dir;
    WriterTarget target(dir.filePath(QStringLiteral("full.mov")));
    VideoFrameWriter2 writer;
    writer.setPollIntervalMs(5);
    writer.setDelegate(&target);
    writer.start();
    writer.writeFrame(encodedFrame(0, 1000));
    writer.writeFrame(encodedFrame(100, 1000));
    for (int i = 0; i < 200 && writer.numberOfFramesWritten() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(writer.numberOfFramesWritten(), 1u);
    {
        const NoFileGrows full(target.movie->pathToMovie());
        for (int64_t t = 200; t <= 600; t += 100)
            writer.writeFrame(encodedFrame(t, 200000));
        writer.stop();
    }
    ASSERT_EQ(target.errors.size(), 1u) << "reported once";
    EXPECT_TRUE(target.errors[0].startsWith(QStringLiteral("kVideoWriteException AddMediaSample2() failed (")));
    EXPECT_NE(writer.lastError(), 0);
    // Frames 100 to 600: the one that failed and the five after it.
    EXPECT_EQ(writer.framesLost(), 6);
    EXPECT_EQ(writer.numberOfFramesWritten(), 1u);
}

// The checkpoints are a minute apart; a failed append does not wait for the next one: a round
// runs at once, and the header it writes indexes the frames written before, so that a crash
// from then on keeps them.
TEST(VideoFrameWriter2, AFailedAppendHasTheFramesBeforeItIndexedAtOnce)
{
    QTemporaryDir dir;
    WriterTarget target(dir.filePath(QStringLiteral("full.mov")));
    auto writer = std::make_shared<VideoFrameWriter2>();
    writer->setPollIntervalMs(5);
    writer->setDelegate(&target);
    auto headers = std::make_shared<HeaderAtCheckpoint>(target.movie);
    MediaCheckpointer checkpointer;
    checkpointer.addMediaForCheckpointing(writer);
    checkpointer.startCheckpointTimer(3600, headers);
    writer->start();
    for (int64_t t = 0; t <= 200; t += 100)
        writer->writeFrame(encodedFrame(t, 1000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return writer->numberOfFramesWritten() == 2; }));
    {
        const NoFileGrows full(target.movie->pathToMovie());
        writer->writeFrame(encodedFrame(300, 1000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return writer->lastError() != 0; }));
    }
    // The disk has room for the header again (as the room kept for it gives it).
    EXPECT_TRUE(testsupport::waitUntil([&] { return headers->headers.load() == 1; }));
    const std::unique_ptr<MovieFile> onDisk = MovieFile::open(target.movie->pathToMovie());
    const Track* video = onDisk->firstTrack(MediaType::Video);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->media()->sampleCount(), 2);
    EXPECT_EQ(video->duration(), target.track->duration());
    EXPECT_GT(video->duration(), 0);
    checkpointer.stopCheckpointTimer();
    writer->stop();
}

TEST(VideoFrameWriter2, PrerollFramesAreCountedButNotAdded)
{
    QTemporaryDir dir;
    WriterTarget target(dir.filePath(QStringLiteral("p.mov")));
    VideoFrameWriter2 writer;
    writer.setPollIntervalMs(5);
    writer.setDelegate(&target);
    writer.setIsOkToWriteMedaiSamples(false);
    writer.start();
    for (int64_t t : {0, 100, 200})
        writer.writeFrame(encodedFrame(t));
    writer.stop();
    EXPECT_EQ(writer.numberOfFramesWritten(), 3u);
    EXPECT_FALSE(writer.hasWrittenFrames());
    ASSERT_TRUE(target.media);
    EXPECT_EQ(target.media->sampleCount(), 0);
}
