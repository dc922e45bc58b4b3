// Disk-stage throughput at 1920x1080: frames written per second (keyframes, the whole picture
// changed, and deltas with a tenth of it changed), MB/s of rectangle images taken in and of bulk
// data written, and the LZF ratio, for text-like, test-pattern and noisy content; then resume
// speed: stored frames rebuilt per second, and stored frames resumed into an H.264 movie per
// second (rebuilt and encoded through a resumed pipeline).
//
//   bench_diskstage [--frames N] [--yuv] [--dir PATH]
#include "BulkFile.h"
#include "CapturePipelineController.h"
#include "CapturePipelineStages.h"
#include "DBStateStore.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "HostTime.h"
#include "KeyedArchiver.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "VMRMovie.h"
#include "../application/tests/test_compressor_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// The values index kNames and go into the scratch file names, so the two lists must keep the same
// order.
enum Content { Text, TestPattern, Noise };
const char* const kNames[] = {"text", "test pattern", "noise"};

// Gives the byte at offset x of a picture row, where x counts bytes and not pixels, so one pattern
// serves both pixel layouts. The generator is drawn from for noise only; the other two contents
// depend on x, row and n alone.
uint8_t contentByte(Content c, int x, int row, int n, std::mt19937& rng)
{
    switch (c) {
    // A cell is 32 bytes wide, which is 8 ARGB pixels but 16 pixels of 2vuy.
    case Text: {
        // Dark strokes in 8x16 cells on a light background, about half the cells used.
        const int cx = x / 32, cy = row / 16;
        const uint32_t h = uint32_t(cx * 73856093) ^ uint32_t(cy * 19349663) ^ uint32_t(n / 30);
        const bool glyph = (h >> 7) % 2 == 0;
        const int px = (x / 4) % 8, py = row % 16;
        // Strokes lie in rows 4 to 12 of the cell, and column 7 stays blank as the gap between
        // letters. Since px + py picks the hash bit, strokes run diagonally: (2, 6) and (3, 5)
        // both read bit 8. The shift is at most 6 + 12 = 18.
        const bool ink = glyph && py > 3 && py < 13 && ((h >> (px + py)) & 1) && px != 7;
        return ink ? 0x20 : 0xF0;
    }
    case TestPattern:
        // Bars are 960 bytes wide in steps of 32: x = 2000 falls in bar 2 and gives 64, or 67 in
        // the top 40 rows of picture 3. An ARGB row shows eight bars; a 2vuy row is half as long
        // and shows four.
        return uint8_t((x / (kWidth * 4 / 8)) * 32 + (row < 40 ? n : 0));
    default:
        return uint8_t(rng());
    }
}

std::shared_ptr<RawFrame> makeFrame(Content c, int n, bool yuv, std::mt19937& rng)
{
    auto buffer = PixelBuffer::create(kWidth, kHeight, RawFrame::pixelTypeForColorspaceIsYuv(yuv));
    PixelBufferLock lock(*buffer);
    // Only the picture's own bytes are filled; a line in memory is bytesPerRow() long, which may
    // be more.
    const int rowBytes = kWidth * (yuv ? 2 : 4);
    for (int row = 0; row < kHeight; ++row) {
        // Row 0 goes to the last line in memory, so the buffer is filled bottom up.
        uint8_t* line = lock.data() + (kHeight - 1 - row) * buffer->bytesPerRow();
        for (int x = 0; x < rowBytes; ++x)
            line[x] = contentByte(c, x, row, n, rng);
    }
    // The time stamp and number given here last only until the timed loop in main sets both again
    // for each stored frame.
    auto f = ProxyRawFrame::initWithBuffer(buffer, uint64_t(n) * 33333);
    f->setFrame_no(n);
    return f;
}

// The state rows a recording at 30 frames a second into H.264 leaves in its frame database.
void storeRecordingState(DBStateStore& db, bool yuv)
{
    KeyedArchiver pipeline;
    pipeline.encodeString(QStringLiteral("{%1, %2}").arg(kWidth).arg(kHeight), QStringLiteral("outputSize"));
    pipeline.encodeBool(yuv, QStringLiteral("yuv"));
    pipeline.encodeFloat(30, QStringLiteral("desiredRate"));
    pipeline.encodeInt32(CapturePipelineController::kDiskStageAuto, QStringLiteral("lowCPUMode"));
    pipeline.encodeObject(compressortest::h264Settings(), QStringLiteral("videoSettings"));
    pipeline.encodeBool(false, QStringLiteral("variableFrameDurations"));
    db.storeState(kCapturePipelineControllerState, pipeline.finishEncoding());
    db.storeState(kCompressorState, KeyedArchiver().finishEncoding());
}

// Seconds a resumed pipeline takes to rebuild and encode every stored frame of the movie's files.
double resumeIntoMovie(const QString& movie)
{
    // The movie file is created and closed first so that it exists to be opened for reading and
    // writing.
    VMRMovie::createNewMovie(movie, 30.0)->closeMovieStorage();
    std::shared_ptr<VMRMovie> m = VMRMovie::openMovieForReadWrite(movie);
    auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(movie + QStringLiteral("-db")));
    CapturePipelineStages stages;
    QElapsedTimer t;
    // Creating the movie and opening the database are left out of the time; building the pipeline
    // is in it.
    t.start();
    auto pipeline = CapturePipelineController::initForResumeWithMovie(m, store, movie + QStringLiteral("-bulk"), stages);
    pipeline->start();
    pipeline->reconstructFramesFromDB(movie + QStringLiteral("-bulk"), store);
    pipeline->stop();
    // The pipeline still reports stopping after stop() returns, so the clock runs on until that
    // ends. Polling adds about 2 ms at most.
    while (pipeline->stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double secs = double(t.nsecsElapsed()) / 1e9;
    pipeline->dispose();
    m->closeMovieStorage();
    return secs;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int frames = 60;
    bool yuv = false;
    QString base;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--yuv"))
            yuv = true;
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            base = QString::fromLocal8Bit(argv[++i]);
    }
    QTemporaryDir tmp(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_diskstage-XXXXXX") : base + QStringLiteral("/bench-XXXXXX"));
    std::printf("1920x1080 %s, %d frames per row, files in %s\n", yuv ? "2vuy" : "ARGB", frames, qPrintable(tmp.path()));
    std::printf("%-13s %-6s %9s %11s %11s %7s %12s %11s\n", "content", "kind", "frames/s", "in MB/s", "out MB/s", "ratio", "rebuild f/s",
                "resume f/s");
    (void)vmr_useconds();
    const int64_t tick = int64_t(VMR_USECONDS_TIMESCALE / 30);
    std::mt19937 rng(1);
    for (Content c : {Text, TestPattern, Noise}) {
        for (bool keyframes : {true, false}) {
            // Pictures made beforehand, so that only the disk stage is timed.
            std::vector<std::shared_ptr<RawFrame>> pictures;
            // Eight pictures are used in turn, frame n taking picture n % 8, so memory use does
            // not grow with --frames.
            for (int i = 0; i < 8; ++i)
                pictures.push_back(makeFrame(c, i, yuv, rng));
            const QString movie = tmp.filePath(QStringLiteral("%1-%2.mov_1").arg(int(c)).arg(keyframes));
            // Leaves an empty bulk file; the temporary QFile closes it at the end of the
            // statement, before BulkFile opens it.
            QFile(movie + QStringLiteral("-bulk")).open(QIODevice::WriteOnly);
            auto bulk = std::make_shared<BulkFile>(movie + QStringLiteral("-bulk"), BulkFile::ForAppending);
            double in = 0;
            QElapsedTimer t;
            {
                // The writer lives in this block so that its destruction is over, and counted,
                // when the elapsed time is read.
                FrameWriter writer(movie, bulk, true);
                t.start();
                for (int n = 1; n <= frames; ++n) {
                    auto& f = *pictures[size_t(n) % pictures.size()];
                    f.setFrame_no(n);
                    f.setTimeStamp(n * tick);
                    // The first frame is a keyframe in the delta run too, as later deltas need a
                    // whole picture to build on.
                    const bool key = keyframes || n == 1;
                    f.setKeyframe(key);
                    // The pictures come round again, so rectangles from their last use must go or
                    // they would be stored and counted twice.
                    f.dirtyRects().clear();
                    f.paintedRects().clear();
                    if (key) {
                        f.dirtyRects().push_back(QRectF(0, 0, kWidth, kHeight));
                    } else {
                        // A full-width strip of 108 rows, a tenth of the height, moves 37 rows a
                        // frame: frame 2 starts at 74, frame 27 at 999 % 972 = 27. The modulus
                        // keeps it inside the picture.
                        f.dirtyRects().push_back(QRectF(0, (n * 37) % (kHeight - 108), kWidth, 108));
                        RenderCoords rc;
                        // A 2vuy texel holds two pixels, so the width in texels is halved.
                        rc.vertRight = rc.texRight = yuv ? kWidth / 2 : kWidth;
                        rc.vertBottom = rc.texBottom = kHeight;
                        f.paintedRects().emplace_back(QRectF(0, 0, kWidth, kHeight), rc, QVariant());
                    }
                    for (const QRectF& r : f.dirtyRects())
                        in += r.width() * r.height() * (yuv ? 1.5 : 4.0);
                    writer.storeFrame(f, true);
                }
                writer.checkpoint();
                // Goes through the writer's own database, so it must come before the block ends;
                // resumeIntoMovie needs these rows.
                storeRecordingState(*writer.db(), yuv);
                bulk->synchronize();
            }
            const double secs = double(t.nsecsElapsed()) / 1e9;
            const double out = double(bulk->size());
            bulk->close();

            QElapsedTimer r;
            r.start();
            auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(movie + QStringLiteral("-db")));
            FrameReader reader(store, std::make_shared<BulkFile>(movie + QStringLiteral("-bulk"), BulkFile::ForReading));
            auto rebuilt = reader.retrieveProxyFramesFrom(0, nullptr, nullptr);
            // Asking every proxy for its buffer keeps the pixels, not just the lookup, inside the
            // rebuild time.
            for (auto& p : rebuilt)
                p->buffer();
            const double rsecs = double(r.nsecsElapsed()) / 1e9;
            const size_t rebuiltCount = rebuilt.size();
            // The frames are released and the store closed before resumeIntoMovie opens the same
            // database again.
            rebuilt.clear();
            store->close();
            const double resumed = resumeIntoMovie(movie);
            // The rebuild rate divides the frames actually returned, the resume rate the frames
            // written. The ratio is bytes in over bulk bytes out, so higher means better
            // compression.
            std::printf("%-13s %-6s %9.1f %11.1f %11.1f %7.2f %12.1f %11.1f\n", kNames[c], keyframes ? "key" : "delta", frames / secs,
                        in / secs / 1e6, out / secs / 1e6, out > 0 ? in / out : 0.0, double(rebuiltCount) / rsecs,
                        frames / resumed);
        }
    }
    return 0;
}
