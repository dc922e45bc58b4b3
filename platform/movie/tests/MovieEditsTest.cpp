// Edit lists, track times and next interesting times.

#include "MovieFile.h"

#include "support/AtomPatch.h"
#include "support/MovieTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <functional>

using namespace movietest;

namespace {

struct Seg {
    int64_t duration, mediaTime, mediaDuration;
    bool operator==(const Seg&) const = default;
};

void PrintTo(const Seg& s, std::ostream* os)
{
    *os << "(" << s.duration << ", " << s.mediaTime << ", " << s.mediaDuration << ")";
}

std::vector<Seg> segs(const Track* t)
{
    std::vector<Seg> v;
    for (const EditSegment& e : t->edits())
        v.push_back({e.trackDuration, e.mediaTime, e.mediaDuration});
    return v;
}

// Ten frames of 100 units in a 3000 scale; frames 0, 3, 6 and 9 are sync samples.
class MovieEditsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        movie = MovieFile::create(dir.filePath(QStringLiteral("e.mov")), 3000);
        video = movie->newTrack(MediaType::Video, 3000, QSizeF(8, 8));
        const int d = video->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 8, 8));
        ASSERT_TRUE(movie->beginEdits(video->media()).ok());
        for (int n = 0; n < 10; ++n) {
            const QByteArray f = uyvyFrame(8, 8, n);
            ASSERT_TRUE(movie->addMediaSample(video->media(), f.constData(), f.size(), 100, 0, d, 1,
                                              n % 3 == 0 ? 0 : SampleFlag::NotSync)
                            .ok());
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<MovieFile> movie;
    Track* video = nullptr;
};

TEST_F(MovieEditsTest, InsertDeleteAndOffsetShapeTheEditList)
{
    MovieFile& m = *movie;
    struct Step {
        const char* name;
        std::function<MovieStatus()> edit;
        std::vector<Seg> want;
    };
    const Step steps[] = {
        {"whole medium", [&] { return m.insertMediaIntoTrack(video, 0, 0, 1000); }, {{1000, 0, 1000}}},
        {"a piece in the middle", [&] { return m.insertMediaIntoTrack(video, 500, 200, 200); },
         {{500, 0, 500}, {200, 200, 200}, {500, 500, 500}}},
        {"delete across segments", [&] { return m.deleteTrackSegment(video, 400, 400); }, {{400, 0, 400}, {400, 600, 400}}},
        {"empty time at the start", [&] { return m.insertEmptyTrackSegment(video, 0, 250); },
         {{250, -1, 0}, {400, 0, 400}, {400, 600, 400}}},
        {"offset replaces it", [&] { return m.setTrackOffset(video, 100); }, {{100, -1, 0}, {400, 0, 400}, {400, 600, 400}}},
        {"append at the end", [&] { return m.insertMediaIntoTrack(video, -1, 400, 200); },
         {{100, -1, 0}, {400, 0, 400}, {400, 600, 400}, {200, 400, 200}}},
        {"past the end leaves a gap", [&] { return m.insertMediaIntoTrack(video, 1500, 0, 100); },
         {{100, -1, 0}, {400, 0, 400}, {400, 600, 400}, {200, 400, 200}, {400, -1, 0}, {100, 0, 100}}},
        {"delete past the end is cut", [&] { return m.deleteTrackSegment(video, 1100, 5000); },
         {{100, -1, 0}, {400, 0, 400}, {400, 600, 400}, {200, 400, 200}}},
        {"touching pieces merge", [&] { return m.insertMediaIntoTrack(video, -1, 600, 300); },
         {{100, -1, 0}, {400, 0, 400}, {400, 600, 400}, {500, 400, 500}}},
        {"a checkpoint replaces everything", [&] {
             MovieStatus s = m.deleteTrackSegment(video, 0, video->duration());
             return s.ok() ? m.insertMediaIntoTrack(video, 0, 0, 1000) : s;
         },
         {{1000, 0, 1000}}},
        {"scaling stretches the last frame", [&] { return m.scaleTrackSegment(video, 900, 100, 300); },
         {{900, 0, 900}, {300, 900, 100}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const MovieStatus st = s.edit();
        ASSERT_TRUE(st.ok()) << st.description().toStdString();
        EXPECT_EQ(segs(video), s.want);
        int64_t total = 0;
        for (const Seg& g : s.want)
            total += g.duration;
        EXPECT_EQ(video->duration(), total);
        EXPECT_EQ(m.duration(), total);
    }
    EXPECT_DOUBLE_EQ(video->edits().back().rate, 1.0 / 3.0);
    EXPECT_EQ(video->trackTimeToMediaTime(1050), 950);

    m.setTimeScale(600);
    EXPECT_EQ(segs(video), (std::vector<Seg>{{180, 0, 900}, {60, 900, 100}}));
}

TEST_F(MovieEditsTest, NextInterestingTimesFollowSamplesSyncSamplesAndEdits)
{
    ASSERT_TRUE(movie->insertMediaIntoTrack(video, 0, 0, 1000).ok());
    ASSERT_TRUE(movie->setTrackOffset(video, 250).ok()); // media t shows at movie t + 250
    namespace NT = NextTime;
    struct Case {
        const char* name;
        uint32_t flags;
        int64_t time;
        double rate;
        int64_t want;
        int64_t wantDuration;
    };
    const Case movieCases[] = {
        {"first sample at the segment start", NT::MediaSample, 0, 1, 250, 100},
        {"next sample", NT::MediaSample, 250, 1, 350, 100},
        {"edge counts", NT::MediaSample | NT::EdgeOK, 250, 1, 250, 100},
        {"from inside a sample", NT::MediaSample, 260, 1, 350, 100},
        {"next sync sample", NT::SyncSample, 260, 1, 550, 100},
        {"previous sync sample", NT::SyncSample, 540, -1, 250, 100},
        {"previous sample", NT::MediaSample, 540, -1, 450, 100},
        {"last sample from the end", NT::MediaSample, 1250, -1, 1150, 100},
        {"nothing before the first", NT::MediaSample, 250, -1, -1, 0},
        {"nothing after the last", NT::MediaSample, 1150, 1, -1, 0},
        {"segment boundary forward", NT::TrackEdit, 0, 1, 250, 1000},
        {"segment boundary backward", NT::TrackEdit, 1000, -1, 250, 1000},
        {"track end", NT::TrackEdit, 250, 1, 1250, 0},
    };
    for (const Case& c : movieCases) {
        SCOPED_TRACE(c.name);
        int64_t d = 0;
        EXPECT_EQ(video->nextInterestingTime(c.flags, c.time, c.rate, &d), c.want);
        if (c.want >= 0) {
            EXPECT_EQ(d, c.wantDuration);
        }
    }
    const Case mediaCases[] = {
        {"media: next sync", NT::SyncSample, 100, 1, 300, 100},
        {"media: previous sample", NT::MediaSample, 150, -1, 100, 100},
        {"media: previous sync", NT::SyncSample, 899, -1, 600, 100},
        {"media: edge backward", NT::MediaSample | NT::EdgeOK, 300, -1, 300, 100},
        {"media: none after the end", NT::MediaSample, 950, 1, -1, 0},
    };
    for (const Case& c : mediaCases) {
        SCOPED_TRACE(c.name);
        int64_t d = 0;
        EXPECT_EQ(video->media()->nextInterestingTime(c.flags, c.time, c.rate, &d), c.want);
    }
    Track* sound = movie->newTrack(MediaType::Sound, 48000);
    (void)sound;
    EXPECT_EQ(movie->nextInterestingTime(NT::MediaSample, {MediaType::Video}, 260, 1), 350);
    EXPECT_EQ(movie->nextInterestingTime(NT::MediaSample, {MediaType::Sound}, 260, 1), -1);
    video->setEnabled(false);
    EXPECT_EQ(movie->nextInterestingTime(NT::MediaSample, {}, 260, 1), -1) << "disabled tracks do not count";
}

TEST_F(MovieEditsTest, DisplayOffsetsOrderSamplesByDisplayTime)
{
    // I P B B in decode order, shown as I B B P.
    Track* t = movie->newTrack(MediaType::Video, 3000, QSizeF(8, 8));
    Media* m = t->media();
    const int d = m->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 8, 8));
    ASSERT_TRUE(movie->beginEdits(m).ok());
    const int64_t offsets[] = {100, 300, 0, 0};
    for (int n = 0; n < 4; ++n) {
        const QByteArray f = uyvyFrame(8, 8, n);
        const uint32_t flags = n == 0 ? SampleFlag::IsDependedOnByOthers
                                      : SampleFlag::NotSync | SampleFlag::DependsOnOthers |
                                            (n < 2 ? SampleFlag::IsDependedOnByOthers : SampleFlag::IsNotDependedOnByOthers);
        ASSERT_TRUE(movie->addMediaSample(m, f.constData(), f.size(), 100, offsets[n], d, 1, flags).ok());
    }
    EXPECT_EQ(m->nextInterestingTime(NextTime::MediaSample, 100, 1), 200);
    EXPECT_EQ(m->nextInterestingTime(NextTime::MediaSample, 400, -1), 300);
    EXPECT_EQ(m->nextInterestingTime(NextTime::SyncSample, 0, 1), 100);
    EXPECT_EQ(m->sampleNumberAtDisplayTime(250), 3);
    EXPECT_EQ(m->sampleNumberAtDisplayTime(450), 2);
    EXPECT_EQ(m->sampleNumberAtDisplayTime(50), 0);
    ASSERT_TRUE(movie->insertMediaIntoTrack(t, 0, 100, 400).ok()) << "display times reach past the decode duration";
    ASSERT_TRUE(movie->close().ok());

    // The file says where the display times lie ('cslg'): the edit, past the decode duration
    // of 400, lies inside them, and no decode time needs shifting.
    QFile file(dir.filePath(QStringLiteral("e.mov")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf("cslg");
    ASSERT_GE(at, 0) << "a composition box with the display offsets";
    auto field = [&](int i) { return qFromBigEndian<int32_t>(bytes.constData() + at + 8 + 4 * i); };
    EXPECT_EQ(field(0), 0) << "shift";
    EXPECT_EQ(field(1), 0) << "least offset";
    EXPECT_EQ(field(2), 300) << "greatest offset";
    EXPECT_EQ(field(3), 100) << "composition start: the edit's media time";
    EXPECT_EQ(field(4), 500) << "composition end: the edit's media end";

    auto back = MovieFile::open(dir.filePath(QStringLiteral("e.mov")));
    Media* bm = back->trackByID(t->trackID())->media();
    for (int n = 1; n <= 4; ++n) {
        MediaSample s;
        ASSERT_TRUE(bm->sample(n, &s).ok());
        EXPECT_EQ(s.displayOffset, offsets[n - 1]);
        EXPECT_EQ(s.isSync(), n == 1);
        EXPECT_EQ(bool(s.flags & SampleFlag::IsNotDependedOnByOthers), n > 2) << "droppable B frames ('sdtp')";
        EXPECT_EQ(bool(s.flags & SampleFlag::DependsOnOthers), n > 1);
    }
}

// The data a track shows at a movie time (empty in an empty segment or past its end).
QByteArray shownAt(const Track* t, int64_t movieTime)
{
    const int64_t mediaTime = t->trackTimeToMediaTime(movieTime);
    if (mediaTime < 0)
        return {};
    MediaSample s;
    if (!t->media()->sampleAtTime(mediaTime, &s).ok())
        return {};
    return s.data;
}

// A flattened copy holds only the samples its edits show, and what decoding them needs: a
// video track from the sync sample before its first frame shown (frames 0, 3, 6, 9 are sync),
// compressed sound two packets before its first one; PCM needs nothing before. It shows the same
// picture and sound at every instant.
TEST_F(MovieEditsTest, AFlattenedCopyKeepsOnlyTheSamplesItsEditsShow)
{
    // Sound of the same length as the picture: 1000 PCM frames, and ten compressed packets of
    // 100 units.
    Track* pcm = movie->newTrack(MediaType::Sound, 3000, {}, 1.0);
    const int pd = pcm->media()->addSampleDescription(SampleDescription::linearPCM(3000, 1, 16, false, false));
    Track* packets = movie->newTrack(MediaType::Sound, 3000, {}, 1.0);
    const QByteArray wave = QByteArray::fromHex("0000000c66726d616d703461") + QByteArray::fromHex("0000000865736473") +
                            QByteArray::fromHex("00000008") + QByteArray(4, '\0');
    const int cd = packets->media()->addSampleDescription(
        SampleDescription::compressedSound(fourCC("mp4a"), 3000, 1, 100, QByteArray::fromHex("00000024") + "wave" + wave));
    ASSERT_TRUE(movie->beginEdits(pcm->media()).ok());
    ASSERT_TRUE(movie->beginEdits(packets->media()).ok());
    for (int n = 0; n < 10; ++n) {
        const QByteArray frames = pcmFrames(100, 1, 2, n);
        ASSERT_TRUE(movie->addMediaSample(pcm->media(), frames.constData(), frames.size(), 1, 0, pd, 100, 0).ok());
        const QByteArray packet = QByteArray(40 + n, char('a' + n));
        ASSERT_TRUE(movie->addMediaSample(packets->media(), packet.constData(), packet.size(), 100, 0, cd, 1, 0).ok());
    }
    const QList<Track*> all{video, pcm, packets};
    for (Track* t : all) {
        ASSERT_TRUE(movie->endEdits(t->media()).ok());
        ASSERT_TRUE(movie->insertMediaIntoTrack(t, 0, 0, t->media()->duration()).ok());
    }
    ASSERT_TRUE(movie->updateMovieInStorage().ok());

    MovieFile* current = nullptr; // the copy of the movie a case edits
    struct Case {
        const char* name;
        std::function<void()> edit;
        int64_t video, pcm, packets; // samples kept
    };
    const Case cases[] = {
        {"trimmed at frame 6", [&] { ASSERT_TRUE(current->deleteMovieSegment(600, 400).ok()); }, 6, 600, 6},
        {"heads cut",
         [&] {
             ASSERT_TRUE(current->deleteTrackSegment(video, 0, 400).ok());   // shows frames 4..9, from sync frame 3
             ASSERT_TRUE(current->deleteTrackSegment(pcm, 0, 250).ok());     // 750 frames
             ASSERT_TRUE(current->deleteTrackSegment(packets, 0, 500).ok()); // packets 5..9, from packet 3
         },
         7, 750, 7},
        {"shown whole", [] {}, 10, 1000, 10},
    };
    const QString source = dir.filePath(QStringLiteral("e.mov"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read-only: the edits stay in memory, and the next case starts from the same movie.
        auto m = MovieFile::open(source);
        current = m.get();
        video = m->tracks()[0];
        pcm = m->tracks()[1];
        packets = m->tracks()[2];
        c.edit();
        const QString flat = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".mov"));
        const MovieStatus s = m->flatten(flat);
        ASSERT_TRUE(s.ok()) << s.description().toStdString();
        auto f = MovieFile::open(flat);
        ASSERT_EQ(f->tracks().size(), 3);
        EXPECT_EQ(f->tracks()[0]->media()->sampleCount(), c.video);
        EXPECT_EQ(f->tracks()[1]->media()->sampleCount(), c.pcm);
        EXPECT_EQ(f->tracks()[2]->media()->sampleCount(), c.packets);
        for (int i = 0; i < 3; ++i) {
            const Track* a = m->tracks()[i];
            const Track* b = f->tracks()[i];
            EXPECT_EQ(b->duration(), a->duration());
            for (int64_t t = 0; t <= 1000; t += 25)
                EXPECT_EQ(shownAt(b, t), shownAt(a, t)) << "track " << i + 1 << " at " << t;
        }
        // The picture decodes from the copy's first frame on.
        MediaSample first;
        ASSERT_TRUE(f->tracks()[0]->media()->sample(1, &first).ok());
        EXPECT_TRUE(first.isSync());
    }
}

} // namespace

// A sound track that ended before the others is shown to its medium's end; at 80 samples a
// movie unit that end rarely falls on a whole unit, and the edit must stop inside the medium,
// as scripts/movie-structure (a player's view) checks it, rounding only where there is room.
TEST(MovieEditRounding, AnEditToTheMediumsEndStaysInsideIt)
{
    struct Case {
        int64_t samples, mediaTime, mediaDuration, trackDuration;
    };
    const Case cases[] = {
        {120, 0, 120, 1},  // 1.5 units: to the nearest would be past the end
        {160, 40, 120, 1}, // the same from inside the medium
        {100, 0, 100, 1},  // 1.25 units
        {200, 0, 120, 2},  // room behind the range: to the nearest
        {181248, 1835, 181248 - 1835, 2242},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.mediaTime << " + " << c.mediaDuration);
        const QString path = dir.filePath(QStringLiteral("sound-%1-%2.mov").arg(c.samples).arg(c.mediaTime));
        {
            auto movie = MovieFile::create(path, 600);
            Track* sound = movie->newTrack(MediaType::Sound, 48000, {}, 1.0);
            const int d = sound->media()->addSampleDescription(SampleDescription::linearPCM(48000, 2, 16, false, false));
            ASSERT_TRUE(movie->beginEdits(sound->media()).ok());
            const QByteArray pcm = pcmFrames(int(c.samples), 2, 2, 7);
            ASSERT_TRUE(movie->addMediaSample(sound->media(), pcm.constData(), pcm.size(), 1, 0, d, c.samples, 0).ok());
            ASSERT_TRUE(movie->endEdits(sound->media()).ok());
            ASSERT_TRUE(movie->insertMediaIntoTrack(sound, 0, c.mediaTime, c.mediaDuration).ok());
            ASSERT_EQ(sound->edits().size(), 1);
            EXPECT_EQ(sound->edits().front().trackDuration, c.trackDuration);
            ASSERT_TRUE(movie->close().ok());
        }
        QProcess check;
        check.start(QStringLiteral(MOVIE_STRUCTURE), {path});
        ASSERT_TRUE(check.waitForFinished(60000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    }
}

// A header that gives a track's edit far more time than its medium holds (damage: a sound edit
// of 25 days over a second of sound) is read as lasting what the medium holds, so that the movie
// is as long as its media; an edit past the medium by no more than rounding stays as written.
TEST(MovieEditsReadBack, AnEditThatRunsPastItsMediumLastsAsTheMedium)
{
    QTemporaryDir dir;
    const QString made = dir.filePath(QStringLiteral("ffmpeg.mov"));
    QString error;
    ASSERT_TRUE(makeMovie(made,
                          {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=r=44100", "-t", "1",
                           "-c:v", "libx264", "-c:a", "aac"},
                          &error))
        << error.toStdString();
    auto trackOf = [](MovieFile& m, MediaType type) {
        for (Track* t : m.tracks())
            if (t->mediaType() == type)
                return t;
        return static_cast<Track*>(nullptr);
    };
    auto original = MovieFile::open(made);
    ASSERT_TRUE(original);
    const int64_t whole = original->duration();
    ASSERT_NEAR(double(whole) / original->timeScale(), 1.0, 0.05);

    const struct {
        const char* handler;
        MediaType type;
        quint64 duration; // 0: one unit past the medium's end
        bool cut;
    } cases[] = {
        {"soun", MediaType::Sound, 0x80000000ull, true},
        {"vide", MediaType::Video, 0x80000000ull, true},
        {"soun", MediaType::Sound, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.handler << " edit of " << c.duration);
        const QString path = dir.filePath(QStringLiteral("damaged-%1-%2.mov").arg(c.handler).arg(c.duration));
        ASSERT_TRUE(QFile::copy(made, path));
        const Track* before = trackOf(*original, c.type);
        ASSERT_TRUE(before);
        // One unit past the end of the sound, as a writer's rounding may leave it.
        const Media* held = before->media();
        const quint64 written =
            c.duration ? c.duration
                       : quint64(rescaleTime(held->duration() - before->edits().front().mediaTime, held->timeScale(),
                                             original->timeScale()) +
                                 1);
        ASSERT_TRUE(setTrackEditDuration(path, c.handler, written));
        auto movie = MovieFile::open(path);
        ASSERT_TRUE(movie);
        const Track* track = trackOf(*movie, c.type);
        ASSERT_TRUE(track);
        ASSERT_EQ(track->edits().size(), 1);
        const EditSegment edit = track->edits().front();
        if (c.cut) {
            // As long as the part of the medium it shows.
            const Media* media = track->media();
            EXPECT_GT(edit.mediaDuration, 0);
            EXPECT_NEAR(double(edit.trackDuration), double(edit.mediaDuration) * movie->timeScale() / media->timeScale(), 1.0);
            EXPECT_NEAR(double(movie->duration()) / movie->timeScale(), double(whole) / movie->timeScale(), 0.05);
        } else {
            EXPECT_EQ(edit.trackDuration, int64_t(written));
        }
    }
}
