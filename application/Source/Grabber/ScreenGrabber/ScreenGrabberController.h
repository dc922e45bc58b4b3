#pragma once
// What the screen grabber needs of the capture pipeline that owns it: rates, the capture
// rectangle and its lock, the idle pile and the hand-off of grabbed frames, the output format,
// statistics and the overlays' compositing. The pipeline controller implements it; tests use
// small fakes.
//
// Threads: called on the capture thread (inside the grabber's callback lock) and on the
// rate-update timer's thread; the implementation guards its own state.

#include "IntegerRectangles.h"
#include "ScreenGrabberTypes.h"

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>
#include <vector>

class CompositedImage;
class GLCapturedRawFrame;
class PaintedRect;

// One overlay whose painting changed at this frame: where it was and where it is now, in
// output pixels, and its picture.
struct ChangedCompositor {
    QRectF previousPaintedAreaOnOutput;
    QRectF thisPaintedAreaOnOutput;
    std::shared_ptr<CompositedImage> image;
};

class ScreenGrabberController {
public:
    virtual ~ScreenGrabberController() = default;

    virtual double desiredCaptureRate() = 0;
    virtual void updateCaptureRateLimits() {}

    // The capture rectangle in y-up screen coordinates, read under captureGuideLock().
    virtual QRectF captureRect() = 0;
    virtual std::recursive_timed_mutex& captureGuideLock() = 0;
    // Where the capture guide is drawn for this capture rectangle (zero rectangle: none).
    virtual QRectF willCaptureFrom(const QRectF&) { return {}; }
    // Where the preview of this capture is on the screen, y-up (empty: not shown): the screen's
    // changes wholly inside it are the preview's own paints, not worth a frame.
    virtual QRectF ownPreviewOnScreen() { return {}; }

    virtual std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle() = 0;
    virtual void returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& frame) = 0;
    virtual void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& frame) = 0;
    virtual void textureGrabCompleted() {}
    virtual void openGLHasChanged() {}

    virtual QSizeF roundedOutputSize() = 0;
    virtual bool useYuvPipeline() = 0;
    virtual bool useRec709() { return false; }
    virtual bool gammaCorrection() { return false; }
    virtual bool colourCorrection() { return false; }
    virtual bool diskStageDisabled() { return false; }
    // A recording's start waits for its first frames to be written: until then a still screen
    // must go on giving frames.
    virtual bool awaitingFirstFrames() { return false; }
    // The capture session lost the screen for good (its stream ended or stopped answering); on a
    // thread of the session's.
    virtual void screenSourceFailed(const QString& why) { (void)why; }

    virtual bool collectStatistics() { return false; }
    // Adds to a numeric statistic, or sets one.
    virtual void addToStatistic(const QString&, double) {}
    virtual void setStatistic(const QString&, const QVariant&) {}

    // Areas that overlays asked to repaint, in output coordinates.
    virtual QList<QRectF> copyAndClearAreasRequiringCapture() { return {}; }
    virtual void performCompositing(const IntRect& /*captureArea*/, bool /*isKeyframe*/, bool /*isMovement*/,
                                    const QList<QRectF>* /*quartzRectsInOutputCoords*/, const OutputToCapture& /*coeffs*/,
                                    std::vector<PaintedRect>& /*paintedRects*/,
                                    QList<ChangedCompositor>& /*changedCompositors*/)
    {
    }
    virtual bool hasCompositingJobs() { return false; }
    virtual void renderCompositors(const QList<ChangedCompositor>&) {}
};
