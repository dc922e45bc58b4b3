#pragma once
// A pool of pixel buffers of one size and format. Buffers are made up front (the minimum count)
// and handed out again once nobody holds them, so a warm pool allocates nothing per frame; at
// the maximum count it refuses instead of growing.
//
// Threads: every function is thread-safe. A buffer handed out belongs to its holders; it
// returns to the pool when the last shared_ptr to it goes, and comes back unlocked and without
// attachments. Buffers outlive the pool if they are still held.

#include "PixelBuffer.h"

#include <QVariantMap>
#include <memory>
#include <mutex>
#include <vector>

inline const QString kVideoBufferPoolMinimumBufferCountKey = QStringLiteral("MinimumBufferCount");
inline const QString kVideoBufferPoolMaximumBufferCountKey = QStringLiteral("MaximumBufferCount");

class VideoBufferPool {
public:
    // When no maximum is given: enough for a pipeline a few seconds deep, yet bounded so that a
    // stalled consumer shows as a refusal rather than as the memory running out.
    static constexpr int kDefaultMaximumBufferCount = 64;

    // bufferAttributes as for PixelBuffer::create; poolAttributes may give the minimum (made
    // now) and maximum counts. Null with the status when the attributes are wrong or the
    // minimum cannot be allocated.
    static std::shared_ptr<VideoBufferPool> create(const QVariantMap& bufferAttributes,
                                                   const QVariantMap& poolAttributes = {}, int* status = nullptr);
    ~VideoBufferPool();
    VideoBufferPool(const VideoBufferPool&) = delete;
    VideoBufferPool& operator=(const VideoBufferPool&) = delete;

    // A free buffer, else a new one below the maximum. kPixelBufferWouldExceedAllocationThreshold
    // when all the maximum count are held; the buffer is then left null.
    int createPixelBuffer(std::shared_ptr<PixelBuffer>& buffer);

    QVariantMap pixelBufferAttributes() const { return bufferAttributes_; }
    QVariantMap poolAttributes() const { return poolAttributes_; }
    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormat() const { return format_; }
    int maximumBufferCount() const { return maximum_; }
    // Buffers made so far, and those of them that nobody holds now.
    int bufferCount() const;
    int freeBufferCount() const;
    // Frees the buffers that nobody holds beyond the minimum.
    void flush();
    // Frees the buffers that nobody holds beyond spares of them (never below the minimum): a
    // pool that serves bursts keeps only a few buffers waiting.
    void flushFreeBuffersBeyond(int spares);

private:
    VideoBufferPool() = default;
    std::shared_ptr<PixelBuffer> makeBuffer(int* status);

    QVariantMap bufferAttributes_;
    QVariantMap poolAttributes_;
    int width_ = 0, height_ = 0, alignment_ = 0, minimum_ = 0, maximum_ = 0;
    uint32_t format_ = 0;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};
