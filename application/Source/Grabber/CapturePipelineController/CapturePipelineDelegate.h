#pragma once
// What the pipeline tells the application (the presets controller). Every message is optional.
// The delegate is not owned; its owner clears it (setDelegate(nullptr)) before it goes. Messages
// posted to the main thread find the delegate that is set when they are delivered.

#include <QString>

#include <memory>

class CapturePipelineController;
class RawFrame;

class CapturePipelineDelegate {
public:
    virtual ~CapturePipelineDelegate() = default;
    // Every grabbed frame while running; main thread, posted.
    virtual void previewFrame(const std::shared_ptr<RawFrame>& frame) { (void)frame; }
    // Whether previewFrame is worth posting now (asked on the capture thread before each frame):
    // a frame that nothing shows costs the main thread a wake-up for nothing.
    virtual bool wantsPreviewFrames() { return true; }
    // Every grabbed frame while running, after previewFrame; capture thread.
    virtual void timingInformation(CapturePipelineController& controller) { (void)controller; }
    // Every frame the compressor takes, while wantsCompressedFrames answers yes; main thread, posted.
    virtual void previewCompressFrame(const std::shared_ptr<RawFrame>& frame) { (void)frame; }
    // Whether a window shows the compressor's frames (asked on the compressor thread).
    virtual bool wantsCompressedFrames() { return false; }
    // Every refused frame request; main thread, posted.
    virtual void grabberIsBeingThrottled(CapturePipelineController& controller) { (void)controller; }
    // At the end of stop; on the stopping thread.
    virtual void pipelineStopped(CapturePipelineController& controller) { (void)controller; }
    // The recording's video could not be written; the message is for the user (main thread).
    virtual void recordingFailed(CapturePipelineController& controller, const QString& message)
    {
        (void)controller, (void)message;
    }
    // The screen's source ended for good (the shared screen stopped coming) while the pipeline
    // ran; the message is for the user (main thread, posted).
    virtual void screenSourceFailed(CapturePipelineController& controller, const QString& message)
    {
        (void)controller, (void)message;
    }
    // While the controller is destroyed.
    virtual void pipelineIsBeingDeallocated(CapturePipelineController& controller) { (void)controller; }
};
