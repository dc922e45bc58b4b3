#pragma once
// What the capture session answers the pipeline about the area to capture. Called on the
// capture thread; the provider is not owned by the pipeline and must outlive it.

#include "IntegerRectangles.h"

#include <QRectF>

class CapturePipelineController;

class CaptureRectProvider {
public:
    virtual ~CaptureRectProvider() = default;
    // The area to capture for the next frame, in screen coordinates.
    virtual QRectF captureRect(CapturePipelineController& controller) = 0;
    // The grabber announces the area it captures; the answer is the area the capture guide shows.
    virtual QRectF willCaptureFrom(const IntRect& area) = 0;
    // A grab has finished (the capture guide may move again).
    virtual void textureGrabCompleted() = 0;
    // Where this capture's own preview is shown on the screen (y-up screen coordinates; empty:
    // nowhere). A change that lies wholly inside it is the preview drawing itself.
    virtual QRectF ownPreviewOnScreen() { return {}; }
};
