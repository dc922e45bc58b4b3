#pragma once
// One decompression session: compressed frames of one image description become 32-bit ARGB
// pixel buffers, stamped with the shared movie timer's current time, handed to the delegate.
//
// Threads: decompressFrame and flush hold the decompressor's own recursive lock; the delegate is
// called on the calling thread, from inside them.

#include "ImageCompression.h"

#include <QSizeF>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class Decompressor;
class MovieTimer;
class PixelBuffer;
class VideoBufferPool;

class DecompressorDelegate {
public:
    virtual ~DecompressorDelegate() = default;
    // A frame went a step through the session (icm::DecompressionTracking flags); pixelBuffer is
    // set when the call emits the decoded frame (kPixelFormat32ARGB, the session's size).
    virtual void frameDecompressed(Decompressor* decompressor, uint32_t trackingFlags,
                                   const std::shared_ptr<PixelBuffer>& pixelBuffer, int64_t displayTime,
                                   int64_t displayDuration, uint32_t validTimeFlags, void* reserved,
                                   void* sourceFrameRefCon)
    {
        (void)decompressor, (void)trackingFlags, (void)pixelBuffer, (void)displayTime, (void)displayDuration,
            (void)validTimeFlags, (void)reserved, (void)sourceFrameRefCon;
    }
};

class Decompressor {
public:
    Decompressor();
    ~Decompressor(); // cleanup()
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // A session for frames of the description, decoding into ARGB buffers of the size (truncated).
    // Raises "NoICM" when the frames cannot be decoded here.
    void createDecompressionSession(const QSizeF& size, const SampleDescription& imageDescription);
    // Decodes one frame, timed now by the timer for 100 units of its scale; answers the session's
    // status (0 without a session).
    int decompressFrame(const void* data, int32_t dataLength);
    // Hands over the frames the decoder still holds.
    void flush();
    // The timer's current time in its scale, duration 0, numbered by the frames submitted so far.
    icm::FrameTimeRecord frameTimeForNow() const;
    void cleanup();

    DecompressorDelegate* delegate() const { return delegate_; }
    // Not owned; clear it before the delegate goes.
    void setDelegate(DecompressorDelegate* delegate) { delegate_ = delegate; }
    MovieTimer* timer() const { return timer_; }
    int32_t frameCount() const { return frameCount_; }

    // The session's tracking callback; context is the decompressor.
    static void displayAndCompressFrame(void* context, icm::OSStatus status, uint32_t trackingFlags,
                                        const DecodedFrame* image, int64_t displayTime, int64_t displayDuration,
                                        uint32_t validTimeFlags, void* reserved, void* sourceFrameRefCon);

    QString description() const { return QStringLiteral("<Decompressor>"); }

private:
    std::shared_ptr<PixelBuffer> bufferFor(const DecodedFrame& image);

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<icm::DecompressionSession> decompressionSession_;
    std::shared_ptr<VideoBufferPool> pool_;
    MovieTimer* timer_ = nullptr;
    std::atomic<DecompressorDelegate*> delegate_{nullptr};
    std::atomic<int32_t> frameCount_{0};
};
