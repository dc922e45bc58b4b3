// The compression-session encoder and its decompressor: pixel buffers encoded through the
// compressor, handed by its delegate to the threaded frame writer, written into a movie file
// that ffprobe and ffmpeg read back; settings, multipass, errors and decoding.

#include "Compressor.h"
#include "Decompressor.h"
#include "MovieFile.h"
#include "MovieTimer.h"
#include "PixelBuffer.h"
#include "SavedSettings.h"
#include "StandardPaths.h"
#include "VMRException.h"
#include "VideoCompressionComponent.h"
#include "VideoFrameWriter.h"

#include "LoggingGlobals.h"
#include "support/LegacyMovieSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <mutex>

using namespace legacytest;

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;
// Units per second of the media. The tests step by 100 units, which makes 3000 / 100 = 30 frames a
// second.
constexpr int32_t kTimeScale = 3000;

// A BGRA buffer holding step n of the moving test picture, so that successive frames differ and
// the encoder has something to predict.
std::shared_ptr<PixelBuffer> picture(int n, int width = kWidth, int height = kHeight)
{
    std::shared_ptr<PixelBuffer> b = PixelBuffer::create(width, height, kPixelFormat32BGRA);
    const QByteArray pic = movingPicture(width, height, n);
    PixelBufferLock lock(*b);
    // Copied row by row because the buffer's rows may be longer than width * 4, while the source
    // picture is packed without gaps.
    for (int y = 0; y < height; ++y)
        std::memcpy(lock.data() + y * b->bytesPerRow(), pic.constData() + y * width * 4, size_t(width) * 4);
    return b;
}

// The arguments follow the byte order of the buffer, so pure red is solid(0, 0, 255). Alpha is
// always opaque.
std::shared_ptr<PixelBuffer> solid(uint8_t b, uint8_t g, uint8_t r)
{
    std::shared_ptr<PixelBuffer> buf = PixelBuffer::create(kWidth, kHeight, kPixelFormat32BGRA);
    PixelBufferLock lock(*buf);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = lock.data() + y * buf->bytesPerRow() + x * 4;
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    return buf;
}

// The value and the duration are in kTimeScale units. A duration of 0 is meaningful only where the
// caller also says that durations are not valid; otherwise the compressor drops the frame.
icm::FrameTimeRecord timeRecord(int64_t value, int32_t duration)
{
    icm::FrameTimeRecord t;
    t.value = value;
    t.scale = kTimeScale;
    t.duration = duration;
    return t;
}

// The same map goes into the session and is compared with what the compressor reports, so format
// and size are written down once.
QVariantMap bgraAttributes()
{
    return {{kPixelBufferPixelFormatTypeKey, kPixelFormat32BGRA}, {kPixelBufferWidthKey, kWidth}, {kPixelBufferHeightKey, kHeight}};
}

// Builds saved settings by way of the real settings component: read its current values, change the
// few that matter, and export the lot as atoms. Whatever is not set here keeps the component's own
// value. The rate is 16.16 fixed point, so 25u << 16 means 25.0, and 0 leaves the rate to the
// argument of createCompressionSession.
SavedSettings::Ptr videoSettings(OSType codec, uint32_t frameRate16_16, bool multipass)
{
    VideoCompressionComponent c;
    SCSpatialSettings s = c.spatialSettings();
    s.codecType = codec;
    EXPECT_EQ(c.setSpatialSettings(s), 0);
    SCTemporalSettings t = c.temporalSettings();
    t.frameRate = frameRate16_16;
    c.setTemporalSettings(t);
    c.setMultipass(multipass);
    AtomContainer atoms;
    EXPECT_EQ(c.getSettingsAsAtomContainer(&atoms), 0);
    auto saved = SavedSettings::create();
    saved->setAtomContainer(atoms);
    return saved;
}

// Matches part of a line, so the expected texts need not include whatever the logger puts around
// them.
bool logged(const QStringList& lines, const QString& text)
{
    for (const QString& l : lines)
        if (l.contains(text))
            return true;
    return false;
}

// The recorder side: encoded frames go to the frame writer, which writes them into a video track
// of the movie that this delegate creates at the first frame.
class Recorder : public CompressorDelegate, public VideoFrameWriterDelegate {
public:
    // The movie is borrowed and has to outlive the recorder, since the track is created in it and
    // finish() closes it.
    explicit Recorder(MovieFile* movie) : movie_(movie)
    {
        writer.setDelegate(this);
        VideoFrameWriter::Timing t;
        t.pollIntervalMs = 2;
        t.stopCheckIntervalMs = 5;
        t.maxStalls = 200; // a busy machine may hold the writer back; only a real stall gives up
        writer.setTiming(t);
    }
    // The writer is a member and is destroyed after this body has run. Clearing its delegate first
    // keeps it from calling into a recorder that is already being torn down.
    ~Recorder() override { writer.setDelegate(nullptr); }

    // Calls are grouped by the reference pointer given to compressFrame, in the order they arrive.
    // Frames that share a reference, or pass null, end up in one list.
    void frameTracking(Compressor*, uint32_t flags, void* reference) override
    {
        std::lock_guard lock(mutex);
        tracking[reference].push_back(flags);
    }
    std::optional<int> frameCompressed(Compressor*, icm::CompressionSession*, const icm::EncodedFrameRef& frame,
                                       void*) override
    {
        {
            // The inner block drops the lock before the writer is called. handleError takes the
            // same mutex, which is not recursive, so an error reported from within writeFrame
            // would otherwise block for good.
            std::lock_guard lock(mutex);
            frames.push_back(frame);
        }
        writer.writeFrame(frame);
        // Returning a value marks the frame as taken, and the compressor then counts it as
        // written. A delegate that leaves this method alone adds nothing to that count.
        return 0;
    }
    void createMediaForWriter(VideoFrameWriter* w, const SampleDescription& d, int32_t timeScale) override
    {
        // The track waits for the first frame because its size and time scale come from that
        // frame's description. Editing of the media starts before the writer gets it, so that
        // samples can be added from then on.
        track = movie_->newTrack(MediaType::Video, timeScale, QSizeF(d.width, d.height));
        (void)movie_->beginEdits(track->media());
        w->setMedia(track->media());
    }
    // Errors are only collected here; the test looks at the list once the movie is finished.
    void handleError(int status, const QString&, const QString& message) override
    {
        std::lock_guard lock(mutex);
        errors.append(stringWithFormat("%d %@", status, message));
    }

    // Stops the writer and shows the whole medium in its track.
    void finish()
    {
        // The order matters: the writer is stopped first so that its remaining frames are in the
        // media, then editing ends, the media is placed in the track, and the file is closed. The
        // assertions return from this method alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(writer.stop(), 0);
        ASSERT_NE(track, nullptr);
        Media* media = track->media();
        ASSERT_TRUE(movie_->endEdits(media).ok());
        MediaSample first;
        ASSERT_TRUE(media->sample(1, &first, 1, false).ok());
        // The edit starts at the first sample's display offset instead of 0. When the encoder
        // reorders frames, the first picture is shown later than it is decoded, and starting at 0
        // would put a gap before it.
        ASSERT_TRUE(movie_->insertMediaIntoTrack(track, 0, first.displayOffset, media->duration()).ok());
        ASSERT_TRUE(movie_->close().ok());
    }

    VideoFrameWriter writer;
    Track* track = nullptr;
    std::mutex mutex;
    std::map<void*, std::vector<uint32_t>> tracking;
    std::vector<icm::EncodedFrameRef> frames;
    QStringList errors;

private:
    MovieFile* movie_;
};

class CompressorTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Cleared first, so that lines left by an earlier test cannot satisfy a check in this one.
        clearCapturedLogLines();
        sharedLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
        ASSERT_TRUE(dir.isValid());
        newMovie(QStringLiteral("out.mov"));
    }
    void newMovie(const QString& name)
    {
        // Set before the movie is made, because path() is built from it. The assignment below also
        // destroys the previous movie, so nothing may still be using that one.
        name_ = name;
        movie = MovieFile::create(path(), 600);
    }
    QString path() const { return QDir(dir.path()).filePath(name_); }

    // Passes no saved settings, so codec, key frame interval and frame rate come from the
    // arguments. The final false rules out multipass.
    void createExplicit(Compressor& c, int keyFrames = 10)
    {
        c.createCompressionSession(QSizeF(kWidth, kHeight), keyFrames, 30.0f, fourCC("avc1"), codec::kCodecQualityNormal,
                                   kTimeScale, nullptr, bgraAttributes(), false);
    }

    // Needs a closed movie, as other programs read the file. ffprobe reports nb_read_frames as a
    // JSON string, hence the detour through toString(); toInt() on the value itself would give 0.
    // That field counts the frames really read, and the full decode afterwards catches damaged
    // frame data.
    void expectPlayable(int frames)
    {
        QString error;
        const QJsonObject info = probe(path(), &error);
        ASSERT_FALSE(info.isEmpty()) << error.toStdString();
        const QJsonObject s = stream(info, 0);
        EXPECT_EQ(s.value("codec_name").toString(), "h264");
        EXPECT_EQ(s.value("width").toInt(), kWidth);
        EXPECT_EQ(s.value("height").toInt(), kHeight);
        EXPECT_EQ(s.value("nb_read_frames").toString().toInt(), frames);
        EXPECT_TRUE(decodesCleanly(path(), &error)) << error.toStdString();
    }

    // Declared ahead of the movie, so the movie is destroyed before its directory is removed.
    QTemporaryDir dir;
    QString name_;
    std::unique_ptr<MovieFile> movie;
};

TEST_F(CompressorTest, EncodesPixelBuffersIntoAMovieThroughTheFrameWriter)
{
    // Both ways of timing frames: with durations, and with time stamps only (each frame lasts
    // until the next one; the last one as long as the one before it). The second also carries a
    // custom gamma, which every buffer and the image description get.
    for (const bool durationsValid : {true, false}) {
        SCOPED_TRACE(durationsValid ? "durations" : "time stamps only");
        newMovie(durationsValid ? QStringLiteral("durations.mov") : QStringLiteral("stamps.mov"));
        clearCapturedLogLines();
        // Declared before the compressor, which holds a pointer to it as its delegate and
        // therefore has to go first.
        Recorder recorder(movie.get());
        recorder.writer.start();
        Compressor compressor;
        compressor.setDelegate(&recorder);
        // The gamma value is set in both rounds but switched on in the second only, so the first
        // round also shows that a value alone has no effect.
        compressor.setUseCustomGamma(!durationsValid);
        compressor.setGamma(2.2f);
        createExplicit(compressor);
        EXPECT_EQ(compressor.pixelBufferAttributes(), bgraAttributes());

        constexpr int kFrames = 30;
        std::vector<std::shared_ptr<PixelBuffer>> buffers;
        // Only the addresses are used: each frame gets its own, which gives it its own list in the
        // recorder's tracking map. The numbers are never set or read.
        int refs[kFrames];
        for (int i = 0; i < kFrames; ++i) {
            buffers.push_back(picture(i));
            // Stamps run from 0 to 29 * 100 = 2900, the time looked for in the log below. In the
            // second round the duration is 0 and the flag passed along says not to believe it.
            const icm::FrameTimeRecord t = timeRecord(i * 100, durationsValid ? 100 : 0);
            ASSERT_EQ(compressor.compressFrame(buffers.back().get(), nullptr, &t, durationsValid, &refs[i]), 0);
        }
        // The encoder may still hold frames back. Cleaning up brings them out, so the counts and
        // the tracking calls are complete only after this.
        compressor.cleanup();
        EXPECT_EQ(compressor.encoded(), kFrames);
        EXPECT_EQ(compressor.written(), kFrames);
        for (const auto& b : buffers)
            EXPECT_EQ(b->attachment(kPixelBufferGammaLevelKey).isValid(), !durationsValid);
        // Each frame's last tracking call says it was encoded, and the pixels were let go.
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint32_t>& calls = recorder.tracking[&refs[i]];
            ASSERT_FALSE(calls.empty()) << i;
            // The pixels may be released in any of the calls, so the flags of all of them are
            // gathered, while the encoded flag is required in the last call.
            uint32_t all = 0;
            for (uint32_t f : calls)
                all |= f;
            EXPECT_EQ(calls.back() & (icm::SourceTracking::LastCall | icm::SourceTracking::FrameWasEncoded),
                      icm::SourceTracking::LastCall | icm::SourceTracking::FrameWasEncoded)
                << i;
            EXPECT_TRUE(all & icm::SourceTracking::ReleasedPixelBuffer) << i;
        }

        ASSERT_NO_FATAL_FAILURE(recorder.finish());
        EXPECT_TRUE(recorder.errors.isEmpty()) << recorder.errors.join('\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(expectPlayable(kFrames));
        // Opened again from disk, so the checks below see what was written and not what the
        // recorder still has in memory.
        auto reopened = MovieFile::open(path());
        Media* media = reopened->firstTrack(MediaType::Video)->media();
        EXPECT_EQ(media->sampleCount(), kFrames);
        // 30 * 100 = 3000 units in both rounds. With stamps only, the first 29 frames last 100
        // each from the gaps, and the last one repeats the 100 before it.
        EXPECT_EQ(media->duration(), kFrames * 100);
        EXPECT_EQ(media->timeScale(), kTimeScale);
        EXPECT_EQ(media->sampleDescription(1).extension(fourCC("gama")).isEmpty(), durationsValid);

        const QStringList lines = capturedLogLines();
        EXPECT_TRUE(logged(lines, "Setting up compressor using older method"));
        EXPECT_TRUE(logged(lines, "Using key frame interval of 10"));
        EXPECT_TRUE(logged(lines, durationsValid ? "Compressing frame time:2900, duration:100"
                                                 : "Compressing frame time:2900, duration:0"));
        EXPECT_TRUE(logged(lines, "Remaining frames were flushed to disk OK"));
    }
}

TEST_F(CompressorTest, RefusesNullBuffersAndDropsZeroDurationFrames)
{
    Recorder recorder(movie.get());
    Compressor compressor;
    compressor.setDelegate(&recorder);
    createExplicit(compressor);

    const icm::FrameTimeRecord t = timeRecord(0, 100);
    EXPECT_EQ(compressor.compressFrame(nullptr, nullptr, &t, nullptr), -123);
    int ref = 0;
    // The same zero duration is accepted in the stamps-only round of the test above. Here the call
    // says durations are valid, so the frame is dropped, yet the status is still 0.
    const icm::FrameTimeRecord zero = timeRecord(0, 0);
    auto buffer = picture(0);
    EXPECT_EQ(compressor.compressFrame(buffer.get(), nullptr, &zero, true, &ref), 0);
    compressor.flush();
    EXPECT_EQ(compressor.encoded(), 0);
    EXPECT_EQ(compressor.written(), 0);
    // A dropped frame still gets one tracking call, so whoever watches its reference hears of it.
    // If there were none, the map would supply an empty list and the comparison would fail.
    EXPECT_EQ(recorder.tracking[&ref], std::vector<uint32_t>{2});

    const QStringList lines = capturedLogLines();
    EXPECT_TRUE(logged(lines, "Cannot compress a zero reference pixel buffer"));
    EXPECT_TRUE(logged(lines, "Can't store frams with a zero duration - you'd better fill one in! - frame ignored"));

    // Without a session nothing is encoded or counted.
    compressor.cleanup();
    // A status of 0 does not prove that a frame was encoded: with the session gone, a good buffer
    // and time are accepted and nothing is counted.
    EXPECT_EQ(compressor.compressFrame(buffer.get(), nullptr, &t, nullptr), 0);
    EXPECT_EQ(compressor.encoded(), 0);
}

TEST_F(CompressorTest, DelegateThatTakesNoFramesCountsNothingWritten)
{
    // The plain base class, with its default answers to every callback.
    CompressorDelegate quiet;
    Compressor compressor;
    compressor.setDelegate(&quiet);
    createExplicit(compressor);
    auto buffer = picture(0);
    for (int i = 0; i < 5; ++i) {
        const icm::FrameTimeRecord t = timeRecord(i * 100, 100);
        ASSERT_EQ(compressor.compressFrame(buffer.get(), nullptr, &t, nullptr), 0);
    }
    compressor.flush();
    EXPECT_EQ(compressor.encoded(), 5);
    EXPECT_EQ(compressor.written(), 0);
    // The session put out all five frames, so the 0 above reflects the delegate's answer and not
    // frames lost on the way.
    EXPECT_EQ(compressor.compressionSession()->framesEmitted(), 5);
}

TEST_F(CompressorTest, SettingsDecideCodecFrameRateAndMultipass)
{
    struct Case {
        OSType codec;
        uint32_t frameRate; // 16.16; 0 keeps the argument's
        bool multipass;
        float expectedRate;
        const char* line;
    };
    // In the first case 25u << 16 is 25.0 and replaces the 12.0f passed below; in the others the
    // rate is 0 and the 12.0f stands.
    const Case cases[] = {
        {fourCC("avc1"), 25u << 16, true, 25.0f, "Setting up compressor using custom video settings with frame rate 25"},
        {fourCC("avc1"), 0, false, 12.0f, "Setting up compressor using custom video settings with frame rate 12"},
        {fourCC("jpeg"), 0, false, 12.0f, "Setting up compressor using custom video settings with frame rate 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(codec::fourCCString(c.codec).toStdString());
        clearCapturedLogLines();
        Compressor compressor;
        const auto settings = videoSettings(c.codec, c.frameRate, c.multipass);
        // The argument's codec gives way to the settings'.
        compressor.createCompressionSession(QSizeF(kWidth, kHeight), 10, 12.0f, fourCC("png "), 512, kTimeScale,
                                            settings.get(), {}, false);
        EXPECT_EQ(compressor.compressionSession()->codecType(), c.codec);
        EXPECT_EQ(compressor.expectedFrameRate(), c.expectedRate);
        // This reports the choice saved in the settings, which is kept even though the last
        // argument did not allow it for this session.
        EXPECT_EQ(compressor.multipassIsEnabled(), c.multipass);
        // Multipass was not allowed here, so the session encodes in one pass.
        EXPECT_FALSE(compressor.compressionSession()->supportsMultiPassEncoding(0, nullptr));
        EXPECT_TRUE(logged(capturedLogLines(), c.line));
    }
}

TEST_F(CompressorTest, SessionSetUpFailuresRaiseNamedExceptions)
{
    struct Case {
        const char* what;
        OSType codec;
        OSType scaling;
        QVariantMap attributes;
        QString expected;
    };
    // Each case spoils one thing and leaves the rest valid, so the message shows which step
    // failed: 'lett' stops at the scaling mode, while the two 'sp2p' cases get as far as creating
    // the session. The number at the end is the status of that step.
    const Case cases[] = {
        {"letterbox scaling", fourCC("avc1"), fourCC("lett"), {}, "CCS: Unable to set the scaling mode, -50"},
        {"unknown codec", fourCC("zzzz"), fourCC("sp2p"), {}, "CCS: Unable to create the compression session, -8961"},
        {"odd source format", fourCC("avc1"), fourCC("sp2p"), {{kPixelBufferPixelFormatTypeKey, 1234u}},
         "CCS: Unable to create the compression session, -50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Compressor compressor;
        compressor.setScalingMode(c.scaling);
        // Stays empty if nothing is thrown, and then the comparison below fails.
        QString raised;
        try {
            compressor.createCompressionSession(QSizeF(kWidth, kHeight), 10, 30.0f, c.codec, 512, kTimeScale, nullptr,
                                                c.attributes, false);
        } catch (const VMRException& e) {
            raised = e.description();
        }
        EXPECT_EQ(raised, c.expected);
        // A failed set-up leaves no half-made session behind.
        EXPECT_EQ(compressor.compressionSession(), nullptr);
    }
}

TEST_F(CompressorTest, TwoPassEncodingWritesOnlyTheSecondPass)
{
    Recorder recorder(movie.get());
    recorder.writer.start();
    Compressor compressor;
    compressor.setDelegate(&recorder);
    // Multipass takes both: the switch in these settings and the final true in the call below.
    const auto settings = videoSettings(fourCC("avc1"), 30u << 16, true);
    compressor.createCompressionSession(QSizeF(kWidth, kHeight), 10, 30.0f, fourCC("avc1"), 512, kTimeScale,
                                        settings.get(), bgraAttributes(), true);
    ASSERT_TRUE(compressor.supportsMultipass());
    // The first pass keeps its findings in temporary storage that exists as long as the session.
    // One entry is expected now and none after cleanup().
    const QStringList storage =
        QDir(StandardPaths::temporaryDirectory()).entryList({QStringLiteral("glimtra-multipass-*")});
    EXPECT_EQ(storage.size(), 1);

    constexpr int kFrames = 20;
    // Made once and kept, because each pass has to be given the same pictures at the same times.
    std::vector<std::shared_ptr<PixelBuffer>> buffers;
    for (int i = 0; i < kFrames; ++i)
        buffers.push_back(picture(i));
    QList<bool> outputs;
    int passes = 0;
    // One round is begin, frames, end, and then either done or processing before the next round.
    // The check for completion comes before the processing, which therefore runs once for the two
    // passes.
    for (;;) {
        compressor.beginPass();
        ++passes;
        outputs.append(compressor.outputFramesInThisPass());
        const size_t before = recorder.frames.size();
        ASSERT_TRUE(compressor.provideFramesThisPass());
        for (int i = 0; i < kFrames; ++i) {
            const icm::FrameTimeRecord t = timeRecord(i * 100, 100);
            ASSERT_EQ(compressor.compressFrame(buffers[size_t(i)].get(), nullptr, &t, nullptr), 0);
        }
        compressor.endPass();
        // Compared after endPass(), when the frames of the pass have all come out: 0 for the
        // analysing pass, 20 for the one that writes.
        EXPECT_EQ(recorder.frames.size() - before, compressor.outputFramesInThisPass() ? size_t(kFrames) : 0u);
        if (compressor.multipassComplete())
            break;
        // Keeps a compressor that never reports completion from looping forever: a third
        // unfinished pass ends the test.
        ASSERT_LT(passes, 3);
        compressor.doInterpassProcessing();
    }
    EXPECT_EQ(outputs, (QList<bool>{false, true}));
    EXPECT_EQ(compressor.written(), kFrames);
    EXPECT_TRUE(logged(capturedLogLines(), "Performing inter pass processing"));

    compressor.cleanup();
    EXPECT_TRUE(QDir(StandardPaths::temporaryDirectory()).entryList({QStringLiteral("glimtra-multipass-*")}).isEmpty());
    ASSERT_NO_FATAL_FAILURE(recorder.finish());
    ASSERT_NO_FATAL_FAILURE(expectPlayable(kFrames));
}

TEST_F(CompressorTest, MultipassStepsOutOfOrderRaise)
{
    Compressor compressor;
    const auto settings = videoSettings(fourCC("avc1"), 0, true);
    compressor.createCompressionSession(QSizeF(kWidth, kHeight), 10, 30.0f, fourCC("avc1"), 512, kTimeScale,
                                        settings.get(), {}, true);
    ASSERT_TRUE(compressor.supportsMultipass());
    // Gives the text of the exception, or "(nothing)" if the call returned normally, so a missing
    // exception shows up as a readable mismatch. Both returns have to be QString for the lambda's
    // type to be deduced.
    auto raisedBy = [](auto f) {
        try {
            f();
        } catch (const VMRException& e) {
            return e.description();
        }
        return QStringLiteral("(nothing)");
    };
    // Frames outside a pass are refused, and so are processing before any pass and a second
    // begin while a pass runs.
    auto buffer = picture(0);
    const icm::FrameTimeRecord t = timeRecord(0, 100);
    // Frames report misuse through the returned status, while the pass methods below raise.
    EXPECT_EQ(compressor.compressFrame(buffer.get(), nullptr, &t, nullptr), icm::Err::paramErr);
    EXPECT_EQ(raisedBy([&] { compressor.doInterpassProcessing(); }),
              "Compressor: Unable to perform inter pass processing, err -50");
    compressor.beginPass();
    EXPECT_EQ(raisedBy([&] { compressor.beginPass(); }), "Compressor: Unable to begin the pass using flags 4");
    for (int i = 0; i < 3; ++i) {
        const icm::FrameTimeRecord f = timeRecord(i * 100, 100);
        ASSERT_EQ(compressor.compressFrame(buffer.get(), nullptr, &f, nullptr), 0);
    }
    compressor.endPass();
    EXPECT_FALSE(compressor.multipassComplete());
    compressor.doInterpassProcessing();
    // Processing prepares the next pass: it will read what the first one stored and hand out
    // encoded frames.
    EXPECT_EQ(compressor.multipassModeFlags(), icm::PassMode::OutputEncodedFrames | icm::PassMode::ReadFromMultiPassStorage);
    compressor.beginPass();
    // The second pass takes the first pass's frames and no others.
    const icm::FrameTimeRecord unseen = timeRecord(50, 100);
    // 50 lies between the first pass's stamps 0 and 100 and matches neither. The refusal does not
    // spoil the pass, as the three known frames are still accepted after it.
    EXPECT_EQ(compressor.compressFrame(buffer.get(), nullptr, &unseen, nullptr), icm::Err::paramErr);
    for (int i = 0; i < 3; ++i) {
        const icm::FrameTimeRecord f = timeRecord(i * 100, 100);
        ASSERT_EQ(compressor.compressFrame(buffer.get(), nullptr, &f, nullptr), 0);
    }
    compressor.endPass();
    EXPECT_TRUE(compressor.multipassComplete());
}

// ---------------------------------------------------------------------------------------------

class Viewer : public DecompressorDelegate {
public:
    struct Frame {
        uint32_t flags;
        std::shared_ptr<PixelBuffer> buffer;
        int64_t time;
        int64_t duration;
        void* refCon;
    };
    // Calls that bring a picture are kept apart from those that only report flags. The stored
    // shared pointer keeps each buffer alive, so its pixels can be examined after decoding has
    // ended.
    void frameDecompressed(Decompressor*, uint32_t flags, const std::shared_ptr<PixelBuffer>& buffer, int64_t time,
                           int64_t duration, uint32_t, void*, void* refCon) override
    {
        if (buffer)
            frames.push_back({flags, buffer, time, duration, refCon});
        else
            others.push_back(flags);
    }
    std::vector<Frame> frames;
    std::vector<uint32_t> others;
};

class Collector : public CompressorDelegate {
public:
    // Keeps the encoded frames in memory, since the decoder needs their data and image description
    // and no movie file.
    std::optional<int> frameCompressed(Compressor*, icm::CompressionSession*, const icm::EncodedFrameRef& frame,
                                       void*) override
    {
        frames.push_back(frame);
        return 0;
    }
    std::vector<icm::EncodedFrameRef> frames;
};

TEST_F(CompressorTest, DecompressorDecodesEncodedFramesToARGBBuffers)
{
    Collector recorder;
    Compressor compressor;
    compressor.setDelegate(&recorder);
    createExplicit(compressor);
    constexpr int kFrames = 12;
    // One colour for the whole sequence, so every decoded frame can be checked against the same
    // value.
    auto red = solid(0, 0, 255); // BGRA
    for (int i = 0; i < kFrames; ++i) {
        const icm::FrameTimeRecord t = timeRecord(i * 100, 100);
        ASSERT_EQ(compressor.compressFrame(red.get(), nullptr, &t, nullptr), 0);
    }
    // Brings out any frames the encoder still holds; the first one's description is needed to set
    // up the decoder.
    compressor.flush();
    ASSERT_EQ(recorder.frames.size(), size_t(kFrames));

    TimeBase clock; // stands still, so every frame is stamped with the same time
    clock.setTime(500, 2997);
    // The default timer is shared by the process and now points at the local clock, so it is reset
    // before the clock goes out of scope.
    MovieTimer::defaultTimer()->setTimeBase(&clock);
    Viewer viewer;
    Decompressor decompressor;
    decompressor.setDelegate(&viewer);
    // Fractions are cut off, not rounded: 80.9 by 60.2 gives buffers of 80 by 60, where rounding
    // would give 81. The source is 160 by 120, so the pictures are scaled down as well.
    decompressor.createDecompressionSession(QSizeF(80.9, 60.2), *recorder.frames.front()->imageDescription);
    EXPECT_EQ(decompressor.timer(), MovieTimer::defaultTimer());
    for (int i = 0; i < kFrames; ++i) {
        // The number is that of the next frame to come: 0 before the first, and 12 once all twelve
        // have gone in.
        EXPECT_EQ(decompressor.frameTimeForNow().frameNumber, i);
        const icm::EncodedFrameRef& f = recorder.frames[size_t(i)];
        ASSERT_EQ(decompressor.decompressFrame(f->data.constData(), int32_t(f->data.size())), 0);
    }
    decompressor.flush();
    MovieTimer::defaultTimer()->setTimeBase(nullptr);

    EXPECT_EQ(decompressor.frameCount(), kFrames);
    const icm::FrameTimeRecord now = decompressor.frameTimeForNow();
    EXPECT_EQ(now.frameNumber, kFrames);
    EXPECT_EQ(now.scale, 2997);
    EXPECT_EQ(now.flags, icm::FrameTimeFlag::IsNonScheduledDisplayTime);
    EXPECT_EQ(now.recordSize, 56);

    ASSERT_EQ(viewer.frames.size(), size_t(kFrames));
    for (const Viewer::Frame& f : viewer.frames) {
        EXPECT_TRUE(f.flags & icm::DecompressionTracking::EmittingFrame);
        EXPECT_TRUE(f.flags & icm::DecompressionTracking::LastCall);
        EXPECT_EQ(f.buffer->pixelFormat(), kPixelFormat32ARGB);
        EXPECT_EQ(f.buffer->width(), 80);
        EXPECT_EQ(f.buffer->height(), 60);
        // The time is the clock's 500 for each frame, not the stamps 0 to 1100 they were encoded
        // with.
        EXPECT_EQ(f.time, 500);
        EXPECT_EQ(f.duration, 100);
        EXPECT_EQ(f.refCon, &decompressor);
        PixelBufferLock lock(*f.buffer, kPixelBufferLockReadOnly);
        // Row 30, column 40 is the middle of the 80 by 60 picture, away from any edge effects. Red
        // is the second byte here, where it was the third in the BGRA source. The colours get a
        // tolerance of 16 because the compression is lossy; alpha has to be exact.
        const uint8_t* p = lock.data() + 30 * f.buffer->bytesPerRow() + 40 * 4; // A R G B
        EXPECT_EQ(p[0], 255);
        EXPECT_NEAR(p[1], 255, 16);
        EXPECT_NEAR(p[2], 0, 16);
        EXPECT_NEAR(p[3], 0, 16);
    }
    EXPECT_TRUE(logged(capturedLogLines(), "Decompressing frame 11, time: 500, duration: 100"));

    // Frames of a format nothing decodes here.
    Decompressor other;
    SampleDescription unknown = SampleDescription::video(fourCC("zzzz"), kWidth, kHeight);
    try {
        other.createDecompressionSession(QSizeF(kWidth, kHeight), unknown);
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.description(), "NoICM: Could not create compression session, error -8961");
    }
    // Without a session the call still answers 0 and the frame is counted, unlike the compressor,
    // whose count stays at 0 in that state.
    EXPECT_EQ(other.decompressFrame("x", 1), 0);
    EXPECT_EQ(other.frameCount(), 1);
}

} // namespace
