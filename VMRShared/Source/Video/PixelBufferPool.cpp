/*
 * Wraps a VideoBufferPool: the factories build one from attributes, getBuffer() hands out its
 * buffers, and lockBuffer() and unlockBuffer() bracket access to a buffer's memory. Failure to
 * create the pool is logged and gives null, whereas failure to get or lock a buffer throws.
 */
#include "PixelBufferPool.h"

#include "Log.h"
#include "VMRException.h"

// The list is built once, on the first call, and the reference stays valid for the process.
const QList<QVariantMap>& PixelBufferPool::pixelFormats()
{
    // The names keep their spacing: the preferences list them as they are.
    static const QList<QVariantMap> formats = {
        format(kPixelFormat32BGRA, QStringLiteral("32bit BGRA (Matrox)")),
        format(kPixelFormat422YpCbCr8_yuvs, QStringLiteral("YUV 4:2:2 byte ordering 16-unsigned = 'YUY2'")),
        format(kPixelFormat422YpCbCr8, QStringLiteral("UYVY 4:2:2 byte ordering   16")),
        format(kPixelFormat32ARGB, QStringLiteral("32 bit argb    (Mac)")),
    };
    return formats;
}

QVariantMap PixelBufferPool::format(uint32_t code, const QString& name)
{
    return {{kPixelFormatKey, qint64(code)}, {kPixelFormatNameKey, name}};
}

QVariantMap PixelBufferPool::defaultPoolAttributes(int width, int height)
{
    return {{kPixelBufferPixelFormatTypeKey, qint64(kPixelFormat32BGRA)},
            {kPixelBufferWidthKey, width},
            {kPixelBufferHeightKey, height}};
}

std::unique_ptr<PixelBufferPool> PixelBufferPool::initWithAttributes(const QVariantMap& bufferAttributes)
{
    int status = 0;
    std::shared_ptr<VideoBufferPool> pool = VideoBufferPool::create(bufferAttributes, {}, &status);
    // A null pool counts as failure even when the status reports success, so a wrapper made here
    // starts with a pool.
    if (status != kPixelBufferSuccess || !pool) {
        VMR_LOG_ERROR(Shared, "CVPixelBufferPoolCreate() failed with error %i", status);
        return nullptr;
    }
    return std::unique_ptr<PixelBufferPool>(new PixelBufferPool(std::move(pool)));
}

std::unique_ptr<PixelBufferPool> PixelBufferPool::initWithWidthAndHeight(int width, int height)
{
    return initWithAttributes(defaultPoolAttributes(width, height));
}

PixelBufferPool::~PixelBufferPool() { releaseBufferPool(); }

// Never returns after a failed status: once releaseBufferPool() has run, the status is
// kPixelBufferInvalidArgument and "NoBuffer" is raised.
std::shared_ptr<PixelBuffer> PixelBufferPool::getBuffer()
{
    std::shared_ptr<PixelBuffer> buffer;
    const int status = bufferPool_ ? bufferPool_->createPixelBuffer(buffer) : int(kPixelBufferInvalidArgument);
    if (status != kPixelBufferSuccess)
        throw VMRException(QStringLiteral("NoBuffer"),
                           stringWithFormat("CVPixelBufferPoolCreatePixelBuffer() failed with error %i", status));
    return buffer;
}

void PixelBufferPool::lockBuffer(PixelBuffer& buffer)
{
    const int status = buffer.lockBaseAddress(0);
    if (status != kPixelBufferSuccess)
        throw VMRException(QStringLiteral("CantLock"),
                           stringWithFormat("CVPixelBufferLockBaseAddress() failed with error %i", status));
}

// Passes the same flags, 0, as lockBuffer(). Call it only after lockBuffer() has returned, since a
// throw there means the lock was not taken.
void PixelBufferPool::unlockBuffer(PixelBuffer& buffer) { buffer.unlockBaseAddress(0); }

QVariantMap PixelBufferPool::pixelBufferAttributes() const
{
    return bufferPool_ ? bufferPool_->pixelBufferAttributes() : QVariantMap();
}

// Drops this object's reference only; the pool lives on while another shared_ptr holds it. Calling
// it again does nothing, so the destructor can follow an explicit release. Afterwards
// pixelBufferAttributes() returns an empty map.
void PixelBufferPool::releaseBufferPool() { bufferPool_.reset(); }
