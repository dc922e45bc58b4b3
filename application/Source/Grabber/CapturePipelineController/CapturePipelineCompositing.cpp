// The pipeline's side of the overlays: it offers the compositor registry its grabber and its
// stop state, and passes the compositors' registration on to it.

#include "CapturePipelineController.h"
#include "CompositorRegistry.h"

namespace {
// The grabber comes through a function, not a pointer, because the registry is made before there
// is a grabber and outlives it: each question finds the one held at that moment, or none after a
// stop.
class PipelineCompositorHost : public CompositorRegistryHost {
public:
    PipelineCompositorHost(CapturePipelineController& pipeline, std::function<std::shared_ptr<PipelineGrabber>()> grabber,
                           const std::atomic<bool>& stopCalled)
        : pipeline_(pipeline), grabber_(std::move(grabber)), stopCalled_(stopCalled)
    {
    }
    bool hasGrabber() override { return grabber_() != nullptr; }
    void queueTextureForDeletion(uint32_t name) override
    {
        // The local pointer keeps the grabber alive through the call. Without a grabber the name
        // is dropped.
        if (auto g = grabber_())
            g->queueTextureForDeletion(name);
    }
    bool stopCalled() const override { return stopCalled_.load(); }
    CompositionManagement& compositionManagement() override { return pipeline_; }

private:
    CapturePipelineController& pipeline_;
    std::function<std::shared_ptr<PipelineGrabber>()> grabber_;
    const std::atomic<bool>& stopCalled_;
};
} // namespace

void CapturePipelineController::makeCompositorRegistry()
{
    // The registry gets a reference to the host, so the host is made first; the host in turn reads
    // the pipeline's own stop flag.
    compositorHost_ = std::make_unique<PipelineCompositorHost>(*this, [this] { return grabberField(); }, stopCalled_);
    compositors_ = std::make_unique<CompositorRegistry>(*compositorHost_);
}

void CapturePipelineController::addCompositor(const std::shared_ptr<Compositor>& compositor)
{
    compositors_->addCompositor(compositor);
}

void CapturePipelineController::removeCompositor(const std::shared_ptr<Compositor>& compositor)
{
    compositors_->removeCompositor(compositor);
}
