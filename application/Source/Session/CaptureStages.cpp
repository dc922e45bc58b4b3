/*
 * Binds the pipeline's abstract stages to their concrete classes: each create call builds a new
 * stage around the given controller and hands its ownership to the caller, while this class keeps
 * no record of it.
 */
#include "CaptureStages.h"

#include "CapturePipelineController.h"
#include "DiskStage.h"
#include "QuicktimeCompressor.h"
#include "ScreenGrabber.h"

// The first call builds the instance; C++ makes threads that arrive meanwhile wait for it, so no
// lock is needed.
CaptureStages& CaptureStages::shared()
{
    // Never destroyed: a pipeline may still drain while the process exits.
    static CaptureStages* stages = new CaptureStages;
    return *stages;
}

std::unique_ptr<PipelineGrabber> CaptureStages::createGrabber(CapturePipelineController& controller)
{
    return ScreenGrabber::initWithPipeline(controller, {});
}

std::unique_ptr<PipelineDiskStage> CaptureStages::createDiskStage(CapturePipelineController& controller)
{
    return std::make_unique<DiskStage>(controller);
}

std::unique_ptr<PipelineCompressor> CaptureStages::createCompressor(CapturePipelineController& controller,
                                                                    const std::shared_ptr<VMRMovie>& movie,
                                                                    bool duplicateMissingFrames)
{
    return std::make_unique<QuicktimeCompressor>(controller, movie, duplicateMissingFrames);
}

// Asks a static function, so a width can be rounded before any grabber exists.
int CaptureStages::roundedResolutionForOS(int width) { return ScreenGrabber::roundedResolutionForOS(width); }
