/*
 * Decodes compressed frames and hands the results to a delegate as pixel buffers.
 * createDecompressionSession sets up a session with ARGB output and a buffer pool of the same
 * size; decompressFrame stamps the data with the timer's present time and submits it. Output comes
 * back through the static displayAndCompressFrame, which copies the picture into a buffer and
 * calls the delegate. The session has to be created first, since without one the data is not
 * decoded.
 */
#include "Decompressor.h"

#include "Log.h"
#include "MovieTimer.h"
#include "PixelBuffer.h"
#include "VMRException.h"
#include "VideoBufferPool.h"

#include <cstring>

Decompressor::Decompressor() = default;

Decompressor::~Decompressor()
{
    cleanup();
}

void Decompressor::createDecompressionSession(const QSizeF& size, const SampleDescription& imageDescription)
{
    std::lock_guard lock(mutex_);
    frameCount_ = 0;
    timer_ = MovieTimer::defaultTimer();
    const int width = int(size.width());
    const int height = int(size.height());
    // Same size and layout as the destination below, so that bufferFor can copy rows without
    // converting pixels.
    const QVariantMap attributes{{kPixelBufferWidthKey, width},
                                 {kPixelBufferHeightKey, height},
                                 {kPixelBufferPixelFormatTypeKey, kPixelFormat32ARGB}};
    int poolStatus = kPixelBufferSuccess;
    std::shared_ptr<VideoBufferPool> pool = VideoBufferPool::create(attributes, {}, &poolStatus);
    icm::OSStatus err = pool ? icm::Err::noErr : icm::OSStatus(poolStatus);
    QString detail;
    std::unique_ptr<icm::DecompressionSession> session;
    if (err == icm::Err::noErr) {
        const icm::DestinationAttributes destination{codec::PixelFormat::ARGB, width, height};
        const icm::DecompressionTrackingCallbackRecord tracking{&Decompressor::displayAndCompressFrame, this};
        err = icm::DecompressionSession::create(imageDescription, destination, tracking, &session, &detail);
    }
    if (err != icm::Err::noErr)
        throw VMRException(QStringLiteral("NoICM"), stringWithFormat("Could not create compression session, error %d", err),
                           {{kErrorFailureReasonKey, detail}, {QStringLiteral("status"), err}});
    // Stored only once both exist, so a failure above leaves the earlier session and pool in
    // place.
    decompressionSession_ = std::move(session);
    pool_ = std::move(pool);
}

// The stamp is the timer's reading at the call. The default timer serves until timer_ is set, and
// duration stays 0 for the caller to fill in.
icm::FrameTimeRecord Decompressor::frameTimeForNow() const
{
    icm::FrameTimeRecord r;
    MovieTimer* timer = timer_ ? timer_ : MovieTimer::defaultTimer();
    r.value = timer->getNow();
    r.scale = timer->timeScale();
    r.base = nullptr;
    r.duration = 0;
    r.rate = 0x10000;
    r.recordSize = 56;
    r.frameNumber = frameCount_;
    r.flags = icm::FrameTimeFlag::IsNonScheduledDisplayTime;
    r.virtualStartTime = 0;
    r.virtualDuration = 0;
    r.decodeTime = 0;
    return r;
}

int Decompressor::decompressFrame(const void* data, int32_t dataLength)
{
    icm::FrameTimeRecord frameTime = frameTimeForNow();
    frameTime.duration = 100;
    icm::OSStatus status = icm::Err::noErr;
    {
        std::lock_guard lock(mutex_);
        if (decompressionSession_) {
            VMR_LOG_VERBOSE(Shared, "Decompressing frame %ld, time: %lld, duration: %ld", long(frameCount_),
                            (long long)frameTime.value, long(frameTime.duration));
            status = decompressionSession_->decodeFrame(static_cast<const uint8_t*>(data), dataLength, nullptr,
                                                        &frameTime, this);
        }
        // Counts also when there is no session or decoding failed, so frame numbers follow the
        // calls and not the decoded pictures.
        ++frameCount_;
    }
    return status;
}

void Decompressor::flush()
{
    std::lock_guard lock(mutex_);
    if (!decompressionSession_)
        return;
    // The same clock and scale that stamped the frames, so that the time given is comparable with
    // theirs.
    MovieTimer* timer = timer_ ? timer_ : MovieTimer::defaultTimer();
    (void)decompressionSession_->setNonScheduledDisplayTime(timer->getNow(), timer->timeScale(), 0);
}

void Decompressor::cleanup()
{
    decompressionSession_.reset();
    pool_.reset();
}

std::shared_ptr<PixelBuffer> Decompressor::bufferFor(const DecodedFrame& image)
{
    std::shared_ptr<PixelBuffer> buffer;
    // A delegate that holds every pooled buffer still gets its frames, from buffers of their own.
    if (!pool_ || pool_->createPixelBuffer(buffer) != kPixelBufferSuccess || !buffer)
        buffer = PixelBuffer::create(image.width, image.height, kPixelFormat32ARGB);
    if (!buffer)
        return {};
    PixelBufferLock lock(*buffer);
    if (lock.status() != kPixelBufferSuccess)
        return {};
    const int rows = std::min(image.height, buffer->height());
    // Four bytes per ARGB pixel, limited to the smaller of both sizes: a 640 by 480 image in a 320
    // by 240 buffer copies 240 rows of 1280 bytes, which crops and does not scale.
    const size_t rowBytes = size_t(std::min(image.width, buffer->width())) * 4;
    // Copied row by row because the two strides may differ through padding.
    for (int y = 0; y < rows; ++y)
        std::memcpy(lock.data() + qsizetype(y) * buffer->bytesPerRow(), image.data() + qsizetype(y) * image.stride(),
                    rowBytes);
    return buffer;
}

void Decompressor::displayAndCompressFrame(void* context, icm::OSStatus, uint32_t trackingFlags,
                                           const DecodedFrame* image, int64_t displayTime, int64_t displayDuration,
                                           uint32_t validTimeFlags, void* reserved, void* sourceFrameRefCon)
{
    auto* self = static_cast<Decompressor*>(context);
    DecompressorDelegate* delegate = self->delegate();
    if (!delegate)
        return;
    // Without an image, or when no buffer could be had, the delegate is still called, with a null
    // buffer, so that it hears the tracking flags; it must test the buffer before use.
    const std::shared_ptr<PixelBuffer> buffer = image ? self->bufferFor(*image) : nullptr;
    delegate->frameDecompressed(self, trackingFlags, buffer, displayTime, displayDuration, validTimeFlags, reserved,
                                sourceFrameRefCon);
}
