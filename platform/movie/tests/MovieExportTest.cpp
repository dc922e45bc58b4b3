// Exports of movies to the QuickTime H.264 movie and the iPod and iPad MPEG-4 forms, checked
// with ffprobe: codecs, picture sizes, frame counts and durations, progress, cancellation and
// refused settings.

#include "AtomContainer.h"
#include "MovieDocument.h"
#include "MovieExport.h"
#include "MovieExportJob.h"

#include "support/MovieTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace movietest;

namespace {

// Bytes go out most significant first, whatever the machine's own order, so be32(512) gives 00 00
// 02 00. The length is passed to QByteArray because the data holds zero bytes, at which a plain C
// string would end.
QByteArray be32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

// The two-byte sibling of be32(): be16(24) gives 00 18.
QByteArray be16(uint16_t v)
{
    const char b[2] = {char(v >> 8), char(v)};
    return QByteArray(b, 2);
}

// Fourteen bytes: the codec's four characters, a zero word, the 16-bit value 24 and the quality.
// The "short atom" case further down sends just the first four of them and expects a refusal.
QByteArray sptl(FourCC codec, int quality)
{
    return be32(codec) + be32(0) + be16(24) + be32(uint32_t(quality));
}

// The frame rate is 16.16 fixed point in the second word: 15 becomes 15 * 65536 = 983040, or 00 0F
// 00 00. A fraction finer than 1/65536 is cut off by the cast.
QByteArray tprl(double frameRate)
{
    return be32(512) + be32(uint32_t(frameRate * 65536)) + be32(0);
}

// Forty bytes: the rate as a big-endian 64-bit double, then eight 32-bit words. The frame size is
// worked out from the other arguments, so 16 bits in 2 channels make 4 bytes, and it is written
// twice with a 1 between, as one frame makes up a packet.
QByteArray asbd(double rate, FourCC format, uint32_t flags, int channels, int bits)
{
    uint64_t r;
    // Copies the double's bit pattern. A cast would convert the value to a whole number, and
    // reading it through an integer pointer would break the aliasing rules.
    std::memcpy(&r, &rate, 8);
    const int bytesPerFrame = bits / 8 * channels;
    return be32(uint32_t(r >> 32)) + be32(uint32_t(r)) + be32(format) + be32(flags)
        + be32(uint32_t(bytesPerFrame)) + be32(1) + be32(uint32_t(bytesPerFrame)) + be32(uint32_t(channels))
        + be32(uint32_t(bits)) + be32(0);
}

// Packs settings the way exportMovie() takes them: each atom goes directly under the root, in list
// order. Every atom gets the same 1 and 0, and the callers here give a type no more than once per
// container.
QByteArray container(const QList<QPair<FourCC, QByteArray>>& atoms)
{
    AtomContainer c;
    for (const auto& [type, data] : atoms)
        c.insertChild(AtomContainer::kRoot, type, 1, 0, data, nullptr);
    return c.data();
}

// The sound as ffmpeg decodes it: 48 kHz interleaved 16-bit stereo.
QByteArray decodedSound(const QString& path)
{
    const ProcessResult r = run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le",
                                                           "-ac", "2", "-ar", "48000", "-"});
    // A failed decode gives an empty array, which toneLevel() answers with -1. That is below even
    // the lower bound of 0 for the silent frequency, so a failed decode cannot pass as silence.
    return r.exitCode == 0 ? r.out : QByteArray();
}

// Amplitude of a tone in one channel of decodedSound() (Goertzel over one second from a quarter
// second on); full scale is 32768, -1 when the sound is too short.
double toneLevel(const QByteArray& sound, int channel, double frequency)
{
    // The window is one whole second, so a tone of a whole number of hertz completes whole cycles
    // in it (440 Hz makes exactly 440) and does not leak into the level measured at another
    // frequency. The quarter second skipped first is 12000 frames.
    constexpr int kRate = 48000, kStart = kRate / 4;
    const auto* pcm = reinterpret_cast<const int16_t*>(sound.constData());
    // A stereo frame of 16-bit samples is 4 bytes, so at least 60000 frames or 240000 bytes are
    // needed; the two-second exports have about 96000 frames.
    if (sound.size() / 4 < kStart + kRate)
        return -1;
    const double c = 2 * std::cos(2 * M_PI * frequency / kRate);
    double s1 = 0, s2 = 0;
    for (int i = kStart; i < kStart + kRate; ++i) {
        // Samples are interleaved, so frame i has its left value at 2 * i and its right one at 2 *
        // i + 1.
        const double s0 = pcm[2 * i + channel] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The root is the magnitude of the sum over all the frames, which for a sine of amplitude A
    // comes to A * kRate / 2. Scaling by 2 / kRate gives A back, about 4096 for the fixtures'
    // tones.
    return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) * 2 / kRate;
}

// ffprobe writes durations as JSON strings, so the value is read as text first. A missing key
// gives 0, which the duration checks then refuse.
double number(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString().toDouble();
}

// The source movies are shared by the whole suite through fixtures_ and are just read by the
// tests. out_ is new for each test, since gtest builds a fixture object per test, so leftovers()
// sees what that one test has written.
class MovieExportTest : public ::testing::Test {
protected:
    // Recording-like movies, made once: 30 fps video and two mono 48 kHz PCM tracks (440 and
    // 660 Hz), '2vuy' or H.264 with B-frames; and a 720p H.264 one for the device sizes.
    static void SetUpTestSuite()
    {
        fixtures_ = new QTemporaryDir;
        // These arguments must follow the picture's "-i": the maps count inputs in order, with the
        // picture as input 0 and the two sines as 1 and 2.
        const QStringList sound{"-f", "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i", "sine=f=660:r=48000",
                                "-map", "0", "-map", "1", "-map", "2", "-c:a", "pcm_s16le", "-ac", "1",
                                // ffmpeg enables one track per kind unless told; a recording has both.
                                "-disposition:a:0", "default", "-disposition:a:1", "default"};
        // Two seconds at 30 fps make the 60 frames that the tests count.
        make("recording.mov", QStringList{"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30"} + sound
                                  + QStringList{"-t", "2", "-c:v", "rawvideo", "-pix_fmt", "uyvy422"});
        make("h264.mov", QStringList{"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30"} + sound
                             + QStringList{"-t", "2", "-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"});
        // Half a second at 30 fps is 15 frames, and there is no sound, so this movie also covers
        // the export of a picture alone.
        make("hd.mov", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "0.5", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p"});
    }
    static void TearDownTestSuite()
    {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    static void make(const QString& name, const QStringList& args)
    {
        const ProcessResult r = run(QStringLiteral("ffmpeg"), QStringList{"-v", "error"} + args
                                                                  + QStringList{"-y", fixtures_->filePath(name)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }

    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
    // result is null on failure, so callers must check it before they use it.
    static std::unique_ptr<MovieDocument> open(const QString& name)
    {
        VMRError error;
        auto movie = MovieDocument::open(fixtures_->filePath(name), &error);
        EXPECT_TRUE(movie) << error.description().toStdString();
        return movie;
    }

    // Hidden entries and folders are listed too, so a scratch file with a leading dot would be
    // noticed.
    QStringList leftovers() const { return QDir(out_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }

    static QTemporaryDir* fixtures_;
    QTemporaryDir out_;
};

QTemporaryDir* MovieExportTest::fixtures_ = nullptr;

TEST_F(MovieExportTest, RecordingsBecomeH264And420AndAACOfTheSourceLength)
{
    const struct {
        const char* source;
        FourCC type;
        bool listen; // decode the sound and look for both tracks' tones
    } cases[] = {
        {"recording.mov", MovieExport::kQuickTimeMovie, true},
        {"recording.mov", MovieExport::kIPodMovie, true},
        {"recording.mov", MovieExport::kIPadMovie, false},
        {"h264.mov", MovieExport::kQuickTimeMovie, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 to '%2'").arg(c.source, fourCCString(c.type)).toStdString());
        auto movie = open(c.source);
        ASSERT_TRUE(movie);
        // The name depends on the type alone, so the last case writes over the first one's file
        // and also covers an export onto an existing movie.
        const QString path = out_.filePath(QStringLiteral("out-%1.mov").arg(fourCCString(c.type)));
        QList<double> progress;
        const MovieStatus st = MovieExport::exportMovie(*movie, path, c.type, {}, [&](double f) {
            progress.append(f);
            return true;
        });
        ASSERT_TRUE(st.ok()) << st.description().toStdString();
        EXPECT_TRUE(QFileInfo(path).permissions() & QFileDevice::ReadOther) << "readable like any saved file";

        QString error;
        const QJsonObject p = probe(path, &error);
        ASSERT_FALSE(p.isEmpty()) << error.toStdString();
        const QJsonObject v = stream(p, 0), a = stream(p, 1);
        EXPECT_EQ(v.value("codec_name").toString(), "h264");
        EXPECT_EQ(v.value("pix_fmt").toString(), "yuv420p");
        EXPECT_EQ(v.value("width").toInt(), 192);
        EXPECT_EQ(v.value("height").toInt(), 108);
        EXPECT_EQ(v.value("nb_read_frames").toString(), "60");
        // One frame of the source, 1/30 s, is the slack allowed on both tracks; AAC comes in
        // packets of fixed length and need not end exactly at two seconds.
        EXPECT_NEAR(number(v, "duration"), 2.0, 1.0 / 30);
        EXPECT_EQ(a.value("codec_name").toString(), "aac");
        EXPECT_EQ(a.value("channels").toInt(), 2);
        EXPECT_EQ(a.value("sample_rate").toString(), "48000");
        EXPECT_NEAR(number(a, "duration"), 2.0, 1.0 / 30);
        EXPECT_TRUE(stream(p, 2).isEmpty()) << "the two sound tracks are mixed into one";
        if (c.listen) {
            // Both mono tracks (sines of amplitude 4096) in both channels; nothing in between.
            const QByteArray sound = decodedSound(path);
            // The two tones must come out near their 4096, within 3000 to 5000. 550 Hz lies
            // halfway between them and must stay under 100, which shows that the measure tells
            // tones apart and that mixing added nothing there.
            for (const auto& [frequency, low, high] : {std::tuple{440.0, 3000.0, 5000.0}, {660.0, 3000.0, 5000.0},
                                                       {550.0, 0.0, 100.0}}) {
                for (int channel : {0, 1}) {
                    const double level = toneLevel(sound, channel, frequency);
                    EXPECT_GE(level, low) << frequency << " Hz in channel " << channel;
                    EXPECT_LE(level, high) << frequency << " Hz in channel " << channel;
                }
            }
        }

        ASSERT_GE(progress.size(), 10);
        EXPECT_EQ(progress.first(), 0.0);
        EXPECT_EQ(progress.last(), 1.0);
        // Equal neighbours are allowed; the reported fraction may pause but not go back.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
}

// First whole exports of the 720p movie, with the size, profile and frame count read back from the
// file, then the size arithmetic alone on shapes for which there is no fixture.
TEST_F(MovieExportTest, DevicePicturesFitTheirLargestSizeKeepingTheAspect)
{
    const struct {
        FourCC type;
        int width, height;
        const char* profile;
    } cases[] = {
        {MovieExport::kIPodMovie, 640, 360, "Constrained Baseline"},
        {MovieExport::kIPadMovie, 1280, 720, "Main"},
    };
    auto movie = open("hd.mov");
    ASSERT_TRUE(movie);
    for (const auto& c : cases) {
        SCOPED_TRACE(fourCCString(c.type).toStdString());
        const QString path = out_.filePath(QStringLiteral("hd-%1.m4v").arg(fourCCString(c.type)));
        // An empty callback is accepted: the export then runs without reporting.
        const MovieStatus st = MovieExport::exportMovie(*movie, path, c.type, {}, {});
        ASSERT_TRUE(st.ok()) << st.description().toStdString();
        const QJsonObject v = stream(probe(path), 0);
        EXPECT_EQ(v.value("width").toInt(), c.width);
        EXPECT_EQ(v.value("height").toInt(), c.height);
        EXPECT_EQ(v.value("profile").toString(), c.profile);
        EXPECT_EQ(v.value("nb_read_frames").toString(), "15");
    }

    // 720x480 in 640x480 is limited by its width: 480 * 640 / 720 is 426.67, giving 426. 480x640
    // is limited by its height: the factor 0.75 gives 360x480. The default QSize of the last row
    // is invalid and stands for no box, so 641x361 is just brought down to even numbers.
    const struct {
        QSize source, box, fitted;
    } sizes[] = {
        {{1920, 1080}, {1280, 720}, {1280, 720}},
        {{720, 480}, {640, 480}, {640, 426}},
        {{480, 640}, {640, 480}, {360, 480}},
        {{320, 240}, {1280, 720}, {320, 240}}, // never enlarged
        {{641, 361}, {}, {640, 360}},          // even sizes only
    };
    for (const auto& s : sizes)
        EXPECT_EQ(MovieExportJob::fitSize(s.source, s.box), s.fitted) << s.source.width() << "x" << s.source.height();
}

TEST_F(MovieExportTest, QuickTimeSettingsChooseCodecFrameRateAndSoundFormat)
{
    auto movie = open("recording.mov");
    ASSERT_TRUE(movie);
    // Photo-JPEG at 15 fps, 16-bit big-endian stereo PCM at 44.1 kHz.
    const QByteArray settings = container({{fourCC("sptl"), sptl(fourCC("jpeg"), 512)},
                                           {fourCC("tprl"), tprl(15)},
                                           {fourCC("asbd"), asbd(44100, fourCC("lpcm"), 2 | 4 | 8, 2, 16)}});
    const QString path = out_.filePath(QStringLiteral("jpeg.mov"));
    const MovieStatus st = MovieExport::exportMovie(*movie, path, MovieExport::kQuickTimeMovie, settings, {});
    ASSERT_TRUE(st.ok()) << st.description().toStdString();
    QString error;
    const QJsonObject p = probe(path, &error);
    ASSERT_FALSE(p.isEmpty()) << error.toStdString();
    const QJsonObject v = stream(p, 0), a = stream(p, 1);
    EXPECT_EQ(v.value("codec_name").toString(), "mjpeg");
    // Two seconds at 15 fps: half of the source's 60 pictures are left out while the duration
    // stays, with one frame of the new rate as slack.
    EXPECT_EQ(v.value("nb_read_frames").toString(), "30");
    EXPECT_NEAR(number(v, "duration"), 2.0, 1.0 / 15);
    EXPECT_EQ(a.value("codec_name").toString(), "pcm_s16be");
    EXPECT_EQ(a.value("sample_rate").toString(), "44100");
    EXPECT_EQ(a.value("channels").toInt(), 2);
    EXPECT_NEAR(number(a, "duration"), 2.0, 1.0 / 30);
}

TEST_F(MovieExportTest, UnusableTypesAndSettingsAreParamErrAndWriteNothing)
{
    auto movie = open("recording.mov");
    ASSERT_TRUE(movie);
    // Each row has one thing wrong: the unknown type comes with empty settings, and the bad
    // settings come with a type that exports elsewhere. A paramErr can thus be put down to the
    // thing named.
    const struct {
        const char* what;
        FourCC type;
        QByteArray settings;
    } cases[] = {
        {"unknown type", fourCC("AVI "), {}},
        {"codec we cannot encode", MovieExport::kQuickTimeMovie, container({{fourCC("sptl"), sptl(fourCC("cvid"), 512)}})},
        {"sound format we cannot encode", MovieExport::kQuickTimeMovie,
         container({{fourCC("asbd"), asbd(44100, fourCC("alac"), 0, 2, 16)}})},
        {"short atom", MovieExport::kQuickTimeMovie, container({{fourCC("sptl"), be32(fourCC("avc1"))}})},
        {"not a container", MovieExport::kQuickTimeMovie, QByteArray("settings")},
    };
    // One path serves every case, since none of them may create it; leftovers() is checked after
    // each, so a file left by one case is not blamed on the next.
    const QString path = out_.filePath(QStringLiteral("refused.mov"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays false when the settings are checked before any work is reported, so a caller sees
        // no progress for an export that cannot start.
        bool called = false;
        const MovieStatus st = MovieExport::exportMovie(*movie, path, c.type, c.settings, [&](double) {
            called = true;
            return true;
        });
        EXPECT_EQ(st.code, MovieErr::paramErr) << st.description().toStdString();
        EXPECT_TRUE(st.message.contains(path)) << st.message.toStdString();
        EXPECT_FALSE(called);
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    }
}

TEST_F(MovieExportTest, CancellingLeavesNoPartialFileAndKeepsTheOldOne)
{
    auto movie = open("recording.mov");
    ASSERT_TRUE(movie);
    const QString path = out_.filePath(QStringLiteral("cancelled.mov"));
    // Two types are tried, so that cancelling is checked for a device movie as well as for the
    // QuickTime one.
    for (FourCC type : {MovieExport::kQuickTimeMovie, MovieExport::kIPodMovie}) {
        SCOPED_TRACE(fourCCString(type).toStdString());
        {
            // Written afresh for each type. The inner block closes the file, so its bytes are on
            // disk before the export looks at the path.
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old movie");
        }
        int calls = 0;
        double last = 0;
        const MovieStatus st = MovieExport::exportMovie(*movie, path, type, {}, [&](double f) {
            ++calls;
            last = f;
            // Answers stop at the first fraction of 0.3 or more. last keeps the latest fraction
            // seen, so the bounds below show both that the export got that far and that it did not
            // run on to half.
            return f < 0.3;
        });
        EXPECT_EQ(st.code, MovieErr::userCanceledErr) << st.description().toStdString();
        EXPECT_TRUE(st.message.contains(path));
        EXPECT_GE(last, 0.3);
        EXPECT_LT(last, 0.5) << "no progress after the answer to stop";
        // The old file must be the one entry left: a partial export under another name would show
        // here, and one under the same name in the content check below.
        EXPECT_EQ(leftovers(), QStringList{"cancelled.mov"});
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), "old movie");
    }
}

} // namespace

TEST_F(MovieExportTest, PicturesPlacedLaterInTheMovieStayWhereTheyWere)
{
    // An empty movie in its own time scale with the recording's picture placed one second in.
    auto source = open("recording.mov");
    ASSERT_TRUE(source);
    // The movie counts 1000 units a second, so the last argument of the insertion, 1000, is one
    // second. The range of the picture is given in the source's own scale, which is why that scale
    // is passed along.
    auto movie = MovieDocument::empty(1000);
    movie->setEditable(true);
    const DocumentTrack* video = source->tracksOfMediaType(MediaType::Video).first();
    ASSERT_TRUE(movie->insertSegmentOfTrack(video, video->rangeStart(), video->rangeDuration(), source->timeScale(), 1000));

    const QString path = out_.filePath(QStringLiteral("later.mov"));
    const MovieStatus st = MovieExport::exportMovie(*movie, path, MovieExport::kQuickTimeMovie, {}, [](double) { return true; });
    ASSERT_TRUE(st.ok()) << st.description().toStdString();
    const ProcessResult r = run(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                            "frame=pts_time", "-of", "csv=p=0", path});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList times = QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
    // Still the 60 pictures of the recording: the empty second in front must not be filled with
    // extra frames.
    ASSERT_EQ(times.size(), 60);
    // A frame's line may carry a side-data column after the time.
    EXPECT_NEAR(times.first().section(u',', 0, 0).toDouble(), 1.0, 0.01) << "the first picture shows at one second";
    // Sixty pictures have 59 steps between them, so the last one starts at 1 + 59 / 30 = 2.967
    // seconds.
    EXPECT_NEAR(times.last().section(u',', 0, 0).toDouble(), 1.0 + 59.0 / 30, 0.01);
}
