#pragma once
// The screen grabber's view of a capture pipeline controller: each call goes to the pipeline.
// The grabber's statistics go into the pipeline's table, in the row of the next rate update.
//
// Threads: as ScreenGrabberController; the pipeline guards its own state.

#include "ScreenGrabberController.h"

class CapturePipelineController;

class PipelineScreenGrabberController : public ScreenGrabberController {
public:
    explicit PipelineScreenGrabberController(CapturePipelineController& pipeline) : pipeline_(pipeline) {}

    double desiredCaptureRate() override;
    void updateCaptureRateLimits() override;
    QRectF captureRect() override;
    std::recursive_timed_mutex& captureGuideLock() override;
    QRectF willCaptureFrom(const QRectF& rect) override;
    QRectF ownPreviewOnScreen() override;
    std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle() override;
    void returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& frame) override;
    void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& frame) override;
    void textureGrabCompleted() override;
    void openGLHasChanged() override;
    QSizeF roundedOutputSize() override;
    bool useYuvPipeline() override;
    bool useRec709() override;
    bool gammaCorrection() override;
    bool colourCorrection() override;
    bool diskStageDisabled() override;
    bool awaitingFirstFrames() override;
    void screenSourceFailed(const QString& why) override;
    bool collectStatistics() override;
    void addToStatistic(const QString& name, double value) override;
    void setStatistic(const QString& name, const QVariant& value) override;
    QList<QRectF> copyAndClearAreasRequiringCapture() override;
    void performCompositing(const IntRect& captureArea, bool isKeyframe, bool isMovement,
                            const QList<QRectF>* quartzRectsInOutputCoords, const OutputToCapture& coeffs,
                            std::vector<PaintedRect>& paintedRects, QList<ChangedCompositor>& changedCompositors) override;
    bool hasCompositingJobs() override;
    void renderCompositors(const QList<ChangedCompositor>& images) override;

private:
    CapturePipelineController& pipeline_;
};
