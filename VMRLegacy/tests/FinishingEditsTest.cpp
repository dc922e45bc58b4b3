// Checkpoints and the finishing edits of the recording movie: the track never stands empty, the
// header write reports its failure, and trim, audio shift, clean aperture and flatten give what
// ffprobe reads from the file.

#include "HostTime.h"
#include "MovieFile.h"
#include "VMRException.h"
#include "VMRMovie.h"

#include "support/LegacyMovieSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>

using namespace legacytest;

namespace {

// Makes short recordings, applies checkpoints and finishing edits to them, and reads the results
// back from disk through ffprobe, a decoding run, the movie layer or the raw bytes. Most tests
// start from the fixture's record(), which writes both media, checkpoints them and then writes the
// header. Failures are provoked by a file size limit or a cancelling progress delegate, and this
// helper turns the resulting exceptions into text that can be compared. Video time runs at 100
// units a frame and 3000 a second, sound time at 48000 a second.
QString raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name() + QStringLiteral(": ") + e.reason();
    }
    return QStringLiteral("(nothing raised)");
}

// Files written past this size fail (EFBIG) while it lives; the process ignores SIGXFSZ meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(off_t bytes)
    {
        // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the
        // process; ignored, the write returns an error instead.
        old_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit l = saved_;
        // Only the soft limit changes. The hard limit stays, which lets the destructor raise the
        // soft one again without privileges. The limit holds for the whole process, so keep the
        // scope of this object small.
        l.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        // Undone in reverse order, so the signal is still ignored until the old limit is back.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    void (*old_)(int) = nullptr;
};

// Top-level atom types of a file, read straight from its bytes.
QStringList topLevelAtoms(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray d = f.readAll();
    QStringList types;
    // Walks from atom to atom by their sizes; at least 8 bytes must remain for the size and type
    // fields.
    for (qsizetype at = 0; at + 8 <= d.size();) {
        uint64_t size = qFromBigEndian<uint32_t>(d.constData() + at);
        const QString type = QString::fromLatin1(d.mid(at + 4, 4));
        // A 32-bit size of 1 says that the real size follows as 64 bits after the type, and a size
        // of 0 says that the atom reaches to the end of the file.
        if (size == 1 && at + 16 <= d.size())
            size = qFromBigEndian<uint64_t>(d.constData() + at + 8);
        else if (size == 0)
            size = uint64_t(d.size() - at);
        types << type;
        // An atom smaller than its own 8-byte header cannot be stepped over: a size of 0 to 7
        // would stall the walk or land inside the header. Its type is still listed.
        if (size < 8)
            break;
        at += qsizetype(size);
    }
    return types;
}

// The body of the first atom of a type anywhere inside the file (a plain byte search).
QByteArray atomBody(const QString& path, const char type[5])
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray d = f.readAll();
    const qsizetype at = d.indexOf(QByteArray(type, 4));
    // Covers both a type that was not found (-1) and a match too near the start to have a size
    // field before it.
    if (at < 4)
        return {};
    const uint32_t size = qFromBigEndian<uint32_t>(d.constData() + at - 4);
    // The stored size counts the 8 header bytes, so an atom of 20 bytes has a body of 12.
    return d.mid(at + 4, qsizetype(size) - 8);
}

// For values that ffprobe writes as JSON strings; a missing key gives 0.
double number(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString().toDouble();
}

class FinishingEditsTest : public testing::Test {
protected:
    void SetUp() override { clearCapturedLogLines(); }
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }

    // A recording: H.264 video and AAC sound, each checkpointed as the writers do, the last
    // checkpoint ending their edits.
    std::unique_ptr<VMRMovie> record(const QString& name, int frames = 60, double seconds = 2.0)
    {
        auto movie = VMRMovie::createNewMovie(path(name), 30);
        video = writeH264(*movie, 160, 90, frames);
        sound = writeAACTone(*movie, seconds, 440);
        // The answer is the new end position in the medium's own time: 60 frames give 6000. The
        // final true ends the edits of this medium instead of resuming them.
        EXPECT_EQ(movie->checkPointMediaOnTrack(video.media, video.track, 0, true), int64_t(frames) * 100);
        EXPECT_EQ(movie->checkPointMediaOnTrack(sound.media, sound.track, 0, true), sound.media->duration());
        // Comes after both checkpoints, so the header that is written shows both tracks up to
        // their ends.
        EXPECT_TRUE(movie->stopEditsAndUpdateStorage(false));
        return movie;
    }

    QTemporaryDir dir;
    // Handles of the latest recording. A second record() in the same test overwrites them, so
    // whatever is needed of the first must be taken before.
    VideoWriter video;
    SoundWriter sound;
};

TEST_F(FinishingEditsTest, CheckpointsShowEveryMediumUpToItsLastCheckpoint)
{
    auto movie = VMRMovie::createNewMovie(path("checkpoints.mov"), 30);
    video = writeH264(*movie, 160, 90, 30);
    // 30 frames of 100 units make 3000, one second. The returned position is passed to the next
    // checkpoint as its start.
    int64_t position = movie->checkPointMediaOnTrack(video.media, video.track, 0, false);
    EXPECT_EQ(position, 3000);
    EXPECT_TRUE(movie->mediaBeingEdited(video.media)) << "a periodic checkpoint resumes the edits";
    EXPECT_EQ(movie->checkPointMediaOnTrack(video.media, video.track, position, false), position)
        << "nothing new: same position";
    // The second checkpoint neither added an empty segment nor split the existing one.
    EXPECT_EQ(video.track->edits().size(), 1);
    // With true the header is written and the edits go on, so ffprobe reads the file below while
    // the recording is still open.
    ASSERT_TRUE(movie->stopEditsAndUpdateStorage(true));
    EXPECT_TRUE(movie->mediaBeingEdited(video.media));

    QString error;
    EXPECT_EQ(stream(probe(path("checkpoints.mov"), &error), 0).value("nb_read_frames").toString().toInt(), 30) << error.toStdString();

    ASSERT_TRUE(movie->stopEditsAndUpdateStorage(false));
    EXPECT_FALSE(movie->mediaBeingEdited(video.media));
    const char data[8] = {};
    EXPECT_NE(movie->addMediaSample(video.media, data, 8, 100, 0, video.description, 1, 0), 0)
        << "after stopping without resume, appending needs beginEdits";
    EXPECT_EQ(raised([&] { movie->replaceMediaOnTrack(nullptr, video.track, 0); }),
              "Movie: Media or track is nil, cannot replace media in track");
}

// The first sample is shown late (a display offset of 2000), so a longer segment does not fit
// the medium's display range: the retries shorten it one frame at a time, and when even those
// do not fit the track keeps what it showed before.
TEST_F(FinishingEditsTest, AReplacementThatDoesNotFitKeepsTheOldSegment)
{
    auto movie = VMRMovie::createNewMovie(path("retry.mov"), 30);
    Track* t = nullptr;
    Media* m = nullptr;
    movie->newVideoTrack(3000, QSizeF(16, 16), &t, &m);
    const int d = m->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 16));
    // This pixel format takes two bytes a pixel, so a frame has 16 * 16 * 2 = 512 bytes.
    const QByteArray frame(16 * 16 * 2, '\x10');
    movie->beginEdits(m);
    ASSERT_EQ(movie->addMediaSample(m, frame.constData(), frame.size(), 100, 2000, d, 1, 0), 0);
    EXPECT_EQ(movie->checkPointMediaOnTrack(m, t, 0, false), 100);
    // A copy, so that it can be compared after the track has been through the failed replacement.
    const QList<EditSegment> before = t->edits();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(movie->addMediaSample(m, frame.constData(), frame.size(), 100, 0, d, 1, 0), 0);
    // Four frames now lie in the medium, 400 units, of which 100 were checkpointed. The unchanged
    // answer of 100 tells the caller to start from the same position next time.
    EXPECT_EQ(movie->checkPointMediaOnTrack(m, t, 100, false), 100);
    EXPECT_EQ(t->edits(), before) << "the track still shows the checkpointed frame";
    EXPECT_FALSE(capturedLogLines().filter("every shorter duration was refused").isEmpty()) << capturedLogLines().join("\n").toStdString();
    ASSERT_TRUE(movie->stopEditsAndUpdateStorage(false));
    // Read from disk, to show that the header written after the refusal still holds the old
    // segment.
    auto reopened = MovieFile::open(path("retry.mov"));
    EXPECT_EQ(reopened->firstTrack(MediaType::Video)->duration(), 100);

    // One frame shorter fits: the answer is that shorter duration.
    auto second = VMRMovie::createNewMovie(path("retry2.mov"), 30);
    // t and m now point into the second movie; the first one's track is no longer reached through
    // them.
    second->newVideoTrack(3000, QSizeF(16, 16), &t, &m);
    const int d2 = m->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 16));
    second->beginEdits(m);
    ASSERT_EQ(second->addMediaSample(m, frame.constData(), frame.size(), 100, 200, d2, 1, 0), 0);
    ASSERT_EQ(second->addMediaSample(m, frame.constData(), frame.size(), 100, 0, d2, 1, 0), 0);
    // Two frames make 200 units. With the smaller display offset of 200 the full length is
    // refused, but one frame less, 200 - 100 = 100, is accepted.
    EXPECT_EQ(second->checkPointMediaOnTrack(m, t, 0, false), 100);
    EXPECT_EQ(t->duration(), 100);
}

TEST_F(FinishingEditsTest, AFailedHeaderWriteIsReported)
{
    auto movie = record("full.mov", 30, 1.0);
    // record() ended the edits, so they must begin again before a sample can be added.
    movie->beginEdits(video.media);
    const char data[64] = {};
    ASSERT_EQ(movie->addMediaSample(video.media, data, sizeof data, 100, 0, video.description, 1, 0), 0);
    clearCapturedLogLines();
    {
        // Set after the sample is written and equal to the present file size: bytes already in the
        // file can be overwritten, but nothing can be appended.
        FileSizeLimit limit(QFileInfo(path("full.mov")).size());
        EXPECT_FALSE(movie->stopEditsAndUpdateStorage(true));
        // Computed, because the movie lasts as long as its longest track and the sound need not
        // end exactly with the video.
        const int64_t rest = movie->qtImmutableMovie()->duration() - 1500;
        // The cut is made first and the header written after it, so the exception reports a
        // deletion that did not reach the file. The message gives the start and the length of the
        // cut.
        EXPECT_EQ(raised([&] { movie->trimFrom(QTTime{1500, 3000, 0}); }),
                  QStringLiteral("VMRMovie: Segment 0:00:00:00.1500/3000~0:00:00:00.%1/3000 deleted, but couldn't "
                                 "update movie").arg(rest));
    }
    EXPECT_TRUE(movie->mediaBeingEdited(video.media)) << "the recording goes on";
    EXPECT_FALSE(capturedLogLines().filter("Unable to update movie").isEmpty());
    QString error;
    EXPECT_FALSE(probe(path("full.mov"), &error, false).isEmpty()) << "still readable: " << error.toStdString();
    // Outside the block the old size limit is back, so this write can append again.
    EXPECT_TRUE(movie->stopEditsAndUpdateStorage(false)) << "the next write covers it";
}

TEST_F(FinishingEditsTest, TrimCutsTheEndOfEveryTrack)
{
    auto movie = record("trim.mov");
    EXPECT_EQ(raised([&] { movie->trimFrom(QTTime{-1, 3000, 0}); }), "VMRMovie: Invalid time value, -1");
    // The number of header writes shows whether a call touched the file at all.
    const int64_t writes = movie->qtImmutableMovie()->headerWriteCount();
    movie->trimFrom(QTTime{movie->qtImmutableMovie()->duration() + 1, 3000, 0});
    EXPECT_EQ(movie->qtImmutableMovie()->headerWriteCount(), writes) << "past the end: nothing done";
    EXPECT_FALSE(capturedLogLines().filter("given to trim - nothing done to the video").isEmpty());

    // Cuts two seconds down to one: 3000 units leave 30 of the 60 frames. The sound gets a wider
    // tolerance than the movie; an AAC packet of 1024 frames alone lasts about 0.021 s.
    movie->trimFrom(QTTime{3000, 3000, 0});
    QString error;
    const QJsonObject info = probe(path("trim.mov"), &error);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    EXPECT_NEAR(number(info.value("format").toObject(), "duration"), 1.0, 0.001);
    EXPECT_EQ(stream(info, 0).value("nb_read_frames").toString().toInt(), 30);
    EXPECT_NEAR(number(stream(info, 1), "duration"), 1.0, 0.03);
    EXPECT_TRUE(decodesCleanly(path("trim.mov"), &error)) << error.toStdString();

    // One unit decides: a cut at the end itself costs a header write, while one unit beyond it
    // above did not.
    const int64_t before = movie->qtImmutableMovie()->headerWriteCount();
    movie->trimFrom(QTTime{3000, 3000, 0}); // at the end exactly: an empty range, still written
    EXPECT_EQ(movie->qtImmutableMovie()->headerWriteCount(), before + 1);
}

// Host-clock ticks become movie time: +0.5 s starts the sound half a second late, -0.25 s cuts
// a quarter of a second from its start.
TEST_F(FinishingEditsTest, AudioShiftInHostTicksBothWays)
{
    (void)vmr_useconds();
    const auto ticks = [](double seconds) { return int64_t(seconds * VMR_USECONDS_TIMESCALE); };
    auto movie = record("shift.mov");
    const long soundID = long(sound.track->trackID());
    const int64_t writes = movie->qtImmutableMovie()->headerWriteCount();
    // Four calls that must do nothing: a video track, an ID that no track has, a shift of zero and
    // a negative ID.
    movie->shiftAudioTrack(long(video.track->trackID()), ticks(0.5));
    movie->shiftAudioTrack(99, ticks(0.5));
    movie->shiftAudioTrack(soundID, 0);
    movie->shiftAudioTrack(-1, ticks(0.5));
    EXPECT_EQ(movie->qtImmutableMovie()->headerWriteCount(), writes) << "no sound track of those: nothing written";

    // Kept as a number because the second record() below replaces sound. It serves for that movie
    // too, since both are recorded with the same arguments.
    const double soundDuration = double(sound.media->duration()) / 48000;
    movie->shiftAudioTrack(soundID, ticks(0.5));
    QString error;
    QJsonObject info = probe(path("shift.mov"), &error, false);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    EXPECT_NEAR(number(stream(info, 1), "start_time"), 0.5, 0.001);
    EXPECT_NEAR(number(stream(info, 0), "start_time"), 0.0, 0.001);
    // The delayed sound now ends last, so the movie lasts as long as the gap and the sound
    // together.
    EXPECT_NEAR(number(info.value("format").toObject(), "duration"), 0.5 + soundDuration, 0.001);

    auto other = record("shift-back.mov");
    other->shiftAudioTrack(long(sound.track->trackID()), -ticks(0.25));
    info = probe(path("shift-back.mov"), &error, false);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    EXPECT_NEAR(number(stream(info, 1), "duration"), soundDuration - 0.25, 0.001);
    // 0.25 s at 48000 a second is 12000. The samples stay in the medium and only the edit skips
    // them.
    EXPECT_EQ(sound.track->edits().first().mediaTime, 12000) << "the sound now starts 0.25 s into its medium";
    EXPECT_TRUE(decodesCleanly(path("shift-back.mov"), &error)) << error.toStdString();
}

TEST_F(FinishingEditsTest, CleanApertureOfEveryVideoTrack)
{
    auto movie = record("aperture.mov", 30, 1.0);
    movie->setCleanApertureSize(QSizeF(150, 84));
    QString error;
    EXPECT_TRUE(decodesCleanly(path("aperture.mov"), &error)) << error.toStdString();
    // The track aperture atoms as stored: clean 150 x 84, production and encoded the picture.
    const QByteArray clef = atomBody(path("aperture.mov"), "clef");
    // Four bytes of version and flags, then width and height as 16.16 fixed-point numbers: 150 is
    // stored as 150 * 65536 = 9830400.
    ASSERT_EQ(clef.size(), 12);
    EXPECT_EQ(qFromBigEndian<uint32_t>(clef.constData() + 4), 150u << 16);
    EXPECT_EQ(qFromBigEndian<uint32_t>(clef.constData() + 8), 84u << 16);
    const QByteArray enof = atomBody(path("aperture.mov"), "enof");
    ASSERT_EQ(enof.size(), 12);
    // The encoded size keeps the 160 of the picture; the clean aperture changes what is shown, not
    // what was encoded.
    EXPECT_EQ(qFromBigEndian<uint32_t>(enof.constData() + 4), 160u << 16);
    auto reopened = MovieFile::open(path("aperture.mov"));
    EXPECT_EQ(reopened->firstTrack(MediaType::Video)->apertureDimensions(Track::ApertureMode::Clean), QSizeF(150, 84));
}

class Progress : public VMRMovieProgressDelegate {
public:
    // With -1 the operation is never stopped. Otherwise that many reports are answered with true
    // and the next with false, so 0 stops at the first report.
    explicit Progress(int stopAfter = -1) : stopAfter_(stopAfter) {}
    bool movieOperationProgress(VMRMovie*, float progress) override
    {
        // Recorded before the answer is worked out, so the report that stops the operation is
        // counted as well.
        values.append(progress);
        return stopAfter_ < 0 || values.size() <= stopAfter_;
    }
    QList<float> values;

private:
    int stopAfter_;
};

TEST_F(FinishingEditsTest, FlattenPutsTheHeaderFirstAndKeepsABackup)
{
    auto movie = record("flat.mov");
    EXPECT_EQ(topLevelAtoms(path("flat.mov")).mid(0, 2), (QStringList{"ftyp", "free"}));
    Progress progress;
    auto flat = movie->flatten(&progress, false);
    ASSERT_TRUE(flat);
    // The old object gives up its movie; from here on only the returned one may be used, and it
    // stands at the original path.
    EXPECT_FALSE(movie->hasMovie());
    EXPECT_EQ(flat->pathToMovie(), path("flat.mov"));
    EXPECT_EQ(topLevelAtoms(path("flat.mov")), (QStringList{"ftyp", "moov", "mdat"}));
    // The copy is written under this name and must be gone once it has taken the recording's
    // place.
    EXPECT_FALSE(QFile::exists(path("flat.mov-flatten")));
    // The backup still begins like the recording did before flattening, so it was moved aside and
    // not rewritten.
    EXPECT_EQ(topLevelAtoms(path("flat-backup.mov")).mid(0, 2), (QStringList{"ftyp", "free"})) << "the recording itself";
    ASSERT_FALSE(progress.values.isEmpty());
    // Progress is reported in percent, not as a fraction.
    EXPECT_EQ(progress.values.last(), 100.0f);

    QString error;
    const QJsonObject info = probe(path("flat.mov"), &error);
    ASSERT_FALSE(info.isEmpty()) << error.toStdString();
    EXPECT_EQ(stream(info, 0).value("nb_read_frames").toString().toInt(), 60);
    EXPECT_EQ(stream(info, 1).value("codec_tag_string").toString(), "mp4a");
    EXPECT_TRUE(decodesCleanly(path("flat.mov"), &error)) << error.toStdString();
    EXPECT_EQ(flat->firstVideoMedia()->sampleCount(), 60);
}

TEST_F(FinishingEditsTest, AStoppedOrFailedFlattenMovesNothing)
{
    auto movie = record("keep.mov", 30, 1.0);
    // Taken before either attempt, so that one comparison at the end covers both.
    const QByteArray original = [&] {
        QFile f(path("keep.mov"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    auto contents = [&] {
        QFile f(path("keep.mov"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    Progress stop(0);
    EXPECT_EQ(raised([&] { movie->flatten(&stop, true); }), "VMRMovie: The flattening operation was cancelled");
    {
        // Half the recording's size leaves too little room for a complete copy, so the write fails
        // partway.
        FileSizeLimit limit(original.size() / 2);
        EXPECT_TRUE(raised([&] { movie->flatten(nullptr, true); }).startsWith("VMRMovie: Unable to flatten the movie to "));
    }
    EXPECT_EQ(contents(), original);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.mov"}) << "no backup, no partial copy";
    // The object keeps its movie after a failure, which is also what lets the second attempt above
    // run on it.
    EXPECT_TRUE(movie->hasMovie());
}

} // namespace
