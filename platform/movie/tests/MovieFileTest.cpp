// Movies written with several tracks, checked the way a user's player reads them (ffprobe,
// ffmpeg) and read back through the layer.

#include "MovieFile.h"
#include "VMRException.h"

#include "support/MovieTestSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <sys/stat.h>

using namespace movietest;

namespace {

constexpr int kMovieScale = 3000; // 30 frames per second at 100 units each

// What a test wrote to one track, kept so that the file can be compared with it call by call. One
// call covers samplesPerCall * durationPerSample units of the medium: 1600 * 1 at 48 kHz is 1/30
// s, as is 1 * 100 at 3000. The track belongs to its MovieFile, so the pointer is good while that
// object lives.
struct TrackPlan {
    Track* track = nullptr;
    int desc = 0;
    QList<QByteArray> samples; // what each addMediaSample call wrote
    int64_t samplesPerCall = 1;
    int64_t durationPerSample = 1;
};

// Appends one payload to a track, as a recorder does.
void append(MovieFile& m, TrackPlan& p, const QByteArray& payload, uint32_t flags = 0)
{
    // A failed assertion returns from this helper before the payload is noted, so samples lists
    // just what the movie accepted.
    ASSERT_TRUE(m.addMediaSample(p.track->media(), payload.constData(), payload.size(), p.durationPerSample, 0,
                                 p.desc, p.samplesPerCall, flags)
                    .ok());
    p.samples.append(payload);
}
// What a checkpoint does: the track shows its whole medium.
void showWhole(MovieFile& m, Track* t)
{
    // The old segment is deleted before the whole medium is inserted, or each checkpoint would
    // show the earlier samples once more. On a track that shows nothing yet the deletion has zero
    // length and must still succeed. Edits begin again at the end because appends are refused with
    // dataNotOpenForWrite without it.
    ASSERT_TRUE(m.endEdits(t->media()).ok());
    ASSERT_TRUE(m.deleteTrackSegment(t, 0, t->duration()).ok());
    ASSERT_TRUE(m.insertMediaIntoTrack(t, 0, 0, t->media()->duration()).ok());
    ASSERT_TRUE(m.beginEdits(t->media()).ok());
}
// A recording's two tracks, their edits begun: 2vuy pictures of 100 units at the movie's scale,
// two-channel PCM appended 1600 frames at a time.
void addRecordingTracks(MovieFile& m, TrackPlan* video, TrackPlan* sound)
{
    video->track = m.newTrack(MediaType::Video, kMovieScale, QSizeF(32, 18));
    video->desc = video->track->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 32, 18));
    video->durationPerSample = 100;
    sound->track = m.newTrack(MediaType::Sound, 48000, {}, 1.0);
    sound->desc = sound->track->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, true));
    // 1600 frames at 48 kHz last as long as one picture of 100 units at 3000, namely 1/30 s, so
    // one append to each track keeps the two level.
    sound->samplesPerCall = 1600;
    for (TrackPlan* p : {video, sound})
        ASSERT_TRUE(m.beginEdits(p->track->media()).ok());
}
// Each test has its own folder, removed with the fixture, so tests may use the same file names and
// can count the files in it.
class MovieFileTest : public ::testing::Test {
protected:
    QString file(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

// Two video tracks, three PCM sound tracks in different layouts and a time code track.
struct RichMovie {
    TrackPlan video1, video2, twos, in24le, lpcm, tc;
    // The order is that in which buildRichMovie() makes the tracks, and the tests use it as the
    // track and stream index. The pointers lead into this object, so it must outlive the list.
    QList<TrackPlan*> all() { return {&video1, &video2, &twos, &in24le, &lpcm, &tc}; }
};

// Makes one second of all six tracks, with the given number of headers written on the way. On
// return the tracks show their whole media and edits are still begun, but the last state is not in
// the file until the caller calls updateMovieInStorage() or close(). checkpoints may be 0 for none
// and must not exceed 30, where the interval would become zero.
void buildRichMovie(MovieFile& m, RichMovie& r, int checkpoints)
{
    // The accented letter shows whether text outside ASCII survives, both in ffprobe's title and
    // when read back.
    m.setMetadata({{QStringLiteral("\u00A9nam"), QStringLiteral("Caf\u00E9 test")},
                   {QStringLiteral("\u00A9cmt"), QStringLiteral("written by the tests")}});
    r.video1.track = m.newTrack(MediaType::Video, kMovieScale, QSizeF(64, 36));
    r.video1.desc = r.video1.track->media()->addSampleDescription(
        SampleDescription::video(fourCC("2vuy"), 64, 36, QStringLiteral("Component Video")));
    r.video1.durationPerSample = 100;

    // The medium has its own scale, unlike the movie's 3000: 40 units of 600 are 1/15 s, so 15
    // samples fill the same second as the 30 of the first track.
    r.video2.track = m.newTrack(MediaType::Video, 600, QSizeF(32, 18));
    SampleDescription d2 = SampleDescription::video(fourCC("2vuy"), 32, 18);
    d2.extensions = SampleDescription::colrNclc(1, 1, 1) + SampleDescription::pasp(1, 1) +
                    SampleDescription::fiel(1, 0);
    r.video2.desc = r.video2.track->media()->addSampleDescription(d2);
    r.video2.durationPerSample = 40; // 15 frames per second
    r.video2.track->setLayer(-1);
    // The matrix moves the picture 16 right and 8 down. With the layer of -1 above it gives the
    // read-back test values that differ from those of a plain track.
    r.video2.track->setMatrix(MovieMatrix{1, 0, 0, 0, 1, 0, 16, 8, 1});

    r.twos.track = m.newTrack(MediaType::Sound, 48000, {}, 1.0);
    r.twos.desc = r.twos.track->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, true));
    r.twos.samplesPerCall = 1600;
    r.twos.track->media()->setLanguageCode(QStringLiteral("deu"));

    r.in24le.track = m.newTrack(MediaType::Sound, 44100, {}, 0.5);
    r.in24le.desc = r.in24le.track->media()->addSampleDescription(SampleDescription::linearPCM(44100, 1, 24, false, false));
    // A thirtieth of a second at 44.1 kHz: 44100 / 30 = 1470 frames.
    r.in24le.samplesPerCall = 1470;

    r.lpcm.track = m.newTrack(MediaType::Sound, 48000, {}, 1.0);
    SampleDescription six = SampleDescription::linearPCM(48000, 6, 32, true, false);
    six.extensions = SampleDescription::channelLayout((121u << 16) | 6); // 5.1 (L R C LFE Ls Rs)
    r.lpcm.desc = r.lpcm.track->media()->addSampleDescription(six);
    // Appended on every second round, so 15 * 800 = 12000 frames or a quarter of a second: this
    // track ends well before the others.
    r.lpcm.samplesPerCall = 800;

    r.tc.track = m.newTrack(MediaType::TimeCode, kMovieScale);
    r.tc.desc = r.tc.track->media()->addSampleDescription(
        SampleDescription::timeCode(kMovieScale, 100, 30, TimeCodeFlag::Max24Hour, QStringLiteral("reel 1")));
    // The reference ties the time code to the first picture track, where ffprobe reports it as
    // that stream's timecode tag.
    r.video1.track->addReference(fourCC("tmcd"), r.tc.track);

    // Edits must be begun on every medium before its first append.
    for (TrackPlan* p : r.all())
        ASSERT_TRUE(m.beginEdits(p->track->media()).ok());
    const int frames = 30;
    for (int n = 0; n < frames; ++n) {
        append(m, r.video1, uyvyFrame(64, 36, n));
        // The seed starts at 1000, apart from the first track's 0 to 29, so that pictures of the
        // two tracks cannot be mistaken for each other.
        if (n % 2 == 0)
            append(m, r.video2, uyvyFrame(32, 18, 1000 + n));
        append(m, r.twos, pcmFrames(1600, 2, 2, n));
        append(m, r.in24le, pcmFrames(1470, 1, 3, n));
        if (n % 2 == 0)
            append(m, r.lpcm, pcmFrames(800, 6, 4, n));
        if (n == 0) {
            // One time code sample covering the whole movie: frame number 3600 * 30 (01:00:00:00).
            const QByteArray tc = QByteArray::fromHex("0001a5e0");
            // 100 * 30 = 3000 units, the whole second, although the pictures it covers are not
            // written yet. It goes in on the first round so that every track has a sample by the
            // first checkpoint.
            r.tc.durationPerSample = 100 * frames;
            append(m, r.tc, tc);
        }
        // With 3 checkpoints the interval is 10, so headers are written after rounds 9, 19 and 29;
        // with 2 it is 15, after rounds 14 and 29.
        if (checkpoints > 0 && (n + 1) % (frames / checkpoints) == 0) {
            for (TrackPlan* p : r.all())
                showWhole(m, p->track);
            ASSERT_TRUE(m.updateMovieInStorage().ok());
        }
    }
    // Needed when no checkpoint fell on the last round; after one that did, it sets the same
    // segments again.
    for (TrackPlan* p : r.all())
        showWhole(m, p->track);
}

TEST_F(MovieFileTest, SeveralTracksOpenInFfprobeWithTheirTagsCountsAndDurations)
{
    const QString path = file(QStringLiteral("rich.mov"));
    RichMovie r;
    {
        // The block ends the writer's life before ffprobe reads the file, so the probe sees what a
        // closed movie leaves behind.
        auto m = MovieFile::create(path, kMovieScale);
        buildRichMovie(*m, r, 3);
        ASSERT_TRUE(m->close().ok());
    }
    QString error;
    const QJsonObject p = probe(path, &error);
    ASSERT_FALSE(p.isEmpty()) << error.toStdString();
    ASSERT_EQ(p.value("streams").toArray().size(), 6);

    struct Expect {
        int index;
        const char* codec;
        const char* tag;
        const char* timeBase;
        int frames;      // video: decoded frames; -1 when not checked
        int durationTs;  // stream duration in its time base
        int sampleRate;  // sound only
        int channels;
    };
    // Each duration is in the track's own units. The six-channel track gives 12000 because it
    // holds a quarter of a second; the others fill the whole one. The time code row has no codec
    // name, so that check is passed over.
    const Expect expect[] = {
        {0, "rawvideo", "2vuy", "1/3000", 30, 3000, 0, 0},
        {1, "rawvideo", "2vuy", "1/600", 15, 600, 0, 0},
        {2, "pcm_s16be", "twos", "1/48000", -1, 48000, 48000, 2},
        {3, "pcm_s24le", "in24", "1/44100", -1, 44100, 44100, 1},
        {4, "pcm_f32le", "lpcm", "1/48000", -1, 12000, 48000, 6},
        {5, "", "tmcd", "1/3000", -1, 3000, 0, 0},
    };
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.index);
        const QJsonObject s = stream(p, e.index);
        if (*e.codec) {
            EXPECT_EQ(s.value("codec_name").toString(), QString::fromLatin1(e.codec));
        }
        EXPECT_EQ(s.value("codec_tag_string").toString(), QString::fromLatin1(e.tag));
        EXPECT_EQ(s.value("time_base").toString(), QString::fromLatin1(e.timeBase));
        EXPECT_EQ(s.value("duration_ts").toInt(), e.durationTs);
        // Frames are compared for pictures alone. The sound rows and the time code row hold -1, as
        // how many packets a reader makes of PCM is its own affair.
        if (e.frames >= 0) {
            EXPECT_EQ(s.value("nb_read_frames").toString().toInt(), e.frames);
        }
        if (e.sampleRate) {
            EXPECT_EQ(s.value("sample_rate").toString().toInt(), e.sampleRate);
            EXPECT_EQ(s.value("channels").toInt(), e.channels);
        }
    }
    EXPECT_EQ(stream(p, 0).value("tags").toObject().value("timecode").toString(), QStringLiteral("01:00:00:00"));
    EXPECT_EQ(stream(p, 2).value("tags").toObject().value("language").toString(), QStringLiteral("deu"));
    EXPECT_EQ(stream(p, 4).value("channel_layout").toString(), QStringLiteral("5.1(side)"));
    const QJsonObject format = p.value("format").toObject();
    EXPECT_EQ(format.value("duration").toString().toDouble(), 1.0);
    EXPECT_EQ(format.value("tags").toObject().value("title").toString(), QStringLiteral("Caf\u00E9 test"));

    EXPECT_TRUE(decodesCleanly(path, &error)) << error.toStdString();
    // By default ffmpeg picks one picture and one sound stream. The maps make it decode all five
    // of them and leave the time code out.
    EXPECT_TRUE(decodesCleanly(path, &error, {"-map", "0:v", "-map", "0:a"})) << error.toStdString();
}

TEST_F(MovieFileTest, WrittenFilesReadBackWithTheSameSamplesTimesAndDescriptions)
{
    const QString path = file(QStringLiteral("rich.mov"));
    RichMovie r;
    QList<SampleDescription> written;
    auto writer = MovieFile::create(path, kMovieScale);
    buildRichMovie(*writer, r, 2);
    // Descriptions are numbered from 1. They are taken while the movie is still being written,
    // before close().
    for (TrackPlan* p : r.all())
        written.append(p->track->media()->sampleDescription(1));
    ASSERT_TRUE(writer->close().ok());
    // The writer object stays alive after close() because the loop below still compares against
    // the tracks it made.
    auto m = MovieFile::open(path);
    ASSERT_EQ(m->tracks().size(), 6);
    EXPECT_EQ(m->timeScale(), kMovieScale);
    EXPECT_EQ(m->duration(), 3000);
    // The second picture is placed at 16, 8 and ends at 48, 26, inside the first one, so the
    // movie's size remains 64x36.
    EXPECT_EQ(m->naturalSize(), QSizeF(64, 36));
    EXPECT_EQ(m->metadata().value(QStringLiteral("\u00A9nam")).toString(), QStringLiteral("Caf\u00E9 test"));

    int i = 0;
    for (TrackPlan* p : r.all()) {
        SCOPED_TRACE(i);
        Track* t = m->tracks()[i];
        Media* media = t->media();
        EXPECT_EQ(t->trackID(), p->track->trackID());
        EXPECT_EQ(t->mediaType(), p->track->mediaType());
        EXPECT_EQ(t->dimensions(), p->track->dimensions());
        EXPECT_EQ(t->layer(), p->track->layer());
        EXPECT_EQ(t->matrix(), p->track->matrix());
        EXPECT_DOUBLE_EQ(t->volume(), p->track->volume());
        EXPECT_EQ(media->languageCode(), p->track->media()->languageCode());
        ASSERT_EQ(media->sampleDescriptionCount(), 1);
        EXPECT_EQ(media->sampleDescription(1), written[i]) << media->sampleDescription(1).description().toStdString();
        EXPECT_EQ(t->duration(), p->track->duration());

        // Sample by sample (PCM: each call's frames come back together), in decode order.
        int64_t number = 1, time = 0;
        for (const QByteArray& payload : p->samples) {
            MediaSample s;
            // The last argument is the most samples to return, here one call's worth. The count
            // checked below shows that the frames of a call were neither split nor joined with the
            // next.
            ASSERT_TRUE(media->sampleAtTime(time, &s, p->samplesPerCall).ok());
            EXPECT_EQ(s.sampleNumber, number);
            EXPECT_EQ(s.numberOfSamples, p->samplesPerCall);
            EXPECT_EQ(s.decodeTime, time);
            EXPECT_EQ(s.duration, p->durationPerSample);
            EXPECT_EQ(s.descriptionIndex, 1);
            EXPECT_TRUE(s.isSync());
            ASSERT_EQ(s.data, payload);
            number += p->samplesPerCall;
            time += p->samplesPerCall * p->durationPerSample;
        }
        // number is one past the last sample by now, so the count is one less: 48000 for the
        // 1600-frame sound. Together with the duration it shows that nothing follows the payloads
        // compared.
        EXPECT_EQ(media->sampleCount(), number - 1);
        EXPECT_EQ(media->duration(), time);
        ++i;
    }
    EXPECT_EQ(m->tracks()[0]->references(fourCC("tmcd")), QList<uint32_t>{r.tc.track->trackID()});
}

TEST_F(MovieFileTest, TrackHeadersAndApertureSizesSurviveTheFile)
{
    const QString path = file(QStringLiteral("tapt.mov"));
    auto m = MovieFile::create(path, 600);
    Track* v = m->newTrack(MediaType::Video, 600, QSizeF(720, 480));
    SampleDescription d = SampleDescription::video(fourCC("2vuy"), 720, 480);
    d.extensions = SampleDescription::pasp(10, 11) + SampleDescription::clap(704, 1, 480, 1, 0, 1, 0, 1);
    const int di = v->media()->addSampleDescription(d);
    // Comes after the description is added, since the sizes derive from it. The pixel shape 10:11
    // narrows 720 to 654.55 and the clean width of 704 to 640, while the encoded size keeps its
    // 720.
    v->generateApertureModeDimensions();
    EXPECT_EQ(v->apertureDimensions(Track::ApertureMode::Encoded), QSizeF(720, 480));
    EXPECT_EQ(v->apertureDimensions(Track::ApertureMode::Production), QSizeF(720 * 10.0 / 11.0, 480));
    EXPECT_EQ(v->apertureDimensions(Track::ApertureMode::Clean), QSizeF(704 * 10.0 / 11.0, 480));
    v->setApertureDimensions(Track::ApertureMode::Clean, QSizeF(640, 480));
    Track* hidden = m->newTrack(MediaType::Video, 600, QSizeF(720, 480));
    // The second track gets a description but no samples, so the file also holds a track with an
    // empty medium.
    hidden->media()->addSampleDescription(d);
    hidden->setEnabled(false);
    hidden->setAlternateGroup(1);
    m->setPreferredRate(1.5);
    m->setPreferredVolume(0.75);
    ASSERT_TRUE(m->beginEdits(v->media()).ok());
    const QByteArray frame = uyvyFrame(720, 480, 0);
    ASSERT_TRUE(m->addMediaSample(v->media(), frame.constData(), frame.size(), 20, 0, di, 1, 0).ok());
    ASSERT_TRUE(m->insertMediaIntoTrack(v, 0, 0, 20).ok());
    ASSERT_TRUE(m->close().ok());

    auto back = MovieFile::open(path);
    Track* bv = back->tracks()[0];
    ASSERT_TRUE(bv->hasApertureDimensions());
    // A width such as 654.5454 has no exact 16.16 fixed-point form, so one step of 1/65536 is
    // allowed.
    for (auto mode : {Track::ApertureMode::Clean, Track::ApertureMode::Production, Track::ApertureMode::Encoded})
        EXPECT_NEAR(bv->apertureDimensions(mode).width(), v->apertureDimensions(mode).width(), 1.0 / 65536);
    EXPECT_TRUE(bv->isEnabled());
    EXPECT_FALSE(back->tracks()[1]->isEnabled());
    EXPECT_EQ(back->tracks()[1]->alternateGroup(), 1);
    EXPECT_EQ(back->preferredRate(), 1.5);
    EXPECT_EQ(back->preferredVolume(), 0.75);
    EXPECT_EQ(back->naturalSize(), QSizeF(720, 480)) << "only enabled tracks count";
    QString error;
    const QJsonObject p = probe(path, &error);
    ASSERT_FALSE(p.isEmpty()) << error.toStdString();
    EXPECT_EQ(stream(p, 0).value("sample_aspect_ratio").toString(), QStringLiteral("10:11"));
    // A disabled track shows in ffprobe as one without the default disposition.
    EXPECT_EQ(stream(p, 1).value("disposition").toObject().value("default").toInt(), 0);
}

// Three threads append, each to its own track, while this thread edits the tracks and writes
// headers of whatever has arrived. The samples are compared after a reopen, so a wrong offset or a
// mixed-up chunk would show as wrong bytes.
TEST_F(MovieFileTest, WritersOnSeveralThreadsAndHeaderWritesInterleaveSafely)
{
    const QString path = file(QStringLiteral("threads.mov"));
    auto m = MovieFile::create(path, kMovieScale);
    constexpr int kTracks = 3, kSamples = 300;
    std::vector<Track*> tracks;
    for (int i = 0; i < kTracks; ++i) {
        tracks.push_back(m->newTrack(MediaType::Video, kMovieScale, QSizeF(16, 8)));
        tracks.back()->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 8));
        ASSERT_TRUE(m->beginEdits(tracks.back()->media()).ok());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kTracks; ++i) {
        // i is captured by value because the loop changes it while the thread is running; what is
        // captured by reference outlives the join below.
        writers.emplace_back([&, i] {
            for (int n = 0; n < kSamples; ++n) {
                // The seed names track and sample: sample 5 of track 2 has 200005. A picture filed
                // under the wrong track or number therefore differs from the expected one.
                const QByteArray f = uyvyFrame(16, 8, i * 100000 + n);
                // Failures are counted in an atomic and judged on the main thread after the join,
                // so one refused sample does not end that writer's loop.
                if (!m->addMediaSample(tracks[size_t(i)]->media(), f.constData(), f.size(), 100, 0, 1, 1, 0).ok())
                    ++failures;
            }
        });
    }
    for (int h = 0; h < 20; ++h) {
        for (Track* t : tracks) {
            // A writer may not have stored anything by now, and such a track has nothing to show
            // yet.
            if (t->media()->duration() == 0)
                continue;
            ASSERT_TRUE(m->deleteTrackSegment(t, 0, t->duration()).ok());
            // The medium may have grown since the check above. Whatever length is read here is
            // shown, and later samples wait for the next round.
            ASSERT_TRUE(m->insertMediaIntoTrack(t, 0, 0, t->media()->duration()).ok());
        }
        ASSERT_TRUE(m->updateMovieInStorage().ok());
    }
    // Every writer must have finished before the final edit and close(), and a std::thread that is
    // still joinable when destroyed ends the process.
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(failures, 0);
    // The header loop may have ended before the writers did, so the tracks are set once more to
    // show everything.
    for (Track* t : tracks) {
        ASSERT_TRUE(m->deleteTrackSegment(t, 0, t->duration()).ok());
        ASSERT_TRUE(m->insertMediaIntoTrack(t, 0, 0, t->media()->duration()).ok());
    }
    ASSERT_TRUE(m->close().ok());

    auto back = MovieFile::open(path);
    for (int i = 0; i < kTracks; ++i) {
        Media* media = back->tracks()[i]->media();
        ASSERT_EQ(media->sampleCount(), kSamples);
        // A step of 37 looks at nine samples spread over each track, the last of them at n = 296;
        // sample numbers start at 1, hence n + 1.
        for (int n = 0; n < kSamples; n += 37) {
            MediaSample s;
            ASSERT_TRUE(media->sample(n + 1, &s).ok());
            EXPECT_EQ(s.data, uyvyFrame(16, 8, i * 100000 + n));
        }
    }
    QString error;
    EXPECT_EQ(stream(probe(path, &error), 2).value("nb_read_frames").toString().toInt(), kSamples) << error.toStdString();
}

// A small file system of our own (a tmpfs); empty where mounting is not allowed.
class SmallDisk {
public:
    explicit SmallDisk(const char* size)
    {
        // path_ is set just when the mount succeeded, so an empty path() tells the test to skip
        // and tells the destructor that there is nothing to unmount.
        if (point_.isValid() && run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                              QStringLiteral("size=%1").arg(QLatin1String(size)),
                                                              QStringLiteral("glimtra-small"), point_.path()})
                                        .exitCode == 0)
            path_ = point_.path();
    }
    ~SmallDisk()
    {
        // Runs before the members are destroyed, so the mount is gone when QTemporaryDir removes
        // its folder. The lazy form detaches the mount even if a file on it is still open.
        if (!path_.isEmpty())
            run(QStringLiteral("umount"), {QStringLiteral("-l"), path_});
    }
    QString path() const { return path_; }

private:
    QTemporaryDir point_;
    QString path_;
};

// A disk that fills while a movie is written refuses the next samples, and the header that
// indexes every sample written before it still finds its room: the movie ends playable with all
// of them, as a recorder's last checkpoint makes it.
TEST_F(MovieFileTest, AFullDiskRefusesTheNextSamplesAndTheHeaderOfTheOnesBeforeStillFits)
{
    // Declared before the movies on it, so it is destroyed after them and their files are closed
    // by the time it is unmounted.
    const SmallDisk disk("4m");
    if (disk.path().isEmpty())
        GTEST_SKIP() << "no file system of our own can be mounted here";
    const QString path = disk.path() + QStringLiteral("/full.mov");
    auto m = MovieFile::create(path, kMovieScale);
    // Small samples of picture and sound interleaved, each a chunk of its own: the header grows
    // by several bytes a sample, to far more than a full disk has left.
    Track* video = m->newTrack(MediaType::Video, kMovieScale, QSizeF(16, 8));
    const int vd = video->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 8));
    // At 4800 Hz the 160 frames of a call last 1/30 s, the same as one picture, while staying
    // small.
    Track* sound = m->newTrack(MediaType::Sound, 4800, {}, 1.0);
    const int sd = sound->media()->addSampleDescription(SampleDescription::linearPCM(4800, 2, 16, false, false));
    const QList<Track*> tracks{video, sound};
    for (Track* t : tracks)
        ASSERT_TRUE(m->beginEdits(t->media()).ok());
    int64_t frames = 0;
    MovieStatus refused;
    // A default MovieStatus is ok, so the loop starts, and it ends at the first append refused, be
    // it picture or sound.
    for (int n = 0; refused.ok(); ++n) {
        // A round stores 256 bytes of picture and 640 of sound, so 4 MiB are used up in under 4700
        // rounds. The limit ends the test where the size of the disk is not enforced.
        ASSERT_LT(n, 100000) << "the disk never filled";
        const QByteArray f = uyvyFrame(16, 8, n);
        refused = m->addMediaSample(video->media(), f.constData(), f.size(), 100, 0, vd, 1, 0);
        if (!refused.ok())
            break;
        // Counts accepted pictures. If the sound of the same round is refused the picture still
        // counts, since it is in the file and must be found there later.
        ++frames;
        const QByteArray pcm = pcmFrames(160, 2, 2, n);
        refused = m->addMediaSample(sound->media(), pcm.constData(), pcm.size(), 1, 0, sd, 160, 0);
        if (n % 1000 == 999) {
            for (Track* t : tracks)
                showWhole(*m, t);
            ASSERT_TRUE(m->updateMovieInStorage().ok()) << "a checkpoint";
        }
    }
    EXPECT_EQ(refused.code, MovieErr::dskFulErr) << refused.description().toStdString();
    // More than 1000 pictures means that the loop passed n = 999, so at least one checkpoint was
    // written before the disk filled.
    ASSERT_GT(frames, 1000);
    // Nothing may be lost here: the tracks are set to show every accepted sample, and the header
    // that indexes them must fit although the last append was refused for lack of room.
    for (Track* t : tracks)
        showWhole(*m, t);
    const MovieStatus last = m->updateMovieInStorage();
    ASSERT_TRUE(last.ok()) << last.description().toStdString();
    ASSERT_TRUE(m->close().ok());

    auto back = MovieFile::open(path);
    EXPECT_EQ(back->tracks()[0]->media()->sampleCount(), frames);
    EXPECT_EQ(back->tracks()[0]->duration(), frames * 100);
    QString error;
    EXPECT_EQ(stream(probe(path, &error), 0).value("nb_read_frames").toString().toInt(), frames) << error.toStdString();
    EXPECT_TRUE(decodesCleanly(path, &error)) << error.toStdString();
}

TEST_F(MovieFileTest, EditListsShowAsStartTimeAndDurationInFfprobe)
{
    const QString path = file(QStringLiteral("edits.mov"));
    {
        auto m = MovieFile::create(path, kMovieScale);
        TrackPlan v, a;
        v.track = m->newTrack(MediaType::Video, kMovieScale, QSizeF(32, 18));
        v.desc = v.track->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 32, 18));
        v.durationPerSample = 100;
        a.track = m->newTrack(MediaType::Sound, 48000, {}, 1.0);
        a.desc = a.track->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, false));
        a.samplesPerCall = 1600;
        ASSERT_TRUE(m->beginEdits(v.track->media()).ok());
        ASSERT_TRUE(m->beginEdits(a.track->media()).ok());
        for (int n = 0; n < 60; ++n) { // two seconds
            append(*m, v, uyvyFrame(32, 18, n));
            append(*m, a, pcmFrames(1600, 2, 2, n));
        }
        showWhole(*m, v.track);
        showWhole(*m, a.track);
        // The sound starts half a second late; the movie is trimmed to 1.5 s.
        ASSERT_TRUE(m->setTrackOffset(a.track, 1500).ok());
        EXPECT_EQ(a.track->duration(), 7500);
        // Cuts from 1.5 s to the end, 7500 - 4500 = 3000 units. The movie is as long as its
        // longest track, here the sound that was moved.
        ASSERT_TRUE(m->deleteMovieSegment(4500, m->duration() - 4500).ok());
        EXPECT_EQ(m->duration(), 4500);
        EXPECT_EQ(a.track->offset(), 1500);
        EXPECT_EQ(a.track->edits().size(), 2);
        ASSERT_TRUE(m->close().ok());
    }
    QString error;
    const QJsonObject p = probe(path, &error);
    ASSERT_FALSE(p.isEmpty()) << error.toStdString();
    const QJsonObject video = stream(p, 0), sound = stream(p, 1);
    EXPECT_EQ(video.value("start_time").toString().toDouble(), 0.0);
    EXPECT_EQ(video.value("duration").toString().toDouble(), 1.5);
    // 1.5 s at 30 fps. All 60 pictures were written, but a player shows those within the edit.
    EXPECT_EQ(video.value("nb_read_frames").toString().toInt(), 45);
    EXPECT_EQ(sound.value("start_time").toString().toDouble(), 0.5);
    EXPECT_EQ(p.value("format").toObject().value("duration").toString().toDouble(), 1.5);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error.toStdString();

    auto m = MovieFile::open(path);
    const QList<EditSegment> edits = m->tracks()[1]->edits();
    // Must hold before the two entries are indexed.
    ASSERT_EQ(edits.size(), 2);
    EXPECT_TRUE(edits[0].isEmpty());
    EXPECT_EQ(edits[0].trackDuration, 1500);
    EXPECT_EQ(edits[1].mediaTime, 0);
    EXPECT_EQ(edits[1].trackDuration, 3000);
    // Track durations count in the movie's scale and media durations in the medium's: 3000 units
    // of 3000 and 48000 frames at 48 kHz are both one second.
    EXPECT_EQ(edits[1].mediaDuration, 48000);
}

TEST_F(MovieFileTest, FlattenWritesOneSelfContainedFileWithTheHeaderFirst)
{
    const QString path = file(QStringLiteral("growing.mov"));
    const QString flat = file(QStringLiteral("flat.mov"));
    RichMovie r;
    auto m = MovieFile::create(path, kMovieScale);
    buildRichMovie(*m, r, 3);
    ASSERT_TRUE(m->updateMovieInStorage().ok());
    // The whole file is kept as bytes, after the header is up to date, so that any change
    // flattening made to the source would show.
    const QByteArray before = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();

    QList<double> fractions;
    // The permissions of a new file depend on the process's mask, so a known one is set for the
    // call; 022 leaves reading to group and others.
    const mode_t mask = ::umask(022);
    const MovieStatus s = m->flatten(flat, [&](double f) { fractions.append(f); return true; });
    ASSERT_TRUE(s.ok()) << s.description().toStdString();
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    ::umask(mask);
    EXPECT_EQ(QFileInfo(flat).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::ReadGroup | QFile::ReadOther)
        << "a flattened movie is readable like any saved file";

    QList<FourCC> types;
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(flat))
        types.append(a.type);
    // With the header in front of the samples a player can start before it has read the whole
    // file. A second header or a leftover atom would make the list longer.
    EXPECT_EQ(types, (QList<FourCC>{fourCC("ftyp"), fourCC("moov"), fourCC("mdat")}));
    // The two are the source and the flattened copy; hidden files are counted so that a scratch
    // file with a leading dot is found.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file is left";
    const QByteArray after = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    EXPECT_EQ(after, before) << "the source stays as it was";

    QString error;
    EXPECT_FALSE(probe(flat, &error).isEmpty()) << error.toStdString();
    EXPECT_TRUE(decodesCleanly(flat, &error, {"-map", "0:v", "-map", "0:a"})) << error.toStdString();

    auto f = MovieFile::open(flat);
    ASSERT_EQ(f->tracks().size(), m->tracks().size());
    for (qsizetype i = 0; i < f->tracks().size(); ++i) {
        Media* a = m->tracks()[i]->media();
        Media* b = f->tracks()[i]->media();
        ASSERT_EQ(a->sampleCount(), b->sampleCount());
        EXPECT_EQ(f->tracks()[i]->edits(), m->tracks()[i]->edits());
        // There is no step in the loop head: each round moves on by as many samples as came back.
        // The first read asks for up to 2^20 and takes what the source gives; the flat file is
        // then asked for that same number, so both reads cover the same samples.
        for (int64_t n = 1; n <= a->sampleCount();) {
            MediaSample x, y;
            ASSERT_TRUE(a->sample(n, &x, 1 << 20).ok());
            ASSERT_TRUE(b->sample(n, &y, x.numberOfSamples).ok());
            ASSERT_EQ(x.data, y.data);
            EXPECT_EQ(x.decodeTime, y.decodeTime);
            n += x.numberOfSamples;
        }
    }
}

// A destination whose name takes all its folder allows: the flatten's scratch beside it fits.
TEST_F(MovieFileTest, FlattenWritesToADestinationOfTheLongestName)
{
    const QString path = file(QStringLiteral("growing.mov"));
    RichMovie r;
    auto m = MovieFile::create(path, kMovieScale);
    buildRichMovie(*m, r, 1);
    ASSERT_TRUE(m->updateMovieInStorage().ok());
    // 251 letters and the 4 of ".mov" make 255, the longest name that common Linux file systems
    // take. A scratch file named by adding to it would not fit.
    const QString flat = file(QString(251, QLatin1Char('f')) + QStringLiteral(".mov"));
    const MovieStatus s = m->flatten(flat);
    ASSERT_TRUE(s.ok()) << s.description().toStdString();
    EXPECT_TRUE(MovieFile::open(flat)) << "the flattened movie does not open";
}

TEST_F(MovieFileTest, FailedFlattenLeavesNothingAndSaysWhy)
{
    const QString path = file(QStringLiteral("m.mov"));
    RichMovie r;
    auto m = MovieFile::create(path, kMovieScale);
    buildRichMovie(*m, r, 1);
    // The header must be on disk before the failures, as the probe at the end reads the source
    // while it is still open.
    ASSERT_TRUE(m->updateMovieInStorage().ok());

    struct Case {
        const char* name;
        QString destination;
        std::function<bool(double)> progress;
        int code;
    };
    // One failure during the work and two before it: a stop at half way, a folder that does not
    // exist, and the movie's own path, where writing would destroy the samples being read.
    const Case cases[] = {
        {"cancelled by the progress callback", file(QStringLiteral("c.mov")), [](double f) { return f < 0.5; },
         MovieErr::userCanceledErr},
        {"missing folder", file(QStringLiteral("nowhere/x.mov")), {}, MovieErr::fnfErr},
        {"onto itself", path, {}, MovieErr::paramErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovieStatus s = m->flatten(c.destination, c.progress);
        EXPECT_EQ(s.code, c.code);
        EXPECT_FALSE(s.message.isEmpty());
        // Checked after each case, with hidden files, so that nothing partial remains, least of
        // all after the cancelled one, which had begun to write.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("m.mov")});
    }
    QString error;
    EXPECT_FALSE(probe(path, &error).isEmpty()) << error.toStdString();
}

// The swap that puts a flattened copy in place of a movie: the backup is the original file
// itself (same inode, so a reader that has it open keeps reading it), and a failure leaves the
// movie's path as it was.
TEST_F(MovieFileTest, ReplacingAMovieKeepsTheOriginalAsBackupAndNeverLosesThePath)
{
    auto write = [](const QString& p, const QByteArray& bytes) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    // A file that cannot be opened reads as a marker of its own, so the table can tell a missing
    // file from an empty one.
    auto read = [](const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    };
    const QString movie = file(QStringLiteral("rec.mov")), copy = file(QStringLiteral("rec.mov-flatten")),
                  backup = file(QStringLiteral("rec-backup.mov"));
    struct Case {
        const char* name;
        bool copyExists, backupTaken;
        int code;
        QByteArray atMovie, atBackup;
    };
    // The two refusals cover each side of the swap: a backup name in use must keep its file, and a
    // missing replacement must be noticed before the movie is moved away.
    const Case cases[] = {
        {"swapped", true, false, 0, "new", "old"},
        {"backup name taken", true, true, MovieErr::dupFNErr, "old", "other"},
        {"no replacement", false, false, MovieErr::fnfErr, "old", "(missing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind; a backup from the first would otherwise make
        // the third fail for the wrong reason.
        for (const QString& p : {movie, copy, backup})
            QFile::remove(p);
        write(movie, "old");
        if (c.copyExists)
            write(copy, "new");
        if (c.backupTaken)
            write(backup, "other");
        struct stat before {};
        // The inode is taken before the swap, to be compared with the backup's: equal numbers mean
        // that the file was renamed or linked, not copied.
        ASSERT_EQ(::stat(QFile::encodeName(movie).constData(), &before), 0);
        const MovieStatus s = MovieFile::replaceKeepingBackup(movie, copy, backup);
        EXPECT_EQ(s.code, c.code) << s.description().toStdString();
        EXPECT_EQ(read(movie), c.atMovie);
        EXPECT_EQ(read(backup), c.atBackup);
        if (s.ok()) {
            EXPECT_FALSE(QFile::exists(copy));
            struct stat kept {};
            ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &kept), 0);
            EXPECT_EQ(kept.st_ino, before.st_ino);
        } else {
            EXPECT_FALSE(s.message.isEmpty());
            // After a refusal the replacement must still be there under its own name, so that the
            // caller can try again.
            EXPECT_EQ(read(copy), c.copyExists ? QByteArray("new") : QByteArray("(missing)"));
        }
    }
}

// A name finder reserves a name with an empty file made exclusively; the movie is made in that
// very file (the name is never free in between), and never over anything else.
TEST_F(MovieFileTest, AMovieIsMadeInTheEmptyFileThatReservedItsNameAndNowhereElse)
{
    const QString reserved = file(QStringLiteral("Take.mov_12"));
    { QFile f(reserved); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }
    struct stat before {}, after {};
    ASSERT_EQ(::stat(QFile::encodeName(reserved).constData(), &before), 0);
    ASSERT_TRUE(MovieFile::create(reserved, kMovieScale, MovieFile::CreateMode::OverReservation)->close().ok());
    ASSERT_EQ(::stat(QFile::encodeName(reserved).constData(), &after), 0);
    // The same inode means that the movie was written into the reserving file, not into a new one
    // moved over it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(MovieFile::open(reserved)->timeScale(), kMovieScale);

    const QByteArray movie = [&] { QFile f(reserved); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    struct Case {
        const char* name;
        QString path;
        int code;
    };
    // The first case uses the movie just made, which is no longer empty and so no longer a
    // reservation. The second names a file that nobody has reserved.
    for (const Case& c : {Case{"a movie already there", reserved, MovieErr::dupFNErr},
                          Case{"no reservation", file(QStringLiteral("Take.mov_13")), MovieErr::fnfErr}}) {
        SCOPED_TRACE(c.name);
        try {
            MovieFile::create(c.path, kMovieScale, MovieFile::CreateMode::OverReservation);
            ADD_FAILURE() << "made a movie";
        } catch (const std::exception& e) {
            EXPECT_EQ(movieErrorCode(e), c.code) << e.what();
        }
    }
    const QByteArray still = [&] { QFile f(reserved); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    EXPECT_EQ(still, movie) << "the movie there is left as it was";
    // The refusal must not create the file it found missing.
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("Take.mov_13"))));
}

TEST_F(MovieFileTest, FailuresAnswerTheirCodes)
{
    const QString path = file(QStringLiteral("e.mov"));
    auto m = MovieFile::create(path, kMovieScale);
    Track* v = m->newTrack(MediaType::Video, kMovieScale, QSizeF(8, 8));
    const int d = v->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 8, 8));
    Track* a = m->newTrack(MediaType::Sound, 48000);
    const int ad = a->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, true));
    const QByteArray frame = uyvyFrame(8, 8, 0);
    Media* vm = v->media();

    // Asked before beginEdits() on purpose; the same call with edits begun succeeds further down.
    EXPECT_EQ(m->addMediaSample(vm, frame.constData(), frame.size(), 100, 0, d, 1, 0).code, MovieErr::dataNotOpenForWrite)
        << "edits not begun";
    ASSERT_TRUE(m->beginEdits(vm).ok());
    ASSERT_TRUE(m->beginEdits(a->media()).ok());
    // A second movie supplies a track and a medium that are valid in themselves but belong
    // elsewhere.
    auto other = MovieFile::create(file(QStringLiteral("other.mov")), 600);
    Track* foreign = other->newTrack(MediaType::Video, 600, QSizeF(8, 8));

    struct Case {
        const char* name;
        std::function<MovieStatus()> call;
        int code;
    };
    // The calls run later, against a medium of one sample 100 units long. The frame is 8 * 8 * 2 =
    // 128 bytes, which 3 samples cannot share evenly, and 12 bytes for 2 PCM frames make 6 each
    // where 4 are needed. Time 100 is the first one past the end, and a segment of 200 reaches
    // beyond it.
    const Case cases[] = {
        {"description index", [&] { return m->addMediaSample(vm, frame.constData(), frame.size(), 100, 0, 2, 1, 0); },
         MovieErr::invalidSampleDescIndex},
        {"zero duration", [&] { return m->addMediaSample(vm, frame.constData(), frame.size(), 0, 0, d, 1, 0); },
         MovieErr::invalidDuration},
        {"uneven sample sizes", [&] { return m->addMediaSample(vm, frame.constData(), frame.size(), 100, 0, d, 3, 0); },
         MovieErr::paramErr},
        {"PCM frame size", [&] { return m->addMediaSample(a->media(), frame.constData(), 12, 1, 0, ad, 2, 0); },
         MovieErr::paramErr},
        {"medium of another movie",
         [&] { return m->addMediaSample(foreign->media(), frame.constData(), frame.size(), 100, 0, 1, 1, 0); },
         MovieErr::invalidMedia},
        {"insert past the medium", [&] { return m->insertMediaIntoTrack(v, 0, 0, 200); }, MovieErr::invalidDuration},
        {"insert at a negative time", [&] { return m->insertMediaIntoTrack(v, -5, 0, 100); }, MovieErr::invalidTime},
        {"track of another movie", [&] { return m->insertMediaIntoTrack(foreign, 0, 0, 1); }, MovieErr::invalidTrack},
        {"delete past the end", [&] { return m->deleteTrackSegment(v, 500, 10); }, MovieErr::invalidTime},
        {"sample number", [&] { MediaSample s; return vm->sample(7, &s); }, MovieErr::invalidSampleNum},
        {"time outside the medium", [&] { MediaSample s; return vm->sampleAtTime(100, &s); }, MovieErr::timeNotInMedia},
    };
    // The one good sample, added before the cases run, so that the medium has a length for the
    // out-of-range cases to exceed.
    ASSERT_TRUE(m->addMediaSample(vm, frame.constData(), frame.size(), 100, 0, d, 1, 0).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovieStatus s = c.call();
        EXPECT_EQ(s.code, c.code) << s.description().toStdString();
        EXPECT_FALSE(s.message.isEmpty());
    }
    EXPECT_EQ(vm->sampleCount(), 1) << "failed appends add nothing";

    struct Throw {
        const char* name;
        std::function<void()> call;
        int code;
    };
    QFile plain(file(QStringLiteral("plain.txt")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("not a movie at all");
    plain.close();
    // These calls have no status to return and throw instead; movieErrorCode() gets the same kind
    // of code out of the exception.
    const Throw throws[] = {
        {"missing file", [&] { MovieFile::open(file(QStringLiteral("missing.mov"))); }, MovieErr::fnfErr},
        {"not a movie", [&] { MovieFile::open(plain.fileName()); }, MovieErr::noMovieFound},
        {"existing file", [&] { MovieFile::create(path, 600); }, MovieErr::dupFNErr},
        {"video without size", [&] { m->newTrack(MediaType::Video, 600, QSizeF(0, 10)); }, MovieErr::paramErr},
        {"bad PCM", [] { SampleDescription::linearPCM(48000, 2, 12, false, true); }, MovieErr::paramErr},
        {"sound description on video",
         [&] { vm->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, true)); },
         MovieErr::invalidSampleDescription},
    };
    for (const Throw& t : throws) {
        SCOPED_TRACE(t.name);
        try {
            t.call();
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), kMovieExceptionName);
            EXPECT_EQ(movieErrorCode(e), t.code) << e.what();
        }
    }
    ASSERT_TRUE(m->close().ok());
    // Opening without a mode gives a movie that can be read but not edited, and beginEdits() says
    // so.
    auto readOnly = MovieFile::open(path);
    EXPECT_EQ(readOnly->beginEdits(readOnly->tracks()[0]->media()).code, MovieErr::dataNotOpenForWrite);
}

} // namespace

// A recording's file as a crash leaves it (a copy taken while it is written): the samples after
// its last header come back from their records, its tracks showing their whole media from where
// the header's segment began (past the sound's lead-in), or from the start for a track the
// header never showed. The first sample of a new track writes the header that knows it. Samples of a
// writer that keeps no records stay what they were, behind the last header.
TEST_F(MovieFileTest, ARecordingCutOffBetweenHeadersKeepsTheSamplesAfterTheLastOne)
{
    // The same recording with and without records; the second run shows what the header alone
    // keeps.
    for (const bool records : {true, false}) {
        SCOPED_TRACE(records ? "with records" : "without records");
        const QString path = file(records ? QStringLiteral("records.mov") : QStringLiteral("plain.mov"));
        const QString crashed = path + QStringLiteral("-crashed");
        auto m = MovieFile::create(path, kMovieScale, true);
        m->setRecordsSamples(records);
        TrackPlan video, sound;
        addRecordingTracks(*m, &video, &sound);
        // Taken after the tracks are made and before any sample, so that the difference counts the
        // writes caused by the two appends below: one for both tracks with records, none without.
        const int64_t headers = m->headerWriteCount();
        append(*m, video, uyvyFrame(32, 18, 0));
        append(*m, sound, QByteArray(1600 * 4, '\1'));
        EXPECT_EQ(m->headerWriteCount(), headers + (records ? 1 : 0)) << "a header that knows both tracks before the first sample";
        for (int n = 1; n < 10; ++n) {
            append(*m, video, uyvyFrame(32, 18, n));
            append(*m, sound, QByteArray(1600 * 4, char(n)));
        }
        // A checkpoint: the video shows its whole medium, the sound from past its lead-in.
        ASSERT_TRUE(m->insertMediaIntoTrack(video.track, 0, 0, video.track->media()->duration()).ok());
        ASSERT_TRUE(m->insertMediaIntoTrack(sound.track, 0, 800, sound.track->media()->duration() - 800).ok());
        ASSERT_TRUE(m->updateMovieInStorage().ok());
        for (int n = 10; n < 25; ++n) {
            append(*m, video, uyvyFrame(32, 18, n));
            append(*m, sound, QByteArray(1600 * 4, char(n)));
        }
        // The copy is taken while the movie is open, after 15 more rounds without a header.
        // Whatever the writer does to its own file when it is destroyed below cannot reach the
        // copy.
        ASSERT_TRUE(QFile::copy(path, crashed));
        m.reset();

        auto back = MovieFile::open(crashed);
        Track* v = back->firstTrack(MediaType::Video);
        Track* s = back->firstTrack(MediaType::Sound);
        ASSERT_TRUE(v && s);
        // Ten rounds lie before the header and 15 after it: 25 with records, 10 without.
        const int64_t frames = records ? 25 : 10;
        // Counted in samples over both tracks: 15 pictures and 15 * 1600 sound frames, 24015 in
        // all.
        EXPECT_EQ(back->recoveredSamples(), records ? 15 + 15 * 1600 : 0);
        EXPECT_EQ(v->media()->sampleCount(), frames);
        EXPECT_EQ(s->media()->sampleCount(), frames * 1600);
        EXPECT_EQ(v->duration(), frames * 100);
        ASSERT_EQ(s->edits().size(), 1);
        EXPECT_EQ(s->edits()[0].mediaTime, 800) << "the lead-in stays out";
        // With records 25 * 1600 - 800 = 39200 frames, or 2450 units of the movie's 3000; without
        // them 15200 frames, or 950 units.
        EXPECT_EQ(s->duration(), rescaleTime(frames * 1600 - 800, 48000, kMovieScale));
        MediaSample last;
        ASSERT_TRUE(v->media()->sample(frames, &last).ok());
        // Samples count from 1 and seeds from 0, so the last sample has the seed frames - 1.
        EXPECT_EQ(last.data, uyvyFrame(32, 18, frames - 1));
        // Closes the reader before the same file is opened for writing.
        back.reset();

        // Written down, players read it whole.
        ASSERT_TRUE(MovieFile::open(crashed, MovieFile::OpenMode::ReadWrite)->close().ok());
        QString error;
        const QJsonObject p = probe(crashed, &error);
        ASSERT_FALSE(p.isEmpty()) << error.toStdString();
        EXPECT_EQ(stream(p, 0).value("nb_read_frames").toString().toLongLong(), frames);
        EXPECT_TRUE(decodesCleanly(crashed, &error)) << error.toStdString();
    }
}

// Before its first checkpoint a recording's header knows its tracks but shows nothing of them:
// a crash then still keeps every sample, each track shown from its start.
TEST_F(MovieFileTest, ARecordingCutOffBeforeItsFirstCheckpointKeepsItsSamples)
{
    const QString path = file(QStringLiteral("early.mov"));
    auto m = MovieFile::create(path, kMovieScale, true);
    m->setRecordsSamples(true);
    TrackPlan sound;
    sound.track = m->newTrack(MediaType::Sound, 48000, {}, 1.0);
    sound.desc = sound.track->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, true));
    // 480 frames are 10 ms, so the 20 appends make 9600 frames or 600 units of the movie's scale.
    sound.samplesPerCall = 480;
    ASSERT_TRUE(m->beginEdits(sound.track->media()).ok());
    for (int n = 0; n < 20; ++n)
        append(*m, sound, QByteArray(480 * 4, char(n)));
    // No checkpoint was asked for up to this point, and the track was given no segment, so what
    // the copy shows must come from the recovery.
    ASSERT_TRUE(QFile::copy(path, path + QStringLiteral("-crashed")));
    m.reset();
    auto back = MovieFile::open(path + QStringLiteral("-crashed"));
    ASSERT_EQ(back->tracks().size(), 1);
    EXPECT_EQ(back->recoveredSamples(), 20 * 480) << "the header was written before the first of them";
    Track* s = back->tracks().first();
    EXPECT_EQ(s->media()->sampleCount(), 20 * 480);
    EXPECT_EQ(s->duration(), rescaleTime(20 * 480, 48000, kMovieScale));
}

// A record whose checksum holds but whose fields say what no writer writes (a display offset of
// 2^31-1 units, a description the track lacks, no duration, PCM frames of the wrong size) is not
// taken: its track's samples end before it, the other track keeps all of its own, and nothing
// is shown past the frames' own times. The writer refuses the same fields.
TEST_F(MovieFileTest, RecordsThatSayWhatNoWriterWritesEndTheirTrackAtRecovery)
{
    const QString path = file(QStringLiteral("records.mov"));
    auto m = MovieFile::create(path, kMovieScale, true);
    m->setRecordsSamples(true);
    TrackPlan video, sound;
    addRecordingTracks(*m, &video, &sound);
    for (int n = 0; n < 10; ++n) {
        // Ten pairs before the header and ten after it. The header keeps the first ten whatever
        // happens to the records, so each count below starts from 10.
        append(*m, video, uyvyFrame(32, 18, n));
        append(*m, sound, QByteArray(1600 * 4, char(n)));
    }
    showWhole(*m, video.track);
    showWhole(*m, sound.track);
    ASSERT_TRUE(m->updateMovieInStorage().ok());
    for (int n = 10; n < 20; ++n) {
        append(*m, video, uyvyFrame(32, 18, n));
        append(*m, sound, QByteArray(1600 * 4, char(n)));
    }
    // The writer refuses what the records may not say.
    const QByteArray frame = uyvyFrame(32, 18, 20);
    // Both refusals come before the copy is made, and the record count below shows that neither
    // left a record in the file.
    EXPECT_EQ(m->addMediaSample(video.track->media(), frame.constData(), frame.size(), 100, 0x7FFFFFFF, video.desc, 1, 0).code,
              MovieErr::paramErr);
    EXPECT_EQ(m->addMediaSample(video.track->media(), frame.constData(), frame.size(), 100, 0, 2, 1, 0).code,
              MovieErr::invalidSampleDescIndex);
    // As a crash leaves it: no header after the last samples.
    const QString crashed = file(QStringLiteral("crashed.mov"));
    ASSERT_TRUE(QFile::copy(path, crashed));
    m.reset();
    QFile f(crashed);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    // Later headers overwrite the value, so the search below starts at the last one in the file
    // and passes over the records of the samples it already indexes.
    qsizetype header = 0;
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(crashed))
        if (a.type == fourCC("moov"))
            header = qsizetype(a.offset);
    // The records after the last header, video and sound in turn: the seventh pair is damaged.
    QList<qsizetype> records;
    for (qsizetype at = bytes.indexOf("glmtrSMP", header); at >= 0; at = bytes.indexOf("glmtrSMP", at + 1))
        records.append(at);
    // Two records for each of the ten rounds after the header; the indexes used below rely on this
    // count and on picture and sound taking turns.
    ASSERT_EQ(records.size(), 20);

    const struct {
        const char* what;
        bool inVideo;
        int field; // byte offset in the record
        uint32_t value;
        bool sizesKept; // the samples after it are still where the records say
    } cases[] = {
        {"display offset 2^31-1", true, 32, 0x7FFFFFFF, true},
        {"display offset -2^31", true, 32, 0x80000000, true},
        {"a description the track lacks", true, 40, 2, true},
        {"no duration", true, 28, 0, true},
        {"PCM frames of 3 bytes", false, 20, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray damaged = bytes;
        // Six whole pairs come first, so entry 12 is the picture of the seventh pair and entry 13
        // its sound.
        const qsizetype record = records[12 + (c.inVideo ? 0 : 1)];
        // Writes the value big-endian over four bytes of the record, the highest first.
        for (int i = 0; i < 4; ++i)
            damaged[record + c.field + i] = char(c.value >> (24 - 8 * i));
        // The sum covers the first 44 bytes and fills the last four as a 32-bit number whose upper
        // half is zero. It is computed after the change, so the record passes its checksum and has
        // to be refused for what it says.
        const quint16 sum = qChecksum(QByteArrayView(damaged.constData() + record, 44));
        damaged[record + 44] = 0;
        damaged[record + 45] = 0;
        damaged[record + 46] = char(sum >> 8);
        damaged[record + 47] = char(sum);
        const QString copy = file(QStringLiteral("damaged.mov"));
        QFile out(copy);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(damaged);
        out.close();

        auto back = MovieFile::open(copy);
        Media* v = back->firstTrack(MediaType::Video)->media();
        Media* s = back->firstTrack(MediaType::Sound)->media();
        // A bad picture record leaves 10 + 6 = 16 pictures and all 20 sounds. With the bad sound
        // size the places of the samples after it are unknown, so pictures end too, but the
        // seventh comes before that sound and is kept: 17.
        EXPECT_EQ(v->sampleCount(), c.inVideo ? 16 : (c.sizesKept ? 20 : 17));
        EXPECT_EQ(s->sampleCount(), (c.inVideo ? 20 : 16) * 1600);
        // Each remaining picture must have its plain time, so no value from the damaged record has
        // reached the track.
        for (int64_t n = 1; n <= v->sampleCount(); ++n) {
            MediaSample x;
            ASSERT_TRUE(v->sample(n, &x, 1, false).ok());
            EXPECT_EQ(x.displayOffset, 0) << n;
            EXPECT_EQ(x.duration, 100) << n;
        }
        EXPECT_EQ(v->nextInterestingTime(NextTime::MediaSample, v->duration() - 100, 1.0), -1) << "nothing after the frames";
        // The longer track decides: with a damaged picture record the 20 sounds last 2000 units
        // against 1600, and with the damaged sound the 17 pictures last 1700 against 1600.
        EXPECT_EQ(back->duration(), std::max(v->sampleCount() * 100, rescaleTime(s->sampleCount(), 48000, kMovieScale)));
        back.reset();
        // Opening for writing and closing puts the recovered state into the file, so that ffmpeg,
        // which knows nothing of the records, can decode it.
        ASSERT_TRUE(MovieFile::open(copy, MovieFile::OpenMode::ReadWrite)->close().ok());
        QString error;
        EXPECT_TRUE(decodesCleanly(copy, &error)) << error.toStdString();
    }
}
