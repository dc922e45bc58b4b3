// A recording killed with SIGKILL at random moments leaves a file that ffprobe reads, holding at
// least every sample up to the last completed checkpoint round.

#include "MovieFile.h"
#include "VMRMovie.h"

#include "support/LegacyMovieSupport.h"

#include <QDir>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using namespace legacytest;

namespace {

// Starts a separate writer program, kills it, and compares what ffprobe and the movie layer read
// from its file with the progress it printed. lastCheckpoint turns the printed lines into the
// totals held in this struct, and killOnce runs one cycle of start, delay, kill and inspection.
// The first test spreads such cycles over worker threads and judges their collected failures on
// its own thread. The second stops a writer after a few rounds and patches the file by hand to see
// which header the readers follow.
struct Checkpointed {
    bool created = false;
    int rounds = 0;
    int64_t video = 0; // media time (100 units a frame at 3000)
    int64_t sound = 0; // frames at 48 kHz
};

// Text after the last newline is dropped, because a kill can cut a line short and a cut number
// would read as a smaller one. With "created\ncheckpoint 3000 48000\ncheckpoint 60" there are two
// newlines and three pieces, and mid(0, 2) keeps the first two.
Checkpointed lastCheckpoint(const QByteArray& out)
{
    Checkpointed c;
    for (const QByteArray& line : out.split('\n').mid(0, out.count('\n'))) {
        if (line == "created")
            c.created = true;
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 3 && f[0] == "checkpoint") {
            // Rounds add up, while the positions are overwritten, so they end as those of the last
            // complete line.
            ++c.rounds;
            c.video = f[1].toLongLong();
            c.sound = f[2].toLongLong();
        }
    }
    return c;
}

// Returns failures as text instead of asserting, since it runs on worker threads. *rounds stays
// untouched when the writer does not start.
QStringList killOnce(const QString& path, int delayMs, bool decode, int* rounds)
{
    QStringList failures;
    auto fail = [&](const QString& what) { failures << QStringLiteral("%1 (kill at %2 ms): %3").arg(path).arg(delayMs).arg(what); };
    QProcess child;
    child.start(QStringLiteral(CHECKPOINT_WRITER), {path});
    QByteArray out;
    // The 10 s limit applies to each wait, not to the whole loop. The delay below therefore counts
    // from the moment the file was reported created, not from process start.
    while (!out.contains("created\n") && child.waitForReadyRead(10000))
        out += child.readAllStandardOutput();
    if (!out.contains("created\n")) {
        fail(QStringLiteral("writer did not start: ") + QString::fromUtf8(child.readAllStandardError()));
        child.kill();
        child.waitForFinished();
        return failures;
    }
    QThread::msleep(delayMs);
    if (child.state() != QProcess::Running)
        fail(QStringLiteral("writer stopped by itself: ") + QString::fromUtf8(child.readAllStandardError()));
    child.kill(); // SIGKILL
    child.waitForFinished(5000);
    // Lines printed during the sleep are collected only now, after the kill. A round that finished
    // without being printed merely leaves more in the file, so the checks below are lower bounds.
    const Checkpointed done = lastCheckpoint(out + child.readAllStandardOutput());
    *rounds = done.rounds;

    QString error;
    const QJsonObject info = probe(path, &error);
    if (info.isEmpty()) {
        fail(QStringLiteral("ffprobe: ") + error);
        return failures;
    }
    // Without an announced round there is no amount to compare with; being readable is enough.
    if (done.rounds == 0)
        return failures;
    const int64_t frames = stream(info, 0).value("nb_read_frames").toString().toLongLong();
    // Units become frames: 6000 checkpointed units demand at least 60 frames.
    if (frames < done.video / 100)
        fail(QStringLiteral("ffprobe reads %1 frames, %2 were checkpointed").arg(frames).arg(done.video / 100));
    const int64_t sound = stream(info, 1).value("duration_ts").toVariant().toLongLong();
    if (sound < done.sound)
        fail(QStringLiteral("ffprobe reads %1 sound frames, %2 were checkpointed").arg(sound).arg(done.sound));
    if (decode && !decodesCleanly(path, &error))
        fail(QStringLiteral("ffmpeg: ") + error);
    try {
        auto m = MovieFile::open(path);
        Track* v = m->firstTrack(MediaType::Video);
        // Brings the position to the movie's time scale, multiplying first to keep integer
        // precision: 6000 units at a scale of 600 give 6000 * 600 / 3000 = 1200.
        if (!v || v->duration() < done.video * m->timeScale() / 3000)
            fail(QStringLiteral("the movie layer does not show the checkpointed video"));
    } catch (const std::exception& e) {
        fail(QStringLiteral("the movie layer cannot open it: ") + QString::fromUtf8(e.what()));
    }
    QFile::remove(path);
    return failures;
}

TEST(CheckpointCrash, AKilledRecordingPlaysUpToItsLastCheckpoint)
{
    QTemporaryDir dir;
    // The fixed seed repeats the same delays in each run, though where a kill lands in the
    // writer's work still varies.
    std::mt19937 rng(6061);
    std::uniform_int_distribution<int> delayMs(100, 3000); // checkpoints every second
    constexpr int kKills = 24;
    constexpr int kParallel = 8;
    std::vector<int> delays;
    for (int i = 0; i < kKills; ++i)
        delays.push_back(delayMs(rng));

    std::mutex lock;
    QStringList failures;
    int withCheckpoints = 0;
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w)
        workers.emplace_back([&] {
            // The atomic increment hands each index to one worker only, so file names never
            // collide. Decoding is done for every fourth kill, six of the 24.
            for (int i = next++; i < kKills; i = next++) {
                int rounds = 0;
                const QStringList f =
                    killOnce(QDir(dir.path()).filePath(QStringLiteral("killed-%1.mov").arg(i)), delays[size_t(i)], i % 4 == 0, &rounds);
                // Taken after killOnce returns, so the kills themselves overlap and only the
                // merging of results is serialized.
                std::lock_guard g(lock);
                failures += f;
                withCheckpoints += rounds > 0 ? 1 : 0;
            }
        });
    // After the joins the results can be read without the lock.
    for (std::thread& t : workers)
        t.join();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(withCheckpoints, kKills / 2) << "most kills should land after a checkpoint";
}

// A crash after a header write was synced and before the header it replaces was retired leaves
// two complete headers. Made here from a killed writer's file by giving the retired header its
// type back: every reader must take the newer one, and the repair must free the older one.
TEST(CheckpointCrash, ACrashBetweenTwoHeaderWritesKeepsTheNewerHeader)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("two-headers.mov"));
    QProcess child;
    child.start(QStringLiteral(CHECKPOINT_WRITER), {path});
    QByteArray out;
    while (lastCheckpoint(out).rounds < 3 && child.waitForReadyRead(30000))
        out += child.readAllStandardOutput();
    child.kill();
    child.waitForFinished();
    ASSERT_GE(lastCheckpoint(out).rounds, 3) << child.readAllStandardError().toStdString();

    // Taken while the file still has its single live header; this is the value the readers must
    // report later.
    const int64_t newest = MovieFile::open(path)->duration();
    int64_t retired = -1;
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(path)) {
            // An atom starts with a 4-byte size and a 4-byte type, so its first child's type lies
            // at 8 + 4 = 12. A retired header is a "free" atom that still has "mvhd" there.
            f.seek(a.offset + 12);
            if (a.type == fourCC("free") && f.read(4) == "mvhd")
                retired = a.offset;
        }
        ASSERT_GE(retired, 0) << "the killed writer's file holds no retired header";
        // Only the type is overwritten; size and body stay as they were. The file closes at the
        // end of this block, which flushes the patch before any reader opens it.
        f.seek(retired + 4);
        f.write("moov", 4);
    }
    QString error;
    const double seconds = double(newest) / MovieFile::open(path)->timeScale();
    auto probedSeconds = [&] {
        const QJsonObject info = probe(path, &error, false);
        EXPECT_FALSE(info.isEmpty()) << error.toStdString();
        return info.value("format").toObject().value("duration").toString().toDouble();
    };
    // Checks the setup: unless the two headers differ by more than 0.05 s, the comparisons below
    // could not tell which one was used.
    ASSERT_LT(probedSeconds(), seconds - 0.05) << "ffprobe takes the first header, here the older one";

    struct Reader {
        const char* name;
        std::function<int64_t()> duration;
    };
    // The order matters. The read-only open must see both headers, the second entry changes the
    // file, and the third reads the result.
    const Reader readers[] = {
        {"read-only open", [&] { return MovieFile::open(path)->duration(); }},
        {"the recorder's open (repairs)", [&] { return VMRMovie(path).videoDuration().timeValue; }},
        {"open after the repair", [&] { return MovieFile::open(path)->duration(); }},
    };
    for (const Reader& r : readers)
        EXPECT_EQ(r.duration(), newest) << r.name;

    int headers = 0;
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(path))
        headers += a.type == fourCC("moov") ? 1 : 0;
    EXPECT_EQ(headers, 1) << "the older header is freed";
    EXPECT_NEAR(probedSeconds(), seconds, 0.05) << "ffprobe after the repair";
}

} // namespace
