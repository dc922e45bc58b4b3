/*
 * Paints images into 32-bit pixel buffers, copies a buffer's pixels out as an image, and writes
 * that image as a PNG. A drawing runs in three steps: allocBitmapContext() locks the buffer and
 * finds or builds a context, drawImageAtPointIn() paints, and releaseBitmapContext() writes back
 * where needed, keeps the context and unlocks. A context must be released with the buffer it was
 * opened on, or the lock stays. Contexts for byte-swapped buffers share the one scratch image, so
 * just one of them may be open at a time.
 */
#include "CVPixelBufferCompositor.h"

#include "NSFileManager+NameForTempFile.h"
#include "PixelFormats.h"
#include "VMRColorSpaces.h"
#include "VMRException.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <QtEndian>

namespace {

// Reversing the four bytes is its own inverse, so the same call serves on the way in and on the
// way out: A R G B becomes B G R A and back. Rows are stepped by bytesPerRow, which leaves padding
// after the last pixel untouched.
void swapPixels(uint8_t* rows, int width, int height, qsizetype bytesPerRow)
{
    for (int y = 0; y < height; ++y) {
        auto* px = reinterpret_cast<uint32_t*>(rows + y * bytesPerRow);
        for (int x = 0; x < width; ++x)
            px[x] = qbswap(px[x]);
    }
}

// The 4:2:2 formats end in Format_Invalid, which allocBitmapContext() turns into an exception.
QImage::Format imageFormatFor(uint32_t pixelFormat, BitmapAlphaInfo alpha)
{
    const bool last = alpha == BitmapAlphaInfo::NoneSkipLast || alpha == BitmapAlphaInfo::PremultipliedLast;
    const bool opaque = alpha == BitmapAlphaInfo::NoneSkipFirst || alpha == BitmapAlphaInfo::NoneSkipLast;
    if (pixelFormat == kPixelFormat32BGRA || pixelFormat == kPixelFormat32ARGB) {
        if (last)
            return opaque ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888_Premultiplied;
        // Alpha-first 32-bit words: B G R A bytes on this little-endian machine; 'ARGB' bytes
        // are the swapped words.
        return opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    }
    return QImage::Format_Invalid;
}

// The conversion sums can leave the byte range: luma 255 with neutral chroma gives (298 * 239 +
// 128) >> 8 = 278, and luma 0 gives -19.
uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// A source copy of an image in the context's own 32-bit layout at whole pixels is a copy of
// rows, clipped to both: no painter, so a redraw allocates nothing. False when it is not such
// a copy.
bool copyRows(QImage& context, const QImage& source, const QPointF& to, const QRectF& from)
{
    const QRect f = from.toRect();
    const QPoint t = to.toPoint();
    // Rounding and comparing back finds fractional places, such as x = 10.5, which need the
    // painter. The formats must match exactly, since a row copy converts nothing.
    if (source.format() != context.format() || source.depth() != 32 || QRectF(f) != from || QPointF(t) != to)
        return false;
    // Clips to the source first, then to the context, and works back to the source pixel to start
    // from. A 10 x 10 source drawn at (-3, 0) gives the target (0, 0, 7 x 10) and sourceAt (3, 0).
    // With no overlap the height is 0: nothing is copied and the answer is still true.
    const QRect inSource = f.intersected(source.rect());
    const QRect target = inSource.translated(t - f.topLeft()).intersected(context.rect());
    const QPoint sourceAt = target.topLeft() - (t - f.topLeft());
    uchar* bits = context.bits();
    for (int y = 0; y < target.height(); ++y)
        memcpy(bits + (target.y() + y) * context.bytesPerLine() + target.x() * 4,
               source.constScanLine(sourceAt.y() + y) + sourceAt.x() * 4, size_t(target.width()) * 4);
    return true;
}

// BT.601 video range, the buffers' 4:2:2 formats.
void yuvToRgb(int y, int cb, int cr, uint8_t* out)
{
    // Fixed point with 8 fraction bits; the 128 added before the shift rounds. With neutral
    // chroma, luma 16 gives 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255.
    const int c = y - 16, d = cb - 128, e = cr - 128;
    out[2] = clamp8((298 * c + 409 * e + 128) >> 8);           // R
    out[1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8); // G
    out[0] = clamp8((298 * c + 516 * d + 128) >> 8);           // B
    out[3] = 255;
}

} // namespace

CVPixelBufferCompositor::CVPixelBufferCompositor() : colorSpace_(VMRColorSpaces::currentColorSpace()) {}

// A match is moved out of its slot, so one context cannot be handed out twice. The colour space is
// not compared, because the caller sets it anew. The buffer must be locked already, as its address
// is part of the match.
std::unique_ptr<BitmapContext> CVPixelBufferCompositor::keptContext(PixelBuffer& buffer, QImage::Format format,
                                                                    bool swapped)
{
    const void* base = buffer.baseAddress();
    for (auto& kept : kept_) {
        if (kept && kept->base_ == base && kept->bytesPerRow_ == qsizetype(buffer.bytesPerRow()) &&
            kept->swapped_ == swapped && kept->image_.format() == format && kept->image_.width() == buffer.width() &&
            kept->image_.height() == buffer.height())
            return std::move(kept);
    }
    return nullptr;
}

std::unique_ptr<BitmapContext> CVPixelBufferCompositor::allocBitmapContext(PixelBuffer& buffer,
                                                                           const QColorSpace& colorSpace,
                                                                           BitmapAlphaInfo alphaInfo)
{
    // Nothing is locked when this raises, so there is nothing to undo; the later failures have to
    // unlock first.
    if (buffer.lockBaseAddress(0) != kPixelBufferSuccess)
        throw VMRException(QStringLiteral("Compressor"), QStringLiteral("Unable to lock the pixel buffer"));
    const QImage::Format format = imageFormatFor(buffer.pixelFormat(), alphaInfo);
    if (format == QImage::Format_Invalid) {
        // Nobody would release the context that was not made: unlock before raising.
        buffer.unlockBaseAddress(0);
        throw VMRException(QStringLiteral("Compressor"), QStringLiteral("Unable to allocate a bitmap context for this pixmap"));
    }
    auto* base = static_cast<uint8_t*>(buffer.baseAddress());
    const bool alphaFirst = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied;
    const bool swapped = buffer.pixelFormat() == kPixelFormat32ARGB && alphaFirst;
    std::unique_ptr<BitmapContext> context = keptContext(buffer, format, swapped);
    if (!context) {
        context = std::make_unique<BitmapContext>();
        context->swapped_ = swapped;
        context->base_ = base;
        context->bytesPerRow_ = qsizetype(buffer.bytesPerRow());
        if (swapped) {
            // The scratch image is replaced when size or format changes, say from 1920 x 1080 to
            // 1280 x 720. Swapped contexts hold plain pointers into its pixels, so they would
            // dangle if they outlived it.
            if (scratch_.size() != QSize(buffer.width(), buffer.height()) || scratch_.format() != format) {
                // Kept contexts over the old scratch pixels go with them.
                for (auto& kept : kept_)
                    if (kept && kept->swapped_)
                        kept.reset();
                scratch_ = QImage(buffer.width(), buffer.height(), format);
            }
            context->image_ = QImage(scratch_.bits(), scratch_.width(), scratch_.height(), scratch_.bytesPerLine(), format);
        } else {
            // Wraps the locked memory without a copy, so painting lands in the buffer. QImage is
            // copy-on-write: a second QImage sharing this one while it is drawn on would make the
            // write go to separate memory instead.
            context->image_ = QImage(base, buffer.width(), buffer.height(), qsizetype(buffer.bytesPerRow()), format);
        }
    }
    // QImage comes out null for an empty size, a null address or a failed allocation.
    if (context->image_.isNull()) {
        buffer.unlockBaseAddress(0);
        throw VMRException(QStringLiteral("Compressor"), QStringLiteral("Unable to allocate a bitmap context for this pixmap"));
    }
    // Done for a reused context too: the scratch image may hold another buffer's pixels, and
    // blending needs what this buffer holds now. Rows are copied singly because the two row
    // lengths can differ.
    if (swapped) {
        uint8_t* bits = context->image_.bits();
        for (int y = 0; y < buffer.height(); ++y)
            memcpy(bits + y * context->image_.bytesPerLine(), base + y * buffer.bytesPerRow(), size_t(buffer.width()) * 4);
        swapPixels(bits, buffer.width(), buffer.height(), context->image_.bytesPerLine());
    }
    context->colorSpace_ = colorSpace;
    // This tags the image and converts no pixels; the conversion happens to the source when
    // drawing.
    if (context->image_.colorSpace() != colorSpace)
        context->image_.setColorSpace(colorSpace);
    return context;
}

std::unique_ptr<BitmapContext> CVPixelBufferCompositor::allocBitmapContext(PixelBuffer& buffer, const QColorSpace& colorSpace)
{
    // NoneSkipFirst selects Format_RGB32, so the buffer is treated as opaque.
    return allocBitmapContext(buffer, colorSpace, BitmapAlphaInfo::NoneSkipFirst);
}

std::unique_ptr<BitmapContext> CVPixelBufferCompositor::allocBitmapContext(PixelBuffer& buffer)
{
    return allocBitmapContext(buffer, colorSpace_);
}

// A null context is accepted and just unlocks the buffer.
void CVPixelBufferCompositor::releaseBitmapContext(std::unique_ptr<BitmapContext> context, PixelBuffer& buffer)
{
    if (context && context->swapped_) {
        QImage& image = context->image_;
        // Swaps the scratch pixels themselves, which leaves them unfit for drawing until the next
        // allocBitmapContext() fills them again.
        swapPixels(image.bits(), image.width(), image.height(), image.bytesPerLine());
        auto* base = static_cast<uint8_t*>(buffer.baseAddress());
        if (base)
            for (int y = 0; y < image.height(); ++y)
                memcpy(base + y * buffer.bytesPerRow(), image.constScanLine(y), size_t(image.width()) * 4);
    }
    if (context) {
        // Kept for the next draw into the same buffer; the oldest kept one makes room.
        kept_[nextKept_] = std::move(context);
        // Slots are used in a ring, 7 being followed by 0. Eight buffers drawn in turn are each
        // found again, since the first leaves slot 0 just before the ring returns there; a ninth
        // would push out the first.
        nextKept_ = (nextKept_ + 1) % kKeptContexts;
    }
    // Last, because the write-back needs the address. Kept contexts now point at unlocked memory,
    // and their pixels must not be touched until allocBitmapContext() has locked and matched the
    // buffer again.
    buffer.unlockBaseAddress(0);
}

void CVPixelBufferCompositor::drawImageAtPointIn(BitmapContext& context, const QImage& image, const QPointF& point,
                                                 const QRectF& rect, BitmapDrawMode mode)
{
    drawImageAtPointIn(context.image(), image, point, rect, mode);
}

void CVPixelBufferCompositor::drawImageAtPointIn(QImage& context, const QImage& image, const QPointF& point,
                                                 const QRectF& rect, BitmapDrawMode mode)
{
    QImage source = image;
    if (image.colorSpace().isValid() && colorSpace_.isValid() && image.colorSpace() != colorSpace_)
        source = image.convertedToColorSpace(colorSpace_);
    // y-up to the images' top-down rows.
    const QRectF from(rect.x(), image.height() - rect.y() - rect.height(), rect.width(), rect.height());
    // Example for both flips: a part at y = 10, 30 high, of an image 100 high starts at row 100 -
    // 10 - 30 = 60; put at y = 20 in a context 480 high it starts at row 480 - 20 - 30 = 430.
    const QPointF to(point.x(), context.height() - point.y() - rect.height());
    if (mode == BitmapDrawMode::Replace && copyRows(context, source, to, from))
        return;
    QPainter painter(&context);
    // Replace arrives here when copyRows() declined, for fractional places or differing formats;
    // CompositionMode_Source still overwrites instead of blending.
    painter.setCompositionMode(mode == BitmapDrawMode::Replace ? QPainter::CompositionMode_Source
                                                               : QPainter::CompositionMode_SourceOver);
    painter.drawImage(to, source, from);
}

void CVPixelBufferCompositor::drawFilterResultIntoBuffer(const QImage& outputImage, PixelBuffer& buffer, const QRectF& extent)
{
    std::unique_ptr<BitmapContext> context = allocBitmapContext(buffer);
    // The allocation stays outside the try, as it unlocks by itself when it raises. From here on
    // the buffer is locked, and the catch gives it back before passing the exception on.
    try {
        drawImageAtPointIn(*context, outputImage, QPointF(0, 0), extent);
    } catch (...) {
        releaseBitmapContext(std::move(context), buffer);
        throw;
    }
    releaseBitmapContext(std::move(context), buffer);
}

QImage CVPixelBufferCompositor::imageOfBuffer(PixelBuffer& buffer)
{
    PixelBufferLock lock(buffer, kPixelBufferLockReadOnly);
    if (lock.status() != kPixelBufferSuccess)
        return {};
    const int w = buffer.width(), h = buffer.height();
    const uint8_t* base = lock.data();
    // Format_ARGB32 lies in memory as B G R A on a little-endian machine, so 'BGRA' rows are
    // copied as they are and 'ARGB' pixels are reversed.
    QImage image(w, h, QImage::Format_ARGB32);
    const uint32_t format = buffer.pixelFormat();
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = base + y * buffer.bytesPerRow();
        uint8_t* dst = image.scanLine(y);
        if (format == kPixelFormat32BGRA) {
            memcpy(dst, src, size_t(w) * 4);
        } else if (format == kPixelFormat32ARGB) {
            for (int x = 0; x < w; ++x) {
                dst[4 * x + 0] = src[4 * x + 3];
                dst[4 * x + 1] = src[4 * x + 2];
                dst[4 * x + 2] = src[4 * x + 1];
                dst[4 * x + 3] = src[4 * x + 0];
            }
        } else {
            // Pairs of pixels: '2vuy' Cb Y0 Cr Y1, 'yuvs' Y0 Cb Y1 Cr.
            const bool uyvy = format == kPixelFormat422YpCbCr8;
            // Two pixels share four bytes and one chroma pair. At an odd width the last pair's
            // second pixel has no place in the row: at width 5, x = 4 writes one pixel.
            for (int x = 0; x < w; x += 2) {
                const uint8_t* p = src + 2 * x;
                const int y0 = uyvy ? p[1] : p[0], y1 = uyvy ? p[3] : p[2];
                const int cb = uyvy ? p[0] : p[1], cr = uyvy ? p[2] : p[3];
                yuvToRgb(y0, cb, cr, dst + 4 * x);
                if (x + 1 < w)
                    yuvToRgb(y1, cb, cr, dst + 4 * (x + 1));
            }
        }
    }
    return image;
}

bool CVPixelBufferCompositor::saveCVPixelBuffer(PixelBuffer& buffer, const QString& path)
{
    QString target = path;
    // mid(1) keeps the slash, so "~/a.png" becomes the home path followed by "/a.png".
    if (target.startsWith(QLatin1Char('~')))
        target = QDir::homePath() + target.mid(1);
    const QImage image = imageOfBuffer(buffer);
    if (image.isNull())
        return false;
    // Encoded in memory first, so a failed encoding touches no file.
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG"))
        return false;
    if (!QFileInfo::exists(target))
        NSFileManagerNameForTempFile::ensureDirectoryExists(QFileInfo(target).absolutePath());
    // QSaveFile writes to a temporary file and puts it in place on commit(). Returning before that
    // discards it and leaves an existing file as it was.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
        return false;
    return file.commit();
}
