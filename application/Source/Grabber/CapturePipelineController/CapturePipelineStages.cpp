/*
 * Binds the abstract stage factory to the concrete stages; a resume casts the disk stage and
 * compressor back to DiskStage and QuicktimeCompressor and throws if either is another type.
 */
#include "CapturePipelineStages.h"

#include "CapturePipelineController.h"
#include "DiskStage.h"
#include "QuicktimeCompressor.h"
#include "ScreenGrabber.h"

std::unique_ptr<PipelineGrabber> CapturePipelineStages::createGrabber(CapturePipelineController& controller)
{
    return ScreenGrabber::initWithPipeline(controller, {});
}

std::unique_ptr<PipelineDiskStage> CapturePipelineStages::createDiskStage(CapturePipelineController& controller)
{
    return std::make_unique<DiskStage>(controller);
}

std::unique_ptr<PipelineCompressor> CapturePipelineStages::createCompressor(CapturePipelineController& controller,
                                                                            const std::shared_ptr<VMRMovie>& movie,
                                                                            bool duplicateMissingFrames)
{
    // A resume passes the negation of its stored variableFrameDurations_, so a variable-duration
    // recording arrives here with false.
    return std::make_unique<QuicktimeCompressor>(controller, movie, duplicateMissingFrames);
}

int CapturePipelineStages::roundedResolutionForOS(int width)
{
    // Needs no grabber instance, but the rule depends on the graphics card, so a resume prefers
    // the stored frame size.
    return ScreenGrabber::roundedResolutionForOS(width);
}
