// Movie documents: opening files, building movies from tracks of others, and flattened copies
// checked with ffprobe and ffmpeg.

#include "MovieDocument.h"
#include "MovieVisualContext.h"

#include "support/MovieTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace movietest;

namespace {

// Checks movie documents against real media: two short movies are generated once for the suite,
// then opened, edited, stepped through, written as flattened or exported copies and shown through
// a visual context. The tests take tracks from these sources, insert parts of them into empty
// documents, and compare what is written with the source through ffprobe fields, frame hashes and
// MovieFile. The source folder is static and shared, so tests read from it and write elsewhere.
// Each test runs on its own fixture object and so starts with an empty output folder.
class Document : public ::testing::Test {
public:
    // Later tests count on these numbers. Two seconds at 30 frames per second give 60 pictures,
    // each 20 units long on a time scale of 600, and -g 10 puts sync samples at most 10 frames
    // apart in the compressed movie. Changing the rate, the length or the group size means
    // recomputing the expected times and frame ranges below.
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        QString error;
        // A recording: uncompressed video and two mono sound tracks.
        ASSERT_TRUE(makeMovie(recording(),
                              {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
                               "sine=f=440:r=48000", "-f", "lavfi", "-i", "sine=f=660:r=48000", "-map", "0", "-map", "1",
                               "-map", "2", "-t", "2", "-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-c:a", "pcm_s16le",
                               "-ac", "1"},
                              &error))
            << error.toStdString();
        // An export: H.264 with B-frames and AAC (its 'esds' and priming edit).
        ASSERT_TRUE(makeMovie(compressed(),
                              {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
                               "sine=f=330:r=44100", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2",
                               "-g", "10", "-c:a", "aac", "-ac", "2"},
                              &error))
            << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir removes the folder with both movies, so it has to wait until
        // the last test of the suite has run.
        delete dir_;
        dir_ = nullptr;
    }
    static QString recording() { return dir_->filePath(QStringLiteral("recording.mov")); }
    static QString compressed() { return dir_->filePath(QStringLiteral("compressed.mov")); }

protected:
    // Not static, unlike dir_: googletest builds a new fixture for each test, so this folder is
    // empty at the start and a test can demand an exact list of what a write left in it.
    QTemporaryDir out_;
    // Builds a path and creates nothing, so a name such as "missing/flat.mov" stands for a
    // destination whose folder does not exist.
    QString output(const char* name) const { return out_.filePath(QString::fromLatin1(name)); }

private:
    static QTemporaryDir* dir_;
};

QTemporaryDir* Document::dir_ = nullptr;

// Records the progress calls of a write in order and can refuse one of them, which is how the
// tests cancel at a chosen point.
struct Recorder : MovieDocumentDelegate {
    struct Call {
        int phase;
        double percent;
    };
    QList<Call> calls;
    // With -1 no call is refused, since the index of a recorded call is never negative.
    int answerNoAtCall = -1; // index into calls

    bool movieShouldContinueOperation(MovieDocument*, const QString&, int phase, double percent,
                                      const QVariantMap&) override
    {
        // The call is recorded before the answer is worked out, so size() - 1 is the index of the
        // present call. With answerNoAtCall = 1 the first call leaves size 1 and compares 0, which
        // continues; the second compares 1 and answers false.
        calls.append({phase, percent});
        return calls.size() - 1 != answerNoAtCall;
    }
};

// A write has to say what kind it is: without this attribute, or with it set to false, writeToFile
// answers paramErr, as WriteFailuresComeBackAsErrors checks.
const QVariantMap kFlatten{{MovieAttribute::Flatten, true}};

// ffprobe prints times as JSON strings, hence the step through toString(). A missing key or a
// value that is not a string comes out as 0.
double number(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString().toDouble();
}

// Lists hidden and system files too, so a temporary file left behind by a write shows up in the
// comparisons. Folders are not listed.
QStringList visibleFiles(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

TEST_F(Document, OpenedFromAFileHasOneWholeSegmentPerTrack)
{
    VMRError error;
    auto doc = MovieDocument::open(recording(), &error);
    ASSERT_TRUE(doc) << error.description().toStdString();
    auto file = doc->file();
    ASSERT_TRUE(file);
    EXPECT_EQ(doc->fileName(), recording());
    EXPECT_EQ(doc->timeScale(), file->timeScale());
    EXPECT_EQ(doc->duration(), file->duration());
    EXPECT_EQ(doc->naturalSize(), QSizeF(160, 90));
    EXPECT_FALSE(doc->isEditable());

    ASSERT_EQ(doc->tracks().size(), 3);
    ASSERT_EQ(doc->tracksOfMediaType(MediaType::Sound).size(), 2);
    // value(0) gives a null pointer for an empty list where [0] would be out of range, so a
    // missing video track fails the assertion below and does not crash the test.
    DocumentTrack* video = doc->tracksOfMediaType(MediaType::Video).value(0);
    ASSERT_TRUE(video);
    EXPECT_EQ(fourCCString(video->sampleDescription().format), QStringLiteral("2vuy"));
    EXPECT_EQ(video->dimensions(), QSizeF(160, 90));
    EXPECT_EQ(video->channelCount(), 0);
    EXPECT_EQ(doc->tracksOfMediaType(MediaType::Sound)[1]->channelCount(), 1);
    for (DocumentTrack* t : doc->tracks()) {
        ASSERT_EQ(t->segments().size(), 1);
        const TrackSegment& s = t->segments()[0];
        EXPECT_EQ(s.file, file);
        // The timeline of an opened document is the file's own, so source and destination times
        // agree. The checks below compare ends and not lengths, which lets a track begin later
        // than 0.
        EXPECT_EQ(s.sourceStart, s.destinationStart);
        EXPECT_EQ(s.sourceStart + s.sourceDuration, s.track->duration());
        EXPECT_EQ(t->rangeStart() + t->rangeDuration(), s.track->duration());
    }
    EXPECT_EQ(video->description(),
              QStringLiteral("<DocumentTrack type=vide id=1 range=0~%1>").arg(video->rangeDuration()));

    // Editable only when asked.
    auto editable = MovieDocument::openWithAttributes(
        {{MovieAttribute::FileName, recording()}, {MovieAttribute::Editable, true}, {MovieAttribute::OpenAsyncOK, false}});
    ASSERT_TRUE(editable);
    EXPECT_TRUE(editable->isEditable());
}

TEST_F(Document, OpeningFailuresNameTheFile)
{
    const QString text = output("notes.mov");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file exists and can be read but holds no movie structure, which must give noMovieFound
    // and not the fnfErr of a missing file.
    f.write(QByteArray(4096, 'x'));
    f.close();
    const struct {
        QString path;
        long code;
    } cases[] = {
        {output("missing.mov"), MovieErr::fnfErr},
        {text, MovieErr::noMovieFound},
    };
    for (const auto& c : cases) {
        VMRError error;
        EXPECT_FALSE(MovieDocument::open(c.path, &error));
        EXPECT_EQ(error.code, c.code) << c.path.toStdString();
        EXPECT_EQ(error.domain, kOSStatusErrorDomain);
        EXPECT_TRUE(error.localizedDescription().contains(c.path)) << error.localizedDescription().toStdString();
    }
    // Without a file name there is no path to look for in the message, so this case checks the
    // code alone.
    VMRError error;
    EXPECT_FALSE(MovieDocument::openWithAttributes({{MovieAttribute::Editable, true}}, &error));
    EXPECT_EQ(error.code, MovieErr::paramErr);
}

// Follows one range through three time scales: the caller's, the source file's and the document's.
// The caller names the scale of the range it passes, while the destination time is in the scale of
// the document that receives it.
TEST_F(Document, InsertedSegmentsAreClippedAndRescaled)
{
    auto source = MovieDocument::open(compressed());
    ASSERT_TRUE(source);
    DocumentTrack* video = source->tracksOfMediaType(MediaType::Video).value(0);
    ASSERT_TRUE(video);
    const int32_t fileScale = source->timeScale();

    auto doc = MovieDocument::empty(90000);
    EXPECT_EQ(doc->duration(), 0);
    EXPECT_TRUE(doc->tracks().isEmpty());
    EXPECT_TRUE(doc->naturalSize().isEmpty());
    // A new empty document does not accept edits until it is made editable. The exception is
    // caught by hand because its code matters as well as its type; FAIL() ends the test if nothing
    // is thrown.
    try {
        doc->insertSegmentOfTrack(video, 0, 1000, 1000, 0);
        FAIL() << "inserted into a movie that is not editable";
    } catch (const VMRException& e) {
        EXPECT_EQ(movieErrorCode(e), MovieErr::invalidEditState);
    }
    ASSERT_TRUE(doc->setAttribute(MovieAttribute::Editable, true));

    // 0.5 s to 1.5 s (in milliseconds) of the source, placed at 1 s.
    DocumentTrack* t = doc->insertSegmentOfTrack(video, 500, 1000, 1000, 90000);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->segments().size(), 1);
    const TrackSegment& s = t->segments()[0];
    // 500 of 1000 is half a second, so fileScale / 2 in the source, and the length of 1000 is one
    // second, so fileScale. The same second covers 90000 units of the document, from 90000 to
    // 180000, and the empty second before it counts towards the duration.
    EXPECT_EQ(s.sourceStart, fileScale / 2);
    EXPECT_EQ(s.sourceDuration, fileScale);
    EXPECT_EQ(s.destinationStart, 90000);
    EXPECT_EQ(t->rangeStart(), 90000);
    EXPECT_EQ(t->rangeDuration(), 90000);
    EXPECT_EQ(doc->duration(), 180000);
    EXPECT_EQ(doc->naturalSize(), QSizeF(160, 90));
    EXPECT_EQ(doc->tracks(), QList<DocumentTrack*>{t});

    // A segment of a segment keeps pointing into the original file.
    auto second = MovieDocument::empty(600);
    second->setEditable(true);
    // 135000 of 90000 is 1.5 s on the first document's timeline, 0.5 s into a segment that starts
    // at 1 s. That segment begins 0.5 s into the file, so the new one points at 1.0 s, which is
    // fileScale. The length of 45000 is half a second: fileScale / 2 in the file and 300 on the
    // scale of 600.
    DocumentTrack* u = second->insertSegmentOfTrack(t, 135000, 45000, 90000, 0);
    ASSERT_EQ(u->segments().size(), 1);
    EXPECT_EQ(u->segments()[0].sourceStart, fileScale);
    EXPECT_EQ(u->segments()[0].sourceDuration, fileScale / 2);
    EXPECT_EQ(u->rangeDuration(), 300);

    // On a scale of 1000 the source is 2000 long. The ranges start before 0, end at 2001 and end
    // at 2100; all three are refused with paramErr and not shortened to fit. ADD_FAILURE lets the
    // loop go on to the other ranges, and the track count afterwards shows that the refused calls
    // added nothing.
    for (auto [start, length] : {std::pair<int64_t, int64_t>{-1, 10}, {0, 2001}, {1500, 600}}) {
        try {
            doc->insertSegmentOfTrack(video, start, length, 1000, 0);
            ADD_FAILURE() << "accepted " << start << "+" << length;
        } catch (const VMRException& e) {
            EXPECT_EQ(movieErrorCode(e), MovieErr::paramErr) << start << "+" << length;
        }
    }
    EXPECT_EQ(doc->tracks().size(), 1);

    // A movie without tracks is written as one.
    VMRError error;
    const QString nothing = output("nothing.mov");
    ASSERT_TRUE(MovieDocument::empty()->writeToFile(nothing, kFlatten, &error)) << error.description().toStdString();
    EXPECT_TRUE(MovieFile::open(nothing)->tracks().isEmpty());
}

TEST_F(Document, FlattenedCopyOfARecordingKeepsEverySampleWithTheHeaderFirst)
{
    auto doc = MovieDocument::open(recording());
    ASSERT_TRUE(doc);
    Recorder progress;
    doc->setDelegate(&progress);
    const QString copy = output("copy.mov");
    VMRError error;
    ASSERT_TRUE(doc->writeToFile(copy, kFlatten, &error)) << error.description().toStdString();

    const QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(copy);
    // The movie header must come before the media data, so that a reader has the sample tables
    // before it reaches the samples. The type of the first atom is not checked.
    ASSERT_EQ(atoms.size(), 3);
    EXPECT_EQ(atoms[1].type, fourCC("moov"));
    EXPECT_EQ(atoms[2].type, fourCC("mdat"));

    QString probeError;
    const QJsonObject a = probe(recording(), &probeError);
    const QJsonObject b = probe(copy, &probeError);
    ASSERT_FALSE(b.isEmpty()) << probeError.toStdString();
    ASSERT_EQ(b.value("streams").toArray().size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject x = stream(a, i), y = stream(b, i);
        // An equal time_base shows that each track kept its own media time scale, and equal
        // nb_frames that no sample was dropped or added. The copy is compared with the source's
        // probe, so the test holds no expected values of its own.
        for (const char* key : {"codec_name", "codec_tag_string", "sample_rate", "channels", "width", "height",
                                "time_base", "nb_frames"})
            EXPECT_EQ(y.value(QLatin1String(key)), x.value(QLatin1String(key))) << key;
        EXPECT_EQ(y.value("disposition").toObject().value("default"), x.value("disposition").toObject().value("default"));
        EXPECT_DOUBLE_EQ(number(y, "duration"), number(x, "duration"));
        EXPECT_DOUBLE_EQ(number(y, "start_time"), number(x, "start_time"));
    }
    QString decodeError;
    EXPECT_TRUE(decodesCleanly(copy, &decodeError, {"-map", "0"})) << decodeError.toStdString();
    EXPECT_EQ(frameHashes(copy, "0:v", false), frameHashes(recording(), "0:v", false));
    EXPECT_EQ(streamMD5(copy, "0:a:0"), streamMD5(recording(), "0:a:0"));
    EXPECT_EQ(streamMD5(copy, "0:a:1"), streamMD5(recording(), "0:a:1"));

    // Begin, updates that only grow, End.
    ASSERT_GE(progress.calls.size(), 3);
    EXPECT_EQ(progress.calls.front().phase, MovieOperationPhase::Begin);
    EXPECT_EQ(progress.calls.front().percent, 0.0);
    EXPECT_EQ(progress.calls.back().phase, MovieOperationPhase::End);
    EXPECT_EQ(progress.calls.back().percent, 1.0);
    double last = 0;
    // Skips the first and the last call, which are Begin and End. Updates may repeat a value but
    // never go back, and they stay within 0 to 1 although the field is called percent.
    for (qsizetype i = 1; i + 1 < progress.calls.size(); ++i) {
        EXPECT_EQ(progress.calls[i].phase, MovieOperationPhase::Update);
        EXPECT_GE(progress.calls[i].percent, last);
        EXPECT_LE(progress.calls[i].percent, 1.0);
        last = progress.calls[i].percent;
    }
    // More than four calls means at least three updates between Begin and End.
    // CancelledWriteLeavesNothingAtTheDestination relies on this when it refuses call 3 of the
    // same write.
    EXPECT_GT(progress.calls.size(), 4);
    EXPECT_EQ(visibleFiles(out_.path()), QStringList{QStringLiteral("copy.mov")});
}

// The B-frames make decoding order differ from display order, and the AAC track starts with
// priming samples that an edit hides. A copy that lost either edit could hold the same data and
// still play at shifted times.
TEST_F(Document, FlattenedCopyOfCompressedTracksKeepsTheirPacketsAndDescriptions)
{
    auto doc = MovieDocument::open(compressed());
    ASSERT_TRUE(doc);
    const QString copy = output("copy.mov");
    VMRError error;
    ASSERT_TRUE(doc->writeToFile(copy, kFlatten, &error)) << error.description().toStdString();
    QString decodeError;
    EXPECT_TRUE(decodesCleanly(copy, &decodeError, {"-map", "0"})) << decodeError.toStdString();
    // Same packets with the same times: nothing re-encoded, edits (B-frame delay, AAC priming) kept.
    EXPECT_EQ(frameHashes(copy, "0", true), frameHashes(compressed(), "0", true));
    EXPECT_EQ(streamMD5(copy, "0:a"), streamMD5(compressed(), "0:a"));
    const QJsonObject b = probe(copy);
    EXPECT_EQ(stream(b, 0).value("codec_name").toString(), QStringLiteral("h264"));
    EXPECT_EQ(stream(b, 1).value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_EQ(stream(b, 1).value("channels").toInt(), 2);
}

TEST_F(Document, CopyOfTracksFromTwoSourcesStartsEachTrackWhereItWasPut)
{
    auto pictures = MovieDocument::open(recording());
    auto sound = MovieDocument::open(compressed());
    ASSERT_TRUE(pictures && sound);
    auto doc = MovieDocument::empty(600);
    doc->setEditable(true);
    DocumentTrack* v = pictures->tracksOfMediaType(MediaType::Video)[0];
    DocumentTrack* a = sound->tracksOfMediaType(MediaType::Sound)[0];
    doc->insertSegmentOfTrack(v, v->rangeStart(), v->rangeDuration(), pictures->timeScale(), 0);
    // One second of the sound from 0.5 s, placed at 0.75 s.
    doc->insertSegmentOfTrack(a, sound->timeScale() / 2, sound->timeScale(), sound->timeScale(), 450);
    // A disabled track is copied and stays disabled.
    DocumentTrack* off = pictures->tracksOfMediaType(MediaType::Sound)[0];
    // Done before the insertion, because the new track takes over the enabled state the source
    // track has at that moment.
    off->setEnabled(false);
    doc->insertSegmentOfTrack(off, 0, 600, 600, 0);
    EXPECT_FALSE(doc->tracks().back()->isEnabled());
    pictures.reset(); // the segments keep their files open
    sound.reset();

    const QString copy = output("composed.mov");
    VMRError error;
    ASSERT_TRUE(doc->writeToFile(copy, kFlatten, &error)) << error.description().toStdString();
    QString probeError;
    const QJsonObject p = probe(copy, &probeError);
    ASSERT_EQ(p.value("streams").toArray().size(), 3) << probeError.toStdString();
    const QJsonObject video = stream(p, 0), audio = stream(p, 1);
    EXPECT_EQ(video.value("codec_tag_string").toString(), QStringLiteral("2vuy"));
    EXPECT_NEAR(number(video, "start_time"), 0.0, 1e-6);
    EXPECT_NEAR(number(video, "duration"), 2.0, 1e-3);
    EXPECT_EQ(audio.value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_NEAR(number(audio, "start_time"), 0.75, 1e-3);
    EXPECT_EQ(stream(p, 2).value("codec_name").toString(), QStringLiteral("pcm_s16le"));
    // The longest track sets the length: the video lasts 2 s, while the sound ends at 0.75 + 1 =
    // 1.75 s and the disabled track at 1 s.
    EXPECT_NEAR(number(p.value("format").toObject(), "duration"), 2.0, 1e-3);
    QString decodeError;
    EXPECT_TRUE(decodesCleanly(copy, &decodeError, {"-map", "0"})) << decodeError.toStdString();
    // About one second of sound is played (ffmpeg trims the end to a packet).
    const ProcessResult pcm = run("ffmpeg", {"-v", "error", "-i", copy, "-map", "0:a:0", "-f", "s16le", "-"});
    // A stereo frame of 16-bit samples takes 4 bytes, so one second at 44100 Hz is 44100 frames.
    // The tolerance of 1024 is one AAC packet.
    EXPECT_NEAR(double(pcm.out.size()) / 4, 44100.0, 1024.0);

    auto m = MovieFile::open(copy);
    ASSERT_EQ(m->tracks().size(), 3);
    EXPECT_EQ(m->timeScale(), 600);
    // The empty stretch before the sound is its offset, 450 of 600 or 0.75 s, and the track's
    // duration includes it: 450 + 600 = 1050.
    EXPECT_EQ(m->tracks()[1]->offset(), 450);
    EXPECT_EQ(m->tracks()[1]->duration(), 1050);
    EXPECT_TRUE(m->tracks()[1]->isEnabled());
    EXPECT_FALSE(m->tracks()[2]->isEnabled());
    EXPECT_EQ(m->tracks()[2]->duration(), 600);
}

// On a scale of 600 the range 320 to 920 covers frames 320 / 20 = 16 up to, but not including, 46.
// Frame 16 lies between sync samples, so the copy must also carry earlier frames for the decoder
// without showing them.
TEST_F(Document, CopyOfAPartOfACompressedTrackStartsAtItsFirstShownFrame)
{
    auto source = MovieDocument::open(compressed());
    ASSERT_TRUE(source);
    auto doc = MovieDocument::empty(600);
    doc->setEditable(true);
    // Frames 16 to 45: the range starts between two sync samples.
    doc->insertSegmentOfTrack(source->tracksOfMediaType(MediaType::Video)[0], 320, 600, 600, 0);
    const QString copy = output("part.mov");
    VMRError error;
    ASSERT_TRUE(doc->writeToFile(copy, kFlatten, &error)) << error.description().toStdString();
    // The hashes of all 60 source frames, from which mid(16, 30) picks the ones the copy must
    // show. An extra lead-in frame at the start or a lost one at the end would change the list.
    const QStringList all = frameHashes(compressed(), "0:v", false, true);
    ASSERT_EQ(all.size(), 60);
    EXPECT_EQ(frameHashes(copy, "0:v", false, true), all.mid(16, 30));
    // Only the groups it needs were copied.
    EXPECT_LT(QFileInfo(copy).size(), QFileInfo(compressed()).size() * 3 / 4);
}

TEST_F(Document, CancelledWriteLeavesNothingAtTheDestination)
{
    auto doc = MovieDocument::open(recording());
    ASSERT_TRUE(doc);
    const QString dest = output("cancelled.mov");
    // Each round uses a new Recorder, so the count starts at 0 again. After the refusal no further
    // call may come, not even End, which is why exactly at + 1 calls are expected. The folder
    // listing includes hidden files, so a leftover temporary file fails the test as well.
    for (int at : {0, 1, 3}) { // Begin, the first update, a later one
        SCOPED_TRACE(at);
        Recorder progress;
        progress.answerNoAtCall = at;
        doc->setDelegate(&progress);
        VMRError error;
        EXPECT_FALSE(doc->writeToFile(dest, kFlatten, &error));
        EXPECT_EQ(error.code, MovieErr::userCanceledErr);
        EXPECT_EQ(progress.calls.size(), at + 1);
        EXPECT_TRUE(visibleFiles(out_.path()).isEmpty()) << visibleFiles(out_.path()).join(' ').toStdString();
    }
}

TEST_F(Document, WritingReplacesASymlinkAndLeavesItsTarget)
{
    auto doc = MovieDocument::open(recording());
    ASSERT_TRUE(doc);
    const QString target = output("target.txt");
    const QString link = output("link.mov");
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();
    ASSERT_TRUE(QFile::link(target, link));
    VMRError error;
    ASSERT_TRUE(doc->writeToFile(link, kFlatten, &error)) << error.description().toStdString();
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(MovieFile::canOpen(link));
    // Had the write gone through the link, this file would hold a movie and not the four letters
    // written above.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("keep"));
}

TEST_F(Document, WriteFailuresComeBackAsErrors)
{
    auto doc = MovieDocument::open(recording());
    ASSERT_TRUE(doc);
    // The first two cases ask for neither a flattened copy nor an export. The third names a folder
    // that does not exist, and the last gives an existing folder as the file to write. None may
    // leave a file behind, which is checked once after the loop.
    const struct {
        QString path;
        QVariantMap attributes;
        long code;
    } cases[] = {
        {output("plain.mov"), {}, MovieErr::paramErr},
        {output("plain.mov"), {{MovieAttribute::Flatten, false}}, MovieErr::paramErr},
        {output("missing/flat.mov"), kFlatten, MovieErr::fnfErr},
        {out_.path(), kFlatten, MovieErr::paramErr},
    };
    for (const auto& c : cases) {
        VMRError error;
        EXPECT_FALSE(doc->writeToFile(c.path, c.attributes, &error)) << c.path.toStdString();
        EXPECT_EQ(error.code, c.code) << c.path.toStdString() << ' ' << error.description().toStdString();
        EXPECT_EQ(error.domain, kOSStatusErrorDomain);
    }
    EXPECT_TRUE(visibleFiles(out_.path()).isEmpty());
}

TEST_F(Document, InterestingTimesOfAnOpenedMovieAreTheFilesOnes)
{
    auto doc = MovieDocument::open(compressed());
    ASSERT_TRUE(doc);
    auto file = doc->file();
    const int64_t end = doc->duration();
    // Covers the starts and ends of the movie, both directions, and times on and off a sample's
    // edge. The file's own answer is the expected value, so no times are spelled out.
    const struct {
        uint32_t flags;
        int64_t time;
        double rate;
    } cases[] = {
        {NextTime::Step, 0, 1},
        {NextTime::Step, 500, 1},
        {NextTime::Step, 500, -1},
        {NextTime::Step | NextTime::EdgeOK, 500, 1},
        {NextTime::Step | NextTime::EdgeOK, 500, -1},
        {NextTime::MediaSample, 17, 1},
        {NextTime::SyncSample, 17, 1},
        {NextTime::SyncSample, 1200, -1},
        {NextTime::Step, end - 1, 1},
        {NextTime::Step, end, 1},
        {NextTime::Step, 0, -1},
        {NextTime::TrackEdit, 0, 1},
        {NextTime::TrackEdit | NextTime::EdgeOK, 0, 1},
        {NextTime::TrackEdit, end, -1},
    };
    for (const auto& c : cases) {
        // Both lengths start from the same odd value, so they also agree when neither call writes
        // one, and differ when just one of them does.
        int64_t want = -7, got = -7;
        const int64_t a = file->nextInterestingTime(c.flags, {MediaType::Video}, c.time, c.rate, &want);
        const int64_t b = doc->nextInterestingTime(c.flags, c.time, c.rate, &got);
        EXPECT_EQ(b, a) << c.flags << " " << c.time << " " << c.rate;
        EXPECT_EQ(got, want) << c.flags << " " << c.time << " " << c.rate;
    }
}

// The segment shows source times 300 to 900 at 450 to 1050, so a source time maps to itself plus
// 150. Source frame 20, a sync sample at 400, therefore appears at 550, and the last frame, 44, at
// 880 + 150 = 1030.
TEST_F(Document, InterestingTimesFollowTheSegmentsOnTheTimeline)
{
    auto source = MovieDocument::open(compressed());
    ASSERT_TRUE(source);
    auto doc = MovieDocument::empty(600);
    doc->setEditable(true);
    // Frames 15 to 44 of the source (sync samples every 10 frames) from 0.75 s.
    doc->insertSegmentOfTrack(source->tracksOfMediaType(MediaType::Video)[0], 300, 600, 600, 450);
    // Without EdgeOK the search leaves the given time: a step forward from 450 finds 470, with
    // EdgeOK 450 itself. Going back from 549 finds no sync sample, because the segment starts at
    // frame 15, inside a group. For track edits the empty stretch before the segment counts as a
    // part of its own, from 0 with length 450, and the end at 1050 is reported with length 0.
    const struct {
        uint32_t flags;
        int64_t time;
        double rate;
        int64_t want, length;
    } cases[] = {
        {NextTime::Step, 0, 1, 450, 20},
        {NextTime::Step, 450, 1, 470, 20},
        {NextTime::Step | NextTime::EdgeOK, 450, 1, 450, 20},
        {NextTime::Step, 460, -1, 450, 20},
        {NextTime::Step, 450, -1, -1, 0},
        {NextTime::SyncSample, 450, 1, 550, 20},
        {NextTime::SyncSample, 549, -1, -1, 0},
        {NextTime::Step, 1040, 1, -1, 0},
        {NextTime::Step, 5000, -1, 1030, 20},
        {NextTime::TrackEdit, 0, 1, 450, 600},
        {NextTime::TrackEdit, 450, 1, 1050, 0},
        {NextTime::TrackEdit, 450, -1, 0, 450},
    };
    for (const auto& c : cases) {
        int64_t length = -7;
        EXPECT_EQ(doc->nextInterestingTime(c.flags, c.time, c.rate, &length), c.want)
            << c.flags << " " << c.time << " " << c.rate;
        // Where nothing is found the answer is -1, and the length is left unchecked.
        if (c.want >= 0) {
            EXPECT_EQ(length, c.length) << c.flags << " " << c.time << " " << c.rate;
        }
    }
    // A rate of 0 gives no direction to search in, so nothing is found even though a frame lies
    // ahead.
    EXPECT_EQ(doc->nextInterestingTime(NextTime::Step, 0, 0), -1);

    // Times outside the movie are moved to the nearer end and not refused: -5 becomes 0, and 1150
    // becomes 1050.
    doc->setCurrentTime(-5);
    EXPECT_EQ(doc->currentTime(), 0);
    doc->setCurrentTime(doc->duration() + 100);
    EXPECT_EQ(doc->currentTime(), doc->duration());
}

TEST_F(Document, VisualContextGetsTheFrameAtTheCurrentTimeWhenItChanges)
{
    // Declared before the documents so that it is destroyed after them, since the document is
    // handed a plain pointer to it.
    std::unique_ptr<MovieVisualContext> context;
    EXPECT_EQ(MovieVisualContext::createPixelBuffer(QSize(0, 10), &context), MovieErr::paramErr);
    EXPECT_FALSE(context);
    EXPECT_EQ(MovieVisualContext::createOpenGLTexture(nullptr, nullptr, &context), MovieErr::invalidMovie);
    EXPECT_FALSE(context);
    ASSERT_EQ(MovieVisualContext::createPixelBuffer(QSize(80, 45), &context), 0);
    MovieVisualContext::Image image;
    // Before any frame has been delivered there is nothing to copy, and copyImage answers
    // invalidTime.
    EXPECT_FALSE(context->isNewImageAvailable());
    EXPECT_EQ(context->copyImage(&image), MovieErr::invalidTime);

    auto source = MovieDocument::open(recording());
    ASSERT_TRUE(source);
    auto doc = MovieDocument::empty(600);
    doc->setEditable(true);
    // The picture starts at 0.5 s; before it the movie shows black.
    doc->insertSegmentOfTrack(source->tracksOfMediaType(MediaType::Video)[0], 0, 600, 600, 300);
    EXPECT_EQ(doc->setVisualContext(context.get()), 0);
    EXPECT_EQ(doc->visualContext(), context.get());

    // Reads one pixel of an ARGB image, whose bytes lie in the order alpha, red, green, blue. Rows
    // are stride() bytes apart, which need not equal four times the width.
    auto pixel = [](const MovieVisualContext::Image& i, int x, int y) {
        const uint8_t* p = i->data() + qsizetype(y) * i->stride() + 4 * x;
        return qRgba(p[1], p[2], p[3], p[0]);
    };
    doc->task();
    ASSERT_TRUE(context->isNewImageAvailable());
    ASSERT_EQ(context->copyImage(&image), 0);
    // Taking the image uses it up: the context reports a new one again when a different picture
    // arrives.
    EXPECT_FALSE(context->isNewImageAvailable());
    EXPECT_EQ(image->format(), codec::PixelFormat::ARGB);
    EXPECT_EQ(QSize(image->width(), image->height()), QSize(80, 45));
    EXPECT_EQ(pixel(image, 40, 20), qRgba(0, 0, 0, 255));

    // Frame 3 of the source at 0.6 s: what the frame image at that size shows.
    doc->setCurrentTime(360);
    doc->task();
    ASSERT_TRUE(context->isNewImageAvailable());
    ASSERT_EQ(context->copyImage(&image), 0);
    const QImage want = doc->frameImageAtTime(360, QSize(80, 45));
    int worst = 0;
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 80; ++x) {
            const QRgb a = pixel(image, x, y), b = want.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    // The two paths may round colours differently, so each channel may be off by one level.
    EXPECT_LE(worst, 1);
    EXPECT_EQ(qAlpha(pixel(image, 0, 0)), 255);

    // Again, and elsewhere in the same frame: nothing new. The next frame is new.
    doc->task();
    // The picture starts at 300, so 360 is source time 60 and frame 3, which lasts until 380. Time
    // 365 falls in the same frame and must not announce an image; 380 is the first moment of frame
    // 4.
    doc->setCurrentTime(365);
    doc->task();
    EXPECT_FALSE(context->isNewImageAvailable());
    const MovieVisualContext::Image held = image;
    doc->setCurrentTime(380);
    doc->task();
    EXPECT_TRUE(context->isNewImageAvailable());
    ASSERT_EQ(context->copyImage(&image), 0);
    EXPECT_NE(image, held);
    EXPECT_TRUE(doc->lastTaskError().isNull());
    EXPECT_EQ(doc->setVisualContext(nullptr), 0);
}

// An export reports progress through the same delegate as a flattened copy and is cancelled in the
// same way. The cancelled run comes first, so the second also shows that the document can still be
// exported afterwards.
TEST_F(Document, ExportGoesThroughTheExporterWithProgressAndCancel)
{
    auto doc = MovieDocument::open(compressed());
    ASSERT_TRUE(doc);
    const QVariantMap ipod{{MovieAttribute::Export, true},
                           {MovieAttribute::ExportType, qlonglong(fourCC("M4VP"))},
                           {MovieAttribute::ExportManufacturer, qlonglong(fourCC("appl"))}};
    Recorder cancel;
    // Refuses the second call, the first update after Begin, so exactly two calls are recorded.
    cancel.answerNoAtCall = 1;
    doc->setDelegate(&cancel);
    VMRError error;
    EXPECT_FALSE(doc->writeToFile(output("cancelled.m4v"), ipod, &error));
    EXPECT_EQ(error.code, MovieErr::userCanceledErr);
    EXPECT_EQ(cancel.calls.size(), 2);
    EXPECT_TRUE(visibleFiles(out_.path()).isEmpty());

    Recorder progress;
    doc->setDelegate(&progress);
    const QString path = output("ipod.m4v");
    ASSERT_TRUE(doc->writeToFile(path, ipod, &error)) << error.description().toStdString();
    ASSERT_GE(progress.calls.size(), 3);
    EXPECT_EQ(progress.calls.front().phase, MovieOperationPhase::Begin);
    EXPECT_EQ(progress.calls[1].phase, MovieOperationPhase::Update);
    EXPECT_EQ(progress.calls.back().phase, MovieOperationPhase::End);
    const QJsonObject p = probe(path);
    EXPECT_EQ(stream(p, 0).value("codec_name").toString(), QStringLiteral("h264"));

    // An export needs a type, and one the exporter knows. Both requests fail with paramErr and
    // must not create the destination.
    EXPECT_FALSE(doc->writeToFile(output("odd.mov"), {{MovieAttribute::Export, true}}, &error));
    EXPECT_EQ(error.code, MovieErr::paramErr);
    EXPECT_FALSE(doc->writeToFile(output("odd.mov"),
                                  {{MovieAttribute::Export, true}, {MovieAttribute::ExportType, qlonglong(fourCC("XXXX"))}},
                                  &error));
    EXPECT_EQ(error.code, MovieErr::paramErr);
    EXPECT_FALSE(QFileInfo::exists(output("odd.mov")));
}

} // namespace
