/*
 * Makes surfaces and lends them from a pool: take() reuses the first free surface, resized if need
 * be, makes a new one while under capacity, and otherwise answers null.
 */
#include "SharedSurface.h"

namespace {
std::atomic<uint32_t> nextSurfaceID{1};
}

SharedSurface::SharedSurface(uint32_t width, uint32_t height) : id_(nextSurfaceID.fetch_add(1))
{
    resize(width, height);
}

void SharedSurface::resize(uint32_t width, uint32_t height)
{
    if (width == width_ && height == height_ && !pixels_.empty())
        return;
    width_ = width;
    height_ = height;
    // The size_t cast keeps the product out of 32-bit arithmetic; 1920 x 1080 gives 8,294,400
    // zeroed bytes.
    pixels_.assign(size_t(width) * height * 4, 0);
}

std::shared_ptr<SurfaceLease> SurfacePool::take(uint32_t width, uint32_t height)
{
    for (auto& s : surfaces_) {
        if (!s->inUse()) {
            s->resize(width, height);
            s->setInUse(true);
            return std::make_shared<SurfaceLease>(s);
        }
    }
    if (int(surfaces_.size()) >= capacity_)
        return nullptr;
    surfaces_.push_back(std::make_shared<SharedSurface>(width, height));
    surfaces_.back()->setInUse(true);
    return std::make_shared<SurfaceLease>(surfaces_.back());
}
