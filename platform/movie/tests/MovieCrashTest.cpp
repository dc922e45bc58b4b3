// A writer killed with SIGKILL at random moments leaves a file that players open, holding at
// least every sample up to its last completed header write.

#include "MovieFile.h"

#include "support/MovieTestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

using namespace movietest;

namespace {

// Starts a separate writer process, kills it, and compares the file left behind with what the
// writer had printed by then. parseProgress turns that output into a Progress, writeAndKill
// returns it, and the tests use its counts as lower bounds, since a write can finish before the
// line reporting it comes out. The first test holds the file to the header counts and runs its
// rounds on several threads through runRound. The second runs one round after another with
// "--records" and holds the file to the appended counts.
struct Progress {
    bool created = false;
    int64_t videoFrames = 0; // up to the last header
    int64_t audioFrames = 0;
    int64_t appendedVideo = 0; // in the file (a writer with records)
    int64_t appendedAudio = 0;
};

// The last complete lines the writer printed.
Progress parseProgress(const QByteArray& out)
{
    Progress p;
    // n newlines split into n + 1 pieces, and the last piece is whatever followed the final
    // newline. Taking only n drops a line the kill cut short: "created\nheader 5 80" has one
    // newline, so only "created" counts and a number missing its last digits is never read.
    for (const QByteArray& line : out.split('\n').mid(0, out.count('\n'))) {
        if (line == "created")
            p.created = true;
        const QList<QByteArray> f = line.split(' ');
        // Later lines overwrite earlier ones, so the counts end up as those of the last report.
        // They stay 0 if no such line came.
        if (f.size() == 3 && f[0] == "header") {
            p.videoFrames = f[1].toLongLong();
            p.audioFrames = f[2].toLongLong();
        } else if (f.size() == 3 && f[0] == "appended") {
            p.appendedVideo = f[1].toLongLong();
            p.appendedAudio = f[2].toLongLong();
        }
    }
    return p;
}

// Starts the writer, kills it (SIGKILL) delayMs after it made the file, and answers what it said.
Progress writeAndKill(const QStringList& args, int delayMs, QString* failure)
{
    QProcess child;
    child.start(QStringLiteral(MOVIE_CRASH_WRITER), args);
    // failure is written only when something goes wrong, so the caller has to pass in an empty
    // string.
    if (!child.waitForStarted(5000)) {
        *failure = QStringLiteral("writer did not start");
        return {};
    }
    // Loading the libraries takes a while; the clock starts once the file exists.
    QByteArray out;
    // The search covers all output so far, because the line may arrive in pieces. The ten seconds
    // limit each wait for more output, not the whole loop.
    while (!out.contains("created\n") && child.waitForReadyRead(10000))
        out += child.readAllStandardOutput();
    if (!out.contains("created\n")) {
        *failure = QStringLiteral("writer did not create the file: ") + QString::fromUtf8(child.readAllStandardError());
        child.kill();
        child.waitForFinished();
        return {};
    }
    QThread::msleep(delayMs);
    child.kill(); // SIGKILL
    // Waiting also collects what was still in the pipe, so lines printed during the sleep are
    // there for the read below.
    child.waitForFinished(5000);
    // Any text on stderr counts as a failure, yet the progress is still returned, so the caller
    // can go on to check the file.
    if (const QByteArray err = child.readAllStandardError(); !err.isEmpty())
        *failure = QStringLiteral("writer failed: ") + QString::fromUtf8(err);
    return parseProgress(out + child.readAllStandardOutput());
}

// The plan of one kill. All plans are drawn before the threads start, so the random generator
// needs no lock and thread timing can't change a round's parameters.
struct Round {
    int index = 0;
    int delayMs = 0;
    int framesPerHeader = 0;
    bool resume = false;
    bool decode = false;
};

// One kill and its checks; failures are collected as text, since rounds run on several threads.
QStringList runRound(const QString& dir, const Round& r, bool* hadHeaders)
{
    QStringList failures;
    auto fail = [&](const QString& what) { failures.append(QStringLiteral("round %1: %2").arg(r.index).arg(what)); };
    const QString path = QDir(dir).filePath(QStringLiteral("crash-%1.mov").arg(r.index));
    QString failure;
    const Progress done = writeAndKill({path, QString::number(r.framesPerHeader)}, r.delayMs, &failure);
    if (!failure.isEmpty())
        fail(failure);
    if (!done.created)
        return failures;
    *hadHeaders = done.videoFrames > 0;

    QString error;
    // Probed before looking at the header count: a file killed right after its creation must open
    // too, though it promises no frames.
    const QJsonObject p = probe(path, &error);
    if (p.isEmpty()) {
        fail(QStringLiteral("ffprobe: ") + error);
        return failures;
    }
    if (done.videoFrames == 0)
        return failures;
    const int64_t frames = stream(p, 0).value("nb_read_frames").toString().toLongLong();
    if (frames < done.videoFrames)
        fail(QStringLiteral("ffprobe reads %1 frames, %2 were checkpointed").arg(frames).arg(done.videoFrames));
    for (int s = 1; s <= 2; ++s) {
        // Compared directly with a frame count, so this relies on one unit of the stream's time
        // base being one audio frame.
        const int64_t audio = stream(p, s).value("duration_ts").toVariant().toLongLong();
        if (audio < done.audioFrames)
            fail(QStringLiteral("ffprobe reads %1 audio frames, %2 were checkpointed").arg(audio).arg(done.audioFrames));
    }
    if (r.decode && !decodesCleanly(path, &error, {"-map", "0:v", "-map", "0:a"}))
        fail(QStringLiteral("ffmpeg: ") + error);

    // Our own reader sees the same, down to the last checkpointed frame's bytes.
    try {
        auto m = MovieFile::open(path);
        if (m->tracks().size() != 3) {
            fail(QStringLiteral("the layer reads %1 tracks").arg(m->tracks().size()));
            return failures;
        }
        Media* video = m->tracks()[0]->media();
        MediaSample last;
        // Samples are numbered from 1 and picture patterns from 0: sample 40 holds pattern 39. The
        // count is tested first, so a short file fails before its data is compared.
        if (video->sampleCount() < done.videoFrames || !video->sample(done.videoFrames, &last).ok() ||
            last.data != uyvyFrame(32, 18, done.videoFrames - 1))
            fail(QStringLiteral("the layer does not read the checkpointed frames back"));
    } catch (const std::exception& e) {
        fail(QStringLiteral("the layer cannot open the file: ") + QString::fromUtf8(e.what()));
        return failures;
    }

    // The recording resumes in the crashed file.
    if (r.resume) {
        try {
            auto w = MovieFile::open(path, MovieFile::OpenMode::ReadWrite);
            Track* t = w->firstTrack(MediaType::Video);
            // Taken from the file, not from the printed progress, which may lag behind. With 40
            // samples present, patterns 40 to 42 are added as samples 41 to 43.
            const int64_t before = t->media()->sampleCount();
            bool ok = w->beginEdits(t->media()).ok();
            for (int n = 0; n < 3 && ok; ++n) {
                const QByteArray f = uyvyFrame(32, 18, before + n);
                ok = w->addMediaSample(t->media(), f.constData(), f.size(), 100, 0, 1, 1, 0).ok();
            }
            // The old edit is removed and the whole medium inserted again, so that the track shows
            // the new frames as well. close() comes last, and the probe below reads the finished
            // file.
            ok = ok && w->endEdits(t->media()).ok() && w->deleteTrackSegment(t, 0, t->duration()).ok() &&
                 w->insertMediaIntoTrack(t, 0, 0, t->media()->duration()).ok() && w->close().ok();
            if (!ok)
                fail(QStringLiteral("cannot append to the crashed file"));
            const QJsonObject resumed = probe(path, &error);
            if (resumed.isEmpty())
                fail(QStringLiteral("ffprobe after resuming: ") + error);
            else if (stream(resumed, 0).value("nb_read_frames").toString().toLongLong() != before + 3)
                fail(QStringLiteral("ffprobe does not see the appended frames"));
            if (!decodesCleanly(path, &error, {"-map", "0:v", "-map", "0:a"}))
                fail(QStringLiteral("ffmpeg after resuming: ") + error);
        } catch (const std::exception& e) {
            fail(QStringLiteral("cannot reopen for writing: ") + QString::fromUtf8(e.what()));
        }
    }
    // Rounds that returned early leave their file to the temporary directory's cleanup.
    QFile::remove(path);
    return failures;
}

TEST(MovieCrash, KilledWriterLeavesEveryCheckpointedSampleReadable)
{
    QTemporaryDir dir;
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> delayMs(0, 200);
    std::uniform_int_distribution<int> framesPerHeader(1, 8);
    constexpr int kKills = 30;
    constexpr int kParallel = 6; // kills run side by side, so the test takes seconds
    std::vector<Round> rounds;
    // Rounds 0, 5, 10 and so on resume (6 of 30), every third one decodes (10 of 30), and rounds 0
    // and 15 do both. Braces evaluate left to right, so the delay is drawn before the header
    // interval.
    for (int i = 0; i < kKills; ++i)
        rounds.push_back(Round{i, delayMs(rng), framesPerHeader(rng), i % 5 == 0, i % 3 == 0});

    std::mutex lock;
    QStringList failures;
    int withHeaders = 0;
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w) {
        workers.emplace_back([&] {
            // Each increment hands out one index, so no round runs twice. Every worker draws one
            // index too many before it stops, leaving next at 36.
            for (int i = next++; i < kKills; i = next++) {
                bool had = false;
                const QStringList f = runRound(dir.path(), rounds[size_t(i)], &had);
                // Taken only after the round is over; held any earlier, it would make the kills
                // run one at a time.
                std::lock_guard<std::mutex> g(lock);
                failures += f;
                withHeaders += had ? 1 : 0;
            }
        });
    }
    // After the joins no worker is left, so the results are read without the lock.
    for (std::thread& t : workers)
        t.join();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    // At least 16 rounds must have seen a header; otherwise the frame checks would have been
    // skipped too often to mean much.
    EXPECT_GT(withHeaders, kKills / 2) << "most kills should land after some header writes";
}

// A recording that keeps a record of each sample, killed at any instant (before its first
// checkpoint, or between two): opening the file indexes every sample that reached it, each track
// shows its whole medium, and once that is written down players read and decode all of it.
TEST(MovieCrash, ARecordingKilledBetweenHeadersKeepsEverySampleThatReachedTheFile)
{
    QTemporaryDir dir;
    std::mt19937 rng(20261225);
    int recovered = 0;
    for (int round = 0; round < 10; ++round) {
        // Rounds 0, 3, 6 and 9 pass 0 and the others 5 to 24.
        const int framesPerHeader = round % 3 == 0 ? 0 : 5 + int(rng() % 20);
        const int delayMs = 30 + int(rng() % 300);
        SCOPED_TRACE(QStringLiteral("round %1: a header every %2 frames, killed %3 ms in").arg(round).arg(framesPerHeader).arg(delayMs).toStdString());
        const QString path = dir.filePath(QStringLiteral("recording-%1.mov").arg(round));
        QString failure;
        const Progress done = writeAndKill({path, QString::number(framesPerHeader), QStringLiteral("--records")}, delayMs, &failure);
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        // Also needed below, where this count serves as a sample number, and those start at 1.
        ASSERT_GT(done.appendedVideo, 0) << "killed before the first frame";
        {
            // Opened read-only in its own scope, so this reader is gone before the file is opened
            // for writing.
            auto m = MovieFile::open(path);
            ASSERT_EQ(m->tracks().size(), 3);
            Media* video = m->tracks()[0]->media();
            MediaSample last;
            ASSERT_GE(video->sampleCount(), done.appendedVideo) << done.videoFrames << " frames up to the last header";
            EXPECT_TRUE(video->sample(done.appendedVideo, &last).ok() && last.data == uyvyFrame(32, 18, done.appendedVideo - 1));
            for (Track* t : m->tracks()) {
                EXPECT_GE(t->media()->sampleCount(), t == m->tracks()[0] ? done.appendedVideo : done.appendedAudio);
                // The track counts in the movie's time scale and the medium in its own, hence the
                // conversion.
                EXPECT_EQ(t->duration(), rescaleTime(t->media()->duration(), t->media()->timeScale(), m->timeScale()))
                    << "the track shows its whole medium";
            }
            // (A kill right after a header write, before the writer said so, leaves nothing after it.)
            if (framesPerHeader == 0)
                EXPECT_GT(m->recoveredSamples(), 0) << "no checkpoint indexed the frames";
            recovered += m->recoveredSamples() > 0 ? 1 : 0;
        }
        // Opening recovers the samples and closing writes their index down, so this must come
        // before the probe.
        ASSERT_TRUE(MovieFile::open(path, MovieFile::OpenMode::ReadWrite)->close().ok());
        QString error;
        const QJsonObject p = probe(path, &error);
        ASSERT_FALSE(p.isEmpty()) << error.toStdString();
        EXPECT_GE(stream(p, 0).value("nb_read_frames").toString().toLongLong(), done.appendedVideo);
        for (int s = 1; s <= 2; ++s)
            EXPECT_GE(stream(p, s).value("duration_ts").toVariant().toLongLong(), done.appendedAudio);
        EXPECT_TRUE(decodesCleanly(path, &error, {"-map", "0:v", "-map", "0:a"})) << error.toStdString();
    }
    EXPECT_GT(recovered, 3) << "most kills should land after the last header";
}

} // namespace
