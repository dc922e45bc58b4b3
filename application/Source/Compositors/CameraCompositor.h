#pragma once
// The camera picture in every recorded frame, as a picture-in-picture on the output plane. It
// borrows the preview output of the preset's camera session, keeps the latest camera picture,
// takes no more camera pictures than the recording has frames, and at each captured frame
// uploads the latest one with the border and opacity of the preset's camera layer properties
// at the preset's camera position. Its size follows the camera's, bounded by the session's
// maximum preview size.
//
// Threads: pictures arrive on the camera's thread, drawing runs on the capture thread, creation,
// the size checks and stop on the main thread. The picture is guarded by a recursive lock that
// the drawing side waits at most 1/60 s for, so a busy camera never stalls a frame.

#include "Decompressor2.h"
#include "BaseCompositor.h"
#include "CameraSession.h"

#include <QColor>
#include <QRectF>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class Preset;
class QTimer;

// What the overlay reads of the capture that owns it.
class CameraCompositorCapture {
public:
    virtual ~CameraCompositorCapture() = default;
    virtual Preset* preset() = 0;
    virtual double requestedFrameRate() = 0;
    // In fractions of the output picture, origin bottom left; empty for none yet.
    virtual QRectF relativeCameraPosition() = 0;
};

class CameraCompositor final : public BaseCompositor, public CameraPreviewDelegate, public Decompressor2Delegate {
public:
    using HostClock = uint64_t (*)();

    // Null when the session's preview output cannot be borrowed.
    static std::unique_ptr<CameraCompositor> create(CameraSession* session, CameraCompositorCapture* capture);
    ~CameraCompositor() override;

    // A frame of another format than BGRA is converted first (through a decompressor made for
    // the first such frame, and again when the camera's size or format changes).
    void captureOutputDidOutputVideoFrame(const std::shared_ptr<PixelBuffer>& frame) override;
    int frameDecompressed(Decompressor2& decompressor, uint32_t trackingFlags, const std::shared_ptr<PixelBuffer>& pixelBuffer,
                          int64_t displayTime, int64_t displayDuration, uint32_t validTimeFlags, void* reserved,
                          void* sourceFrameRefCon) override;
    // The decompressor of the frames that need converting; null while they need none.
    Decompressor2* decompressor() const { return decompressor_.get(); }
    void drawPixelBuffer(const std::shared_ptr<PixelBuffer>& buffer);
    void preRenderCallbackFrom(CompositedImage& image) override;
    void resetRateLimiting() { lastCaptureFrameMicroseconds_.store(0); }
    void updateFrameRate();
    double fps() const { return fps_.load(); }
    // Camera pictures taken (after the rate limiting) since creation.
    uint64_t acceptedFrames() const { return accepted_.load(); }
    void resourcesAreAllocatedToYou(CompositionManagement& registry) override;
    void noLongerManagedBy(CompositionManagement&) override {}

    void checkDeviceSize();
    QSizeF currentDeviceSize() const;
    void cancelDelayedCheckDeviceSize();
    // Milliseconds until the pending size check; -1 when none is pending.
    int pendingSizeCheckInterval() const;
    void stop();
    bool stopped() const { return stopped_.load(); }

    CameraSession* session() const { return session_; }
    QSizeF cameraSize() const;
    bool holdsCameraBuffer() const;
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& c) { borderColor_ = c; }
    int borderWidth() const { return borderWidth_; }
    void setBorderWidth(int w) { borderWidth_ = w; }
    int cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(int r) { cornerRadius_ = r; }
    uint64_t lastFrameTime() const { return lastFrameTime_; }
    void setLastFrameTime(uint64_t t) { lastFrameTime_ = t; }
    // Tests drive the frame timing with their own clock.
    void setHostClock(HostClock clock) { clock_ = clock; }

    // A fade asked for while a fade-in is under way waits for it, and starts at the first frame
    // drawn after the fade-in has ended, so that the picture never jumps to full opacity.
    bool fadeWaiting() const;

protected:
    void kickOffAnim(double seconds, std::function<void()> then) override;

private:
    CameraCompositor(CameraSession* session, CameraCompositorCapture* capture);
    uint64_t now() const;
    void startWaitingFade();

    struct WaitingFade {
        bool fadeIn = false;
        double seconds = 0;
        std::function<void()> then;
    };

    CameraSession* session_;
    CameraCompositorCapture* capture_;
    std::shared_ptr<PixelBuffer> lastCameraBuffer_;
    mutable std::recursive_timed_mutex cameraBufferLock_;
    mutable std::mutex sizeLock_;
    QSizeF cameraSize_{0, 0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> badFormatLogged_{false};
    std::unique_ptr<Decompressor2> decompressor_;
    uint32_t decompressorFormat_ = 0;
    QSize decompressorSize_;
    QColor borderColor_{Qt::white};
    int borderWidth_ = 15;
    int cornerRadius_ = 15;
    std::atomic<int64_t> lastCaptureFrameMicroseconds_{0};
    int64_t nextExpectedFrameTime_ = 0;
    int32_t captureFrameDuration_ = 0;
    uint64_t lastFrameMicroseconds_ = 0;
    uint64_t lastFrameTime_ = 0;
    std::atomic<double> fps_{0};
    std::atomic<uint64_t> accepted_{0};
    HostClock clock_ = nullptr;
    mutable std::mutex fadeLock_;
    std::optional<WaitingFade> waitingFade_; // under fadeLock_
    std::unique_ptr<QTimer> sizeCheck_;
};
