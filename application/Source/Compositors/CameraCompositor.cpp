/*
 * Takes pictures from a camera session and lays the latest one over each output frame. Pictures
 * enter at captureOutputDidOutputVideoFrame, which drops the surplus; BGRA goes straight to
 * drawPixelBuffer, while other formats pass through the decompressor and come back by
 * frameDecompressed. drawPixelBuffer only stores the picture and marks a change, and
 * preRenderCallbackFrom later uploads it and sets placement and opacity. Beside this path, a timer
 * runs checkDeviceSize to follow the camera's size, and a fade requested during a fade-in is
 * parked until a later frame starts it.
 */
#include "CameraCompositor.h"

#include "ArchivedValues.h"
#include "CompositedImage.h"
#include "HostTime.h"
#include "LayerProperties.h"
#include "Log.h"
#include "LoggingGlobals.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "Preset.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <exception>

namespace {
constexpr int kFirstSizeCheckMs = 100;
constexpr int kRepeatSizeCheckMs = 3000;
} // namespace

std::unique_ptr<CameraCompositor> CameraCompositor::create(CameraSession* session, CameraCompositorCapture* capture)
{
    if (!session)
        return nullptr;
    std::unique_ptr<CameraCompositor> c(new CameraCompositor(session, capture));
    // On failure the unique_ptr destroys the new compositor again; the size check is started only
    // after the preview has been borrowed, so no timer is left pending.
    if (!session->previewForObserver(c.get())) {
        VMR_LOG_ERROR(Application, "Failed to add capture preview output to the capture session");
        return nullptr;
    }
    c->sizeCheck_->start(kFirstSizeCheckMs);
    VMR_LOG_INFO(Application, "Created camera compositor");
    return c;
}

CameraCompositor::CameraCompositor(CameraSession* session, CameraCompositorCapture* capture)
    : BaseCompositor(QStringLiteral("Camera")), session_(session), capture_(capture),
      sizeCheck_(std::make_unique<QTimer>())
{
    // Single shot, so each check decides for itself whether another one follows.
    sizeCheck_->setSingleShot(true);
    QObject::connect(sizeCheck_.get(), &QTimer::timeout, [this] { checkDeviceSize(); });
}

CameraCompositor::~CameraCompositor()
{
    cancelDelayedCheckDeviceSize();
    if (session_)
        session_->returnPreviewToSessionUsingDelegate(this); // no picture arrives after this
    {
        std::lock_guard l(cameraBufferLock_);
        lastCameraBuffer_.reset();
    }
    stopAnimation();
    VMR_LOG_INFO(Application, "CameraCompositor deallocation done");
}

uint64_t CameraCompositor::now() const
{
    return clock_ ? clock_() : vmr_useconds();
}

void CameraCompositor::captureOutputDidOutputVideoFrame(const std::shared_ptr<PixelBuffer>& frame)
{
    if (stopped_.load() || !frame)
        return;
    const int64_t t = int64_t(now());
    // Zero means that no schedule exists yet. resetRateLimiting() stores zero to make the next
    // picture start a fresh one.
    if (lastCaptureFrameMicroseconds_.load() != 0) {
        if (t < nextExpectedFrameTime_)
            return;
        // One frame length on, not from now: after a gap the next frames catch up back to back.
        nextExpectedFrameTime_ += captureFrameDuration_;
    } else {
        const double rate = capture_ ? capture_->requestedFrameRate() : 0.0;
        // With a test clock, now() does not call vmr_useconds(), so the timescale may still be
        // unset here. The call is made for that effect and its result is dropped.
        if (VMR_USECONDS_TIMESCALE == 0)
            (void)vmr_useconds();
        // With a timescale of 1000000 and 30 frames per second this is 33333. After a first
        // picture at 1000000 the next is due at 1033333, so one at 1016667 is dropped and one at
        // 1033334 is taken, which moves the due time to 1066666. A rate of 0 gives a length of 0,
        // and then no picture that comes later than the first is dropped.
        captureFrameDuration_ = rate > 0 ? int32_t(VMR_USECONDS_TIMESCALE / rate) : 0;
        // A time of 0 is stored as 1, since 0 would read as "no schedule yet". Later pictures do
        // not update the value: it serves as a flag, and nextExpectedFrameTime_ carries the
        // timing.
        lastCaptureFrameMicroseconds_.store(t == 0 ? 1 : t);
        nextExpectedFrameTime_ = t + captureFrameDuration_;
    }
    // Counted before any conversion, so a picture that then fails to convert is included.
    ++accepted_;
    if (frame->pixelFormat() == kPixelFormat32BGRA) {
        updateFrameRate();
        drawPixelBuffer(frame);
        return;
    }
    // Any other format is converted to BGRA first.
    try {
        const QSize size(int(frame->width()), int(frame->height()));
        if (!decompressor_ || decompressorFormat_ != frame->pixelFormat() || decompressorSize_ != size) {
            decompressor_ = Decompressor2::createWithWidth(size.width(), size.height(), frame->pixelFormat(), kPixelFormat32BGRA);
            decompressor_->setDelegate(this);
            decompressorFormat_ = frame->pixelFormat();
            decompressorSize_ = size;
        }
        if (frame->lockBaseAddress() != kPixelBufferSuccess) {
            if (!badFormatLogged_.exchange(true))
                VMR_LOG_ERROR(Application, "Can't lock pixel buffer");
            return;
        }
        const int result = decompressor_->decompressFrame(*frame);
        frame->unlockBaseAddress();
        if (result == 0)
            decompressor_->flush();
        else if (!badFormatLogged_.exchange(true))
            VMR_LOG_ERROR(Application, "Camera frame of %@ not converted, error %d", PixelFormats::name(frame->pixelFormat()), result);
    } catch (const VMRException& e) {
        // Without a decompressor the next picture that needs converting tries to make a new one.
        // badFormatLogged_ is shared by all the failures here, so only the first of them is
        // logged.
        decompressor_.reset();
        if (!badFormatLogged_.exchange(true))
            VMR_LOG_ERROR(Application, "Camera frames of %@ cannot be converted: %@", PixelFormats::name(frame->pixelFormat()), e.description());
    }
}

int CameraCompositor::frameDecompressed(Decompressor2&, uint32_t trackingFlags, const std::shared_ptr<PixelBuffer>& pixelBuffer, int64_t,
                                        int64_t, uint32_t, void*, void*)
{
    if ((trackingFlags & kEmittingFrame) && pixelBuffer) {
        updateFrameRate();
        drawPixelBuffer(pixelBuffer);
    }
    return 0;
}

void CameraCompositor::updateFrameRate()
{
    const uint64_t t = now();
    // The times are unsigned: a clock that stood still or went back would give a division by zero
    // or a huge difference, so such a picture only sets the new starting point.
    if (lastFrameMicroseconds_ != 0 && t > lastFrameMicroseconds_) {
        const double seconds = double(t - lastFrameMicroseconds_) / VMR_USECONDS_TIMESCALE;
        // A running average that starts at 0 and climbs slowly: with pictures 40 ms apart (25 per
        // second) it reads 2.5 after the first interval and 4.75 after the second.
        fps_.store(0.9 * fps_.load() + 0.1 * (1.0 / seconds));
    }
    lastFrameMicroseconds_ = t;
}

void CameraCompositor::drawPixelBuffer(const std::shared_ptr<PixelBuffer>& buffer)
{
    // Asked again here because stop() may have run on the main thread while the picture was being
    // converted.
    if (stopped_.load())
        return;
    try {
        // The picture and its change mark are set under one lock, and the drawing side reads both
        // under it, so it sees them together.
        std::lock_guard l(cameraBufferLock_);
        lastCameraBuffer_ = buffer;
        forceChanged();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Couldn't store camera image: %@", QString::fromUtf8(e.what()));
    }
}

bool CameraCompositor::holdsCameraBuffer() const
{
    std::lock_guard l(cameraBufferLock_);
    return lastCameraBuffer_ != nullptr;
}

QSizeF CameraCompositor::cameraSize() const
{
    std::lock_guard l(sizeLock_);
    return cameraSize_;
}

void CameraCompositor::kickOffAnim(double seconds, std::function<void()> then)
{
    // Only one fade can wait. A later request replaces it, and the completion function of the
    // replaced fade is not called.
    if (fadeInRunning()) {
        std::lock_guard l(fadeLock_);
        waitingFade_ = WaitingFade{fadingIn(), seconds, std::move(then)};
        return;
    }
    {
        std::lock_guard l(fadeLock_);
        waitingFade_.reset(); // this one is newer
    }
    BaseCompositor::kickOffAnim(seconds, std::move(then));
}

bool CameraCompositor::fadeWaiting() const
{
    std::lock_guard l(fadeLock_);
    return waitingFade_.has_value();
}

void CameraCompositor::startWaitingFade()
{
    if (fadeInRunning())
        return;
    std::optional<WaitingFade> fade;
    {
        // Taken out under the lock but started after its release: fadeLock_ is not recursive, and
        // kickOffAnim takes it as well.
        std::lock_guard l(fadeLock_);
        fade.swap(waitingFade_);
    }
    if (!fade)
        return;
    // As when it was asked for: nothing to do when the opacity is already where it would go.
    const float target = fade->fadeIn ? 1.0f : 0.0f;
    if (alpha() != target)
        startFade(fade->fadeIn, fade->seconds, std::move(fade->then));
}

void CameraCompositor::preRenderCallbackFrom(CompositedImage& image)
{
    if (stopped_.load())
        return;
    try {
        startWaitingFade();
        std::shared_ptr<PixelBuffer> buffer;
        bool locked = false;
        // When the wait of 16666 microseconds runs out, this frame uploads nothing new but still
        // gets its placement and opacity below.
        if (cameraBufferLock_.try_lock_for(std::chrono::microseconds(1000000 / 60))) {
            locked = true;
            if (lastCameraBuffer_ && changed())
                buffer = lastCameraBuffer_;
            cameraBufferLock_.unlock();
        }
        Preset* preset = capture_ ? capture_->preset() : nullptr;
        const QVariantMap options =
            preset && preset->cameraLayerProperties() ? preset->cameraLayerProperties()->options() : QVariantMap();
        if (buffer) {
            // The border comes from the preset's options, not from borderWidth_ and borderColor_.
            // Without a preset or an entry the width is 0.
            const int border = options.value(kBorderWidth).toInt();
            const QColor colour = ArchivedColor::colourOf(options.value(kBorderColor)).toRgb();
            image.setBorderWidth(border, colour.redF(), colour.greenF(), colour.blueF());
            image.uploadPixelBuffer(buffer.get());
        } else if (locked) {
            VMR_LOG_AREA(Application, kLoggingDebug, LOG_FLAG_WARN, "Camera buffer is nil - no buffer uploaded");
        }
        QRectF placement = capture_ ? capture_->relativeCameraPosition() : QRectF();
        // An earlier version's default that reaches past the top is laid out again; a frame the
        // user placed is kept as it is.
        if ((placement.isEmpty() || Preset::isUnfittedDefaultCameraFrame(placement)) && preset) {
            // Still 0 x 0 until the first size check has found a size.
            const QSizeF s = cameraSize();
            placement = preset->setupCameraUsingWidth(int(s.width()), int(s.height()));
        }
        // The preset holds a percentage, and a missing entry counts as 100. A fade at alpha 0.5
        // with an opacity of 80 draws at 0.4.
        const double opacity = options.contains(kOpacity) ? options.value(kOpacity).toDouble() : 100.0;
        const float a = alpha() * float(opacity / 100.0);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Drawing using alpha: %2.2f, placement: %@", a,
                             placement);
        // Set whether or not a picture was uploaded, so fades and moves go on between camera
        // pictures.
        image.setRelativePlacement(placement, a);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Unable to draw the camera image, %@", QString::fromUtf8(e.what()));
    }
}

void CameraCompositor::resourcesAreAllocatedToYou(CompositionManagement&)
{
    {
        std::lock_guard l(cameraBufferLock_);
        lastCameraBuffer_.reset();
    }
    if (!session_ || !session_->previewForObserver(this))
        VMR_LOG_ERROR(Application,
                      "Failed to add capture preview output to the capture session (resourcesAreAllocatedToYou)");
}

QSizeF CameraCompositor::currentDeviceSize() const
{
    QSizeF size(320, 240);
    if (session_)
        for (const QSize& s : session_->deviceFormatSizes()) {
            // Width and height grow independently, from a floor of 320 x 240. Formats of 1280 x
            // 720 and 1024 x 768 give 1280 x 768, which need not be a format of the camera.
            size.setWidth(std::max<qreal>(size.width(), s.width()));
            size.setHeight(std::max<qreal>(size.height(), s.height()));
        }
    return size;
}

void CameraCompositor::checkDeviceSize()
{
    if (stopped_.load() || !session_)
        return;
    const QSizeF device = currentDeviceSize();
    // Equal sizes end the checking, as the timer is not started again on this path.
    if (device == cameraSize())
        return;
    setEnabled(false);
    // The preferred size is set first and the preview size read back after it, because the session
    // may settle on a smaller one. That answer, not the device's size, becomes cameraSize_.
    session_->setPreferredPreviewSize(device);
    const QSizeF preview = session_->framePreviewSize();
    {
        std::lock_guard l(sizeLock_);
        cameraSize_ = preview;
    }
    VMR_LOG_VERBOSE(Application, "Updating preview image to size: %@", preview);
    setSize(preview);
    setOrder(3);
    setOnOutput(true);
    setEnabled(true);
    // While the preview stays smaller than the device's size, the comparison above keeps failing
    // and the check repeats every 3 seconds.
    sizeCheck_->start(kRepeatSizeCheckMs);
}

void CameraCompositor::cancelDelayedCheckDeviceSize()
{
    if (sizeCheck_)
        sizeCheck_->stop();
}

int CameraCompositor::pendingSizeCheckInterval() const
{
    // This is the timer's full interval, 100 or 3000, and not the time left of it.
    return sizeCheck_->isActive() ? sizeCheck_->interval() : -1;
}

void CameraCompositor::stop()
{
    // Set first, so that pictures and size checks arriving from now on are turned away. Nothing
    // here sets it back: a stopped compositor stays stopped.
    stopped_.store(true);
    cancelDelayedCheckDeviceSize();
    if (session_)
        session_->returnPreviewToSessionUsingDelegate(this);
    {
        // Cleared after the preview has gone back to the session, so that the session does not
        // supply a new picture behind it.
        std::lock_guard l(cameraBufferLock_);
        lastCameraBuffer_.reset();
    }
    {
        std::lock_guard l(fadeLock_);
        waitingFade_.reset();
    }
    BaseCompositor::stop();
    VMR_LOG_INFO(Application, "Stopping - Removed preview");
}
