#pragma once
// A pool of pixel buffers for the overlays and the capture engine, and the list of the four
// pixel formats the application knows (with the names the preferences show).
//
// Threads: one producer thread at a time per pool; the class-wide list is immutable.

#include "PixelBuffer.h"
#include "VideoBufferPool.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

inline const QString kPixelFormatKey = QStringLiteral("format");
inline const QString kPixelFormatNameKey = QStringLiteral("name");

class PixelBufferPool {
public:
    // {"format": code, "name": text} for 'BGRA', 'yuvs', '2vuy' and 32 (ARGB), in that order.
    static const QList<QVariantMap>& pixelFormats();
    static QVariantMap format(uint32_t code, const QString& name);

    // 32-bit buffers of the size in 'BGRA' (bytes B G R A): the layout that the compositor
    // paints in place and the OpenGL textures take as they are, so overlays drawn every frame
    // are never converted.
    static QVariantMap defaultPoolAttributes(int width, int height);

    // Null (after an error line) when the pool cannot be made.
    static std::unique_ptr<PixelBufferPool> initWithAttributes(const QVariantMap& bufferAttributes);
    static std::unique_ptr<PixelBufferPool> initWithWidthAndHeight(int width, int height);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A buffer of the pool, the caller's until it lets go. Raises "NoBuffer".
    std::shared_ptr<PixelBuffer> getBuffer();
    // Raises "CantLock".
    static void lockBuffer(PixelBuffer& buffer);
    static void unlockBuffer(PixelBuffer& buffer);

    // Empty once the pool is released.
    QVariantMap pixelBufferAttributes() const;
    void releaseBufferPool();

private:
    explicit PixelBufferPool(std::shared_ptr<VideoBufferPool> pool) : bufferPool_(std::move(pool)) {}
    std::shared_ptr<VideoBufferPool> bufferPool_;
};
