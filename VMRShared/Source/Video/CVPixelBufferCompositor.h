#pragma once
// Draws images into pixel buffers through a bitmap context over the buffer's memory, in the
// display's colour space, and saves a buffer as a PNG file.
//
// Geometry follows the images' own convention: points and rectangles are y-up, with the origin
// at the bottom left of the buffer (or image).
//
// Overlays draw every frame, so drawing is made to cost nothing beside the painting itself:
// 'BGRA' buffers (bytes B G R A, the layout of QPainter's premultiplied ARGB32 and of the OpenGL
// textures' default upload, GL_BGRA / GL_UNSIGNED_INT_8_8_8_8_REV) are painted in place, and
// the context of a buffer drawn before is reused (the pools hand out a fixed set of buffers), so
// nothing is allocated or copied per frame. 'ARGB' buffers (bytes A R G B, as some decoders give
// them) have no painter layout: they are converted into a scratch image that the compositor keeps
// and back on release.
//
// Threads: no locks; a compositor and the buffers it draws into belong to one thread at a time.

#include "PixelBuffer.h"

#include <QColorSpace>
#include <QImage>
#include <QPointF>
#include <QRectF>

#include <memory>

// How the fourth byte of a 32-bit pixel is read.
enum class BitmapAlphaInfo {
    NoneSkipFirst,     // first byte ignored (opaque)
    PremultipliedFirst,
    NoneSkipLast,
    PremultipliedLast,
};

// How a drawn image meets what the context holds where it lands.
enum class BitmapDrawMode {
    SourceOver, // blended over it by the image's alpha
    Replace,    // the image's pixels, alpha included, in its place (a source copy)
};

// A drawing surface over a locked pixel buffer. Draw on image() (for instance with QPainter);
// the pixels are in the buffer once the compositor releases the context.
class BitmapContext {
public:
    QImage& image() { return image_; }
    const QColorSpace& colorSpace() const { return colorSpace_; }

private:
    friend class CVPixelBufferCompositor;
    QImage image_;
    QColorSpace colorSpace_;
    // 'ARGB' buffers are drawn in the compositor's scratch image, which goes back, byte-swapped,
    // on release.
    bool swapped_ = false;
    // What the image wraps, to know the buffer again.
    const void* base_ = nullptr;
    qsizetype bytesPerRow_ = 0;
};

class CVPixelBufferCompositor {
public:
    CVPixelBufferCompositor();

    const QColorSpace& colorSpace() const { return colorSpace_; }

    // Locks the buffer and opens a context on its memory; the buffer stays locked until
    // releaseBitmapContext(). Raises "Compressor": "Unable to lock the pixel buffer", or
    // "Unable to allocate a bitmap context for this pixmap" (after unlocking the buffer again)
    // for a format that has no 32-bit pixels.
    std::unique_ptr<BitmapContext> allocBitmapContext(PixelBuffer& buffer, const QColorSpace& colorSpace,
                                                      BitmapAlphaInfo alphaInfo);
    std::unique_ptr<BitmapContext> allocBitmapContext(PixelBuffer& buffer, const QColorSpace& colorSpace);
    std::unique_ptr<BitmapContext> allocBitmapContext(PixelBuffer& buffer);
    // Writes the context's pixels back where needed and unlocks the buffer.
    void releaseBitmapContext(std::unique_ptr<BitmapContext> context, PixelBuffer& buffer);

    // Draws the image's part `rect` with its bottom left at `point`; an image tagged with
    // another colour space is converted to the compositor's, an untagged one is drawn as it is.
    void drawImageAtPointIn(BitmapContext& context, const QImage& image, const QPointF& point, const QRectF& rect,
                            BitmapDrawMode mode = BitmapDrawMode::SourceOver);
    // The same into a drawing surface that another owner hands out (a composited image's).
    void drawImageAtPointIn(QImage& context, const QImage& image, const QPointF& point, const QRectF& rect,
                            BitmapDrawMode mode = BitmapDrawMode::SourceOver);
    // Draws the extent of a filter's output image at the buffer's origin; the buffer is
    // unlocked again afterwards, also when drawing raises.
    void drawFilterResultIntoBuffer(const QImage& outputImage, PixelBuffer& buffer, const QRectF& extent);

    // A PNG of the buffer at the path (a leading "~" is the home folder), replacing a file that
    // is there; the parent folder is made when missing. A failed write leaves no file.
    static bool saveCVPixelBuffer(PixelBuffer& buffer, const QString& path);
    // The buffer's pixels as an image (any of the four formats).
    static QImage imageOfBuffer(PixelBuffer& buffer);

private:
    // Contexts kept for buffers drawn again: a pool's buffers in turn.
    static constexpr int kKeptContexts = 8;
    std::unique_ptr<BitmapContext> keptContext(PixelBuffer& buffer, QImage::Format format, bool swapped);

    QColorSpace colorSpace_;
    std::unique_ptr<BitmapContext> kept_[kKeptContexts];
    int nextKept_ = 0;
    QImage scratch_; // the drawing of 'ARGB' buffers
};
