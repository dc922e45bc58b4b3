#pragma once
// The stages a capture pipeline is made of in the application: the screen grabber, the disk
// stage (made for every pipeline, preview included, so that a recording that asks for it, or
// whose compressor falls behind, spools through it) and, for a recording, the compressor.
// The grabber may be left out: a resumed recording has none.

#include "PipelineStages.h"

class CapturePipelineStages : public PipelineStageFactory {
public:
    std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController& controller) override;
    std::unique_ptr<PipelineDiskStage> createDiskStage(CapturePipelineController& controller) override;
    std::unique_ptr<PipelineCompressor> createCompressor(CapturePipelineController& controller,
                                                         const std::shared_ptr<VMRMovie>& movie,
                                                         bool duplicateMissingFrames) override;
    int roundedResolutionForOS(int width) override;
};
