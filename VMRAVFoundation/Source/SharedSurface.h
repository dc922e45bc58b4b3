#pragma once
// The frames of the capture session: surfaces of 32-bit BGRA pixels (rows top-down, the
// screen's order) that the session's frame thread fills and the capture engine reads, each
// with an id that is unique in the process and stays with the surface when it is resized.
// A SurfaceLease is one hold on a surface (what a sample buffer keeps); the surface goes back
// to its pool when the last hold ends.
//
// Threads: the pool is used by the frame thread only; a lease may end on any thread.

#include <QRectF>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class SharedSurface {
public:
    SharedSurface(uint32_t width, uint32_t height);
    SharedSurface(const SharedSurface&) = delete;
    SharedSurface& operator=(const SharedSurface&) = delete;

    uint32_t surfaceID() const { return id_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t bytesPerRow() const { return width_ * 4; }
    uint8_t* data() { return pixels_.data(); }
    const uint8_t* data() const { return pixels_.data(); }
    size_t dataSize() const { return pixels_.size(); }
    // New storage only when the size changes; the id stays.
    void resize(uint32_t width, uint32_t height);
    // Where the pixels lie on their display (y-up, pixels), set with each frame.
    QRectF areaOnDisplay() const { return area_; }
    void setAreaOnDisplay(const QRectF& area) { area_ = area; }

    bool inUse() const { return inUse_.load(std::memory_order_acquire); }
    void setInUse(bool b) { inUse_.store(b, std::memory_order_release); }

private:
    uint32_t id_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
    QRectF area_;
    std::atomic<bool> inUse_{false};
};

class SurfaceLease {
public:
    explicit SurfaceLease(std::shared_ptr<SharedSurface> surface) : surface_(std::move(surface)) {}
    ~SurfaceLease()
    {
        if (surface_)
            surface_->setInUse(false);
    }
    SurfaceLease(const SurfaceLease&) = delete;
    SurfaceLease& operator=(const SurfaceLease&) = delete;
    SharedSurface* surface() const { return surface_.get(); }

private:
    std::shared_ptr<SharedSurface> surface_;
};

class SurfacePool {
public:
    // Surfaces are made on first demand, at most `capacity` of them.
    explicit SurfacePool(int capacity = 4) : capacity_(capacity) {}
    // A free surface of that size, held by the answer; null when every surface is held.
    std::shared_ptr<SurfaceLease> take(uint32_t width, uint32_t height);
    int surfaceCount() const { return int(surfaces_.size()); }

private:
    int capacity_;
    std::vector<std::shared_ptr<SharedSurface>> surfaces_;
};
