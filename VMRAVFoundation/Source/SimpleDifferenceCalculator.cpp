/*
 * Compares two frames of equal size block by block and marks the blocks that differ. The frame
 * size and block size give a grid, each grid row becomes one work item on the global thread pool,
 * and the calling thread waits until all the items are done. The result object belongs to the
 * calculator and is cleared and reused from one comparison to the next.
 */
#include "SimpleDifferenceCalculator.h"

#include "Format.h"
#include "HostTime.h"
#include "Log.h"

#include <QThreadPool>

#include <algorithm>
#include <cstring>
#include <latch>

bool SimpleDifferenceCalculator::buffersCanBeCompared(const VMRSampleBuffer* first, const VMRSampleBuffer* second) const
{
    return first && second && first->size() == second->size();
}

unsigned long SimpleDifferenceCalculator::roundUp(unsigned long value, unsigned long divisor)
{
    if (divisor == 0)
        return value;
    // Integer division does the rounding: 100 with divisor 16 gives 16 x (115 / 16) = 16 x 7 =
    // 112, so a width of 100 pixels needs 7 columns.
    return divisor * ((value + divisor - 1) / divisor);
}

QString SimpleDifferenceCalculator::description() const
{
    return stringWithFormat("[simple: block size: %g x %g, grid %g x %g]", blockSizeInPixels_.width(), blockSizeInPixels_.height(),
                            numBlocksPerDimension_.width(), numBlocksPerDimension_.height());
}

SimpleDifferenceCalculator::BlockExtent SimpleDifferenceCalculator::extentOfBlock(unsigned long column, unsigned long row,
                                                                                  unsigned long width, unsigned long height,
                                                                                  unsigned long bytesPerRow) const
{
    const unsigned long bw = (unsigned long)blockSizeInPixels_.width();
    const unsigned long bh = (unsigned long)blockSizeInPixels_.height();
    BlockExtent e;
    // Blocks at the right and bottom edges may be cut short. With 16-pixel blocks and a width of
    // 100, column 6 gets min(64, 400 - 384) = 16 bytes, which is 4 pixels. The arithmetic is
    // unsigned, so column and row must lie inside the grid or the subtraction wraps.
    e.rowBytes = std::min(bw * 4, width * 4 - bw * 4 * column);
    e.rows = std::min(bh, height - row * bh);
    e.startByte = bw * 4 * column + bh * bytesPerRow * row;
    return e;
}

FrameDifferences* SimpleDifferenceCalculator::differenceBetween(const VMRSampleBuffer* first, const VMRSampleBuffer* second)
{
    if (differences_)
        differences_->clear();
    if (!buffersCanBeCompared(first, second)) {
        // Destroys the result object, so a pointer from an earlier comparison ends here as well.
        differences_.reset();
        return nullptr;
    }
    const uint64_t started = vmr_useconds();
    const unsigned long width = first->width(), height = first->height();
    const unsigned long bw = std::max<unsigned long>(1, (unsigned long)blockSizeInPixels_.width());
    const unsigned long bh = std::max<unsigned long>(1, (unsigned long)blockSizeInPixels_.height());
    const unsigned long columns = roundUp(width, bw) / bw;
    const unsigned long rows = roundUp(height, bh) / bh;
    numBlocksPerDimension_ = QSizeF(columns, rows);
    // A frame size that leaves the grid unchanged keeps the object; a new grid replaces it and
    // ends the pointers handed out before.
    if (!differences_ || resultGrid_ != numBlocksPerDimension_) {
        differences_ = std::make_unique<SimpleFrameDifferences>(numBlocksPerDimension_);
        resultGrid_ = numBlocksPerDimension_;
    }
    // Held pixels stand for a locked buffer: a released frame is never read.
    const uint8_t* a = first->pixelBuffer();
    const uint8_t* b = second->pixelBuffer();
    if (!a)
        VMR_LOG_ERROR(Application, "Cannot lock first buffer, error %d", -1);
    if (!b)
        VMR_LOG_ERROR(Application, "Cannot lock second buffer, error %d", -1);
    // With no pixels to read, the caller gets a result in which nothing was compared. Null stays
    // reserved for frames that cannot be compared.
    if (!a || !b)
        return differences_.get();
    try {
        const unsigned long bpr = first->bytesPerRow();
        const uint8_t* endA = a + size_t(first->bytesPerRow()) * first->height();
        const uint8_t* endB = b + size_t(second->bytesPerRow()) * second->height();
        SimpleFrameDifferences* result = differences_.get();
        // One work item per row of blocks: a block stops at its first differing row.
        std::latch done{ptrdiff_t(rows)};
        for (unsigned long row = 0; row < rows; ++row) {
            // The row number is copied because the loop goes on changing it. The rest is captured
            // by reference and lives on this stack, which must therefore stay in place until
            // wait() returns.
            QThreadPool::globalInstance()->start([&, row] {
                for (unsigned long column = 0; column < columns; ++column) {
                    const BlockExtent e = extentOfBlock(column, row, width, height, bpr);
                    for (unsigned long r = 0; r < e.rows; ++r) {
                        const size_t off = e.startByte + r * bpr;
                        // Tested for both buffers before each memcmp; a pixel row skipped here
                        // does not mark its block as changed.
                        if (a + off + e.rowBytes > endA || b + off + e.rowBytes > endB)
                            continue;
                        if (std::memcmp(a + off, b + off, e.rowBytes) != 0) {
                            result->addDifferenceAt(column, row);
                            break;
                        }
                    }
                }
                // Counted once per item whether or not anything differed; a missing count would
                // leave wait() blocked for good.
                done.count_down();
            });
        }
        done.wait();
        // Taken after the wait, so the time covers queueing and all the work items, not just this
        // thread's share.
        result->setTimeToComputeInSeconds(float(double(vmr_useconds() - started) / VMR_USECONDS_TIMESCALE));
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error during processing: %@", QString::fromUtf8(e.what()));
    }
    return differences_.get();
}
