// The real disk stage inside a recording pipeline with the disk stage always on: it starts at the
// first keyframe, and the frame database holds the exact schema and every frame from that
// keyframe on; the compressor side gets the proxies.

#include "CapturePipelineController.h"
#include "DBStateStore.h"
#include "DiskStage.h"
#include "KeyedArchiver.h"
#include "GLCapturedRawFrame.h"
#include "HostTime.h"
#include "SavedSettings.h"
#include "VMRMovie.h"
#include "support/PipelineTestSupport.h"
#include "test_diskstage_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using namespace pipelinetest;
using diskstagetest::sqlite3Cli;

namespace {

class RealDiskStageFactory : public FakeStageFactory {
public:
    std::unique_ptr<PipelineDiskStage> createDiskStage(CapturePipelineController& controller) override
    {
        auto d = std::make_unique<DiskStage>(controller);
        real = d.get();
        return d;
    }
    DiskStage* real = nullptr;
};

} // namespace

TEST(DiskStagePipeline, AlwaysOnDiskStageStoresEveryFrameFromTheFirstKeyframe)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Spool.mov_7"));
    FakeRectProvider provider;
    RealDiskStageFactory stages;
    auto movie = std::make_shared<VMRMovie>(path);
    auto pipeline = CapturePipelineController::create(QSizeF(320, 240), false, 30.0, &provider, 0, false,
                                                      CapturePipelineController::kDiskStageAlwaysOn, movie,
                                                      SavedSettings::create(), stages);
    ASSERT_TRUE(pipeline);
    ASSERT_TRUE(stages.real);
    pipeline->start();
    vmr_useconds();
    for (int n = 1; n <= 12; ++n) {
        std::shared_ptr<GLCapturedRawFrame> f;
        for (int tries = 0; !f && tries < 2000; ++tries) {
            f = pipeline->getFrameFromIdle();
            if (!f)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(f) << n;
        f->setFrame_no(n);
        f->setTimeStamp(int64_t(n) * int64_t(VMR_USECONDS_TIMESCALE / 30));
        f->setKeyframe(n == 3);
        std::memset(f->rawDataPtr(), n, size_t(f->bufferSize()));
        f->emptyDirtyRectsArray().push_back(n == 3 ? QRectF(0, 0, 320, 240) : QRectF(0, 0, 32, 8));
        RenderCoords c;
        c.vertRight = c.texRight = 320;
        c.vertBottom = c.texBottom = 240;
        f->emptyPaintedRectsArray().emplace_back(QRectF(0, 0, 320, 240), c, QVariant());
        pipeline->doWhateverWithGrabbedFrame(f);
    }
    for (int i = 0; i < 3000 && pipeline->preDiskStageFrames() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Between two frames the checkpoint makes the rows readable.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stages.real->checkpoint();
    const QString db = path + QStringLiteral("-db");
    EXPECT_TRUE(sqlite3Cli(db, QStringLiteral(".schema")).startsWith(QStringLiteral("CREATE TABLE frames (frame_no INTEGER PRIMARY KEY")));
    EXPECT_EQ(sqlite3Cli(db, QStringLiteral("select min(frame_no), max(frame_no), count(*) from frames;")), QStringLiteral("3|12|10"));
    EXPECT_EQ(sqlite3Cli(db, QStringLiteral("select keyframe from frames where frame_no = 3;")), QStringLiteral("1"));
    EXPECT_EQ(sqlite3Cli(db, QStringLiteral("select cast(value as text) from state where name = 'frame.width';")), QStringLiteral("320"));
    // The pipeline's state row: its configuration, restorable into a pipeline.
    {
        auto store = DBStateStore::initWithExistingDatabase(db);
        const auto blob = store->retrieveState(QStringLiteral("cpcState"));
        ASSERT_TRUE(blob);
        KeyedUnarchiver state(*blob, {QStringLiteral("SavedSettings")});
        EXPECT_FLOAT_EQ(state.decodeFloat(QStringLiteral("desiredRate")), 30.0f);
        EXPECT_EQ(state.decodeInt32(QStringLiteral("lowCPUMode")), int32_t(CapturePipelineController::kDiskStageAlwaysOn));
        EXPECT_EQ(state.decodeVariant(QStringLiteral("outputSize")).toString(), QStringLiteral("{320, 240}"));
        // A lower rate later (back-pressure, the session) leaves the stored rate the movie's.
        pipeline->setDesiredCaptureRate(12);
        KeyedArchiver lowered;
        pipeline->storeMomento(lowered);
        EXPECT_FLOAT_EQ(KeyedUnarchiver(lowered.finishEncoding(), {QStringLiteral("SavedSettings")}).decodeFloat(QStringLiteral("desiredRate")),
                        30.0f);
        // The matrix the stored frames were made with goes with them: a resume tags the rest of
        // the movie as it began.
        pipeline->setUseRec709(true);
        KeyedArchiver withRec709;
        pipeline->storeMomento(withRec709);
        pipeline->setUseRec709(false);
        KeyedUnarchiver again(withRec709.finishEncoding(), {QStringLiteral("SavedSettings")});
        pipeline->restoreMomento(again);
        EXPECT_TRUE(pipeline->useRec709());
        pipeline->restoreMomento(state);
        EXPECT_FALSE(pipeline->useRec709());
        EXPECT_FLOAT_EQ(pipeline->desiredCaptureRate(), 30.0f);
        EXPECT_EQ(pipeline->outputSize(), QSizeF(320, 240));
    }
    pipeline->abortButKeepFiles();
    pipeline->dispose();
    pipeline.reset();
    // Kept for a resume.
    EXPECT_TRUE(QFile::exists(path + QStringLiteral("-bulk")));
    EXPECT_TRUE(QFile::exists(db));
}
