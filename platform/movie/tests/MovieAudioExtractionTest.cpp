// Decoded, mixed sound by time: the samples of files written by ffmpeg, checked against ffmpeg's
// own decode of the same files.

#include "MovieAudioExtraction.h"

#include "AudioEncoder.h"

#include "MovieDocument.h"
#include "MovieFile.h"
#include "Track.h"

#include "support/MovieTestSupport.h"

#include <QTemporaryDir>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

using namespace movietest;
using codec::PCMFormat;
using codec::SampleType;

namespace {

// Interleaved float samples and their channel count.
struct Samples {
    std::vector<float> data;
    int channels = 1;
    // Integer division drops a partial last frame, so at() stays within the data for frames below
    // this count. The channel count has to be set before use; the default of 1 suits the mono sums
    // that the tests build by hand.
    int64_t frames() const { return int64_t(data.size()) / channels; }
    float at(int64_t frame, int channel) const { return data[size_t(frame * channels + channel)]; }
};

// ffmpeg's decode of one sound stream as interleaved float.
Samples ffmpegDecode(const QString& path, int stream, int channels, int rate = 0)
{
    QStringList args{"-v", "error", "-i", path, "-map", QStringLiteral("0:a:%1").arg(stream), "-f", "f32le",
                     "-ac", QString::number(channels)};
    // A rate of 0 adds no -ar option, so ffmpeg keeps the stream's own rate and no resampling
    // enters the reference.
    if (rate)
        args << "-ar" << QString::number(rate);
    args << "-";
    const ProcessResult r = run(QStringLiteral("ffmpeg"), args);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    Samples s;
    s.channels = channels;
    // The sample count is rounded down to whole 4-byte floats and the copy below takes its size
    // from the vector, so stray trailing bytes are neither read nor written. The raw copy relies
    // on the host storing floats as little-endian, as f32le does.
    s.data.resize(size_t(r.out.size()) / 4);
    std::memcpy(s.data.data(), r.out.constData(), s.data.size() * 4);
    return s;
}

// The output path goes last, after the caller's inputs and options, and -y replaces a file already
// there. A failure is recorded here and also returned, so a caller can stop its test with an
// ASSERT.
bool makeMovie(const QString& path, const QStringList& args)
{
    const ProcessResult r = run(QStringLiteral("ffmpeg"), QStringList{"-v", "error"} + args + QStringList{"-y", path});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.exitCode == 0;
}

// The segment covers track time 0 up to the track's duration, in the file's time scale, while `at`
// is a time on the extraction's timeline. Callers therefore pass file->timeScale() as the
// timeline's scale, which makes both run alike.
SegmentList wholeTrack(const std::shared_ptr<MovieFile>& file, Track* track, int64_t at = 0)
{
    return {TrackSegment{file, track, 0, track->duration(), at}};
}

// Reads frames from the current time in steps of `step` frames, as float in the extraction's
// current format converted to interleaved float (the format must be a float one).
Samples readAll(MovieAudioExtraction& x, int64_t maxFrames, int step, bool* complete = nullptr)
{
    // The format is read once and used for the whole run, so it must not change while this
    // function reads. Each buffer holds `step` frames: one buffer for interleaved data, otherwise
    // one per channel.
    const PCMFormat f = x.streamFormat();
    Samples out;
    out.channels = f.channels;
    std::vector<std::vector<uint8_t>> bufs(size_t(f.bufferCount()), std::vector<uint8_t>(size_t(step) * f.bytesPerFrameInBuffer()));
    std::vector<uint8_t*> ptrs;
    for (auto& b : bufs)
        ptrs.push_back(b.data());
    bool done = false;
    while (out.frames() < maxFrames && !done) {
        // The last request is cut down so the result never passes maxFrames: 6000 frames in steps
        // of 4000 are read as 4000 and then 2000. fill() takes n as the number of frames wanted
        // and returns in it the number delivered.
        int64_t n = std::min<int64_t>(step, maxFrames - out.frames());
        const int st = x.fill(&n, ptrs.data(), int(ptrs.size()), &done);
        EXPECT_EQ(st, 0);
        // EXPECT_EQ records a failure but does not leave the function. Without this break, a
        // fill() that keeps failing could loop for ever.
        if (st != 0)
            break;
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < f.channels; ++c) {
                // Interleaved samples all sit in buffer 0, planar ones in their channel's own
                // buffer. For 16-bit stereo, frame 3 of channel 1 is at byte (3 * 2 + 1) * 2 = 14
                // of buffer 0 when interleaved, and at byte 6 of buffer 1 when planar.
                const uint8_t* p = f.interleaved ? ptrs[0] + (i * f.channels + c) * f.bytesPerSample()
                                                 : ptrs[size_t(c)] + i * f.bytesPerSample();
                double v = 0;
                switch (f.type) {
                case SampleType::Float32: {
                    float fl;
                    std::memcpy(&fl, p, 4);
                    v = fl;
                    break;
                }
                case SampleType::Float64:
                    std::memcpy(&v, p, 8);
                    break;
                case SampleType::Int16: {
                    int16_t s;
                    std::memcpy(&s, p, 2);
                    // Integers are scaled to the range of the float formats, so results can be
                    // compared whatever the stream format: 16384 becomes 0.5 and -32768 becomes
                    // -1.
                    v = s / 32768.0;
                    break;
                }
                case SampleType::Int32: {
                    int32_t s;
                    std::memcpy(&s, p, 4);
                    v = s / 2147483648.0;
                    break;
                }
                default:
                    ADD_FAILURE() << "format not read by the test";
                }
                out.data.push_back(float(v));
            }
        // An empty read ends the loop even when the end was not reported, since asking again might
        // never make progress.
        if (n == 0)
            break;
    }
    // This stays false when the loop stops at maxFrames before fill() has reported the end.
    if (complete)
        *complete = done;
    return out;
}

// Largest difference over the frames both hold, from `from` on; frame counts must agree too.
double maxDifference(const Samples& a, const Samples& b, int64_t offsetB = 0, int64_t from = 0)
{
    EXPECT_EQ(a.channels, b.channels);
    double worst = 0;
    // Frame i of a is compared with frame i + offsetB of b, so the length of b is reduced by the
    // offset before the shorter side is chosen. This keeps both at() calls within their data.
    const int64_t n = std::min(a.frames(), b.frames() - offsetB);
    for (int64_t i = from; i < n; ++i)
        for (int c = 0; c < a.channels; ++c)
            worst = std::max(worst, double(std::fabs(a.at(i, c) - b.at(i + offsetB, c))));
    return worst;
}

PCMFormat format(double rate, int channels, SampleType type, bool interleaved)
{
    PCMFormat f;
    f.sampleRate = rate;
    f.channels = channels;
    f.type = type;
    f.interleaved = interleaved;
    return f;
}

// A recording-like movie from ffmpeg: two mono PCM tracks at 48 kHz (16-bit little-endian and
// 24-bit big-endian) and one stereo AAC track, 1.5 s.
class MovieAudioExtractionTest : public ::testing::Test {
protected:
    // The movie is encoded once and shared by the tests of this fixture, so a test must not change
    // the file on disk. The test that edits tracks works on a flattened copy in the same
    // directory.
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        path = dir->filePath(QStringLiteral("rec.mov"));
        // The -map order fixes the track order that the tests index by: 0 is the 16-bit track, 1
        // the 24-bit one and 2 the AAC one. The generators have no end of their own, so -t sets
        // the length: 1.5 s at 48000 is the 72000 frames expected below. The bar in the last
        // expression separates its two channels.
        makeMovie(path, {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i", "sine=f=660:r=48000",
                         "-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*330*t)|0.3*sin(2*PI*550*t):s=48000",
                         "-map", "0", "-map", "1", "-map", "2", "-t", "1.5", "-c:a:0", "pcm_s16le", "-c:a:1",
                         "pcm_s24be", "-c:a:2", "aac", "-b:a:2", "128k"});
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the directory and the movies in it.
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        file = MovieFile::open(path);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can index
        // tracks 0 to 2 without checking again.
        ASSERT_EQ(file->tracks().size(), 3);
    }
    Track* track(int i) const { return file->tracks()[i]; }

    static QTemporaryDir* dir;
    static QString path;
    std::shared_ptr<MovieFile> file;
};
QTemporaryDir* MovieAudioExtractionTest::dir = nullptr;
QString MovieAudioExtractionTest::path;

TEST_F(MovieAudioExtractionTest, EachTrackDecodesAsFfmpegDecodesIt)
{
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        MovieAudioExtraction x({wholeTrack(file, track(i))}, file->timeScale());
        const PCMFormat f = x.streamFormat();
        EXPECT_EQ(f.sampleRate, 48000);
        EXPECT_EQ(f.channels, i == 2 ? 2 : 1);
        EXPECT_EQ(f.type, SampleType::Float32);
        EXPECT_FALSE(f.interleaved);
        EXPECT_EQ(x.channelLayout().size(), 12);

        bool complete = false;
        // The limit of 1048576 frames is far above the track's length and so means "to the end".
        // Steps of 5000 do not divide 72000, so after 14 full reads the last one has to deliver a
        // short 2000 frames.
        const Samples ours = readAll(x, 1 << 20, 5000, &complete);
        EXPECT_TRUE(complete);
        const Samples want = ffmpegDecode(path, i, f.channels);
        // The AAC track's encoder priming is skipped as its edit list says, so the first frames
        // line up too; its last packet's padding (which ffmpeg leaves in) ends with the track.
        EXPECT_EQ(ours.frames(), 72000);
        EXPECT_GE(want.frames(), 72000);
        EXPECT_LT(maxDifference(ours, want), 1e-6);
    }
}

TEST_F(MovieAudioExtractionTest, TracksAreMixedIntoTheOutputChannels)
{
    QList<SegmentList> all;
    for (int i = 0; i < 3; ++i)
        all.append(wholeTrack(file, track(i)));
    MovieAudioExtraction x(all, file->timeScale());
    EXPECT_EQ(x.streamFormat().channels, 2); // the largest track's
    const Samples mix = readAll(x, 1 << 20, 4096);

    const Samples a = ffmpegDecode(path, 0, 1), b = ffmpegDecode(path, 1, 1), c = ffmpegDecode(path, 2, 2);
    Samples want;
    want.channels = 2;
    // The loop follows the PCM track because the decoded AAC track can be longer by its padding.
    // The sum is not scaled by the number of tracks, so the extraction has to add at full level as
    // well.
    for (int64_t i = 0; i < a.frames(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            want.data.push_back(a.at(i, 0) + b.at(i, 0) + c.at(i, ch)); // mono tracks go to both sides
    EXPECT_EQ(mix.frames(), 72000);
    EXPECT_LT(maxDifference(mix, want), 1e-6);

    // Stereo into mono: the average of the two sides.
    MovieAudioExtraction down({wholeTrack(file, track(2))}, file->timeScale());
    // The format is set before the first read, so the whole track passes through the down-mix. The
    // reference may run past the track's end, but the comparison stops at the shorter side.
    ASSERT_EQ(down.setStreamFormat(format(48000, 1, SampleType::Float32, true)), 0);
    const Samples mono = readAll(down, 1 << 20, 4096);
    Samples half;
    for (int64_t i = 0; i < c.frames(); ++i)
        half.data.push_back((c.at(i, 0) + c.at(i, 1)) / 2);
    EXPECT_LT(maxDifference(mono, half), 1e-6);
}

// AAC as our writers store it: the encoder's priming before the first real frame, left out by the
// track's edit.
TEST(MovieAudioExtraction, OwnAACTrackSkipsThePrimingAsItsEditSays)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("aac.mov"));
    constexpr int kRate = 44100, kFrames = 30000;
    {
        // The movie's time scale equals the sample rate, so one unit of time is one frame and
        // frame counts can be passed as durations without rounding.
        auto movie = MovieFile::create(path, kRate);
        Track* t = movie->newTrack(MediaType::Sound, kRate, {}, 1.0);
        const PCMFormat in = format(kRate, 1, SampleType::Float32, true);
        std::vector<EncodedAudioPacket> packets;
        // The callback keeps a reference to `packets`, so the vector is declared first and
        // outlives the encoder.
        AudioEncoder enc(in, {}, [&](const EncodedAudioPacket& p) { packets.push_back(p); });
        const int desc = t->media()->addSampleDescription(
            SampleDescription::compressedSound(fourCC("mp4a"), kRate, 1, 1024, enc.waveAtom()));
        std::vector<float> tone(kFrames);
        for (int i = 0; i < kFrames; ++i)
            tone[size_t(i)] = float(0.5 * std::sin(2 * M_PI * 441 * i / kRate));
        const void* buffers[1] = {tone.data()};
        enc.encode(buffers, kFrames);
        // The encoder can still hold frames after encode(). It has to be finished before the
        // packets are stored, or the end of the tone would be missing from the media.
        enc.finish();
        ASSERT_TRUE(movie->beginEdits(t->media()).ok());
        for (const EncodedAudioPacket& p : packets)
            ASSERT_TRUE(movie->addMediaSample(t->media(), p.data.constData(), p.data.size(), p.duration, 0, desc, 1, 0).ok());
        ASSERT_TRUE(movie->endEdits(t->media()).ok());
        // The edit starts after the priming, so track time 0 is media time primingFrames(). Its
        // length of kFrames sets the end of the track, whatever padding the last packets carry.
        ASSERT_TRUE(movie->insertMediaIntoTrack(t, 0, enc.primingFrames(), kFrames, 1.0).ok());
        ASSERT_TRUE(movie->updateMovieInStorage().ok());
    }
    // The writer's block has ended by now, so the file is reopened from what was stored, and
    // ffmpeg reads that same state.
    std::shared_ptr<MovieFile> file = MovieFile::open(path);
    MovieAudioExtraction x({wholeTrack(file, file->tracks()[0])}, file->timeScale());
    const Samples ours = readAll(x, 1 << 20, 4096);
    EXPECT_EQ(ours.frames(), kFrames);
    EXPECT_LT(maxDifference(ours, ffmpegDecode(path, 0, 1)), 1e-6);
    // No lag against the tone: the priming is gone.
    double best = -1;
    // The starting value lies outside the lags tried, so the test fails if no lag gives a usable
    // sum.
    int bestLag = 99;
    // The sum of products peaks where the decoded tone lines up with the generated one. One period
    // is 44100 / 441 = 100 frames, so lags up to 30 either way stay under half a period and cannot
    // reach a neighbouring peak. Starting at frame 2000 and ending at 20000 keeps i + lag within
    // the 30000 frames read.
    for (int lag = -30; lag <= 30; ++lag) {
        double c = 0;
        for (int i = 2000; i < 20000; ++i)
            c += std::sin(2 * M_PI * 441 * i / kRate) * ours.at(i + lag, 0);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 0);
}

TEST(MovieAudioExtraction, EveryPCMLayoutDecodesAsFfmpegDecodesIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pcm.mov"));
    const QStringList codecs{"pcm_s16be", "pcm_s16le", "pcm_s24le", "pcm_s32be", "pcm_s32le",
                             "pcm_f32be", "pcm_f32le", "pcm_f64be", "pcm_f64le", "pcm_s8", "pcm_u8"};
    QStringList args{"-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*500*t)|0.4*sin(2*PI*700*t):s=44100", "-t", "0.25"};
    // The same source is mapped once per codec, and the stream index in the option ties codecs[i]
    // to output stream i. Below, that index picks both the track and ffmpeg's stream, so the order
    // must stay the same in all three places.
    for (int i = 0; i < codecs.size(); ++i)
        args << "-map" << "0" << QStringLiteral("-c:a:%1").arg(i) << codecs[i];
    ASSERT_TRUE(makeMovie(path, args));
    std::shared_ptr<MovieFile> file = MovieFile::open(path);
    ASSERT_EQ(file->tracks().size(), codecs.size());
    for (int i = 0; i < codecs.size(); ++i) {
        SCOPED_TRACE(codecs[i].toStdString());
        MovieAudioExtraction x({wholeTrack(file, file->tracks()[i])}, file->timeScale());
        EXPECT_EQ(x.streamFormat().channels, 2);
        EXPECT_EQ(x.streamFormat().sampleRate, 44100);
        const Samples ours = readAll(x, 1 << 20, 3000);
        const Samples want = ffmpegDecode(path, i, 2);
        EXPECT_EQ(ours.frames(), want.frames());
        EXPECT_LT(maxDifference(ours, want), 1e-6);
    }
}

// Seeking gives the samples that reading through gives: exactly for PCM (resampled or not), and
// within rounding where the AAC decoder starts over.
TEST_F(MovieAudioExtractionTest, SeekingGivesTheSamplesOfReadingThrough)
{
    struct Case {
        const char* name;
        int track;
        double rate;
        double tolerance;
    };
    // A tolerance of 0 asks for identical samples, which is why the check below is EXPECT_LE: a
    // strict comparison could never pass with it.
    for (const Case& c : {Case{"pcm", 0, 48000, 0}, Case{"aac", 2, 48000, 3e-5}, Case{"resampled pcm", 1, 44100, 0},
                          Case{"resampled aac", 2, 32000, 3e-5}}) {
        SCOPED_TRACE(c.name);
        MovieAudioExtraction x({wholeTrack(file, track(c.track))}, file->timeScale());
        PCMFormat f = x.streamFormat();
        f.sampleRate = c.rate;
        ASSERT_EQ(x.setStreamFormat(f), 0);
        // The step here differs from the 1000 used after each seek, so the samples must not depend
        // on where one read ends and the next begins.
        const Samples through = readAll(x, 1 << 20, 1777);
        EXPECT_NEAR(double(through.frames()), 1.5 * c.rate, 1);
        // The times jump forwards and backwards, each from wherever the previous read stopped. The
        // latest still leaves room for 6000 frames: at 48000, 1.2 s is frame 57600 and the read
        // ends at 63600 of 72000.
        for (double seconds : {0.9, 0.0213, 1.2, 0.5}) {
            SCOPED_TRACE(seconds);
            const int64_t t = int64_t(seconds * file->timeScale());
            ASSERT_EQ(x.setCurrentTime(t), 0);
            EXPECT_EQ(x.currentTime(), t);
            EXPECT_EQ(x.remainingDuration(), file->duration() - t);
            const Samples part = readAll(x, 6000, 1000);
            ASSERT_EQ(part.frames(), 6000);
            // The offset comes from the truncated time t, not from `seconds`, because t is where
            // the extraction really stands. With a time scale of 1000, 0.0213 s becomes 21, which
            // is frame 1008 at 48000, while the untruncated time would give 1022.
            const int64_t offset = rescaleTime(t, file->timeScale(), int64_t(c.rate));
            EXPECT_LE(maxDifference(part, through, offset), c.tolerance);
        }
    }
}

TEST_F(MovieAudioExtractionTest, ResamplingMatchesFfmpegs)
{
    MovieAudioExtraction x({wholeTrack(file, track(0))}, file->timeScale());
    ASSERT_EQ(x.setStreamFormat(format(44100, 1, SampleType::Float32, false)), 0);
    const Samples ours = readAll(x, 1 << 20, 4096);
    const Samples want = ffmpegDecode(path, 0, 1, 44100);
    EXPECT_NEAR(double(ours.frames()), double(want.frames()), 1);
    // A shift of even one output frame would change a 440 Hz tone by far more than this, so the
    // resampler's starting position is checked along with its filtering.
    EXPECT_LT(maxDifference(ours, want), 1e-6);
}

TEST_F(MovieAudioExtractionTest, TheEndIsCompleteAndTimesOutsideAreRefused)
{
    MovieAudioExtraction x({wholeTrack(file, track(0))}, file->timeScale());
    // At 48000 the 0.1 s left is 4800 frames, which the reads below split into 3000 and 1800.
    ASSERT_EQ(x.setCurrentTime(file->duration() - file->timeScale() / 10), 0); // 0.1 s left
    std::vector<float> buf(10000);
    uint8_t* ptrs[1] = {reinterpret_cast<uint8_t*>(buf.data())};
    int64_t n = 3000;
    // It starts as true so that the first fill() has to write false itself.
    bool complete = true;
    ASSERT_EQ(x.fill(&n, ptrs, 1, &complete), 0);
    EXPECT_EQ(n, 3000);
    EXPECT_FALSE(complete);
    // fill() replaced n with the number delivered, so it is set again before each read. The
    // request is larger than what is left, and the short count arrives together with the end flag.
    n = 10000;
    ASSERT_EQ(x.fill(&n, ptrs, 1, &complete), 0);
    EXPECT_EQ(n, 1800);
    EXPECT_TRUE(complete);
    EXPECT_EQ(x.remainingDuration(), 0);
    // Reading again at the end is no error: it succeeds with 0 frames and still reports the end.
    n = 10000;
    ASSERT_EQ(x.fill(&n, ptrs, 1, &complete), 0);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(complete);

    EXPECT_EQ(x.setCurrentTime(-1), -50);
    EXPECT_EQ(x.setCurrentTime(file->duration() + 1), -50);
    // The end itself is a valid position, although nothing is left to read there; one unit later
    // is refused.
    EXPECT_EQ(x.setCurrentTime(file->duration()), 0);
    EXPECT_EQ(x.setStreamFormat(format(48000, 0, SampleType::Float32, false)), -50);
    EXPECT_EQ(x.setStreamFormat(format(0, 2, SampleType::Float32, false)), -50);
    EXPECT_EQ(x.fill(&n, ptrs, 0, &complete), -50) << "fewer buffers than the format has";
}

TEST_F(MovieAudioExtractionTest, FormatChangesMidwayKeepTheTimeAndFollowTheNewFormat)
{
    MovieAudioExtraction x({wholeTrack(file, track(0)), wholeTrack(file, track(2))}, file->timeScale());
    // 24000 frames at 48000 are 0.5 s, hence the expected current time of half the time scale.
    const Samples first = readAll(x, 24000, 4000);
    EXPECT_EQ(x.currentTime(), file->timeScale() / 2);

    const PCMFormat s16 = format(44100, 2, SampleType::Int16, true);
    ASSERT_EQ(x.setStreamFormat(s16), 0);
    EXPECT_EQ(x.streamFormat(), s16);
    EXPECT_EQ(x.currentTime(), file->timeScale() / 2);
    const Samples rest = readAll(x, 1 << 20, 4000);
    // One second of the 1.5 s is left, and it is counted at the new rate, not the old one.
    EXPECT_EQ(rest.frames(), 44100);

    // The same stretch read by a fresh extraction in the new format from the same time.
    MovieAudioExtraction y({wholeTrack(file, track(0)), wholeTrack(file, track(2))}, file->timeScale());
    ASSERT_EQ(y.setStreamFormat(s16), 0);
    ASSERT_EQ(y.setCurrentTime(file->timeScale() / 2), 0);
    // The samples are 16-bit here, where one step is 1 / 32768, about 3e-5. The limit therefore
    // allows a difference of about three steps.
    EXPECT_LT(maxDifference(rest, readAll(y, 1 << 20, 3000)), 1e-4); // AAC restarts its decoder

    // The first half was the float mix of the two tracks.
    Samples want;
    want.channels = 2;
    const Samples a = ffmpegDecode(path, 0, 1), c = ffmpegDecode(path, 2, 2);
    for (int64_t i = 0; i < 24000; ++i)
        for (int ch = 0; ch < 2; ++ch)
            want.data.push_back(a.at(i, 0) + c.at(i, ch));
    EXPECT_LT(maxDifference(first, want), 1e-6);

    // Layouts follow the channel count; a layout for another count is refused.
    QByteArray mono(12, '\0');
    // The low 16 bits of the tag hold the channel count, here 1. The tag fills the first 4 of the
    // layout's 12 bytes and the rest stay zero.
    const uint32_t monoTag = (100u << 16) | 1;
    std::memcpy(mono.data(), &monoTag, 4);
    // The stream still has two channels at this point, so the mono layout does not fit. The same
    // bytes are accepted below, once the format has one channel.
    EXPECT_EQ(x.setChannelLayout(mono), -50);
    // These 8 bytes are shorter than the 12 of a complete layout.
    EXPECT_EQ(x.setChannelLayout(QByteArray(8, '\0')), -50);
    ASSERT_EQ(x.setStreamFormat(format(44100, 1, SampleType::Float32, false)), 0);
    EXPECT_EQ(x.channelLayout(), mono);
    EXPECT_EQ(x.setChannelLayout(mono), 0);
}

// Segments on a timeline: silence before a track starts and between its segments, and the
// source's own edit list (an empty stretch at its start) respected.
TEST_F(MovieAudioExtractionTest, SegmentsAndSourceEditsPlaceTheSamplesOnTheTimeline)
{
    const int32_t ts = file->timeScale();
    const QString copyPath = dir->filePath(QStringLiteral("edited.mov"));
    {
        auto m = MovieFile::open(path, MovieFile::OpenMode::ReadOnly);
        ASSERT_TRUE(m->flatten(copyPath).ok());
    }
    std::shared_ptr<MovieFile> edited = MovieFile::open(copyPath, MovieFile::OpenMode::ReadWrite);
    Track* src = edited->tracks()[0];
    // 0.25 s of nothing before the track's media.
    ASSERT_TRUE(edited->insertEmptyTrackSegment(src, 0, ts / 4).ok());
    // The empty segment pushes the media back by a quarter of a second, so track time ts / 4 now
    // maps to the media's first sample.
    ASSERT_EQ(src->trackTimeToMediaTime(ts / 4), 0);

    // Timeline (scale 1000): 0.5 s of nothing, then track time 0..0.5 s of the edited source
    // (0.25 s empty edit, 0.25 s of sound), a gap of 0.25 s, then source time 1.0..1.25 s.
    SegmentList segs{TrackSegment{edited, src, 0, ts / 2, 500}, TrackSegment{edited, src, ts, ts / 4, 1250}};
    MovieAudioExtraction x({segs}, 1000);
    EXPECT_EQ(x.remainingDuration(), 1500);
    const Samples out = readAll(x, 1 << 20, 3333);
    ASSERT_EQ(out.frames(), 72000);
    // The reference is taken from the original movie, so its frame numbers are media time and are
    // not moved by the empty edit.
    const Samples source = ffmpegDecode(path, 0, 1); // the unedited media
    // Returns the peak level of the range. Zero means exact silence, so gaps have to be written as
    // zeros.
    auto silent = [&](int64_t from, int64_t to) {
        double worst = 0;
        for (int64_t i = from; i < to; ++i)
            worst = std::max(worst, double(std::fabs(out.at(i, 0))));
        return worst;
    };
    auto matches = [&](int64_t from, int64_t to, int64_t sourceFrame) {
        double worst = 0;
        for (int64_t i = from; i < to; ++i)
            worst = std::max(worst, double(std::fabs(out.at(i, 0) - source.at(sourceFrame + i - from, 0))));
        return worst;
    };
    // The first sound comes after the 0.5 s before the segment plus the 0.25 s empty edit inside
    // it: 0.75 * 48000 = 36000.
    EXPECT_EQ(silent(0, 36000), 0);
    EXPECT_LT(matches(36000, 48000, 0), 1e-6);
    EXPECT_EQ(silent(48000, 60000), 0);
    EXPECT_LT(matches(60000, 72000, 48000 - 12000), 1e-6); // track time 1.0 s is media time 0.75 s
    // The peak must be clearly above zero here, so the match above cannot have passed by comparing
    // silence with silence.
    EXPECT_GT(silent(36000, 48000), 0.1);
}

TEST_F(MovieAudioExtractionTest, ADocumentGivesItsEnabledSoundTracks)
{
    VMRError error;
    auto doc = MovieDocument::open(path, &error);
    ASSERT_TRUE(doc) << error.description().toStdString();
    const QList<DocumentTrack*> sound = doc->tracksOfMediaType(MediaType::Sound);
    ASSERT_EQ(sound.size(), 3);
    // ffmpeg enables only the first track of a kind.
    EXPECT_TRUE(sound[0]->isEnabled());
    EXPECT_FALSE(sound[1]->isEnabled());
    // The enabled flags are set before the extraction is built from the document, so they are in
    // place when it picks its tracks. The changes are made in the opened document and not saved,
    // which leaves the shared movie as it was.
    sound[1]->setEnabled(true);
    sound[2]->setEnabled(false);
    MovieAudioExtraction x(*doc);
    EXPECT_EQ(x.timeScale(), doc->timeScale());
    EXPECT_EQ(x.streamFormat().channels, 1); // the AAC track is left out
    const Samples mix = readAll(x, 1 << 20, 4096);
    const Samples a = ffmpegDecode(path, 0, 1), b = ffmpegDecode(path, 1, 1);
    Samples want;
    // Two mono tracks are mixed into one channel, so the reference is their plain sum in the
    // default mono Samples.
    for (int64_t i = 0; i < a.frames(); ++i)
        want.data.push_back(a.at(i, 0) + b.at(i, 0));
    EXPECT_LT(maxDifference(mix, want), 1e-6);
}

} // namespace
