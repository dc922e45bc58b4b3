#pragma once
// One frame lent by the capture session: it holds the session's lease on a surface until
// releaseCMSampleBuffer() or its end, and gives the surface's pixels to a rectangle texture
// through the process's surface-texture map. Size and row length are kept after the release.
//
// Threads: any; the hold is guarded by the object's lock.

#include "SharedSurface.h"
#include "VMRAVFoundationProtocols.h"

#include <mutex>

class VMRAVSampleBuffer : public VMRSampleBuffer {
public:
    VMRAVSampleBuffer() = default;
    ~VMRAVSampleBuffer() override { releaseCMSampleBuffer(); }

    // Raises "NilSampleBuffer" with "Cannot set sample buffer using nil" for null.
    void setBufferUsingCMSampleBuffer(std::shared_ptr<SurfaceLease> sample);
    void releaseCMSampleBuffer() override;

    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    uint32_t bytesPerRow() const override { return bytesPerRow_; }
    const uint8_t* pixelBuffer() const override;
    QRectF areaOnDisplay() const override { return area_; }
    // Raises "NoIOSurface" with "No IOSurface with sample buffer %@" when nothing is held.
    void updateTextureFromSampleBuffer(uint32_t textureName) override;
    QString description() const override;
    // The texture the map keeps for the held surface; 0 without one.
    uint32_t textureForSurface();
    // The held surface, or null.
    SharedSurface* surface() const;

private:
    mutable std::recursive_mutex lock_;
    std::shared_ptr<SurfaceLease> sample_;
    uint32_t width_ = 0, height_ = 0, bytesPerRow_ = 0;
    QRectF area_;
};
