// Resume: a recording child spooling frames through the disk stage is killed with SIGKILL; the
// frames its database holds are rebuilt, each exactly the picture that was captured (the picture
// carries its frame number), at seeded kill points. Also the part of the movie a resume fills and
// the names of resume candidates.

#include "BulkFile.h"
#include "CapturePipelineController.h"
#include "CapturePipelineStages.h"
#include "CompressorResume.h"
#include "DiskStage.h"
#include "HostTime.h"
#include "KeyedArchiver.h"
#include "PipelineResume.h"
#include "VMRMovie.h"
#include "DBStateStore.h"
#include "FrameReader.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "recorder/DiskStagePattern.h"
#include "support/VideoTrackProbe.h"
#include "test_diskstage_support.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <thread>

using namespace diskstagetest;
using namespace diskstagepattern;

namespace {

QByteArray expectedPicture(int n)
{
    QByteArray out;
    for (int row = kHeight - 1; row >= 0; --row)
        for (int x = 0; x < kWidth * 4; ++x)
            out.append(char(byteAt(n, x, row)));
    return out;
}

// Runs the child until it has printed `frames` lines that start with `counted`, then kills it.
bool runAndKill(const QStringList& args, int frames, const QByteArray& counted = "frame ")
{
    QProcess child;
    child.start(QStringLiteral(DISKSTAGE_RECORDER), args);
    if (!child.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    int stored = 0;
    while (stored < frames && t.elapsed() < 60000) {
        child.waitForReadyRead(100);
        while (child.canReadLine())
            if (child.readLine().startsWith(counted))
                ++stored;
    }
    child.kill();   // SIGKILL
    child.waitForFinished(10000);
    return stored >= frames && child.exitStatus() == QProcess::CrashExit;
}

// The frame numbers the movie's pictures show, in decoding order (every decoded frame once).
std::vector<int> numbersShownBy(const QString& movie)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), movie,
                                            QStringLiteral("-vsync"), QStringLiteral("passthrough"), QStringLiteral("-f"),
                                            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("gray"),
                                            QStringLiteral("-")});
    ffmpeg.waitForFinished(120000);
    const QByteArray grey = ffmpeg.readAllStandardOutput();
    constexpr int kPicture = counted::kWidth * counted::kHeight;
    std::vector<int> numbers;
    for (qsizetype at = 0; at + kPicture <= grey.size(); at += kPicture)
        numbers.push_back(counted::numberIn(reinterpret_cast<const uint8_t*>(grey.constData() + at), counted::kWidth,
                                            counted::kHeight));
    return numbers;
}

// The frame number an ARGB frame shows (its red bytes read as grey).
int numberInFrame(RawFrame& frame)
{
    PixelBuffer& buffer = *frame.buffer();
    PixelBufferLock lock(buffer);
    std::vector<uint8_t> grey(size_t(buffer.width() * buffer.height()));
    for (int y = 0; y < buffer.height(); ++y)
        for (int x = 0; x < buffer.width(); ++x)
            grey[size_t(y * buffer.width() + x)] = lock.data()[y * buffer.bytesPerRow() + 4 * x + 1];
    return counted::numberIn(grey.data(), int(buffer.width()), int(buffer.height()));
}

// The real stages, except that widths are not rounded for the graphics card: there is none in
// these tests, and the pictures are of a width no card rounds.
class StagesWithoutCard : public CapturePipelineStages {
public:
    int roundedResolutionForOS(int width) override { return width; }
};

} // namespace

TEST(DiskStageCrash, AKilledRecordingIsResumedIntoAMovieOfEveryStoredFrame)
{
    // The child's compressor is held from frame 30 on: the movie stops there (or earlier, with
    // frames still inside the encoder), while every frame goes on into the disk stage.
    std::mt19937 rng(28);
    for (int round = 0; round < 3; ++round) {
        const int killAfter = 60 + int(rng() % 60);
        SCOPED_TRACE(killAfter);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Resumed.mov_2"));
        const QString db = path + QStringLiteral("-db"), bulk = path + QStringLiteral("-bulk");
        ASSERT_TRUE(runAndKill({QStringLiteral("--into-movie"), path}, killAfter, "fed "));
        const int rows = sqlite3Cli(db, QStringLiteral("select count(*) from frames;")).toInt();
        const int expected = framesWithTheirBlocks(db, bulk);
        EXPECT_GE(expected, rows - 1);
        const std::vector<int> before = numbersShownBy(path);
        EXPECT_LT(int(before.size()), 30) << "the movie before the resume";
        ASSERT_GT(expected, int(before.size())) << "stored frames the movie lacks";
        // A store whose first frame could not be written lacks the frame-size rows: the frames
        // are then taken to be of the size the pipeline makes.
        if (round == 1)
            sqlite3Cli(db, QStringLiteral("delete from state where name in ('frame.width', 'frame.height');"));

        auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(db));
        // The compressor's state as the always-on disk stage stores it, before the encoder took
        // its first frame (it begins at the stop): the movie already holds frames encoded since,
        // and the rebuilt ones follow the last of them.
        if (round == 2) {
            KeyedArchiver beforeTheEncoder;
            for (const char* key : {"startTime", "lastMovieFrameTime", "ignoreFramesWithTimestampLessThan"})
                beforeTheEncoder.encodeInt64(0, QString::fromLatin1(key));
            store->storeState(kCompressorState, beforeTheEncoder.finishEncoding());
        }
        std::shared_ptr<VMRMovie> movie = VMRMovie::openMovieForReadWrite(path);
        StagesWithoutCard stages;
        auto pipeline = CapturePipelineController::initForResumeWithMovie(movie, store, bulk, stages);
        ASSERT_TRUE(pipeline);
        EXPECT_FALSE(pipeline->running());
        EXPECT_EQ(pipeline->roundedOutputSize(), QSizeF(counted::kWidth, counted::kHeight));
        if (!before.empty()) {
            // The movie's whole pictures up to (not including) its last frame, stamped a frame apart.
            const auto read = pipeline->constructSomeFramesFromMovie(777);
            EXPECT_LT(read.size(), before.size());
            for (size_t i = 0; i < read.size(); ++i) {
                EXPECT_EQ(read[i]->timeStamp(), int64_t(777 + i * uint64_t(VMR_USECONDS_TIMESCALE / 30)));
                EXPECT_EQ(numberInFrame(*read[i]), int(i) + 1) << "frame read at " << i;
            }
        }
        pipeline->start();
        pipeline->reconstructFramesFromDB(bulk, store);
        EXPECT_EQ(pipeline->firstResumeFrame(), 1);
        EXPECT_EQ(pipeline->lastResumeFrame(), rows);
        EXPECT_EQ(pipeline->currentResumeFrame(), expected);
        pipeline->stop();
        QElapsedTimer t;
        t.start();
        while (pipeline->stopping() && t.elapsed() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(pipeline->stopping());
        // The files stay until the caller has the finished movie.
        EXPECT_TRUE(QFile::exists(db) && QFile::exists(bulk));
        pipeline->removeSupportingFiles();
        pipeline->dispose();
        movie->closeMovieStorage();
        EXPECT_FALSE(QFile::exists(db) || QFile::exists(bulk));

        const std::vector<int> shown = numbersShownBy(path);
        QStringList seen;
        for (int n : shown)
            seen << QString::number(n);
        ASSERT_EQ(int(shown.size()), expected) << "before " << before.size() << ": " << seen.join(QLatin1Char(' ')).toStdString();
        for (int i = 0; i < expected; ++i)
            ASSERT_EQ(shown[size_t(i)], i + 1) << "movie frame " << i;
        const QString errors = testsupport::decodeErrors(path, false);
        EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
        // Each frame for its own thirtieth of a second: none stands over time the movie had.
        const double seconds = testsupport::runTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"),
                                                                               QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                                                                               QStringLiteral("-show_entries"), QStringLiteral("stream=duration"),
                                                                               QStringLiteral("-of"), QStringLiteral("csv=p=0"), path})
                                   .toDouble();
        EXPECT_NEAR(seconds, expected / 30.0, 0.5 / 30) << "before " << before.size();
    }
}

// Stored frames that are all left out (records that do not fit the frame) rebuild nothing: the
// resume says so instead of completing the movie without them, and the files, the only copy of
// those frames, stay. A record that fits among damaged ones is still rebuilt.
TEST(DiskStageResume, AResumeThatRebuildsNoStoredFrameFailsAndKeepsTheFiles)
{
    struct Case {
        const char* what;
        const char* damage; // SQL on the frame database; %1: the last frame whose blocks are all stored
        bool fails;
    } cases[] = {
        {"every dirty rectangle wider than the frame", "update dirty_rects set width = 100000;", true},
        {"all but the last whole stored frame damaged", "update dirty_rects set width = 100000 where frame_no <> %1;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("NegRect.mov_4"));
        const QString db = path + QStringLiteral("-db"), bulk = path + QStringLiteral("-bulk");
        ASSERT_TRUE(runAndKill({QStringLiteral("--into-movie"), path}, 50, "fed "));
        const int lastWhole = framesWithTheirBlocks(db, bulk);
        ASSERT_GT(lastWhole, int(numbersShownBy(path).size())) << "stored frames the movie lacks";
        // Only frames with a changed rectangle, so that each one's record can be damaged.
        sqlite3Cli(db, QStringLiteral("delete from frames where frame_no not in (select frame_no from dirty_rects);"));
        sqlite3Cli(db, QString::fromLatin1(c.damage).arg(lastWhole));

        auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(db));
        std::shared_ptr<VMRMovie> movie = VMRMovie::openMovieForReadWrite(path);
        StagesWithoutCard stages;
        auto pipeline = CapturePipelineController::initForResumeWithMovie(movie, store, bulk, stages);
        pipeline->start();
        const QString reason = exceptionReason([&] { pipeline->reconstructFramesFromDB(bulk, store); });
        if (c.fails) {
            EXPECT_TRUE(reason.startsWith(QStringLiteral("Resume: None of the "))) << reason.toStdString();
            EXPECT_TRUE(reason.contains(path)) << reason.toStdString();
            pipeline->abortButKeepFiles();
            pipeline.reset();
            EXPECT_TRUE(QFile::exists(db) && QFile::exists(bulk)) << "the only copy of the frames";
        } else {
            EXPECT_EQ(reason, QString());
            EXPECT_EQ(pipeline->currentResumeFrame(), lastWhole);
            pipeline->abortButKeepFiles();
        }
        movie->closeMovieStorage();
    }
}

TEST(DiskStageResume, AResumeRefusesAFrameDatabaseWithoutUsableState)
{
    auto pipelineState = [](float rate) {
        KeyedArchiver coder;
        coder.encodeString(QStringLiteral("{320, 240}"), QStringLiteral("outputSize"));
        coder.encodeFloat(rate, QStringLiteral("desiredRate"));
        coder.encodeInt32(CapturePipelineController::kDiskStageAuto, QStringLiteral("lowCPUMode"));
        return coder.finishEncoding();
    };
    const QByteArray compressorState = KeyedArchiver().finishEncoding();
    struct Case {
        const char* what;
        std::optional<QByteArray> pipeline, compressor;
        QString reason;
    } cases[] = {
        {"no state rows", std::nullopt, std::nullopt, QStringLiteral("Resume: Cannot retrieve pipeline state from DB file %1")},
        {"no compressor state", pipelineState(30), std::nullopt, QStringLiteral("Resume: Cannot retrieve compressor state from DB file %1")},
        {"a stored rate of 0", pipelineState(0), compressorState, QStringLiteral("Resume: Stored frame rate is wonky, it's 0!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Broken.mov_3")), db = path + QStringLiteral("-db");
        {
            auto fresh = DBStateStore::initWithNewDatabase(db);
            if (c.pipeline)
                fresh->storeState(kCapturePipelineControllerState, *c.pipeline);
            if (c.compressor)
                fresh->storeState(kCompressorState, *c.compressor);
        }
        auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(db));
        CapturePipelineStages stages;
        EXPECT_EQ(exceptionReason([&] {
                      CapturePipelineController::initForResumeWithMovie(std::make_shared<VMRMovie>(path), store,
                                                                        path + QStringLiteral("-bulk"), stages);
                  }),
                  c.reason.contains(QStringLiteral("%1")) ? c.reason.arg(db) : c.reason);
        EXPECT_TRUE(QFile::exists(db));
    }
}

TEST(DiskStageCrash, FramesOfAKilledRecordingAreRebuiltAsCaptured)
{
    std::mt19937 rng(27);
    for (int round = 0; round < 3; ++round) {
        const int killAfter = 20 + int(rng() % 60);
        SCOPED_TRACE(killAfter);
        QTemporaryDir dir;
        const QString movie = dir.filePath(QStringLiteral("Crash.mov_1"));
        ASSERT_TRUE(runAndKill({movie}, killAfter));

        const QString db = movie + QStringLiteral("-db");
        const int rows = sqlite3Cli(db, QStringLiteral("select count(*) from frames;")).toInt();
        // At least everything up to the last checkpoint before the kill is committed.
        EXPECT_GE(rows, (killAfter / 15) * 15 - 15);
        auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(db));
        FrameReader reader(store, std::make_shared<BulkFile>(movie + QStringLiteral("-bulk"), BulkFile::ForReading));
        auto frames = reader.retrieveProxyFramesFrom(0, nullptr, nullptr);
        // Committed rows whose blocks reached the disk come back, in order, from frame 1 on.
        ASSERT_FALSE(frames.empty());
        EXPECT_LE(int(frames.size()), rows);
        EXPECT_GE(int(frames.size()), rows - 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i]->frame_no(), int32_t(i + 1));
            ASSERT_TRUE(pictureBytes(*frames[i]) == expectedPicture(int(i + 1))) << "frame " << i + 1;
        }
    }
}

TEST(DiskStageResume, TheMissingPartOfTheMovieAndTheCandidates)
{
    // 30 frames a second at time scale 600, last frame at 6000: the rebuild starts at 6020.
    (void)vmr_useconds();
    const double scale = VMR_USECONDS_TIMESCALE;
    const uint64_t first = 5000000;
    struct Case {
        const char* what;
        int64_t movieLast;
        uint64_t lastStored;
        bool missing;
        int64_t start;
    } cases[] = {
        {"stored frames after the movie's end", 6000, first + uint64_t(12 * scale), true, 6020},
        {"last stored frame at the movie's last frame", 6000, first + uint64_t(10 * scale), false, 0},
        {"last stored frame before it", 6000, first + uint64_t(9 * scale), false, 0},
        {"a movie without frames starts at its beginning", -1, first + uint64_t(1 * scale), true, 0},
    };
    for (const Case& c : cases) {
        const ResumeWindow w = PipelineResume::windowFor(c.movieLast, 600, 30.0f, c.lastStored, first);
        EXPECT_EQ(w.framesMissing, c.missing) << c.what;
        EXPECT_EQ(w.startMovieTime, c.start) << c.what;
        if (c.missing) {
            EXPECT_EQ(w.startTicks, first + uint64_t(double(c.start) / 600.0 * scale)) << c.what;
            // Frames captured up to half a frame early belong to the first missing slot.
            const uint64_t half = uint64_t(std::llround(20 * scale / 600.0)) / 2;
            EXPECT_EQ(w.firstFrameTicks, w.startTicks > half ? w.startTicks - half : 0) << c.what;
        }
    }

    QTemporaryDir dir;
    for (const char* name : {"Demo.mov_1234", "Demo.mov", "Demo.mov_12a", "Demo.mp4_5", "Demo.mov_1234-db"})
        writeAll(dir.filePath(QString::fromUtf8(name)), "x");
    CompressorResume resume;
    EXPECT_EQ(resume.incompleteMovies(dir.path()), QStringList{dir.filePath(QStringLiteral("Demo.mov_1234"))});
    EXPECT_EQ(resume.extractMovieFilenameFrom(dir.filePath(QStringLiteral("Demo.mov_1234"))), QStringLiteral("Demo.mov"));
    EXPECT_TRUE(resume.extractMovieFilenameFrom(QStringLiteral("/tmp/Demo.mov")).isNull());

    // A missing bulk file is reported, never completed as if nothing were missing.
    FakePipeline pipeline(dir.filePath(QStringLiteral("Demo.mov_1234")));
    DiskStage stage(pipeline);
    VMRMovie movie(dir.filePath(QStringLiteral("Demo.mov_1234")));
    EXPECT_EQ(exceptionReason([&] {
                  PipelineResume::reconstructFramesFromDB(dir.filePath(QStringLiteral("Demo.mov_1234-bulk")), nullptr, stage, movie, first,
                                                          nullptr, nullptr, nullptr);
              }),
              QStringLiteral("Resume: Cannot resurrect because bulk file %1 does not exist").arg(dir.filePath(QStringLiteral("Demo.mov_1234-bulk"))));
}
