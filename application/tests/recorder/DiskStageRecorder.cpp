// Records a test picture through a real disk stage until it is killed, in one of two ways.
//
// `diskstage_recorder MOVIE`: 30 frames a second through the disk stage alone into
// "<movie>-bulk" and "<movie>-db", a checkpoint every half second; prints "frame <n>" once a
// frame is stored and "checkpoint <n>" after each checkpoint. A compressor that is slower than
// capture is played by nobody taking the proxies.
//
// `diskstage_recorder --into-movie MOVIE`: the counted picture at 30 frames a second through a
// whole recording pipeline (the application's disk stage and compressor, every frame through
// the disk stage) into an H.264 movie whose header is written at every checkpoint (every half
// second); the compressor is held from frame 30 on, so it falls behind capture for good. Prints
// "fed <n>" for each frame handed to the pipeline and "checkpoint" after each header.
#include "CapturePipelineStages.h"
#include "DiskStage.h"
#include "DiskStagePattern.h"
#include "FeedPipeline.h"
#include "HostTime.h"
#include "Threads.h"
#include "../integration/test_compressor_session.h"
#include "../test_compressor_support.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "../test_diskstage_support.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace diskstagepattern;
using namespace feedpipeline;

namespace {

std::shared_ptr<RawFrame> frame(int n)
{
    auto buffer = PixelBuffer::create(kWidth, kHeight, RawFrame::pixelTypeForColorspaceIsYuv(false));
    {
        PixelBufferLock lock(*buffer);
        for (int row = 0; row < kHeight; ++row) {
            uint8_t* line = lock.data() + (kHeight - 1 - row) * buffer->bytesPerRow();
            for (int x = 0; x < kWidth * 4; ++x)
                line[x] = byteAt(n, x, row);
        }
    }
    auto f = ProxyRawFrame::initWithBuffer(buffer, uint64_t(n) * 33333);
    f->setFrame_no(n);
    f->setKeyframe(dirtyRectsOf(n).size() == 1);
    for (const QRectF& r : dirtyRectsOf(n))
        f->dirtyRects().push_back(r);
    RenderCoords c;
    c.vertRight = c.texRight = kWidth;
    c.vertBottom = c.texBottom = kHeight;
    f->paintedRects().emplace_back(QRectF(0, 0, kWidth, kHeight), c, QVariant());
    return f;
}

int recordIntoMovie(int argc, char** argv, const QString& path)
{
    QCoreApplication app(argc, argv);
    constexpr int kHoldCompressorFrom = 30;
    FeedStages stages;
    compressortest::FixedRect area(QRectF(0, 0, counted::kWidth, counted::kHeight));
    std::shared_ptr<VMRMovie> movie = VMRMovie::createNewMovie(path, 30.0);
    auto pipeline = CapturePipelineController::create(QSizeF(counted::kWidth, counted::kHeight), false, 30.0, &area, 2, false,
                                                      CapturePipelineController::kDiskStageAuto, movie,
                                                      compressortest::h264Settings(), stages);
    if (!pipeline) {
        std::fprintf(stderr, "no pipeline\n");
        return 1;
    }
    auto headers = std::make_shared<compressortest::HeaderWriter>(movie, [](double) {
        std::printf("checkpoint\n");
        std::fflush(stdout);
    });
    MediaCheckpointer checkpointer;
    pipeline->start();
    checkpointer.addMediaForCheckpointing(pipeline);
    checkpointer.startCheckpointTimer(0.5, headers);
    std::atomic<bool> done{false};
    std::thread feeder([pipeline, &done] {
        setCurrentThreadName(QStringLiteral("Feeder"));
        const uint64_t tick = uint64_t(VMR_USECONDS_TIMESCALE / 30);
        const uint64_t start = vmr_useconds();
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; !done.load(); ++n) {
            if (n == kHoldCompressorFrom)
                pipeline->setPauseFinalCompressor(true);
            pipeline->doWhateverWithGrabbedFrame(countedFrame(n, start + uint64_t(n - 1) * tick));
            std::printf("fed %d\n", n);
            std::fflush(stdout);
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    });
    // The recording ends by being killed; an event loop that ends all the same stops the feeding.
    const int rc = app.exec();
    done.store(true);
    feeder.join();
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--into-movie"))
        return recordIntoMovie(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--into-movie] MOVIE\n", argv[0]);
        return 2;
    }
    diskstagetest::FakePipeline pipeline(QString::fromLocal8Bit(argv[1]));
    pipeline.mode = 2;
    pipeline.keepProxies = false;
    pipeline.onReturn = [](RawFrame& f) {
        std::printf("frame %d\n", f.frame_no());
        std::fflush(stdout);
    };
    DiskStage stage(pipeline);
    stage.start();
    auto next = std::chrono::steady_clock::now();
    for (int n = 1;; ++n) {
        pipeline.add(frame(n));
        if (n % 15 == 0) {
            stage.checkpoint();
            std::printf("checkpoint %d\n", n);
            std::fflush(stdout);
        }
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
}
