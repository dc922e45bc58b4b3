/*
 * Tests the pixel format table, single pixel buffers and the buffer pool, mostly through tables of
 * cases with the expected numbers written out. The buffer tests cover row alignment, counted
 * locks, refused arguments, cleared memory and attachments. The pool tests follow buffers by their
 * addresses to show which ones are reused, refused or freed, also with two threads taking them at
 * once.
 */
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "VideoBufferPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

TEST(PixelFormatsTable, BitsRowsAndNames)
{
    struct Case {
        uint32_t format;
        const char* name;
        int bits;
        int width;
        qsizetype packed;
    } cases[] = {
        {kPixelFormat422YpCbCr8, "2vuy", 16, 1920, 3840},
        {kPixelFormat422YpCbCr8_yuvs, "yuvs", 16, 1921, 3844}, // an odd width still holds whole pairs
        {kPixelFormat32BGRA, "BGRA", 32, 1366, 5464},
        {kPixelFormat32ARGB, "32", 32, 1, 4},
        {fourCharCode("v210"), "v210", 0, 100, 0},
    };
    // The v210 case has a printable name but no entry in the table, so its bits and row bytes are
    // 0. The code 32 has unprintable bytes and is therefore named by its number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixelFormats::name(c.format), QLatin1String(c.name));
        EXPECT_EQ(PixelFormats::bitsPerPixel(c.format), c.bits);
        EXPECT_EQ(PixelFormats::isKnown(c.format), c.bits != 0);
        EXPECT_EQ(PixelFormats::packedBytesPerRow(c.format, c.width), c.packed);
    }
    // The first character lands in the highest byte: '2' 'v' 'u' 'y' are 0x32 0x76 0x75 0x79.
    EXPECT_EQ(kPixelFormat422YpCbCr8, 0x32767579u);
    EXPECT_EQ(kPixelFormat32BGRA, 0x42475241u);
}

TEST(PixelBufferTest, RowsAreAlignedAndTheBaseAddressNeedsALock)
{
    // bytesPerRow is the packed row rounded up to the alignment. 1366 BGRA pixels take 5464 bytes,
    // which become 5504 at 64 and 5472 at 16. 1281 pixels of 4:2:2 take 641 pairs, 2564 bytes,
    // which become 2624.
    struct Case {
        int width, height;
        uint32_t format;
        int alignment;
        qsizetype bytesPerRow;
    } cases[] = {
        {1366, 768, kPixelFormat32BGRA, 64, 5504},
        {1366, 768, kPixelFormat32BGRA, 16, 5472},
        {1281, 720, kPixelFormat422YpCbCr8, 64, 2624},
        {1280, 720, kPixelFormat422YpCbCr8_yuvs, 16, 2560},
        {3, 2, kPixelFormat32ARGB, 16, 16},
    };
    for (const Case& c : cases) {
        // Starts at a value other than success, so the check below proves that create() wrote it.
        int status = 1;
        auto b = PixelBuffer::create(c.width, c.height, c.format, c.alignment, &status);
        ASSERT_TRUE(b) << c.width;
        EXPECT_EQ(status, kPixelBufferSuccess);
        EXPECT_EQ(b->bytesPerRow(), c.bytesPerRow);
        EXPECT_EQ(b->bytesPerRow() % c.alignment, 0);
        EXPECT_EQ(b->dataSize(), c.bytesPerRow * c.height);
        EXPECT_FALSE(b->isFromPool());

        EXPECT_EQ(b->baseAddress(), nullptr);
        EXPECT_EQ(b->lockBaseAddress(), kPixelBufferSuccess);
        // Read-only and ordinary locks add to the same count, so the address stays available until
        // both are undone.
        EXPECT_EQ(b->lockBaseAddress(kPixelBufferLockReadOnly), kPixelBufferSuccess);
        ASSERT_NE(b->baseAddress(), nullptr);
        // The first pixel is aligned to 64 bytes even where the rows are only aligned to 16.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->baseAddress()) % 64, 0u);
        EXPECT_EQ(b->lockCount(), 2);
        // Every byte of the last row is ours to write.
        auto* last = static_cast<uint8_t*>(b->baseAddress()) + (c.height - 1) * b->bytesPerRow();
        std::memset(last, 0x5a, size_t(b->bytesPerRow()));
        EXPECT_EQ(b->unlockBaseAddress(kPixelBufferLockReadOnly), kPixelBufferSuccess);
        // One of the two locks is still held here.
        EXPECT_NE(b->baseAddress(), nullptr);
        EXPECT_EQ(b->unlockBaseAddress(), kPixelBufferSuccess);
        EXPECT_EQ(b->baseAddress(), nullptr);
        // One unlock too many must be reported and must leave the count at 0 rather than take it
        // to -1.
        EXPECT_EQ(b->unlockBaseAddress(), kPixelBufferError);
        EXPECT_EQ(b->lockCount(), 0);
    }
}

TEST(PixelBufferTest, RefusesWrongSizesFormatsAndAlignments)
{
    // Each case has one wrong argument, so the status names its cause: a zero or negative side, a
    // width above the limit, a format missing from the table, and an alignment of 48, which is not
    // a power of two.
    struct Case {
        int width, height;
        uint32_t format;
        int alignment;
        int status;
    } cases[] = {
        {0, 10, kPixelFormat32BGRA, 64, kPixelBufferInvalidSize},
        {10, -1, kPixelFormat32BGRA, 64, kPixelBufferInvalidSize},
        {100000, 10, kPixelFormat32BGRA, 64, kPixelBufferInvalidSize},
        {10, 10, fourCharCode("v210"), 64, kPixelBufferInvalidPixelFormat},
        {10, 10, kPixelFormat32BGRA, 48, kPixelBufferInvalidArgument},
    };
    for (const Case& c : cases) {
        int status = 0;
        EXPECT_FALSE(PixelBuffer::create(c.width, c.height, c.format, c.alignment, &status));
        EXPECT_EQ(status, c.status);
    }
    int status = 0;
    // The height and the pixel format are missing from the dictionary, which counts as a wrong
    // argument and not as a size of 0.
    EXPECT_FALSE(PixelBuffer::create(QVariantMap{{kPixelBufferWidthKey, 10}}, &status));
    EXPECT_EQ(status, kPixelBufferInvalidArgument);
}

TEST(PixelBufferTest, AClearedBufferReadsZeroEvenWhereAnEarlierBufferLeftItsBytes)
{
    // Small buffers come from the heap, large ones from mappings of their own: either way a
    // cleared buffer made where a written one was just released holds none of its bytes.
    const struct {
        int width, height, alignment;
    } cases[] = {{100, 30, 64}, {333, 7, 16}, {1920, 1080, 64}, {2560, 1440, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " aligned " << c.alignment);
        // Repeating gives the allocator more chances to hand the memory just released to the
        // cleared buffer.
        for (int round = 0; round < 3; ++round) {
            auto dirty = PixelBuffer::create(c.width, c.height, kPixelFormat32BGRA, c.alignment);
            ASSERT_TRUE(dirty);
            dirty->lockBaseAddress();
            std::memset(dirty->baseAddress(), 0xA5, size_t(dirty->dataSize()));
            dirty->unlockBaseAddress();
            // The written buffer must be gone before the cleared one is made, otherwise its memory
            // could not be used again.
            dirty.reset();
            int status = -1;
            auto b = PixelBuffer::createCleared(c.width, c.height, kPixelFormat32BGRA, c.alignment, &status);
            ASSERT_TRUE(b);
            EXPECT_EQ(status, kPixelBufferSuccess);
            EXPECT_EQ(b->bytesPerRow() % c.alignment, 0);
            b->lockBaseAddress();
            const auto* p = static_cast<const uint8_t*>(b->baseAddress());
            // The base address follows the larger of the two alignments: 64 for the case aligned
            // to 16, and 4096 for the last one.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % uintptr_t(std::max(c.alignment, 64)), 0u);
            // Counts the padding too: a row of 333 pixels is 1332 bytes, padded to 1344, and the
            // 12 extra bytes must also read 0.
            EXPECT_EQ(std::count(p, p + b->dataSize(), uint8_t(0)), b->dataSize());
            // And it is an ordinary buffer to write to.
            std::memset(b->baseAddress(), 0x5A, size_t(b->dataSize()));
            b->unlockBaseAddress();
        }
    }
    int status = 0;
    EXPECT_FALSE(PixelBuffer::createCleared(0, 10, kPixelFormat32BGRA, 64, &status));
    EXPECT_EQ(status, kPixelBufferInvalidSize);
}

TEST(PixelBufferTest, AttachmentsAndTheScopedLock)
{
    auto b = PixelBuffer::create(8, 8, kPixelFormat32BGRA);
    b->setAttachment(QStringLiteral("ColorPrimaries"), QStringLiteral("ITU_R_709_2"));
    b->setAttachment(QStringLiteral("frame"), 42);
    EXPECT_EQ(b->attachment(QStringLiteral("frame")).toInt(), 42);
    b->removeAttachment(QStringLiteral("frame"));
    // Comparing the whole map shows that removing one attachment left the other in place and added
    // nothing.
    EXPECT_EQ(b->attachments(), (QVariantMap{{QStringLiteral("ColorPrimaries"), QStringLiteral("ITU_R_709_2")}}));
    b->removeAllAttachments();
    EXPECT_TRUE(b->attachments().isEmpty());

    try {
        // The exception leaves this scope before any explicit unlock, so only the destructor of
        // lock can bring the count back to 0.
        PixelBufferLock lock(*b);
        ASSERT_NE(lock.data(), nullptr);
        throw std::runtime_error("drawing failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(b->lockCount(), 0);
}

namespace {
// The three attributes a pool cannot do without. The alignment is left out, so the pool takes its
// default of 64.
QVariantMap attributes(int w, int h, uint32_t format)
{
    return {{kPixelBufferWidthKey, w}, {kPixelBufferHeightKey, h}, {kPixelBufferPixelFormatTypeKey, format}};
}
} // namespace

TEST(VideoBufferPoolTest, BuffersAreMadeUpFrontRecycledAndBoundedByTheMaximum)
{
    int status = 1;
    auto pool = VideoBufferPool::create(attributes(640, 480, kPixelFormat422YpCbCr8),
                                        {{kVideoBufferPoolMinimumBufferCountKey, 3}, {kVideoBufferPoolMaximumBufferCountKey, 4}},
                                        &status);
    ASSERT_TRUE(pool);
    EXPECT_EQ(status, kPixelBufferSuccess);
    EXPECT_EQ(pool->bufferCount(), 3);
    EXPECT_EQ(pool->freeBufferCount(), 3);
    EXPECT_EQ(pool->maximumBufferCount(), 4);

    std::shared_ptr<PixelBuffer> held[4];
    std::set<const void*> seen;
    // The first three requests take the buffers made up front; the fourth finds none free and
    // makes the last one allowed.
    for (auto& h : held) {
        ASSERT_EQ(pool->createPixelBuffer(h), kPixelBufferSuccess);
        EXPECT_EQ(h->width(), 640);
        EXPECT_EQ(h->pixelFormat(), kPixelFormat422YpCbCr8);
        EXPECT_TRUE(h->isFromPool());
        seen.insert(h.get());
    }
    // All four are held at once, so four different addresses prove that no buffer was handed out
    // twice.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(pool->bufferCount(), 4);
    std::shared_ptr<PixelBuffer> extra;
    // The pool is at its maximum with nothing free, so it refuses and leaves extra null.
    EXPECT_EQ(pool->createPixelBuffer(extra), kPixelBufferWouldExceedAllocationThreshold);
    EXPECT_FALSE(extra);

    // A buffer dropped while locked and with attachments comes back clean, and is the same one.
    held[2]->lockBaseAddress();
    held[2]->setAttachment(QStringLiteral("k"), 1);
    const PixelBuffer* returned = held[2].get();
    held[2].reset();
    EXPECT_EQ(pool->freeBufferCount(), 1);
    std::shared_ptr<PixelBuffer> again;
    // The pool is still at its maximum, so this can only succeed by reusing the buffer dropped
    // above.
    ASSERT_EQ(pool->createPixelBuffer(again), kPixelBufferSuccess);
    EXPECT_EQ(again.get(), returned);
    EXPECT_EQ(again->lockCount(), 0);
    EXPECT_TRUE(again->attachments().isEmpty());
    EXPECT_EQ(pool->bufferCount(), 4);

    // A buffer held elsewhere outlives the pool.
    pool.reset();
    ASSERT_EQ(again->lockBaseAddress(), kPixelBufferSuccess);
    static_cast<uint8_t*>(again->baseAddress())[0] = 1;
    again->unlockBaseAddress();
}

// Two threads take and drop buffers in a loop. Each holds at most one at a time, so a maximum of 3
// always leaves room and no request may be refused.
TEST(VideoBufferPoolTest, WarmPoolHandsOutTheSameBuffersAcrossThreads)
{
    auto pool = VideoBufferPool::create(attributes(64, 64, kPixelFormat32BGRA), {{kVideoBufferPoolMaximumBufferCountKey, 3}});
    ASSERT_TRUE(pool);
    std::atomic<int> refused{0};
    std::mutex m;
    std::set<const PixelBuffer*> used;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            std::shared_ptr<PixelBuffer> b;
            if (pool->createPixelBuffer(b) != kPixelBufferSuccess) {
                ++refused;
                continue;
            }
            // Declared after b and so destroyed before it: the buffer is unlocked while this
            // thread still holds it, and only then goes back to the pool.
            PixelBufferLock lock(*b);
            static_cast<uint8_t*>(lock.data())[0] = uint8_t(i);
            // Guards the set of addresses only; writing the pixel above needs no mutex, as the
            // pool gives a buffer to one taker at a time.
            std::lock_guard l(m);
            used.insert(b.get());
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_LE(pool->bufferCount(), 3);
    EXPECT_LE(used.size(), 3u);
    // Both threads have ended, so every buffer is back with the pool.
    EXPECT_EQ(pool->freeBufferCount(), pool->bufferCount());
    EXPECT_EQ(refused.load(), 0);
    pool->flush();
    // No minimum was given, so it is 0 and flushing may empty the pool, including the buffer that
    // create() made.
    EXPECT_EQ(pool->bufferCount(), 0);
}

// Flushing down to a few spares frees only buffers nobody holds, and never goes below the
// minimum; the held ones stay the pool's and come back free.
TEST(VideoBufferPoolTest, FlushingToSparesFreesOnlyWaitingBuffersBeyondThem)
{
    // Six buffers are taken, the first ones are kept and the rest let go before the flush. In the
    // fourth case four wait and one spare is asked for, but the minimum of 5 lets only one go:
    // five remain, three of them free.
    struct Case {
        int minimum, spares;
        int held, dropped; // of six buffers taken: kept, let go
        int countAfter, freeAfter;
    } cases[] = {
        {0, 2, 2, 4, 4, 2}, // two of the four waiting stay
        {0, 0, 3, 3, 3, 0}, // none waits; the held ones are untouched
        {0, 5, 3, 3, 6, 3}, // fewer waiting than the spares: nothing freed
        {5, 1, 2, 4, 5, 3}, // the minimum stands above the spares
        {0, -1, 6, 0, 6, 0}, // nothing waits to be freed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "minimum " << c.minimum << ", spares " << c.spares << ", held " << c.held);
        // No maximum is given, so the default of 64 leaves room for the six buffers.
        auto pool = VideoBufferPool::create(attributes(32, 8, kPixelFormat32BGRA), {{kVideoBufferPoolMinimumBufferCountKey, c.minimum}});
        ASSERT_TRUE(pool);
        std::vector<std::shared_ptr<PixelBuffer>> taken(6);
        for (auto& b : taken)
            ASSERT_EQ(pool->createPixelBuffer(b), kPixelBufferSuccess);
        // Plain addresses, so that remembering the held buffers does not itself keep them in use.
        std::set<const PixelBuffer*> held;
        for (int i = 0; i < c.held; ++i)
            held.insert(taken[size_t(i)].get());
        // Drops the buffers at the end of the list, which now wait in the pool.
        taken.resize(size_t(c.held));
        pool->flushFreeBuffersBeyond(c.spares);
        EXPECT_EQ(pool->bufferCount(), c.countAfter);
        EXPECT_EQ(pool->freeBufferCount(), c.freeAfter);
        // The held buffers are still the pool's: let go, they are handed out again.
        taken.clear();
        EXPECT_EQ(pool->freeBufferCount(), c.countAfter);
        std::set<const PixelBuffer*> again;
        // Keeping each buffer in taken forces the pool to hand out a different one every time, so
        // after countAfter requests every buffer it owns has come up.
        for (int i = 0; i < c.countAfter; ++i) {
            std::shared_ptr<PixelBuffer> b;
            ASSERT_EQ(pool->createPixelBuffer(b), kPixelBufferSuccess);
            again.insert(b.get());
            taken.push_back(std::move(b));
        }
        for (const PixelBuffer* h : held)
            EXPECT_EQ(again.count(h), 1u);
        // An unchanged count shows that the requests were met from waiting buffers and none was
        // made anew.
        EXPECT_EQ(pool->bufferCount(), c.countAfter);
    }
}

TEST(VideoBufferPoolTest, WrongAttributesGiveNoPool)
{
    // The zero width and the unknown format 7 pass the pool's own checks and fail when create()
    // makes its first buffer. The missing height and format, and a minimum of 5 above a maximum of
    // 2, are refused before any buffer is made.
    struct Case {
        QVariantMap buffer, pool;
        int status;
    } cases[] = {
        {attributes(0, 10, kPixelFormat32BGRA), {}, kPixelBufferInvalidSize},
        {attributes(10, 10, 7), {}, kPixelBufferInvalidPixelFormat},
        {{{kPixelBufferWidthKey, 10}}, {}, kPixelBufferInvalidArgument},
        {attributes(10, 10, kPixelFormat32BGRA), {{kVideoBufferPoolMinimumBufferCountKey, 5}, {kVideoBufferPoolMaximumBufferCountKey, 2}},
         kPixelBufferInvalidArgument},
    };
    for (const Case& c : cases) {
        // Starts as success, so a create() that failed without writing its status would be
        // noticed.
        int status = 0;
        EXPECT_FALSE(VideoBufferPool::create(c.buffer, c.pool, &status));
        EXPECT_EQ(status, c.status);
    }
}
