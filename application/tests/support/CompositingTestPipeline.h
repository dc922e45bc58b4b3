#pragma once
// A pipeline of a few pooled frames for the screen grabber on the test display, with a
// compositor registry: it keeps a copy of every frame handed on, so that tests can read what
// the overlays drew into real frames.

#include "CompositorRegistry.h"
#include "GLCapturedRawFrame.h"
#include "ScreenGrabber.h"

#include <memory>
#include <mutex>
#include <vector>

namespace compositingtest {

// A pipeline of a few pooled frames with a compositor registry; keeps a copy of every frame.
class CompositingPipeline : public ScreenGrabberController, public CompositorRegistryHost, public CompositionManagement {
public:
    CompositingPipeline(const QRectF& captureArea, QSizeF output, bool yuv = false)
        : area(captureArea), output_(output), yuv_(yuv)
    {
        for (int i = 0; i < 4; ++i)
            idle.push_back(std::make_shared<GLCapturedRawFrame>(output_, yuv, i));
    }
    // The grabber's side.
    double desiredCaptureRate() override { return 0; }
    QRectF captureRect() override { return area; }
    std::recursive_timed_mutex& captureGuideLock() override { return guide; }
    std::shared_ptr<GLCapturedRawFrame> getFrameFromIdle() override
    {
        if (idle.empty())
            return nullptr;
        auto f = idle.back();
        idle.pop_back();
        return f;
    }
    void returnFrameToIdlePile(const std::shared_ptr<GLCapturedRawFrame>& f) override { idle.push_back(f); }
    void doWhateverWithGrabbedFrame(const std::shared_ptr<GLCapturedRawFrame>& f) override
    {
        const uint8_t* p = f->rawDataPtr();
        pixels.emplace_back(p, p + f->bufferBytesPerRow() * f->bufferHeight());
        dirtyRects.emplace_back(f->dirtyRects().begin(), f->dirtyRects().end());
        bytesPerRow = f->bufferBytesPerRow();
        idle.push_back(f);
    }
    QSizeF roundedOutputSize() override { return output_; }
    bool useYuvPipeline() override { return yuv_; }
    void openGLHasChanged() override { registry.throwAwayAllCompositorResources(); }
    QList<QRectF> copyAndClearAreasRequiringCapture() override { return registry.copyAndClearAreasRequiringCapture(); }
    void performCompositing(const IntRect& a, bool k, bool m, const QList<QRectF>* q, const OutputToCapture& o,
                            std::vector<PaintedRect>& p, QList<ChangedCompositor>& c) override
    {
        registry.performCompositing(a, k, m, q, o, p, c);
    }
    bool hasCompositingJobs() override { return registry.hasCompositingJobs(); }
    void renderCompositors(const QList<ChangedCompositor>& c) override { registry.renderCompositors(c); }
    // The registry's side.
    bool hasGrabber() override { return grabber != nullptr; }
    void queueTextureForDeletion(uint32_t name) override
    {
        if (grabber)
            grabber->queueTextureForDeletion(name);
    }
    bool stopCalled() const override { return false; }
    CompositionManagement& compositionManagement() override { return *this; }
    QSizeF outputSize() const override { return output_; }
    QSizeF roundedOutputSize() const override { return output_; }
    void addCompositor(const std::shared_ptr<Compositor>& c) override { registry.addCompositor(c); }
    void removeCompositor(const std::shared_ptr<Compositor>& c) override { registry.removeCompositor(c); }

    // 0xRRGGBB of the delivered frame's pixel (rows from the top, 'ARGB' bytes).
    uint32_t rgbAt(size_t frame, int x, int y) const
    {
        const uint8_t* p = pixels[frame].data() + y * bytesPerRow + x * 4;
        return (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }

    QRectF area;
    std::recursive_timed_mutex guide;
    std::vector<std::shared_ptr<GLCapturedRawFrame>> idle;
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<std::vector<QRectF>> dirtyRects; // each frame's, as the disk stage would store them
    long bytesPerRow = 0;
    ScreenGrabber* grabber = nullptr;
    CompositorRegistry registry{*this};

    // Y' of a '2vuy' frame's pixel (bytes Cb Y0 Cr Y1 per pair).
    int lumaAt(size_t frame, int x, int y) const { return pixels[frame][size_t(y * bytesPerRow + (x / 2) * 4 + 1 + (x % 2) * 2)]; }

private:
    QSizeF output_;
    bool yuv_;
};

} // namespace compositingtest
