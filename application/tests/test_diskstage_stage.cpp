// The disk stage's thread: frames in, proxies out in order and rebuilt to the captured pictures,
// frames back to the pool, a failed write followed by a keyframe request, checkpoints, and what
// happens to the files at the end.

#include "DBStateStore.h"
#include "DiskStage.h"
#include "LoggingGlobals.h"
#include "ProxyRawFrame.h"
#include "VMRException.h"
#include "support/PipelineTestSupport.h"
#include "test_diskstage_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

using namespace diskstagetest;
using pipelinetest::capturedLogLines;
using pipelinetest::clearCapturedLogLines;

namespace {


std::shared_ptr<RawFrame> frameNo(int n, bool key, const QRectF& dirty, int width = 40, int height = 20)
{
    auto f = makeFrame(width, height, false, n, 100 * n, key, [n, key](int x, int row) {
        return uint8_t(key ? x + row : (x < 16 && row < 4 ? x * n : x + row));
    });
    f->dirtyRects().push_back(dirty);
    RenderCoords c;
    c.vertRight = c.texRight = width;
    c.vertBottom = c.texBottom = height;
    f->paintedRects().emplace_back(QRectF(0, 0, width, height), c, QVariant());
    return f;
}



} // namespace

TEST(DiskStageThread, FramesBecomeProxiesInOrderAndComeBackAsCaptured)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath(QStringLiteral("Demo.mov_1"));
    FakePipeline pipeline(movie);
    std::vector<QByteArray> pictures;
    {
        DiskStage stage(pipeline);
        stage.storeState(QStringLiteral("cpcState"), "ignored before start");
        stage.start();
        EXPECT_TRUE(stage.going());
        EXPECT_EQ(exceptionReason([&] { stage.start(); }), QStringLiteral("DiskStage: File writer already instantiated - cannot set it up twice"));
        for (int n = 1; n <= 6; ++n) {
            auto f = frameNo(n, n == 1, n == 1 ? QRectF(0, 0, 40, 20) : QRectF(0, 0, 16, 4));
            pictures.push_back(pictureBytes(*f));
            pipeline.add(f);
        }
        pipeline.waitUntilTaken();
        stage.storeState(QStringLiteral("cpcState"), "state");
        // A checkpoint makes the rows readable by another connection while recording goes on.
        stage.checkpoint();
        EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select count(*) from frames;")), QStringLiteral("6"));
        EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select value from state where name='cpcState';")),
                  QStringLiteral("state"));
        pipeline.stop();
        stage.blockTillStopped();
        EXPECT_FALSE(stage.going());
        EXPECT_EQ(pipeline.returned.load(), 6);
        auto proxies = pipeline.proxies();
        ASSERT_EQ(proxies.size(), 6u);
        for (size_t i = 0; i < proxies.size(); ++i) {
            EXPECT_EQ(proxies[i]->frame_no(), int32_t(i + 1));
            EXPECT_EQ(pictureBytes(*proxies[i]), pictures[i]) << i;
        }
        EXPECT_TRUE(QFile::exists(movie + QStringLiteral("-bulk")));
    }
    // Mode 0: the files were temporary.
    EXPECT_FALSE(QFile::exists(movie + QStringLiteral("-bulk")));
    EXPECT_FALSE(QFile::exists(movie + QStringLiteral("-db")));
}

// Once the take stops, the files are the only copy of the frames until the compressor has drained:
// the stage's end makes every frame it took readable by another connection (a resume after a
// crash), not only those of the last occasional commit, seconds before.
TEST(DiskStageThread, EveryFrameTakenIsCommittedWhenTheStageEnds)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath(QStringLiteral("Demo.mov_4"));
    FakePipeline pipeline(movie);
    pipeline.mode = 2;
    DiskStage stage(pipeline);
    stage.start();
    for (int n = 1; n <= 5; ++n)
        pipeline.add(frameNo(n, n == 1, n == 1 ? QRectF(0, 0, 40, 20) : QRectF(0, 0, 16, 4)));
    pipeline.waitUntilTaken();
    pipeline.stop();
    stage.blockTillStopped();
    // The stage and its connection are still there: only committed rows can be seen.
    EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select count(*) from frames;")), QStringLiteral("5"));
    EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select count(*) from dirty_rects;")), QStringLiteral("5"));
}

// The stage's thread makes its files before it takes a frame; on a disk that stalls, the take may
// stop meanwhile. The frames waiting for the stage are the take's all the same (the compressor's
// drain waits for them): they are stored and passed on when the thread gets to them.
TEST(DiskStageThread, FramesWaitingWhenTheTakeStoppedBeforeTheStageTookAnyAreStored)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath(QStringLiteral("Demo.mov_5"));
    FakePipeline pipeline(movie);
    for (int n = 1; n <= 4; ++n)
        pipeline.add(frameNo(n, n == 1, n == 1 ? QRectF(0, 0, 40, 20) : QRectF(0, 0, 16, 4)));
    pipeline.stop();
    DiskStage stage(pipeline);
    stage.start();
    stage.blockTillStopped();
    EXPECT_EQ(pipeline.proxies().size(), 4u);
    EXPECT_EQ(pipeline.returned.load(), 4);
    EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select count(*) from frames;")), QStringLiteral("4"));
}

// start() comes from the capture thread, which must not wait for the disk: the stage's own thread
// makes the files. Where they cannot be made, start() still returns and every frame goes on to
// the compressor as it was captured; none is lost.
TEST(DiskStageThread, FilesThatCannotBeMadeRaiseNothingOnTheCallerAndLoseNoFrame)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath(QStringLiteral("no such folder/Demo.mov_3"));
    FakePipeline pipeline(movie);
    clearCapturedLogLines();
    {
        DiskStage stage(pipeline);
        EXPECT_EQ(exceptionReason([&] { stage.start(); }), QString());
        EXPECT_TRUE(stage.going());
        EXPECT_EQ(exceptionReason([&] { stage.start(); }), QStringLiteral("DiskStage: File writer already instantiated - cannot set it up twice"));
        for (int n = 1; n <= 4; ++n)
            pipeline.add(frameNo(n, n == 1, n == 1 ? QRectF(0, 0, 40, 20) : QRectF(0, 0, 16, 4)));
        pipeline.waitUntilTaken();
        stage.storeState(QStringLiteral("cpcState"), "nowhere to go");
        stage.checkpoint();
        pipeline.stop();
        stage.blockTillStopped();
        EXPECT_FALSE(stage.going());
    }
    EXPECT_EQ(pipeline.passedOnUnstored, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(pipeline.proxies().empty());
    EXPECT_EQ(pipeline.returned.load(), 0) << "the compressor holds them";
    bool logged = false;
    for (const QString& line : capturedLogLines())
        logged |= line.contains(QStringLiteral("Cannot start the disk stage, every frame goes on to the compressor as captured: DiskStage: Cannot create bulk file"));
    EXPECT_TRUE(logged);
}

TEST(DiskStageThread, AFailedWriteAsksForAKeyframeAndStoresNoDeltaUntilOne)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath(QStringLiteral("Demo.mov_2"));
    FakePipeline pipeline(movie);
    pipeline.mode = 2;
    clearCapturedLogLines();
    {
        DiskStage stage(pipeline);
        stage.start();
        pipeline.add(frameNo(1, true, QRectF(10, 0, 40, 20)));   // the very first frame fails: it carried the frame size
        pipeline.add(frameNo(2, false, QRectF(0, 0, 16, 4)));    // a delta on a base that was never stored
        pipeline.add(frameNo(3, true, QRectF(0, 0, 40, 20)));
        pipeline.add(frameNo(4, false, QRectF(30, 0, 16, 4)));   // outside the frame: the write fails
        pipeline.add(frameNo(5, false, QRectF(0, 0, 16, 4)));
        pipeline.add(frameNo(6, true, QRectF(0, 0, 40, 20)));
        pipeline.add(frameNo(7, false, QRectF(0, 0, 16, 4)));
        pipeline.waitUntilTaken();
        pipeline.stop();
        stage.blockTillStopped();
        EXPECT_EQ(stage.failedFrames(), 4);
    }
    EXPECT_EQ(pipeline.keyframesAsked.load(), 2);
    // Stored frames went on as proxies and came back to the pool; the others went on as they
    // were captured, so the recording still holds every frame.
    EXPECT_EQ(pipeline.returned.load(), 3);
    std::vector<int32_t> numbers;
    for (auto& p : pipeline.proxies())
        numbers.push_back(p->frame_no());
    EXPECT_EQ(numbers, (std::vector<int32_t>{3, 6, 7}));
    EXPECT_EQ(pipeline.passedOnUnstored, (std::vector<int32_t>{1, 2, 4, 5}));
    // The frame size a resume needs came with the first frame that was stored.
    EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select value from state where name='frame.width';")),
              QStringLiteral("40"));
    EXPECT_EQ(sqlite3Cli(movie + QStringLiteral("-db"), QStringLiteral("select value from state where name='frame.height';")),
              QStringLiteral("20"));
    bool logged = false;
    for (const QString& line : capturedLogLines())
        logged |= line.contains(QStringLiteral("Error writing frame to store: DiskStage: Frame write was about to overrun the buffer: frame 1, "
                                                "rect 10.0,0.0 40.0x20.0 at offset 0,0 in a 40x20 buffer"));
    EXPECT_TRUE(logged);
    // Mode 2 keeps both files for a resume.
    EXPECT_TRUE(QFile::exists(movie + QStringLiteral("-bulk")));
    EXPECT_TRUE(QFile::exists(movie + QStringLiteral("-db")));

    // A resume of those files, then one without its bulk file.
    FakePipeline resume(movie);
    resume.mode = 2;
    {
        DiskStage stage(resume);
        stage.useDBStateStore(std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(movie + QStringLiteral("-db"))));
        EXPECT_EQ(exceptionReason([&] { stage.useDBStateStore(nullptr); }),
                  QStringLiteral("DiskStage: File reader already instantiated - cannot set it up twice"));
        EXPECT_EQ(stage.reconstructProxyFrames(0, nullptr, nullptr).size(), 3u);
    }
    QFile::remove(movie + QStringLiteral("-bulk"));
    DiskStage stage(resume);
    EXPECT_EQ(exceptionReason([&] {
                  stage.useDBStateStore(std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(movie + QStringLiteral("-db"))));
              }),
              QStringLiteral("DiskStage: Cannot resurrect because bulk file %1-bulk does not exist").arg(movie));
}
