/*
 * Feeds captured pixel buffers to the base compressor with times taken from the host clock.
 * Creating a session resets the frame counter and start time, feedCVPixelBufferToICM() builds a
 * time record for each buffer, and compressFrame() checks its input and tags the buffer's colours
 * before handing it on. Missing input raises an exception, while an encoder error comes back as a
 * return code.
 */
#include "Compressor2.h"

#include "HostTime.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "VMRException.h"

#include <cmath>

Compressor2::Compressor2()
{
    setScalingMode(icm::ScalingMode::StretchProductionAperture);
}

void Compressor2::createCompressionSession(const QSizeF& size, int32_t timeScale, const SavedSettings* videoSettings,
                                           const QVariantMap& pixelBufferAttributes, bool allowMultipassEncoding)
{
    frameCount_ = 0;
    startTime_ = 0;
    lastFrameTime_ = 0;
    VMR_LOG_AREA_INFO(Application, kLoggingCompression,
                      "Setting up compressor using custom video settings with timeScale %ld, size %@", long(timeScale),
                      stringWithFormat("%dx%d", int(size.width()), int(size.height())));
    // Key-frame interval, rate and quality come from the settings; the codec 'avc1' stands for
    // settings that name none.
    Compressor::createCompressionSession(size, 0, 0.0f, codec::fourCC("avc1"), codec::kCodecQualityNormal, timeScale,
                                         videoSettings, pixelBufferAttributes, allowMultipassEncoding);
}

int Compressor2::compressFrame(PixelBuffer* pixelBuffer, const icm::FrameOptions* frameOptions,
                               const icm::FrameTimeRecord* frameTime, void* reference)
{
    if (!frameTime)
        throw VMRException(QStringLiteral("CompressorFrameTimeNil"), QStringLiteral("Cannot encode a frame with a nil frameTime"));
    if (!pixelBuffer)
        throw VMRException(QStringLiteral("CompressorBufferNull"),
                           stringWithFormat("Cannot encode a nil pixel buffer for time %lld", (long long)frameTime->value));
    // Tagged before the base class gets the buffer, so that the colour information is in place
    // when it is encoded.
    setup2vuyPixelBufferAttachments(pixelBuffer);
    return Compressor::compressFrame(pixelBuffer, frameOptions, frameTime, reference);
}

int Compressor2::feedCVPixelBufferToICM(PixelBuffer* pixelBuffer, int64_t hostTime, float captureRate, void* reference)
{
    // The first frame after a session is created sets the zero point, so its own time value is 0.
    if (startTime_ == 0)
        startTime_ = hostTime;
    icm::FrameTimeRecord t;
    // The host clock's own rate: a fixed tick rate would stretch or squeeze the movie.
    t.value = int64_t(double(timeScale()) / VMR_USECONDS_TIMESCALE * double(hostTime - startTime_));
    t.scale = timeScale();
    // Truncated to whole ticks: 600 / 29.97 gives 20. A rate of zero or less leaves the duration
    // at 0.
    t.duration = captureRate > 0 ? int32_t(float(timeScale()) / captureRate) : 0;
    // Counted before encoding, so a frame that fails still uses up its number.
    t.frameNumber = frameCount_++;
    t.flags = icm::FrameTimeFlag::IsNonScheduledDisplayTime;
    const int err = compressFrame(pixelBuffer, nullptr, &t, reference);
    if (err != 0)
        VMR_LOG_ERROR(Application, "Error sending frame to compressor, %ld", long(err));
    return err;
}

void Compressor2::setup2vuyPixelBufferAttachments(PixelBuffer* pixelBuffer) const
{
    // The two corrections are independent; with both off the buffer keeps the attachments it came
    // with.
    if (colourCorrection_.load()) {
        pixelBuffer->setAttachment(kPixelBufferColorSpaceKey, QStringLiteral("GenericRGB"));
        pixelBuffer->setAttachment(kPixelBufferYCbCrMatrixKey,
                                   useRec709_.load() ? kPixelBufferITU_R_709_2 : kPixelBufferITU_R_601_4);
    }
    if (gammaCorrection_.load()) {
        pixelBuffer->setAttachment(kPixelBufferGammaLevelKey, double(2.2f));
        pixelBuffer->setAttachment(kPixelBufferColorPrimariesKey, kPixelBufferITU_R_709_2);
        pixelBuffer->setAttachment(kPixelBufferTransferFunctionKey, kPixelBufferITU_R_709_2);
    }
}

// The time is used only on resuming; pausing ignores it and flushes the compressor instead.
void Compressor2::pause(bool pause, int64_t pauseTime)
{
    if (pause)
        flush();
    else
        lastFrameTime_ = pauseTime;
}
