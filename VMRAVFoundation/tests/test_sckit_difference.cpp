// Block comparison of two frames.
#include "SharedSurface.h"
#include "SimpleDifferenceCalculator.h"
#include "VMRAVSampleBuffer.h"

#include <gtest/gtest.h>

namespace {
// A picture of its own for each side of a comparison. The pool holds one surface and is declared
// before the buffer, so it is destroyed after the buffer that borrowed from it.
struct Frame {
    SurfacePool pool{1};
    VMRAVSampleBuffer buffer;
    Frame(uint32_t w, uint32_t h)
    {
        buffer.setBufferUsingCMSampleBuffer(pool.take(w, h));
        // Both sides start with the same bytes, so the only differences are the ones a test
        // writes. The size assumes rows of w * 4 bytes without padding.
        std::memset(data(), 0x40, size_t(w) * h * 4);
    }
    uint8_t* data() { return const_cast<uint8_t*>(buffer.pixelBuffer()); }
};
} // namespace

TEST(SckitDifference, GridCountsPartialBlocksAndClipsTheirExtent)
{
    SimpleDifferenceCalculator calc;
    EXPECT_EQ(calc.blockSizeInPixels(), QSizeF(64, 32));
    Frame a(100, 40), b(100, 40);
    ASSERT_TRUE(calc.differenceBetween(&a.buffer, &b.buffer));
    EXPECT_EQ(calc.numBlocksPerDimension(), QSizeF(2, 2));
    // Column 1 starts at pixel 64, byte 256, and has 100 - 64 = 36 pixels left, 144 bytes. The
    // last argument is the bytes in a whole row, 100 * 4.
    const auto right = calc.extentOfBlock(1, 0, 100, 40, 400);
    EXPECT_EQ(right.rowBytes, 144u) << "36 pixels";
    EXPECT_EQ(right.startByte, 256u);
    const auto bottom = calc.extentOfBlock(0, 1, 100, 40, 400);
    EXPECT_EQ(bottom.rows, 8u);
    EXPECT_EQ(bottom.startByte, 32u * 400);

    // Exact multiples and zero stay as they are; 900 goes up to 29 * 32 = 928.
    const struct {
        unsigned long value, divisor, answer;
    } rounding[] = {{100, 64, 128}, {128, 64, 128}, {1, 32, 32}, {0, 32, 0}, {900, 32, 928}};
    for (const auto& r : rounding)
        EXPECT_EQ(SimpleDifferenceCalculator::roundUp(r.value, r.divisor), r.answer);
}

TEST(SckitDifference, ReportsExactlyTheChangedBlocks)
{
    SimpleDifferenceCalculator calc;
    Frame a(1440, 900), b(1440, 900);
    FrameDifferences* same = calc.differenceBetween(&a.buffer, &b.buffer);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->numberOfDifferences(), 0u);
    EXPECT_TRUE(same->indexSet().empty());
    // 1440 / 64 = 22.5 and 900 / 32 = 28.125, both rounded up.
    EXPECT_EQ(same->dimensions(), QSizeF(23, 29));

    // The last pixel: only the bottom-right block.
    b.data()[size_t(1440) * 900 * 4 - 1] ^= 0xFF;
    FrameDifferences* last = calc.differenceBetween(&a.buffer, &b.buffer);
    // A later comparison overwrites what an earlier pointer shows, so a result must be read before
    // the next call.
    EXPECT_EQ(last, same) << "the same result object each time";
    // Blocks are numbered row by row: row 28, column 22 gives 28 * 23 + 22 = 666.
    EXPECT_EQ(last->indexSet(), std::vector<unsigned long>{23ul * 29 - 1});

    // A pixel at (70, 40) and one at (0, 0): blocks (1, 1) and (0, 0).
    b.data()[size_t(1440) * 900 * 4 - 1] ^= 0xFF;
    // Flipping the lowest bit of one byte is enough, as the comparison has no tolerance.
    b.data()[(40 * 1440 + 70) * 4] ^= 1;
    b.data()[0] ^= 1;
    FrameDifferences* two = calc.differenceBetween(&a.buffer, &b.buffer);
    EXPECT_EQ(two->indexSet(), (std::vector<unsigned long>{0, 23 + 1}));
    EXPECT_EQ(two->numberOfDifferences(), 2u);
}

TEST(SckitDifference, FramesOfDifferentSizesAreNotCompared)
{
    SimpleDifferenceCalculator calc;
    Frame a(100, 40), b(100, 40), c(64, 32);
    // Leaves a result in place, so the null below shows that a failed comparison drops it.
    ASSERT_TRUE(calc.differenceBetween(&a.buffer, &b.buffer));
    EXPECT_FALSE(calc.differenceBetween(&a.buffer, &c.buffer));
    EXPECT_EQ(calc.differences(), nullptr);
    EXPECT_FALSE(calc.differenceBetween(&a.buffer, nullptr));

    // A frame that was given back is never read: the comparison finds nothing.
    b.data()[0] ^= 1;
    // The byte is changed before the release because the pixel pointer is null afterwards. No
    // differences therefore does not prove equal pictures.
    b.buffer.releaseCMSampleBuffer();
    FrameDifferences* released = calc.differenceBetween(&a.buffer, &b.buffer);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->numberOfDifferences(), 0u);

    // A new grid gets a result object of its own size.
    Frame d(64, 32), e(64, 32);
    FrameDifferences* r = calc.differenceBetween(&d.buffer, &e.buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dimensions(), QSizeF(1, 1));
}

TEST(SckitDifference, GridFlagsBecomeTheIndexSet)
{
    // Fractions of a block are cut off here, not rounded up: 3 columns by 2 rows, hence six flags.
    SimpleFrameDifferences d(QSizeF(3.7, 2.2));
    EXPECT_EQ(d.dimensions(), QSizeF(3, 2));
    // Any nonzero flag marks its block, so the 9 counts once, as index 5.
    const uint8_t flags[6] = {0, 1, 0, 0, 0, 9};
    d.computeIndexSetFromGrid(flags);
    EXPECT_EQ(d.indexSet(), (std::vector<unsigned long>{1, 5}));
    EXPECT_EQ(d.numberOfDifferences(), 2u);
    d.clear();
    EXPECT_EQ(d.numberOfDifferences(), 0u);
}
