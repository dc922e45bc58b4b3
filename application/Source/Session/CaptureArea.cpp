// The capture area of a session: computed from the preset on every timer tick (the capture
// thread works it out only while there is none yet), held on the display the recording began on
// when asked, widened where the grabber rounds texture widths, and handed to the pipeline (or
// where the capture guide stands) under the area lock.
#include "Capture.h"

#include "CaptureHooks.h"

#include "CaptureGuide.h"
#include "CapturePipelineController.h"
#include "DisplaysProvider.h"
#include "Format.h"
#include "Log.h"
#include "NSScreen+FrameUnion.h"
#include "Preset.h"
#include "IntegerRectangles.h"
#include "ScreenGrabber.h"
#include "UserDefaults.h"

#include <QScreen>

bool Capture::snapToSingleScreen() { return UserDefaults::standard().boolForKey(QStringLiteral("snapToSingleScreen")); }

QRectF Capture::setDisplayIDBasedOnCaptureRect()
{
    Preset* p = preset();
    if (!p)
        return QRectF();
    const QRectF area = p->currentCaptureArea(NSScreenFrameUnion::allScreensFrame());
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Rebuilding using area: %@", RectText::stringFromRect(area));
    uint32_t id = 0;
    if (DisplaysProvider* displays = DisplaysProvider::defaultProvider())
        id = displays->displayIDForNSRect(area);
    displayOfInitialCaptureRect_.store(id);
    // The timer's thread constrains the area to this display; the screen is read here, on the
    // main thread, where screens may be asked.
    QRectF frame;
    if (QScreen* screen = NSScreenFrameUnion::screenForCGDirectDisplayID(id))
        frame = NSScreenFrameUnion::frame(screen);
    {
        std::lock_guard guard(captureAreaCalculationLock_);
        displayFrameOfInitialCaptureRect_ = frame;
    }
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Which maps to display ID %@", RectText::stringFromRect(frame));
    return area;
}

QRectF Capture::roundedCaptureArea(const QRectF& area, const QSizeF& outputSize, int step,
                                   const std::function<int(int)>& roundedWidth)
{
    const int width = int(outputSize.width());
    if (step == 0 || width % step == 0 || area.size() != outputSize)
        return area;
    const int newWidth = roundedWidth(int(area.width()));
    QRectF r = area;
    r.setX(area.x() - (newWidth - area.width()) * 0.5);
    r.setWidth(newWidth);
    return r;
}

void Capture::calculateCaptureArea()
{
    Preset* p = preset();
    if (!p)
        return;
    std::shared_ptr<CapturePipelineController> pipeline = this->pipeline();
    const QRectF bounds = pipeline ? pipeline->captureBounds() : QRectF();
    QRectF area = p->currentCaptureArea(bounds);
    if (snapToSingleScreen()) {
        QRectF screen;
        {
            std::lock_guard guard(captureAreaCalculationLock_);
            screen = displayFrameOfInitialCaptureRect_;
        }
        if (!screen.isEmpty()) {
            const QRectF constrained = NSScreenFrameUnion::constrainRect(area, screen);
            VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "constrained capture area from %@ to %@",
                              RectText::stringFromRect(area), RectText::stringFromRect(constrained));
            area = constrained;
        }
    }
    if (!previewMode_ && pipeline)
        area = roundedCaptureArea(area, pipeline->outputSize(), ScreenGrabber::shouldRoundUpTextureWidths(),
                                  ScreenGrabber::roundedResolutionForOS);
    std::lock_guard guard(captureAreaCalculationLock_);
    lastCaptureArea_ = area;
}

QRectF Capture::lastCaptureArea() const
{
    std::lock_guard guard(captureAreaCalculationLock_);
    return lastCaptureArea_;
}

QRectF Capture::captureRect(CapturePipelineController&)
{
    if (lastCaptureArea().isEmpty())
        calculateCaptureArea();
    std::shared_ptr<CaptureGuide> guide;
    {
        std::lock_guard guard(fieldsLock_);
        guide = captureGuide_;
    }
    std::lock_guard guard(captureAreaCalculationLock_);
    QRectF result = lastCaptureArea_;
    if ((previewMode_ || running_.load()) && guide) {
        const QRectF placed = guide->setCaptureArea(result);
        if (!placed.isEmpty())
            result = placed;
    }
    return result;
}

QRectF Capture::willCaptureFrom(const IntRect&)
{
    std::shared_ptr<CaptureGuide> guide;
    {
        std::lock_guard guard(fieldsLock_);
        guide = captureGuide_;
    }
    if (guide) {
        const QRectF placed = guide->lastSetArea();
        if (!placed.isEmpty())
            return placed;
    }
    // Asked on the capture thread before every grab: the area the session's timer computed last,
    // as captureRect hands it out. Working it out here would ask the X server for the pointer on
    // every frame, a round trip that a loaded machine stretches past a frame interval.
    if (lastCaptureArea().isEmpty())
        calculateCaptureArea();
    return lastCaptureArea();
}

QRectF Capture::ownPreviewOnScreen()
{
    // A recording captures everything, its preview's paints included.
    return previewMode_ && viewDelegate_ ? viewDelegate_->getPreviewLocationInScreenCoords() : QRectF();
}

void Capture::textureGrabCompleted()
{
    std::shared_ptr<CaptureGuide> guide;
    {
        std::lock_guard guard(fieldsLock_);
        guide = captureGuide_;
    }
    if (!guide)
        return;
    guide->setCanReposition(true);
    if (std::shared_ptr<CapturePipelineController> p = pipeline())
        guide->setSpeed(int(p->actualCaptureRate()));
}

std::recursive_timed_mutex& Capture::movementGuideLock()
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    // The pipeline outlives the session's hold on the guide: a stop keeps the reference.
    return p ? p->captureGuideLock() : hooks_->spare_;
}

void Capture::forceCaptureAreaRecalculation()
{
    std::lock_guard guard(captureAreaCalculationLock_);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Forcing recalc of capture area");
    setDisplayIDBasedOnCaptureRect();
    calculateCaptureArea();
}
