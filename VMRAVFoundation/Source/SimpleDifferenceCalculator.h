#pragma once
// Compares two frames of 32-bit pixels block by block (64 x 32 pixels by default; a partial
// block at the right or bottom edge counts as a block) and reports the blocks that changed.
// The blocks of one comparison are compared on the process's thread pool.
//
// Threads: one comparison at a time per calculator (they share the result object).

#include "SimpleFrameDifferences.h"

#include <memory>

class SimpleDifferenceCalculator : public FrameDifferenceCalculator {
public:
    SimpleDifferenceCalculator() = default;
    bool buffersCanBeCompared(const VMRSampleBuffer* first, const VMRSampleBuffer* second) const override;
    FrameDifferences* differenceBetween(const VMRSampleBuffer* first, const VMRSampleBuffer* second) override;
    QSizeF numBlocksPerDimension() const override { return numBlocksPerDimension_; }
    QSizeF blockSizeInPixels() const override { return blockSizeInPixels_; }
    void setBlockSizeInPixels(const QSizeF& size) { blockSizeInPixels_ = size; }
    FrameDifferences* differences() const override { return differences_.get(); }
    QString description() const override;
    static unsigned long roundUp(unsigned long value, unsigned long divisor);

    // The bytes of one block row, and the rows of the block, at (column, row) of the grid; for
    // tests and for the comparison itself.
    struct BlockExtent {
        unsigned long rowBytes = 0;
        unsigned long rows = 0;
        unsigned long startByte = 0;
    };
    BlockExtent extentOfBlock(unsigned long column, unsigned long row, unsigned long width, unsigned long height,
                              unsigned long bytesPerRow) const;

private:
    QSizeF numBlocksPerDimension_;
    QSizeF blockSizeInPixels_{64, 32};
    std::unique_ptr<SimpleFrameDifferences> differences_;
    // The grid the result object was made for: a new grid makes a new result object, so that
    // its index arithmetic always matches the frames compared.
    QSizeF resultGrid_;
};
