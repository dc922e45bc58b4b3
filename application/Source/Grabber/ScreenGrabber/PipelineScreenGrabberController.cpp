/*
 * Passes the screen grabber's questions and events on to one capture pipeline, keeping no state
 * but a reference to it, so the pipeline must outlive this object. Compositing calls go a step
 * further, to the pipeline's compositor registry. Statistics reach the pipeline's table only while
 * collection is on and a table exists.
 */
#include "PipelineScreenGrabberController.h"

#include "CapturePipelineController.h"
#include "CompositorRegistry.h"
#include "GLCapturedRawFrame.h"
#include "Statistics.h"

double PipelineScreenGrabberController::desiredCaptureRate() { return pipeline_.desiredCaptureRate(); }
void PipelineScreenGrabberController::updateCaptureRateLimits() { pipeline_.updateCaptureRateLimits(); }
QRectF PipelineScreenGrabberController::captureRect() { return pipeline_.captureRect(); }
// This is the pipeline's own mutex, not a copy, so the grabber and the pipeline exclude each other
// by locking the same object. Being recursive, it can be taken again by the thread that already
// holds it.
std::recursive_timed_mutex& PipelineScreenGrabberController::captureGuideLock() { return pipeline_.captureGuideLock(); }
QRectF PipelineScreenGrabberController::ownPreviewOnScreen() { return pipeline_.ownPreviewOnScreen(); }

QRectF PipelineScreenGrabberController::willCaptureFrom(const QRectF& rect)
{
    // The pipeline works in whole pixels here, so fractions are cut off before it sees the
    // rectangle: x 100.9 arrives as 100. Its answer goes back to the grabber unchanged.
    return pipeline_.willCaptureFrom(IntRectFromNSRect(rect));
}
std::shared_ptr<GLCapturedRawFrame> PipelineScreenGrabberController::getFrameFromIdle() { return pipeline_.getFrameFromIdle(); }
void PipelineScreenGrabberController::returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& frame)
{
    pipeline_.returnFrameToIdlePile(frame);
}
void PipelineScreenGrabberController::doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& frame)
{
    pipeline_.doWhateverWithGrabbedFrame(frame);
}
void PipelineScreenGrabberController::textureGrabCompleted() { pipeline_.textureGrabCompleted(); }
void PipelineScreenGrabberController::openGLHasChanged() { pipeline_.openGLHasChanged(); }
QSizeF PipelineScreenGrabberController::roundedOutputSize() { return pipeline_.roundedOutputSize(); }
bool PipelineScreenGrabberController::useYuvPipeline() { return pipeline_.useYuvPipeline(); }
bool PipelineScreenGrabberController::useRec709() { return pipeline_.useRec709(); }
bool PipelineScreenGrabberController::gammaCorrection() { return pipeline_.gammaCorrection(); }
bool PipelineScreenGrabberController::colourCorrection() { return pipeline_.colourCorrection(); }
bool PipelineScreenGrabberController::diskStageDisabled() { return pipeline_.diskStageDisabled(); }
bool PipelineScreenGrabberController::awaitingFirstFrames() { return pipeline_.awaitingPictureAfterPreroll(); }
void PipelineScreenGrabberController::screenSourceFailed(const QString& why) { pipeline_.screenSourceFailed(why); }
QList<QRectF> PipelineScreenGrabberController::copyAndClearAreasRequiringCapture()
{
    return pipeline_.compositors().copyAndClearAreasRequiringCapture();
}
// The rectangle list is handed on as a pointer, null included. paintedRects and changedCompositors
// are the caller's own lists, passed by reference so that the registry can write into them;
// renderCompositors takes a list of the same type as the latter.
void PipelineScreenGrabberController::performCompositing(const IntRect& captureArea, bool isKeyframe, bool isMovement,
                                                         const QList<QRectF>* quartzRectsInOutputCoords,
                                                         const OutputToCapture& coeffs, std::vector<PaintedRect>& paintedRects,
                                                         QList<ChangedCompositor>& changedCompositors)
{
    pipeline_.compositors().performCompositing(captureArea, isKeyframe, isMovement, quartzRectsInOutputCoords, coeffs,
                                               paintedRects, changedCompositors);
}
bool PipelineScreenGrabberController::hasCompositingJobs() { return pipeline_.compositors().hasCompositingJobs(); }
void PipelineScreenGrabberController::renderCompositors(const QList<ChangedCompositor>& images)
{
    pipeline_.compositors().renderCompositors(images);
}

// Tests for the table as well as the switch, so a caller that asks first can skip measuring values
// that would be dropped.
bool PipelineScreenGrabberController::collectStatistics() { return pipeline_.collectStatistics() && pipeline_.stats(); }
void PipelineScreenGrabberController::addToStatistic(const QString& name, double value)
{
    if (!pipeline_.collectStatistics())
        return;
    // The local shared pointer keeps the table alive through the call, even if the pipeline lets
    // go of it meanwhile. Asking once also means that the pointer tested is the one used.
    if (const std::shared_ptr<Statistics> table = pipeline_.stats())
        table->addToStatistic(name, value);
}
// Takes a QVariant, so the value need not be a number. Like addToStatistic, it drops the value
// without notice when there is nowhere to put it.
void PipelineScreenGrabberController::setStatistic(const QString& name, const QVariant& value)
{
    if (!pipeline_.collectStatistics())
        return;
    if (const std::shared_ptr<Statistics> table = pipeline_.stats())
        table->setStatisticObject(name, value);
}
