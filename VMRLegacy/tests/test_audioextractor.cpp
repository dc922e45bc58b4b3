// The audio extractor: anchoring, serving by time, re-anchoring, seeks, buffer checks and stale
// chunks, on a movie written by ffmpeg and checked against ffmpeg's decode of it.

#include "QTAudioExtractor.h"

#include "LoggingGlobals.h"
#include "MovieDocument.h"
#include "VMRAudioUtils.h"
#include "VMRException.h"

#include "TestSupport.h"
#include "support/LegacyMovieSupport.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

using namespace legacytest;

namespace {

constexpr double kRate = 48000;
constexpr int kMovieFrames = 48000; // 1 s

AudioStreamBasicDescription pcm(int bits, bool isFloat, bool interleaved, int channels = 2)
{
    AudioStreamBasicDescription a;
    a.mSampleRate = kRate;
    a.mFormatID = kAudioFormatLinearPCM;
    a.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked |
                     (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
    a.mBitsPerChannel = uint32_t(bits);
    a.mChannelsPerFrame = uint32_t(channels);
    a.mBytesPerFrame = uint32_t(bits / 8 * (interleaved ? channels : 1));
    a.mBytesPerPacket = a.mBytesPerFrame;
    a.mFramesPerPacket = 1;
    return a;
}

struct BufferList {
    BufferList(const AudioStreamBasicDescription& f, uint32_t frames) : list(VMRAudioUtils::allocateAudioBuffer(&f, frames))
    {
    }
    ~BufferList() { VMRAudioUtils::deallocateAudioBuffer(list); }
    void setByteSize(uint32_t bytes)
    {
        for (uint32_t b = 0; b < list->mNumberBuffers; ++b)
            list->mBuffers[b].mDataByteSize = bytes;
    }
    AudioBufferList* list;
};

bool hasLine(const QStringList& lines, const QString& text)
{
    for (const QString& l : lines)
        if (l.contains(text))
            return true;
    return false;
}

// A stereo 16-bit PCM movie from ffmpeg, opened as a document.
class AudioExtractorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        path = dir->filePath(QStringLiteral("stereo.mov"));
        const ProcessResult r =
            run(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i",
                                           "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000", "-t", "1",
                                           "-c:a", "pcm_s16le", "-y", path});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        VMRError error;
        movie = std::shared_ptr<MovieDocument>(MovieDocument::open(path, &error).release());
        ASSERT_TRUE(movie) << error.description().toStdString();
        capturedLogLines(); // switches the capture on
        areas = additionalApplicationLogLevel;
        additionalApplicationLogLevel |= kLoggingAudio | kLoggingDebug;
    }
    void TearDown() override { additionalApplicationLogLevel = areas; }

    // ffmpeg's decode as interleaved stereo samples ("s16le" or "f32le").
    static QByteArray ffmpegDecode(const char* format)
    {
        const ProcessResult r =
            run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", format, "-ac", "2", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return r.out;
    }

    // Asks for `request` frames at a time, each call at the time just after what came so far,
    // until the extractor says it is complete; answers each buffer's bytes.
    static QList<QByteArray> serve(QTAudioExtractor& x, const AudioStreamBasicDescription& f, uint32_t request)
    {
        BufferList buffers(f, request);
        QList<QByteArray> out(int(buffers.list->mNumberBuffers));
        int64_t served = 0;
        const bool done = testsupport::waitUntil(
            [&] {
                buffers.setByteSize(request * f.mBytesPerFrame);
                const uint32_t n = x.extract(request, double(served) / kRate, buffers.list);
                EXPECT_LE(n, request);
                for (uint32_t b = 0; b < buffers.list->mNumberBuffers; ++b) {
                    if (n > 0) {
                        EXPECT_EQ(buffers.list->mBuffers[b].mDataByteSize, n * f.mBytesPerFrame);
                    }
                    out[int(b)].append(static_cast<const char*>(buffers.list->mBuffers[b].mData),
                                       qsizetype(n) * f.mBytesPerFrame);
                }
                served += n;
                return x.complete();
            },
            30000);
        EXPECT_TRUE(done);
        return out;
    }

    static QTemporaryDir* dir;
    static QString path;
    std::shared_ptr<MovieDocument> movie;
    int areas = 0;
};
QTemporaryDir* AudioExtractorTest::dir = nullptr;
QString AudioExtractorTest::path;

// Delivered frames and buffer checks count in the format's own bytes per frame: 4 for stereo
// 16-bit interleaved, 8 for stereo float, 2 for each buffer of non-interleaved 16-bit.
struct FormatCase {
    const char* name;
    AudioStreamBasicDescription format;
    const char* ffmpegFormat;
};
const FormatCase kFormats[] = {
    {"stereo 16-bit interleaved", pcm(16, false, true), "s16le"},
    {"stereo float interleaved", pcm(32, true, true), "f32le"},
    {"stereo 16-bit non-interleaved", pcm(16, false, false), "s16le"},
};

TEST_F(AudioExtractorTest, FirstRequestAnchorsThenSamplesAreServedByTimeAsFfmpegDecodesThem)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        QTAudioExtractor x(movie);
        x.setStreamDescription(&c.format);
        EXPECT_EQ(*x.streamDescription(), c.format);
        EXPECT_DOUBLE_EQ(x.timeRemaining(), 1.0);

        clearCapturedLogLines();
        BufferList first(c.format, 1000);
        EXPECT_EQ(x.extract(1000, 0.0, first.list), 0u);
        EXPECT_EQ(x.lastFetchTime(), 0);
        EXPECT_EQ(x.lastStoreTime(), 0);
        EXPECT_EQ(x.queuedChunkCount(), 0);
        QStringList lines = capturedLogLines();
        EXPECT_TRUE(hasLine(lines, "Setting fetch/store times for the first time to 0"));
        EXPECT_FALSE(lines.join('\n').contains("frames in buffer - get")) << lines.join('\n').toStdString();

        const QList<QByteArray> got = serve(x, c.format, 1000);
        lines = capturedLogLines();
        EXPECT_TRUE(hasLine(lines, "Got 0 frames in buffer - get 32 * 8192 more"));
        EXPECT_TRUE(hasLine(lines, "Gave 1000 frames back to the caller. extractionCompleted: 0, complete: 0"));
        // The extraction queue writes this line just after it marks the extraction complete.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return hasLine(lines + capturedLogLines(), "Extraction has completed (all frames read from source)"); }, 5000));

        const QByteArray want = ffmpegDecode(c.ffmpegFormat);
        ASSERT_EQ(want.size(), kMovieFrames * 2 * (c.format.mBitsPerChannel / 8));
        if (got.size() == 1) {
            EXPECT_EQ(got[0].size(), want.size());
            EXPECT_TRUE(got[0] == want);
        } else {
            ASSERT_EQ(got.size(), 2);
            QByteArray interleaved;
            for (int i = 0; i < got[0].size() / 2; ++i) {
                interleaved.append(got[0].mid(2 * i, 2));
                interleaved.append(got[1].mid(2 * i, 2));
            }
            EXPECT_EQ(interleaved.size(), want.size());
            EXPECT_TRUE(interleaved == want);
        }

        // Everything given: complete, and nothing more.
        EXPECT_TRUE(x.complete());
        EXPECT_EQ(x.extract(1000, 1.0, first.list), 0u);
        EXPECT_TRUE(x.complete());
    }
}

TEST_F(AudioExtractorTest, RequestFarAheadOfTheBufferDrainsAndReanchors)
{
    QTAudioExtractor x(movie);
    const AudioStreamBasicDescription f = pcm(16, false, true);
    x.setStreamDescription(&f);
    BufferList buffers(f, 512);
    EXPECT_EQ(x.extract(512, 0.0, buffers.list), 0u);
    // Wait until primed (a chunk's worth buffered); the buffer times are valid from then on.
    int64_t served = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        buffers.setByteSize(512 * 4);
        served += x.extract(512, double(served) / kRate, buffers.list);
        return x.bufferTimeInSecondsValuesAreValid();
    }));
    EXPECT_GT(x.maximumBufferTimeInSeconds(), 0.0);
    const int64_t ahead = x.lastStoreTime() + 300000;

    clearCapturedLogLines();
    buffers.setByteSize(512 * 4);
    EXPECT_EQ(x.extract(512, double(ahead) / kRate, buffers.list), 0u);
    EXPECT_EQ(x.lastStoreTime(), ahead);
    EXPECT_EQ(x.lastFetchTime(), ahead);
    const QStringList lines = capturedLogLines();
    EXPECT_TRUE(hasLine(lines, QStringLiteral("Requesting frame %1 is later than").arg(ahead)));
    EXPECT_TRUE(hasLine(lines, "Draining the extractor"));
    EXPECT_TRUE(hasLine(lines, QStringLiteral("Setting fetch/store times for the first time to %1").arg(ahead)));
    // Priming again: the buffer times say nothing yet.
    EXPECT_FALSE(x.bufferTimeInSecondsValuesAreValid());
    EXPECT_EQ(x.minimumBufferTimeInSeconds(), 0.0);
    EXPECT_EQ(x.maximumBufferTimeInSeconds(), 0.0);
}

// A chunk that had left the queue when a drain cancelled the others (here it waits for the
// extractor lock the test holds) was asked for the old anchor: it stores nothing, and the
// extractor stays priming at the new one.
TEST_F(AudioExtractorTest, AChunkStartedBeforeADrainStoresNothingAtTheNewAnchor)
{
    QTAudioExtractor x(movie);
    const AudioStreamBasicDescription f = pcm(16, false, true);
    x.setStreamDescription(&f);
    BufferList buffers(f, 512);
    int64_t far = 0;
    bool caught = false;
    // The queue may have run dry by the time the lock is taken (a busy machine); a new anchor
    // then queues the chunks again.
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        x.setTimeInSeconds(0.0);
        EXPECT_EQ(x.extract(512, 0.0, buffers.list), 0u); // anchored
        int64_t served = 0;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            buffers.setByteSize(512 * 4);
            served += x.extract(512, double(served) / kRate, buffers.list);
            return x.bufferTimeInSecondsValuesAreValid();
        }));
        std::unique_lock held(*x.extractorLock());
        const int queued = x.queuedChunkCount();
        if (queued == 0)
            continue;
        // The next chunk starts and cannot pass its first look at the extractor's state. A chunk
        // that had started before the lock was taken waits for it in its turn and keeps the next
        // one from starting: then the lock is let go and the round begins again.
        if (!testsupport::waitUntil([&] { return x.queuedChunkCount() < queued; }, 2000))
            continue;
        clearCapturedLogLines();
        far = x.lastStoreTime() + 300000;
        buffers.setByteSize(512 * 4);
        EXPECT_EQ(x.extract(512, double(far) / kRate, buffers.list), 0u);
        EXPECT_TRUE(hasLine(capturedLogLines(), "Draining the extractor"));
        EXPECT_EQ(x.queuedChunkCount(), 0);
        caught = true;
    }
    ASSERT_TRUE(caught);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const QStringList lines = capturedLogLines();
        return hasLine(lines, "Skipped extraction with identifier") || hasLine(lines, "Extracted and stored");
    }));
    EXPECT_FALSE(hasLine(capturedLogLines(), "Extracted and stored"));
    EXPECT_EQ(x.numberOfFramesInRingBuffer(), 0);
    EXPECT_EQ(x.lastStoreTime(), far);
    EXPECT_FALSE(x.bufferTimeInSecondsValuesAreValid());
    EXPECT_FALSE(x.complete());
}

TEST_F(AudioExtractorTest, SeekOutsideTheMovieStopsExtractionUntilASeekInside)
{
    QTAudioExtractor x(movie);
    const AudioStreamBasicDescription f = pcm(16, false, true);
    x.setStreamDescription(&f);
    BufferList buffers(f, 4096);
    uint32_t flags = 7;
    for (double outside : {1.0, 2.5, -0.25}) {
        SCOPED_TRACE(outside);
        x.setTimeInSeconds(outside);
        EXPECT_EQ(x.extractFromMovie(4096, buffers.list, &flags), 0u);
    }
    x.setTimeInSeconds(0.5);
    EXPECT_DOUBLE_EQ(x.timeInSeconds(), 0.5);
    EXPECT_EQ(x.extractFromMovie(4096, buffers.list, &flags), 4096u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(buffers.list->mBuffers[0].mDataByteSize, 4096u * 4);
    const QByteArray want = ffmpegDecode("s16le").mid(24000 * 4, 4096 * 4);
    EXPECT_TRUE(QByteArray(static_cast<const char*>(buffers.list->mBuffers[0].mData), 4096 * 4) == want);

    // The end: what is left, and the completion flag.
    x.setTimeInSeconds(0.875);
    BufferList big(f, 8192);
    EXPECT_EQ(x.extractFromMovie(8192, big.list, &flags), 6000u);
    EXPECT_EQ(flags, 1u);
}

TEST_F(AudioExtractorTest, BuffersThatDoNotFitTheFormatRaise)
{
    struct Case {
        const char* name;
        AudioStreamBasicDescription format;
        int buffers;       // in the list given
        uint32_t channels; // of its first buffer
        uint32_t bytes;    // of its first buffer
        const char* exception;
        const char* reason;
    };
    const Case cases[] = {
        {"16-bit stereo, one byte short", pcm(16, false, true), 1, 2, 1000 * 4 - 1, "QTAudioExtractor-V3",
         "The buffers you provide are not sized large enough (3999) to hold the amount of data you requested (4000)"},
        {"float stereo sized for 4 bytes a frame", pcm(32, true, true), 1, 2, 1000 * 4, "QTAudioExtractor-V3",
         "The buffers you provide are not sized large enough (4000) to hold the amount of data you requested (8000)"},
        {"non-interleaved with one buffer", pcm(16, false, false), 1, 1, 2000, "QTAudioExtractor-V1",
         "The number of buffers you provide in the AudioBufferList (1) does not match the number of channels in the extraction ASBD, 2"},
        {"interleaved with a mono buffer", pcm(16, false, true), 1, 1, 4000, "QTAudioExtractor-V2",
         "You have set the extraction ASBD to return interleaved data and the number of channels specified in the AudioBufferList (ioData->mBuffers[0].mNumberChannels) does not equal the number of channels in the extraction ASBD, 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTAudioExtractor x(movie);
        x.setStreamDescription(&c.format);
        AudioStreamBasicDescription shape = pcm(16, false, c.buffers == 1, c.buffers == 1 ? int(c.channels) : c.buffers);
        BufferList buffers(shape, 4000);
        buffers.list->mBuffers[0].mNumberChannels = c.channels;
        buffers.list->mBuffers[0].mDataByteSize = c.bytes;
        try {
            x.extractFromMovie(1000, buffers.list, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), c.exception);
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
    QTAudioExtractor x(movie);
    try {
        x.extractFromMovie(10, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.reason(), "Can't extract audio to a nil ABL");
    }
}

TEST_F(AudioExtractorTest, ChunksQueuedBeforeASeekAreSkipped)
{
    QTAudioExtractor x(movie);
    const AudioStreamBasicDescription f = pcm(16, false, true);
    x.setStreamDescription(&f);
    x.setTimeInSeconds(0.25); // identifier 1
    clearCapturedLogLines();
    x.extractAndBuffer(0);
    EXPECT_TRUE(hasLine(capturedLogLines(), "Skipped extraction with identifier 0, old"));
    EXPECT_EQ(x.numberOfFramesInRingBuffer(), 0);
    EXPECT_EQ(x.lastStoreTime(), 0);
    x.extractAndBuffer(1);
    EXPECT_EQ(x.numberOfFramesInRingBuffer(), 8192);
    EXPECT_EQ(x.lastStoreTime(), 8192);
}

// The consumer's call answers at once, with nothing, while another thread holds the lock.
TEST_F(AudioExtractorTest, ConsumerDoesNotWaitForTheExtractorLock)
{
    QTAudioExtractor x(movie);
    const AudioStreamBasicDescription f = pcm(16, false, true);
    x.setStreamDescription(&f);
    BufferList buffers(f, 512);
    EXPECT_EQ(x.extract(512, 0.0, buffers.list), 0u); // anchored
    ASSERT_TRUE(testsupport::waitUntil([&] {
        buffers.setByteSize(512 * 4);
        x.extract(512, 0.0, buffers.list);
        return x.numberOfFramesInRingBuffer() >= 8192;
    }));

    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard lock(*x.extractorLock());
        held = true;
        // Let go in the end all the same, so that a consumer that waits fails instead of hanging.
        QDeadlineTimer deadline(10000);
        while (!release && !deadline.hasExpired())
            std::this_thread::yield();
        held = false;
    });
    while (!held)
        std::this_thread::yield();
    buffers.setByteSize(512 * 4);
    EXPECT_EQ(x.extract(512, 0.0, buffers.list), 0u);
    EXPECT_TRUE(held.load()); // answered while the lock was still held
    release = true;
    holder.join();
    // The chunk that waited for the lock may hold it for its store now: answers come again soon.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        buffers.setByteSize(512 * 4);
        return x.extract(512, 0.0, buffers.list) == 512u;
    }));
}

TEST_F(AudioExtractorTest, CreationNeedsAMovie)
{
    try {
        QTAudioExtractor x(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "QTAudioExtractor");
        EXPECT_EQ(e.reason(), "Cannot build extractor with nil movie");
    }
}

} // namespace
