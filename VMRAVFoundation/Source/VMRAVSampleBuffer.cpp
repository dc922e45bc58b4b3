/*
 * Holds one lease on a captured surface and reaches the pixels and the texture through it. Setting
 * a lease copies the surface's size, row length and display area, so those getters need no lease
 * afterwards, while the pixel and texture calls look the surface up anew each time.
 */
#include "VMRAVSampleBuffer.h"

#include "Format.h"
#include "IOSurfaceToTextureMap.h"

void VMRAVSampleBuffer::setBufferUsingCMSampleBuffer(std::shared_ptr<SurfaceLease> sample)
{
    // Checked before the lock and the move, so a null sample leaves the lease held until now in
    // place.
    if (!sample)
        throw VMRException(QStringLiteral("NilSampleBuffer"), QStringLiteral("Cannot set sample buffer using nil"));
    std::lock_guard guard(lock_);
    sample_ = std::move(sample);
    if (SharedSurface* s = sample_->surface()) {
        width_ = s->width();
        height_ = s->height();
        bytesPerRow_ = s->bytesPerRow();
        area_ = s->areaOnDisplay();
    }
}

void VMRAVSampleBuffer::releaseCMSampleBuffer()
{
    std::lock_guard guard(lock_);
    sample_.reset();
}

SharedSurface* VMRAVSampleBuffer::surface() const
{
    std::lock_guard guard(lock_);
    return sample_ ? sample_->surface() : nullptr;
}

const uint8_t* VMRAVSampleBuffer::pixelBuffer() const
{
    SharedSurface* s = surface();
    return s ? s->data() : nullptr;
}

void VMRAVSampleBuffer::updateTextureFromSampleBuffer(uint32_t textureName)
{
    // Held through the bind, so that another thread's release cannot end the lease while the
    // surface is in use.
    std::lock_guard guard(lock_);
    SharedSurface* s = sample_ ? sample_->surface() : nullptr;
    if (!s)
        throw VMRException(QStringLiteral("NoIOSurface"), stringWithFormat("No IOSurface with sample buffer %@", description()));
    IOSurfaceToTextureMap::defaultSurfaceMap().bindSurface(s, textureName);
}

QString VMRAVSampleBuffer::description() const
{
    return stringWithFormat("[VMRSampleBuffer: %dx%d]", int(width_), int(height_));
}

uint32_t VMRAVSampleBuffer::textureForSurface()
{
    SharedSurface* s = surface();
    return s ? IOSurfaceToTextureMap::defaultSurfaceMap().textureForIOSurfaceRef(s) : 0;
}
