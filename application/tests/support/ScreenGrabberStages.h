#pragma once
// Stand-in stages whose grabber is the real screen grabber of the pipeline (the disk stage
// and compressor stay the stand-ins).

#include "ScreenGrabber.h"
#include "support/PipelineTestSupport.h"

namespace pipelinetest {

class ScreenGrabberStages : public FakeStageFactory {
public:
    std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController& controller) override
    {
        auto g = ScreenGrabber::initWithPipeline(controller, {});
        made = g.get();
        return g;
    }
    ScreenGrabber* made = nullptr;
};

} // namespace pipelinetest
