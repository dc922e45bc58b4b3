#pragma once
// A frame whose pixels live in the disk stage's bulk file: it carries everything the compressor
// needs besides them and rebuilds its buffer on first use, from black, then its predecessor's
// painted areas (a delta frame), then its own blocks. After rebuilding it lets its predecessor
// go, so a chain is held only until each frame has been rebuilt.
//
// The bulk file and the database may come from an earlier run: every rectangle and coordinate is
// checked against both buffers and every block must decompress to exactly its rectangle's size;
// anything else is skipped with an error line.
//
// Threads: buffer() runs under the frame's own lock. The proxies of one stage share one read
// handle, so they are rebuilt by one thread at a time (the compressor thread).

#include "Decompressor2.h"
#include "DirtyRectMetadata.h"
#include "RawFrame.h"
#include "VideoBufferPool.h"

#include <atomic>
#include <mutex>
#include <vector>

class BulkFile;

// Buffers of rebuilt frames: a pool of the last shape asked for, whose buffers are handed to
// the next rebuild once their last holder lets go (they come back unlocked and without
// attachments). A rebuild then costs no fresh pages (at 2560 x 1440 the kernel would map and
// zero 7 MB for every frame) and no mapping of its own. At most kKept wait: every take frees the
// buffers nobody holds beyond that, and a rebuild of another shape starts a new pool (the old
// one's waiting buffers are freed, those still held go when their holders let go). A rebuild
// writes every byte of its buffer, so nothing of a buffer's last picture shows in the next.
//
// Threads: any.
class RebuildBuffers {
public:
    static constexpr int kKept = 2;
    // A spare of that shape, else a new buffer; null with the status when none can be made.
    std::shared_ptr<PixelBuffer> take(int width, int height, uint32_t pixelFormat, int* status);
    size_t waiting() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<VideoBufferPool> pool_;
};

class ProxyRawFrame : public RawFrame, public Decompressor2Delegate {
public:
    struct StoredValues {
        int32_t frameNo = 0;
        bool yuv = false;
        int64_t timeStamp = 0;
        int32_t offsetX = 0, offsetY = 0;
        bool keyframe = false;
        int32_t hMov = 0, vMov = 0;
        int32_t width = 0, height = 0;
    };

    // From a grabbed frame just written by the disk stage. Raises "Frame" for a delta frame
    // without predecessor.
    // The frame rebuilds into buffers from spares (or, without them, from its predecessor's).
    static std::shared_ptr<ProxyRawFrame> initWithGLCapturedFrame(RawFrame& frame, std::shared_ptr<ProxyRawFrame> previous,
                                                                  std::shared_ptr<BulkFile> bulk, int64_t location,
                                                                  std::vector<DirtyRectMetadata> lengths,
                                                                  std::shared_ptr<RebuildBuffers> spares = nullptr);
    // From the rows of a frame database. Raises "Frame" as above and "Validation" for a dirty
    // rectangle outside the frame.
    static std::shared_ptr<ProxyRawFrame> fromStoredValues(const StoredValues& values, std::shared_ptr<ProxyRawFrame> previous,
                                                           std::shared_ptr<BulkFile> bulk, std::vector<PaintedRect> painted,
                                                           std::vector<QRectF> dirty, std::vector<DirtyRectMetadata> lengths,
                                                           uint64_t location);
    // A keyframe around a finished buffer.
    static std::shared_ptr<ProxyRawFrame> initWithBuffer(std::shared_ptr<PixelBuffer> buffer, uint64_t timeStamp);

    ProxyRawFrame(bool yuv, uint32_t width, uint32_t height);
    ~ProxyRawFrame() override;

    const std::shared_ptr<PixelBuffer>& buffer() override;
    bool rebuilt() const { return rebuilt_.load(); }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint64_t bulkLocation() const { return bulkLocation_; }
    const std::vector<DirtyRectMetadata>& dirtyRectLengths() const { return lengths_; }
    bool hasPrevious() const;

    void validateDirtyRects();
    // Whether every block of the frame's dirty rectangles reads back from the bulk file as the
    // picture of its rectangle (it decompresses to the rectangle's size). A frame whose blocks are
    // damaged would rebuild black where they belong. Reads the bulk file; not while rebuilding.
    bool storedBlocksReadable();
    // Raises "ProxyFrame" for a buffer of another size or pixel format.
    void takeOwnershipOf(std::shared_ptr<PixelBuffer> buffer);
    std::shared_ptr<PixelBuffer> convertUsingDecompressionFrom(uint32_t fromFormat, uint32_t toFormat,
                                                               const std::shared_ptr<PixelBuffer>& buffer);
    int frameDecompressed(Decompressor2& decompressor, uint32_t trackingFlags, const std::shared_ptr<PixelBuffer>& pixelBuffer,
                          int64_t displayTime, int64_t displayDuration, uint32_t validTimeFlags, void* reserved,
                          void* sourceFrameRefCon) override;

    QString className() const override { return QStringLiteral("ProxyRawFrame"); }

private:
    void rebuild();
    void copyPaintedAreasFromPrevious(PixelBuffer& target);
    // Places the blocks in target, or with none only reads them; answers whether each was whole.
    bool placeBlocks(PixelBuffer* target);

    uint32_t width_;
    uint32_t height_;
    std::shared_ptr<ProxyRawFrame> previous_;
    std::shared_ptr<BulkFile> bulk_;
    uint64_t bulkLocation_ = 0;
    std::vector<DirtyRectMetadata> lengths_;
    std::shared_ptr<RebuildBuffers> spares_; // where the rebuild's buffer comes from, if anywhere
    std::atomic<bool> conversionCompleted_{false};
    std::shared_ptr<PixelBuffer> convertedBuffer_;
    mutable std::mutex lock_;
    std::atomic<bool> rebuilt_{false};
};
