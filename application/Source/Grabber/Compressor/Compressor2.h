#pragma once
// The recording's compression session: the legacy compressor, built from the preset's saved
// settings the way a recording wants it (asynchronous completion, reordering and temporal
// compression allowed, the scaling mode of the stage), with the colour attachments that every
// source buffer of the recording gets.
//
// The codec layer converts each source buffer into the encoder's own picture while the frame is
// submitted, and reports the buffer released (tracking flag 2) as soon as it has been read; the
// owner then takes the frame back into its pool.
//
// Threads: as the legacy compressor; the colour flags may be set from any thread.

#include "Compressor.h"

#include <atomic>
#include <cstdint>

class Compressor2 : public Compressor {
public:
    Compressor2();

    // A session of the size for frames in timeScale units, from the saved settings (codec,
    // quality, key-frame rate, data rate). Raises "CCS" (or "Compressor" for multipass storage).
    void createCompressionSession(const QSizeF& size, int32_t timeScale, const SavedSettings* videoSettings,
                                  const QVariantMap& pixelBufferAttributes, bool allowMultipassEncoding);

    // Submits one frame with the recording's colour attachments. Raises "CompressorFrameTimeNil"
    // without a time record and "CompressorBufferNull" without a buffer; a duration below 1 gives
    // the frame back through the tracking call (flags 2) and encodes nothing.
    int compressFrame(PixelBuffer* pixelBuffer, const icm::FrameOptions* frameOptions,
                      const icm::FrameTimeRecord* frameTime, void* reference);

    // The older feeding path: display times are measured from the first call's host time.
    int feedCVPixelBufferToICM(PixelBuffer* pixelBuffer, int64_t hostTime, float captureRate, void* reference);

    void setup2vuyPixelBufferAttachments(PixelBuffer* pixelBuffer) const;

    // Frames submitted and not yet delivered.
    int32_t numFramesInICM() const { return encoded() - written(); }

    bool colourCorrection() const { return colourCorrection_.load(); }
    void setColourCorrection(bool on) { colourCorrection_.store(on); }
    bool useRec709() const { return useRec709_.load(); }
    void setUseRec709(bool on) { useRec709_.store(on); }
    bool gammaCorrection() const { return gammaCorrection_.load(); }
    void setGammaCorrection(bool on) { gammaCorrection_.store(on); }
    int64_t lastFrameTime() const { return lastFrameTime_; }
    void pause(bool pause, int64_t pauseTime);

private:
    std::atomic<bool> colourCorrection_{false};
    std::atomic<bool> useRec709_{false};
    std::atomic<bool> gammaCorrection_{false};
    int32_t frameCount_ = 0;
    int64_t startTime_ = 0;
    int64_t lastFrameTime_ = 0;
};

// Attachment keys and values of the colour information (strings, as the pixel buffer stores them;
// the matrix key and its values are the compressor's, beside the gamma level).
inline const QString kPixelBufferColorPrimariesKey = QStringLiteral("CVImageBufferColorPrimaries");
inline const QString kPixelBufferTransferFunctionKey = QStringLiteral("CVImageBufferTransferFunction");
inline const QString kPixelBufferColorSpaceKey = QStringLiteral("CVImageBufferCGColorSpace");
