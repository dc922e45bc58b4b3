/*
 * Hands out pixel buffers of one size and format and takes them back without being told: the pool
 * keeps a shared_ptr to each buffer, and one whose count has dropped to 1 is free again. create()
 * checks the attributes and makes the first buffers, createPixelBuffer() reuses a free one or
 * grows up to maximum_, and the flush functions shrink the list towards minimum_. lock_ guards
 * buffers_, while the sizes and limits do not change after create().
 */
#include "VideoBufferPool.h"

#include <algorithm>
#include <atomic>

namespace {
// Nobody but the pool holds the buffer. The acquire fence pairs with the release of the last
// holder's reference, so its last reads and writes of the pixels come before our next use.
bool isFree(const std::shared_ptr<PixelBuffer>& b)
{
    if (b.use_count() != 1)
        return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}
} // namespace

std::shared_ptr<VideoBufferPool> VideoBufferPool::create(const QVariantMap& bufferAttributes, const QVariantMap& poolAttributes,
                                                         int* status)
{
    auto fail = [&](int s) {
        if (status)
            *status = s;
        return std::shared_ptr<VideoBufferPool>();
    };
    std::shared_ptr<VideoBufferPool> pool(new VideoBufferPool);
    bool okW = false, okH = false, okF = false;
    pool->width_ = bufferAttributes.value(kPixelBufferWidthKey).toInt(&okW);
    pool->height_ = bufferAttributes.value(kPixelBufferHeightKey).toInt(&okH);
    pool->format_ = bufferAttributes.value(kPixelBufferPixelFormatTypeKey).toUInt(&okF);
    pool->alignment_ = bufferAttributes.value(kPixelBufferBytesPerRowAlignmentKey, PixelBuffer::kDefaultBytesPerRowAlignment).toInt();
    pool->minimum_ = poolAttributes.value(kVideoBufferPoolMinimumBufferCountKey, 0).toInt();
    pool->maximum_ = poolAttributes.value(kVideoBufferPoolMaximumBufferCountKey, kDefaultMaximumBufferCount).toInt();
    // A width of 0 passes here, since it converts to a number; makeBuffer() below then refuses it
    // with PixelBuffer's own status.
    if (!okW || !okH || !okF || pool->minimum_ < 0 || pool->maximum_ < 1 || pool->minimum_ > pool->maximum_)
        return fail(kPixelBufferInvalidArgument);
    pool->bufferAttributes_ = bufferAttributes;
    pool->poolAttributes_ = poolAttributes;

    // One buffer is always made, so that wrong buffer attributes fail here and not at the first frame.
    pool->buffers_.reserve(size_t(pool->maximum_));
    for (int i = 0; i < qMax(1, pool->minimum_); ++i) {
        int s = 0;
        std::shared_ptr<PixelBuffer> b = pool->makeBuffer(&s);
        // Only a failed allocation gets the pool's own code; a wrong size, format or alignment
        // keeps the status that PixelBuffer::create() gave.
        if (!b)
            return fail(s == kPixelBufferAllocationFailed ? kPixelBufferPoolAllocationFailed : s);
        pool->buffers_.push_back(std::move(b));
    }
    if (status)
        *status = kPixelBufferSuccess;
    return pool;
}

VideoBufferPool::~VideoBufferPool() = default;

std::shared_ptr<PixelBuffer> VideoBufferPool::makeBuffer(int* status)
{
    std::shared_ptr<PixelBuffer> b = PixelBuffer::create(width_, height_, format_, alignment_, status);
    if (b)
        b->fromPool_ = true;
    return b;
}

int VideoBufferPool::createPixelBuffer(std::shared_ptr<PixelBuffer>& buffer)
{
    std::lock_guard l(lock_);
    for (const std::shared_ptr<PixelBuffer>& b : buffers_) {
        if (isFree(b)) {
            // Cleaning happens here rather than at release, as the pool does not notice when the
            // last holder lets go.
            b->recycle();
            buffer = b;
            return kPixelBufferSuccess;
        }
    }
    // The caller's earlier buffer is let go only after the search, so if it came from this pool it
    // still counted as held above.
    buffer.reset();
    if (int(buffers_.size()) >= maximum_)
        return kPixelBufferWouldExceedAllocationThreshold;
    int status = 0;
    std::shared_ptr<PixelBuffer> b = makeBuffer(&status);
    if (!b)
        return status;
    buffers_.push_back(b);
    buffer = std::move(b);
    return kPixelBufferSuccess;
}

int VideoBufferPool::bufferCount() const
{
    std::lock_guard l(lock_);
    return int(buffers_.size());
}

int VideoBufferPool::freeBufferCount() const
{
    std::lock_guard l(lock_);
    int n = 0;
    for (const auto& b : buffers_)
        n += isFree(b) ? 1 : 0;
    return n;
}

void VideoBufferPool::flush()
{
    flushFreeBuffersBeyond(0);
}

void VideoBufferPool::flushFreeBuffersBeyond(int spares)
{
    const int keepFree = std::max(0, spares);
    // Declared before the inner scope, so it is destroyed after the lock_guard there.
    std::vector<std::shared_ptr<PixelBuffer>> freed; // their memory goes back outside the lock
    {
        std::lock_guard l(lock_);
        int free = 0;
        for (const auto& b : buffers_)
            free += isFree(b) ? 1 : 0;
        qsizetype keep = buffers_.size();
        // Both limits must allow each removal. With six buffers, four of them free, a minimum of 5
        // and one spare, one buffer goes and keep reaches 5, which leaves three free.
        for (auto it = buffers_.begin(); it != buffers_.end() && keep > minimum_ && free > keepFree;) {
            if (isFree(*it)) {
                freed.push_back(std::move(*it));
                it = buffers_.erase(it);
                --keep;
                --free;
            } else {
                ++it;
            }
        }
    }
}
