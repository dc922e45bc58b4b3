#include "FrameWriter.h"

#include "BulkFile.h"
#include "DBStateStore.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "RawFrame.h"
#include "RectangleImage.h"
#include "VMRException.h"

#include <lzf.h>

#include <mutex>

FrameWriter::FrameWriter(const QString& baseFilename, std::shared_ptr<BulkFile> bulk, bool useDatabase)
    : AbstractFrameIO(useDatabase ? std::shared_ptr<DBStateStore>(DBStateStore::initWithNewDatabase(stringWithFormat("%@-db", baseFilename)))
                                  : nullptr,
                      std::move(bulk))
{
    if (!useDatabase)
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Frame writer starting up bulk file only");
}

FrameWriter::~FrameWriter()
{
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDatabase, "Called synchronise and close on bulk file - in dealloc");
}

size_t FrameWriter::copyFromFrameIntoBuffer(RawFrame& frame, const QRectF& rect)
{
    const bool yuv = frame.yuv();
    const RectangleImage image = RectangleImage::forRect(rect, frame.offset_x(), frame.offset_y(), yuv);
    if (!image.fits(frame.bufferWidth(), frame.bufferHeight(), yuv))
        throw VMRException(QStringLiteral("DiskStage"),
                           stringWithFormat("Frame write was about to overrun the buffer: frame %d, rect %.1f,%.1f %.1fx%.1f at offset %d,%d in "
                                            "a %dx%d buffer",
                                            frame.frame_no(), rect.x(), rect.y(), rect.width(), rect.height(), int(frame.offset_x()),
                                            int(frame.offset_y()), int(frame.bufferWidth()), int(frame.bufferHeight())));
    if (image.empty()) {
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Rect height (%2.2f), width (%2.2f) <= 0, ignored", rect.height(), rect.width());
        return 0;
    }
    if (!working_) {
        // Room for the image of the whole buffer, the largest that fits it (4:2:2 is stored as
        // 4:2:0, three quarters of the buffer's bytes).
        const size_t most = RectangleImage::forRect(QRectF(0, 0, frame.bufferWidth(), frame.bufferHeight()), 0, 0, yuv).size;
        max_out_bytes_ = int32_t(most);
        working_ = std::make_unique_for_overwrite<uint8_t[]>(most);
        compressed_ = std::make_unique_for_overwrite<uint8_t[]>(most);
    }
    if (image.size > size_t(max_out_bytes_))
        throw VMRException(QStringLiteral("DiskStage"), QStringLiteral("Frame write was about to overrun the buffer"));
    const PixelRows rows{frame.rawDataPtr(), frame.bufferBytesPerRow(), frame.bufferWidth(), frame.bufferHeight(), yuv};
    image.copyOut(rows, working_.get());
    return image.size;
}

std::vector<DirtyRectMetadata> FrameWriter::storeFrame(RawFrame& frame, bool compress)
{
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Writing frame no %d to disk with %d dirty rects:", frame.frame_no(),
                      int(frame.dirtyRects().size()));
    std::vector<DirtyRectMetadata> lengths;
    lengths.reserve(frame.dirtyRects().size());
    if (!db())
        return lengths;
    std::lock_guard guard(db()->lock());
    db()->beginFrame();
    try {
        writeRows(frame, compress, lengths);
    } catch (...) {
        db()->abandonFrame();
        throw;
    }
    db()->endFrame();
    // The frame size went in with the frame's rows: a frame that failed took it back with them.
    movieStateWritten_ = true;
    // Committed with each frame, so that a program killed keeps every frame that reached the
    // files: a commit is one write into the database's log (made durable at the checkpoints).
    db()->commit();
    db()->begin();
    return lengths;
}

void FrameWriter::writeRows(RawFrame& frame, bool compress, std::vector<DirtyRectMetadata>& lengths)
{
    db()->storeFrameMetadata(frame, bulk()->size());
    if (!movieStateWritten_)
        storeEssentialResumeData(frame);
    long rawTotal = 0, compressedTotal = 0;
    for (const QRectF& rect : frame.dirtyRects()) {
        const size_t n = copyFromFrameIntoBuffer(frame, rect);
        if (n == 0) {
            VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Frame %@ has zero uncompressed bytes, skipping", QString::number(frame.frame_no()));
            lengths.emplace_back(DirtyRectMetadata::kLZF, 0);
            continue;
        }
        // Only output that is smaller than the image is worth keeping; the rest is stored as it is.
        unsigned m = 0;
        if (compress && n > 1)
            m = lzf_compress(working_.get(), unsigned(n), compressed_.get(), unsigned(n - 1));
        const int32_t type = m > 0 ? DirtyRectMetadata::kLZF : DirtyRectMetadata::kRaw;
        const uint8_t* block = m > 0 ? compressed_.get() : working_.get();
        const size_t length = m > 0 ? m : n;
        const uint64_t at = bulk()->size();
        bulk()->append(block, length);
        lengths.emplace_back(type, int32_t(length));
        rawTotal += long(n);
        compressedTotal += long(length);
        db()->storeDirtyRectsForFrame(frame, rect, at, int32_t(length), type);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDatabase, "...Origin=%.0f,%.0f size=%.0f,%.0f uncompressed=%d compressed=%d", rect.x(),
                             rect.y(), rect.width(), rect.height(), int(n), int(length));
    }
    if (rawTotal != 0 && compressedTotal != 0)
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDatabase, "Raw bytes=%d, compressed bytes=%d, ratio=%f", int(rawTotal),
                             int(compressedTotal), double(rawTotal) / double(compressedTotal));
}

void FrameWriter::checkpoint()
{
    if (!db())
        return;
    std::lock_guard guard(db()->lock());
    // Before the first frame no write transaction is open and there is nothing to commit.
    if (!db()->lastCommitTime())
        return;
    db()->commit();
    db()->begin();
}
