#pragma once
// The stages a capture session's pipeline is made of: the screen grabber, the disk stage and the
// compressor stage that writes the movie's video track. One shared instance for the process:
// pipelines outlive the session that made them (a stopped recording's pipeline drains under its
// Recording), and the factory must outlive every pipeline.

#include "PipelineStages.h"

class CaptureStages : public PipelineStageFactory {
public:
    static CaptureStages& shared();

    std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController& controller) override;
    std::unique_ptr<PipelineDiskStage> createDiskStage(CapturePipelineController& controller) override;
    std::unique_ptr<PipelineCompressor> createCompressor(CapturePipelineController& controller,
                                                         const std::shared_ptr<VMRMovie>& movie,
                                                         bool duplicateMissingFrames) override;
    int roundedResolutionForOS(int width) override;
};
