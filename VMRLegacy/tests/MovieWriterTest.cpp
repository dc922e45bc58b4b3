// The recording movie: its file, time scales, tracks, samples and edit bookkeeping, checked
// through what ffprobe and ffmpeg read from the files it writes.

#include "Device.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "VMRMovie.h"
#include "VideoCompressionSession.h"

#include "support/LegacyMovieSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace legacytest;

namespace {

// Returns name and reason as one string, so a single comparison checks both. The template accepts
// any callable without arguments.
template <typename F>
QString raisedName(F f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name() + QStringLiteral(": ") + e.reason();
    }
    return QStringLiteral("(nothing raised)");
}

// Every track shows its whole medium (from its first frame's display time, for reordered
// frames), then the header is written.
void finish(VMRMovie& movie)
{
    // The ASSERT checks below leave this helper but not the calling test, which carries on with a
    // failure already recorded.
    MovieFile* m = movie.qtEditableMovie();
    for (Track* t : m->tracks()) {
        // Edits still open are ended before the medium is inserted. The check skips media whose
        // edits a test has already ended.
        if (movie.mediaBeingEdited(t->media()))
            movie.endEdits(t->media());
        // Sample numbers start at 1. The first sample is decoded at 0, so its display offset is
        // also its display time; starting the edit there avoids a gap at the head of the track.
        MediaSample first;
        ASSERT_TRUE(t->media()->sample(1, &first, 1, false).ok());
        ASSERT_TRUE(m->insertMediaIntoTrack(t, 0, first.displayOffset, t->media()->duration()).ok());
    }
    ASSERT_TRUE(m->updateMovieInStorage().ok());
}

class VMRMovieTest : public testing::Test {
protected:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QTemporaryDir dir;
};

TEST_F(VMRMovieTest, TimeScalesFollowTheFrameRate)
{
    // 29.97 and the rates near 23.976 get scales that hold them exactly, such as 30000 / 1001, and
    // 23.98 falls on the same pair as 23.976. Whole rates use 100 units a frame: 25 gives 2500.
    struct Case {
        double rate;
        long scale;
        int64_t frameDuration;
    } cases[] = {{29.97, 30000, 1001}, {23.976, 23976, 1000}, {23.98, 23976, 1000}, {25, 2500, 100},
                 {30, 3000, 100},      {15, 1500, 100},       {60, 6000, 100}};
    for (const Case& c : cases) {
        // Every rate needs a file of its own, since createNewMovie opens an existing file instead
        // of replacing it.
        const QString p = path(QStringLiteral("rate-%1.mov").arg(c.rate));
        {
            auto movie = VMRMovie::createNewMovie(p, c.rate);
            EXPECT_EQ(movie->timeScale(), c.scale) << c.rate;
            EXPECT_EQ(movie->computedFrameDuration(), c.frameDuration) << c.rate;
            EXPECT_TRUE(QFile::exists(p)) << "the file exists from creation";
        }
        // The movie object has left its scope by now, so this scale is read back from the file.
        EXPECT_EQ(MovieFile::open(p)->timeScale(), c.scale) << "stored for " << c.rate;
    }
    EXPECT_EQ(raisedName([] { VMRMovie::createNewMovie(QString(), 30); }),
              "NoMovieFile: [VMRMovie createNewMovie] called without filename");
}

TEST_F(VMRMovieTest, AnExistingFileIsOpenedNotReplaced)
{
    const QString p = path("existing.mov");
    {
        // The inner scope ends this movie before the same path is opened again, so the five
        // samples found later must come from the file.
        auto movie = VMRMovie::createNewMovie(p, 30);
        writeH264(*movie, 64, 48, 5);
        finish(*movie);
    }
    auto again = VMRMovie::createNewMovie(p, 30);
    ASSERT_NE(again->firstVideoMedia(), nullptr);
    EXPECT_EQ(again->firstVideoMedia()->sampleCount(), 5);
}

// H.264 and AAC through the codec layer: ffprobe reads the codecs, counts and time bases that
// were written, ffmpeg decodes them without a word, and the layer reads the same samples back.
TEST_F(VMRMovieTest, H264AndAACMovieReadsBackAsWritten)
{
    const QString p = path("h264-aac.mov");
    int videoFrames = 0, packets = 0;
    QList<QByteArray> written;
    {
        auto movie = VMRMovie::createNewMovie(p, 30);
        const VideoWriter v = writeH264(*movie, 160, 90, 45);
        const SoundWriter s = writeAACTone(*movie, 1.5, 440);
        videoFrames = v.frames;
        packets = s.packets;
        // The encoded bytes are kept here, before the movie is finished, to be compared one by one
        // with what the reopened file returns.
        for (int n = 1; n <= v.frames; ++n) {
            MediaSample ms;
            ASSERT_TRUE(v.media->sample(n, &ms).ok());
            written << ms.data;
        }
        finish(*movie);
        EXPECT_EQ(movie->frameRate(), 30.0f);
        EXPECT_EQ(movie->naturalSize(), QSizeF(160, 90));
    }
    EXPECT_EQ(videoFrames, 45);
    QString error;
    const QJsonObject info = probe(p, &error);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    // Streams follow the order in which the tracks were written: video first, then sound.
    const QJsonObject video = stream(info, 0), sound = stream(info, 1);
    EXPECT_EQ(video.value("codec_tag_string").toString(), "avc1");
    EXPECT_EQ(video.value("nb_read_frames").toString().toInt(), 45);
    EXPECT_EQ(video.value("time_base").toString(), "1/3000");
    // 45 frames of 100 units at 3000 a second, which is 1.5 s.
    EXPECT_EQ(video.value("duration_ts").toInt(), 4500);
    EXPECT_EQ(video.value("width").toInt(), 160);
    EXPECT_EQ(sound.value("codec_tag_string").toString(), "mp4a");
    EXPECT_EQ(sound.value("time_base").toString(), "1/48000");
    EXPECT_EQ(sound.value("channels").toInt(), 2);
    // An AAC packet here carries 1024 sample frames. 1.5 s is 72000 frames, or about 70.3 packets,
    // so the sound can't end exactly with the video.
    EXPECT_EQ(sound.value("duration_ts").toInt(), packets * 1024);
    EXPECT_TRUE(decodesCleanly(p, &error)) << error.toStdString();

    auto reread = VMRMovie::openMovieForReadWrite(p);
    Media* media = reread->firstVideoMedia();
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(media->sampleCount(), written.size());
    for (int n = 1; n <= written.size(); ++n) {
        MediaSample ms;
        ASSERT_TRUE(media->sample(n, &ms).ok());
        EXPECT_EQ(ms.data, written[n - 1]) << "sample " << n;
    }
    EXPECT_EQ(reread->firstVideoFrameTime(), 0);
    // This is the start of the last frame, not its end: frame 45 begins after 44 frames of 100
    // units, while the track lasts 4500.
    EXPECT_EQ(reread->lastVideoFrameTime(), 44 * 100);
    EXPECT_EQ(reread->firstVideoTrack()->duration(), 4500);
    // Despite its name, videoDuration is compared with the length of the sound track, not with
    // that of the video track.
    EXPECT_EQ(reread->videoDuration().timeValue, reread->qtImmutableMovie()->firstTrack(MediaType::Sound)->duration());
}

// Animation frames and PCM in several tracks at once.
TEST_F(VMRMovieTest, SeveralAnimationAndPCMTracks)
{
    const QString p = path("rle-pcm.mov");
    {
        auto movie = VMRMovie::createNewMovie(p, 25);
        for (int track = 0; track < 2; ++track) {
            Track* t = nullptr;
            Media* m = nullptr;
            movie->newVideoTrack(2500, QSizeF(64, 32), &t, &m);
            VideoCompressionSettings s;
            s.width = 64;
            s.height = 32;
            s.codec = codec::fourCC("rle ");
            s.timeScale = 2500;
            // The callback captures desc by reference, because the description is built from the
            // session and so gets its index after the session exists. It must be set before the
            // first frame is encoded.
            int desc = 0;
            // The session hands over each encoded frame here, and the callback appends it to this
            // track's medium. Frames that depend on others are marked NotSync; a result of 0 means
            // no error.
            VideoCompressionSession session(s, [&](const EncodedSample& e) {
                EXPECT_EQ(movie->addMediaSample(m, e.data.constData(), e.data.size(), e.duration, e.displayOffset(),
                                                desc, 1, e.sync ? 0 : SampleFlag::NotSync),
                          0);
            });
            SampleDescription d = SampleDescription::video(fourCC("rle "), 64, 32, session.formatDescription().compressorName);
            d.extensions = session.sampleDescriptionExtensions();
            desc = m->addSampleDescription(d);
            movie->beginEdits(m);
            // The tracks get 20 and 25 frames, so mixing them up would show in the frame counts
            // below.
            for (int i = 0; i < 20 + 5 * track; ++i) {
                const QByteArray pic = movingPicture(64, 32, i + track);
                // Rows are 64 pixels of 4 bytes. Frame i starts at i * 100, which at 2500 units a
                // second is 25 frames a second.
                session.encodeFrame(reinterpret_cast<const uint8_t*>(pic.constData()), 64 * 4, i * 100, 100);
            }
            // Frames the session still holds are delivered now, while the medium is open for edits
            // and the captured variables are alive.
            session.completeFrames();
        }
        struct Sound {
            int bits;
            bool isFloat;
            bool bigEndian;
        } sounds[] = {{16, false, false}, {24, false, true}, {32, true, false}};
        for (const Sound& s : sounds) {
            Track* t = nullptr;
            Media* m = nullptr;
            movie->newAudioTrack(44100, &t, &m);
            const int desc = m->addSampleDescription(SampleDescription::linearPCM(44100, 2, s.bits, s.isFloat, s.bigEndian));
            movie->beginEdits(m);
            // For two channels this is 4, 6 and 8 bytes at 16, 24 and 32 bits.
            const int bytesPerFrame = 2 * s.bits / 8;
            const QByteArray silence(4410 * bytesPerFrame, '\0');
            // Ten blocks of 4410 frames make 44100, one second, the duration expected of each
            // sound stream below.
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(movie->addMediaSample(m, silence.constData(), silence.size(), 1, 0, desc, 4410, 0), 0);
        }
        finish(*movie);
    }
    QString error;
    const QJsonObject info = probe(p, &error);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    // Tags in track order: two Animation videos, then 16 bit little-endian, 24 bit and 32 bit
    // float sound.
    const char* tags[] = {"rle ", "rle ", "sowt", "in24", "fl32"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(stream(info, i).value("codec_tag_string").toString(), QString::fromLatin1(tags[i])) << i;
    EXPECT_EQ(stream(info, 0).value("nb_read_frames").toString().toInt(), 20);
    EXPECT_EQ(stream(info, 1).value("nb_read_frames").toString().toInt(), 25);
    EXPECT_EQ(stream(info, 1).value("time_base").toString(), "1/2500");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(stream(info, i).value("duration_ts").toInt(), 44100) << i;
        EXPECT_EQ(stream(info, i).value("sample_rate").toString(), "44100") << i;
    }
    EXPECT_TRUE(decodesCleanly(p, &error)) << error.toStdString();
}

TEST_F(VMRMovieTest, SamplesAndEditsBookkeeping)
{
    auto movie = VMRMovie::createNewMovie(path("edits.mov"), 30);
    Track* track = nullptr;
    Media* media = nullptr;
    movie->newAudioTrack(48000, &track, &media);
    const int desc = media->addSampleDescription(SampleDescription::linearPCM(48000, 1, 16, false, false));
    // Four bytes are two frames of 16 bit mono, matching the sample count of 2 in the calls below.
    const char data[4] = {};

    EXPECT_FALSE(movie->mediaBeingEdited(media));
    movie->beginEdits(media);
    EXPECT_TRUE(movie->mediaBeingEdited(media));
    // A key leads back to its medium while that medium is being edited; an unknown key gives null.
    EXPECT_EQ(movie->mediaForKey(movie->keyForMedia(media)), media);
    EXPECT_EQ(movie->mediaForKey(QStringLiteral("12345")), nullptr);

    // No bytes, or bytes with a sample count of 0, counts as success and adds nothing.
    EXPECT_EQ(movie->addMediaSample(media, data, 0, 1, 0, desc, 2, 0), 0);
    EXPECT_EQ(movie->addMediaSample(media, data, 4, 1, 0, desc, 0, 0), 0);
    EXPECT_EQ(media->sampleCount(), 0) << "empty appends leave the movie untouched";
    EXPECT_EQ(movie->addMediaSample(media, data, 4, 1, 0, desc, 2, 0), 0);
    EXPECT_EQ(media->sampleCount(), 2);
    // Failures of the append itself, such as an unknown description, come back as an error code.
    // The null arguments further down raise instead.
    EXPECT_EQ(movie->addMediaSample(media, data, 4, 1, 0, desc + 7, 2, 0), MovieErr::invalidSampleDescIndex);

    movie->endEdits(media);
    EXPECT_FALSE(movie->mediaBeingEdited(media));
    EXPECT_EQ(movie->addMediaSample(media, data, 4, 1, 0, desc, 2, 0), MovieErr::dataNotOpenForWrite)
        << "appending needs begun edits";
    // -1 stands for no frame, since 0 is a valid time for a first frame.
    EXPECT_EQ(movie->firstVideoFrameTime(), -1) << "no video";
    EXPECT_EQ(movie->lastVideoFrameTime(), -1);

    EXPECT_EQ(raisedName([&] { movie->addMediaSample(nullptr, data, 4, 1, 0, desc, 2, 0); }),
              "NoMedia: Cannot add sample to movie, the media is nil");
    EXPECT_EQ(raisedName([&] { movie->addMediaSample(media, nullptr, 4, 1, 0, desc, 2, 0); }),
              "NoMedia: Cannot add sample to movie, the input data is nil");
    // The size is refused if one side is zero, here the width.
    EXPECT_EQ(raisedName([&] { movie->newVideoTrack(3000, QSizeF(0, 10), nullptr, nullptr); }),
              "Movie: Cannot create video track with zero width/height");
    // Only the start of the text is compared, as the error number follows it. The null medium is
    // printed as 0.
    EXPECT_TRUE(raisedName([&] { movie->endEdits(nullptr); }).startsWith("VMRMovie: Unable to end edits on 0, error "));

    movie->disposeMovie();
    EXPECT_FALSE(movie->hasMovie());
    EXPECT_FALSE(movie->mediaBeingEdited(media)) << "dispose forgets the records";
    EXPECT_EQ(movie->qtImmutableMovie()->tracks().size(), 1) << "the file opens again";
}

// The question is answered from the file; while another thread holds the lock it is answered
// YES at once, without waiting for the lock or looking at the file.
TEST_F(VMRMovieTest, CanMovieBeOpenedLooksAtTheFileUnlessTheLockIsBusy)
{
    const QString good = path("good.mov");
    VMRMovie::createNewMovie(good, 30);
    const QString bad = path("bad.mov");
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("this is no movie at all, only some text");
    // Closing writes out the buffered text, so the checks below find it in the file.
    f.close();

    // Both answers are collected while the lock is held elsewhere and compared after its release.
    // Without the release, the later checks on the free lock would get the busy answer too.
    testsupport::LockHeldElsewhere holder(Device::generalQTLock());
    const bool busyAnswer = VMRMovie::canMovieBeOpened(bad);
    const std::optional<bool> busyCheck = VMRMovie::canMovieBeOpenedUnlessLockBusy(bad);
    holder.release();
    EXPECT_TRUE(busyAnswer) << "a busy lock answers YES without looking at the file";
    // An empty optional means unknown, which is distinct from false: the file was looked at and is
    // no movie.
    EXPECT_FALSE(busyCheck.has_value()) << "and the check that must not guess gives no answer";

    EXPECT_FALSE(VMRMovie::canMovieBeOpened(bad));
    EXPECT_EQ(VMRMovie::canMovieBeOpenedUnlessLockBusy(bad), std::optional<bool>(false));
    EXPECT_TRUE(VMRMovie::canMovieBeOpened(QUrl::fromLocalFile(good)));
    EXPECT_FALSE(VMRMovie::canMovieBeOpened(path("missing.mov")));
    {
        // The lock is recursive: the thread that holds it looks at the file.
        std::lock_guard lock(Device::generalQTLock());
        EXPECT_FALSE(VMRMovie::canMovieBeOpened(bad));
    }
}

// A frame asked for past the last video sample decodes that last sample.
TEST_F(VMRMovieTest, DecodesTheFrameAtATimeAndTheLastOnePastTheEnd)
{
    const QString p = path("frames.mov");
    auto movie = VMRMovie::createNewMovie(p, 30);
    Track* t = nullptr;
    Media* m = nullptr;
    movie->newVideoTrack(3000, QSizeF(32, 16), &t, &m);
    const int desc = m->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 32, 16, "Component Video"));
    movie->beginEdits(m);
    // Frame n is grey of luma 40 + 40 n.
    for (int n = 0; n < 4; ++n) {
        // 2vuy stores two pixels in four bytes, in the order Cb, Y, Cr, Y. A chroma of 128 is
        // neutral, so the luma alone sets the grey; 256 such groups fill the frame.
        QByteArray frame;
        for (int i = 0; i < 32 * 16 / 2; ++i)
            frame.append(char(128)).append(char(40 + 40 * n)).append(char(128)).append(char(40 + 40 * n));
        ASSERT_EQ(movie->addMediaSample(m, frame.constData(), frame.size(), 100, 0, desc, 1, 0), 0);
    }
    finish(*movie);
    // Times are in 3000ths and a frame lasts 100. Time 150 falls in frame 1, luma 80; 300 is the
    // start of frame 3, luma 160; 5000 lies far past the end at 400 and still gives 160.
    struct Case {
        int64_t time;
        int luma;
    } cases[] = {{0, 40}, {150, 80}, {300, 160}, {5000, 160}};
    for (const Case& c : cases) {
        auto buffer = movie->cvBufferImageForTime(QTTime{c.time, 3000, 0}, kPixelFormat422YpCbCr8);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), 32);
        EXPECT_EQ(buffer->pixelFormat(), kPixelFormat422YpCbCr8);
        // The base address is read between lock and unlock, and both calls get the same read-only
        // flag.
        buffer->lockBaseAddress(kPixelBufferLockReadOnly);
        const auto* px = static_cast<const uint8_t*>(buffer->baseAddress());
        // Byte 1 is the luma of the first pixel, as byte 0 holds Cb. One step of difference is
        // allowed for rounding in the decoding.
        EXPECT_NEAR(px[1], c.luma, 1) << "time " << c.time;
        buffer->unlockBaseAddress(kPixelBufferLockReadOnly);
    }
    // Time 0 has a frame, so it is the pixel format of 0 that makes the call raise.
    EXPECT_EQ(raisedName([&] { movie->cvBufferImageForTime(QTTime{0, 3000, 0}, 0); }),
              "Format: Bounds is null, or format is nil");
}

} // namespace
