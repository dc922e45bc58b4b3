// Movie and track helpers: frame rate, time codes, audio formats and summaries, codec names, the
// last video sample and stretching it to the movie's end.

#include "QTMovie+VMRLeopardAdditions.h"
#include "QTMovie+VMR_Additions.h"
#include "QTTrack+MVR_Additions.h"
#include "VMRException.h"

#include "support/LegacyMovieSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace legacytest;
using namespace QTMovieVMRAdditions;

namespace {

// The fixture starts each test with a 2 s movie holding one video track. The movie counts 600
// units a second and the video medium 3000, so a frame of 100 media units takes 20 movie units,
// and the 60 frames end at 1200 in movie time.
class MovieHelpersTest : public testing::Test {
protected:
    void SetUp() override
    {
        movie = MovieFile::create(QDir(dir.path()).filePath("helpers.mov"), 600);
        video = movie->newTrack(MediaType::Video, 3000, QSizeF(32, 16));
        const int vd = video->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 32, 16));
        ASSERT_TRUE(movie->beginEdits(video->media()).ok());
        // 2vuy stores two bytes for each pixel, so a 32 by 16 frame is 1024 bytes. Each sample
        // reuses the same bytes, because these tests look at times and counts, not at pictures.
        const QByteArray frame(32 * 16 * 2, '\x80');
        // 30 frames a second, 2 s.
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(movie->addMediaSample(video->media(), frame.constData(), frame.size(), 100, 0, vd, 1, 0).ok());
        // Adding samples fills the medium alone; this edit makes the track show them. The range is
        // given in media units: 60 * 100 = 6000.
        ASSERT_TRUE(movie->insertMediaIntoTrack(video, 0, 0, video->media()->duration()).ok());
    }

    // Appends one block of silence per second, with 48000 samples of duration 1 each, and shows
    // the whole medium in the track. The checks are EXPECT because gtest's ASSERT macros return
    // without a value and so can't be used in a function that returns one.
    Track* addPCM(int seconds, int bits, bool isFloat)
    {
        Track* t = movie->newTrack(MediaType::Sound, 48000, {}, 1.0);
        const int d = t->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, bits, isFloat, false));
        EXPECT_TRUE(movie->beginEdits(t->media()).ok());
        // One second of interleaved stereo: 192000 bytes at 16 bits, 384000 at 32.
        const QByteArray data(48000 * 2 * bits / 8, '\0');
        for (int s = 0; s < seconds; ++s)
            EXPECT_TRUE(movie->addMediaSample(t->media(), data.constData(), data.size(), 1, 0, d, 48000, 0).ok());
        EXPECT_TRUE(movie->insertMediaIntoTrack(t, 0, 0, t->media()->duration()).ok());
        return t;
    }

    // Members are destroyed in reverse order, so the movie goes before the directory that holds
    // its file. Keep dir declared first.
    QTemporaryDir dir;
    std::unique_ptr<MovieFile> movie;
    Track* video = nullptr;
};

TEST_F(MovieHelpersTest, FrameRateAndSize)
{
    // 60 frames in 2 s give exactly 30. A null movie is answered with a rate of 0, not with an
    // exception.
    EXPECT_EQ(frameRate(movie.get()), 30.0f);
    EXPECT_EQ(frameRate(nullptr), 0.0f);
    EXPECT_EQ(videoFrameSize(movie.get()), QSizeF(32, 16));
}

TEST(SynthesizedTimeCode, FramesCountFromZero)
{
    // 3661 s is 1 h, 1 min and 1 s. The frame number is cut off, not rounded: 599/600 s at 30
    // frames is 29.95 and reads 29. A time scale of 0 gives all zeros, and hours run on past 24.
    struct Case {
        float fps;
        QTTime time;
        const char* text;
    } cases[] = {
        {30, {3661 * 600, 600, 0}, "01:01:01:00"},
        {25, {3661 * 600, 600, 0}, "01:01:01:00"},
        {29.97f, {3661 * 600, 600, 0}, "01:01:01:00"},
        {30, {300, 600, 0}, "00:00:00:15"},
        {29.97f, {599, 600, 0}, "00:00:00:29"}, // the rate rounds up to 30
        {30, {0, 600, 0}, "00:00:00:00"},
        {30, {12345, 0, 0}, "00:00:00:00"},
        {30, {int64_t(100) * 3600 * 600, 600, 0}, "100:00:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(synthesizeTimeCodeForCurrentTime(c.fps, c.time), QString::fromLatin1(c.text)) << c.text;
}

TEST_F(MovieHelpersTest, TimeCodeOfTheTimeCodeTrack)
{
    // A null string, not a text of zeros, says that there is no time code.
    EXPECT_TRUE(timeCodeForCurrentTime(movie.get(), 0).isNull()) << "no time-code track";
    // The start is a frame count at 30 a second, and "at" is movie time in 600ths. So 30 * 3600
    // frames is one hour, and 300 units add 15 frames. In the last case 25 h fits in 32 bits as
    // 2700000 frames.
    struct Case {
        uint32_t flags;
        int32_t start;
        int64_t at;
        const char* text;
    } cases[] = {
        {0, 30 * 3600, 300, "01:00:00:15"},                            // 1 h, then half a second
        {TimeCodeFlag::DropFrame, 1800, 0, "00:01:00;02"},             // 1800 frames in, 29.97 drops 0 and 1
        {TimeCodeFlag::Max24Hour, 30 * 3600 * 25, 0, "01:00:00:00"},   // 25 h wraps
    };
    for (const Case& c : cases) {
        // Each case gets its own track and disposes of it at the end, so the lookup by movie finds
        // the current case's track and not one left by an earlier case.
        Track* tc = movie->newTrack(MediaType::TimeCode, 3000);
        const int d = tc->media()->addSampleDescription(SampleDescription::timeCode(3000, 100, 30, c.flags));
        ASSERT_TRUE(movie->beginEdits(tc->media()).ok());
        // A time-code sample is a single 32 bit frame number in big-endian order, hence the size
        // of 4. The sample lasts 6000 units at 3000 a second, as long as the video.
        const int32_t be = qToBigEndian(c.start);
        ASSERT_TRUE(movie->addMediaSample(tc->media(), &be, 4, 6000, 0, d, 1, 0).ok());
        ASSERT_TRUE(movie->insertMediaIntoTrack(tc, 0, 0, 6000).ok());
        EXPECT_EQ(getTimeCodeMediaHandler(movie.get()), tc);
        EXPECT_EQ(timeCodeForCurrentTime(movie.get(), c.at), QString::fromLatin1(c.text));
        ASSERT_TRUE(movie->disposeTrack(tc).ok());
    }
}

TEST_F(MovieHelpersTest, AudioFormatsAndTheirSummary)
{
    // These two checks must come before addPCM: they cover a track that has no sound and a movie
    // without any sound track.
    EXPECT_EQ(QTTrackMVRAdditions::numberOfAudioChannels(video), 0u);
    EXPECT_EQ(QTMovieVMRLeopardAdditions::fullAudioSummary(movie.get()), "");
    Track* pcm16 = addPCM(1, 16, false);
    addPCM(1, 32, true);
    AudioStreamBasicDescription f;
    ASSERT_TRUE(QTTrackMVRAdditions::fillInAudioStreamBasicDescription(pcm16, &f));
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(f.mSampleRate, 48000);
    // Two channels of 16 bits make 4 bytes a frame.
    EXPECT_EQ(f.mBytesPerFrame, 4u);
    EXPECT_EQ(f.mBitsPerChannel, 16u);
    EXPECT_EQ(QTTrackMVRAdditions::numberOfAudioChannels(pcm16), 2u);
    // The summary has one entry for each sound track, in the order the tracks were added, joined
    // by a comma and a space.
    EXPECT_EQ(QTMovieVMRLeopardAdditions::fullAudioSummary(movie.get()),
              "Linear PCM, 16 bit little-endian signed integer, 2 channels, 48000 Hz, "
              "Linear PCM, 32 bit little-endian float, 2 channels, 48000 Hz");
}

TEST(ComponentNames, InstalledCodecsByTypeAndSubtype)
{
    EXPECT_EQ(getComponentName(kCompressorComponentType, fourCC("avc1"), kAppleManufacturer), "H.264");
    // This variant takes the codes as text. The space in "rle " belongs to the code, which needs
    // four characters.
    EXPECT_EQ(getComponentNameFromString("imdc", "rle ", "appl"), "Animation");
    EXPECT_TRUE(getComponentName(kCompressorComponentType, fourCC("zzzz"), 0).isNull());
    // The subtype exists, as the first check shows, but the manufacturer has to match too.
    EXPECT_TRUE(getComponentName(kCompressorComponentType, fourCC("avc1"), fourCC("xxxx")).isNull());
}

// The video ends at 2 s, the sound at 3 s: the last frame is stretched to 2 units past 3 s.
TEST_F(MovieHelpersTest, ExtendVideoToEndStretchesTheLastFrame)
{
    addPCM(3, 16, false);
    ASSERT_TRUE(movie->updateMovieInStorage().ok());
    // The range covers the whole video. Frame 59 starts at 59 * 20 = 1180 and ends at 1200.
    const QTTimeRange last = getLastVideoSampleTimeFor(movie.get(), video, QTTimeRange{{0, 600, 0}, {1200, 600, 0}});
    EXPECT_EQ(last.time.timeValue, 59 * 20);
    EXPECT_EQ(last.duration.timeValue, 20);
    // Taken after the movie has been stored, so the difference below counts just the writes of
    // extendVideoToEnd.
    const int64_t writes = movie->headerWriteCount();
    extendVideoToEnd(movie.get());
    // The sound ends at 3 * 600 = 1800. With the sample count still at 60, the extra length can
    // come only from the edit.
    EXPECT_EQ(video->duration(), 1800 + 2);
    EXPECT_EQ(movie->headerWriteCount(), writes + 1);
    EXPECT_EQ(video->media()->sampleCount(), 60) << "no sample added";

    extendVideoToEnd(movie.get()); // the video reaches the end now
    EXPECT_EQ(movie->headerWriteCount(), writes + 1) << "nothing changed, nothing written";

    QString error;
    const QJsonObject info = probe(movie->path(), &error, false);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    // The tolerance of 0.01 s leaves room for the 2 extra units, about 0.003 s.
    EXPECT_NEAR(info.value("format").toObject().value("duration").toString().toDouble(), 3.0, 0.01);

    // A track without samples has no last sample to report, so the call raises instead of
    // returning an empty range.
    Track* empty = movie->newTrack(MediaType::Video, 600, QSizeF(8, 8));
    try {
        getLastVideoSampleTimeFor(movie.get(), empty, QTTimeRange{{0, 600, 0}, {600, 600, 0}});
        ADD_FAILURE() << "nothing raised";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "QTKitVMRAdditions");
    }
}

TEST(OpenThreadSafe, OpensFromAnyThreadAndReportsFailures)
{
    QTemporaryDir dir;
    const QString good = QDir(dir.path()).filePath("good.mov");
    // The returned movie is dropped at once; what the test needs is the file left on disk.
    MovieFile::create(good);
    std::unique_ptr<MovieFile> opened;
    // The thread is joined before the result is read, and the lambda's references to locals stay
    // valid for as long as it runs.
    std::thread([&] { opened = openThreadSafe(good, nullptr); }).join();
    EXPECT_TRUE(opened);
    // The error pointer decides how a missing file is reported: with null the result is empty,
    // with a VMRError the call fills it and raises, as the next step shows.
    EXPECT_FALSE(openThreadSafe(QDir(dir.path()).filePath("missing.mov"), nullptr));
    VMRError error;
    try {
        openThreadSafe(QDir(dir.path()).filePath("missing.mov"), &error);
        ADD_FAILURE() << "nothing raised";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "Server");
        EXPECT_TRUE(e.reason().startsWith("Unable to setup the QTMovie, ")) << e.reason().toStdString();
    }
    EXPECT_EQ(error.code, MovieErr::fnfErr);
    try {
        // A null name raises even without an error pointer, unlike the missing file above.
        openThreadSafe(QString(), nullptr);
        ADD_FAILURE() << "nothing raised";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name() + ": " + e.reason(), "QTKitAdditions: Cannot open movie with a nil name");
    }
}

} // namespace
