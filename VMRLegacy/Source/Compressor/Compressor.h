#pragma once
// One compression session: built from explicit parameters or from saved standard-compression
// settings, fed with pixel buffers and their display times, optionally driven through multipass
// encoding, passing every encoded frame and every source-frame tracking event to its delegate
// (which may hand the frames to a VideoFrameWriter).
//
// Threads: compressFrame, flush, pause and cleanup hold the compressor's own recursive lock.
// The session calls back on the thread that drives it, from inside those calls, so the
// delegate runs on the caller's thread with that lock held.

#include "ImageCompression.h"
#include "MacTypes.h"

#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class Compressor;
class PixelBuffer;
class SavedSettings;

// Pixel-buffer attachment that carries a frame's gamma level (a double); encoded frames of such
// buffers get a 'gama' atom in their image description.
inline const QString kPixelBufferGammaLevelKey = QStringLiteral("CVImageBufferGammaLevel");
// The matrix that a buffer's Y'CbCr pixels were made with (a string, one of the two values). As a
// source attribute of a session it names the matrix of the movie's Y'CbCr pictures (BT.709 when
// absent), which their colour tags then carry.
inline const QString kPixelBufferYCbCrMatrixKey = QStringLiteral("CVImageBufferYCbCrMatrix");
inline const QString kPixelBufferITU_R_709_2 = QStringLiteral("ITU_R_709_2");
inline const QString kPixelBufferITU_R_601_4 = QStringLiteral("ITU_R_601_4");

class CompressorDelegate {
public:
    virtual ~CompressorDelegate() = default;
    // A source frame went a step through the session (icm::SourceTracking flags); reference is
    // the caller's, from compressFrame.
    virtual void frameTracking(Compressor* compressor, uint32_t flags, void* reference)
    {
        (void)compressor, (void)flags, (void)reference;
    }
    // An encoded frame, in decode order; hold the frame (copy the pointer) to keep it. Answer a
    // status (0 is success). A delegate that answers nothing does not take frames.
    virtual std::optional<int> frameCompressed(Compressor* compressor, icm::CompressionSession* session,
                                               const icm::EncodedFrameRef& frame, void* reserved)
    {
        (void)compressor, (void)session, (void)frame, (void)reserved;
        return std::nullopt;
    }
};

class Compressor {
public:
    Compressor();
    virtual ~Compressor(); // cleanup()
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Builds the session (after ending any earlier one). With videoSettings the settings decide
    // codec, frame rate, key frames, quality and multipass; without them the arguments do.
    // pixelBufferAttributes (kPixelBuffer...Key) tell the format and size of the source frames
    // (without either, frames of any format are taken) and the matrix of their Y'CbCr pixels.
    // Raises "CCS", "Compressor" (multipass storage) or the settings' own exception.
    void createCompressionSession(const QSizeF& size, int32_t keyFrameInterval, float expectedFrameRate,
                                  OSType codec, int32_t quality, int32_t timeScale, const SavedSettings* videoSettings,
                                  const QVariantMap& pixelBufferAttributes, bool allowMultipassEncoding);

    // Encodes one frame shown at frameTime->value for frameTime->duration (time-scale units).
    // -123 for no buffer; 0 without encoding when durationsValid and the duration is not
    // positive (the delegate hears flags 2); otherwise the session's status.
    int compressFrame(PixelBuffer* pixelBuffer, const icm::FrameOptions* frameOptions,
                      const icm::FrameTimeRecord* frameTime, bool durationsValid, void* reference);
    int compressFrame(PixelBuffer* pixelBuffer, const icm::FrameOptions* frameOptions,
                      const icm::FrameTimeRecord* frameTime, void* reference)
    {
        return compressFrame(pixelBuffer, frameOptions, frameTime, true, reference);
    }

    // Completes every pending frame.
    void flush();
    // pause true completes every pending frame; the time is not used.
    void pause(bool pause, int64_t pauseTime);
    // Completes every frame and ends the session.
    void cleanup();

    // Format and size of the source frames the session takes without converting them.
    QVariantMap pixelBufferAttributes() const;

    // Multipass, driven pass by pass: beginPass(); frames while provideFramesThisPass();
    // endPass(); while !multipassComplete(): doInterpassProcessing() and the next pass.
    bool supportsMultipass();
    void beginPass();
    bool provideFramesThisPass() const;
    bool outputFramesInThisPass() const;
    void endPass();
    void doInterpassProcessing();
    bool multipassComplete() const { return multipassDone_; }
    uint32_t multipassModeFlags() const { return multipassModeFlags_; }
    bool multipassIsEnabled() const { return multipassIsEnabled_; }

    CompressorDelegate* delegate() const { return delegate_; }
    // Not owned; clear it before the delegate goes.
    void setDelegate(CompressorDelegate* delegate) { delegate_ = delegate; }
    int32_t encoded() const { return encoded_; }
    int32_t written() const { return written_; }
    void setWritten(int32_t written) { written_ = written; }
    OSType scalingMode() const { return scalingMode_; }
    // Takes effect at the next session.
    void setScalingMode(OSType mode) { scalingMode_ = mode; }
    bool useCustomGamma() const { return useCustomGamma_; }
    void setUseCustomGamma(bool use) { useCustomGamma_ = use; }
    float gamma() const { return gamma_; }
    void setGamma(float gamma) { gamma_ = gamma; }
    int32_t timeScale() const { return timeScale_; }
    float expectedFrameRate() const { return expectedFrameRate_; }
    icm::CompressionSession* compressionSession() const { return compressionSession_.get(); }

    // Called on every source-tracking event before the delegate; for subclasses.
    virtual void encodingCallback(uint32_t flags) { (void)flags; }

    // The session's callbacks; context is the compressor.
    static void EncodingCallback(void* context, uint32_t flags, void* sourceFrameRefCon);
    static icm::OSStatus writeEncodedFrameToMovie(void* context, icm::CompressionSession* session, icm::OSStatus status,
                                                  const icm::EncodedFrameRef& frame, void* reserved);

    // Pixel-buffer formats and the codec layer's, both ways; nullopt / 0 for one without a twin.
    static std::optional<codec::PixelFormat> codecPixelFormat(uint32_t pixelBufferFormat);
    static uint32_t pixelBufferFormat(codec::PixelFormat format);

    QString description() const { return QStringLiteral("<Compressor>"); }

private:
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<icm::CompressionSession> compressionSession_;
    int32_t timeScale_ = 0;
    std::atomic<CompressorDelegate*> delegate_{nullptr};
    std::atomic<int32_t> encoded_{0};
    std::atomic<int32_t> written_{0};
    float expectedFrameRate_ = 0;
    float gamma_ = 0.0f;
    std::shared_ptr<icm::MultipassStorage> multipassStorageRef_;
    uint32_t multipassModeFlags_ = 0;
    bool multipassDone_ = false;
    bool multipassIsEnabled_ = false;
    bool useCustomGamma_ = false;
    OSType scalingMode_ = 0x73703270; // 'sp2p': stretch to the production aperture
};
