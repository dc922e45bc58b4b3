/*
 * Allocates zeroed, aligned picture memory and converts pictures between pixel formats and sizes
 * through libswscale. A converter fixes its formats, sizes and matrix at construction, and later
 * conversions reuse that one scaling context, so changing any of them takes a new converter.
 * Contiguous images are first split into planes, then take the same path as planar input.
 */
#include "PixelConverter.h"

#include "AVSupport.h"
#include "VMRException.h"

#include <cstdlib>
#include <cstring>

void ImageBuffer::Free::operator()(uint8_t* p) const
{
    std::free(p);
}

ImageBuffer::ImageBuffer(codec::PixelFormat format, int width, int height, int alignment)
    : format_(format), width_(width), height_(height)
{
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("Bad image size %dx%d", width, height));
    if (alignment < 1)
        alignment = 1;
    // Chroma rows of planar images start aligned too when the luma stride is twice the alignment.
    const int rowAlign = format == codec::PixelFormat::YUV420P ? alignment * 2 : alignment;
    stride_ = codec::minimumStride(format, width, rowAlign);
    bytes_ = codec::imageByteCount(format, stride_, height);
    const size_t align = size_t(alignment < 16 ? 16 : alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 16 become 112. byteCount() still reports the unrounded 100.
    const size_t size = (size_t(bytes_) + align - 1) / align * align;
    data_.reset(static_cast<uint8_t*>(std::aligned_alloc(align, size)));
    if (!data_)
        throw VMRException(QStringLiteral("OutOfMemory"),
                           stringWithFormat("Cannot allocate %ld bytes for a %dx%d image", long(size), width, height));
    std::memset(data_.get(), 0, size);
}

PixelConverter::PixelConverter(codec::PixelFormat srcFormat, int srcWidth, int srcHeight, codec::PixelFormat dstFormat,
                               int dstWidth, int dstHeight, codec::YCbCrMatrix matrix)
    : srcFormat_(srcFormat), dstFormat_(dstFormat), srcHeight_(srcHeight), dstHeight_(dstHeight),
      ctx_(std::make_unique<codec::av::ScaleContext>())
{
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("Bad conversion size %dx%d -> %dx%d", srcWidth, srcHeight, dstWidth,
                                            dstHeight));
    codec::av::initialise();
    // Both sides get the same colour spec, so going from one YUV format to another keeps the
    // matrix.
    const codec::av::ColorSpec color = codec::av::ColorSpec::limited(matrix);
    ctx_->configure(codec::av::toAVPixelFormat(srcFormat), srcWidth, srcHeight, color,
                    codec::av::toAVPixelFormat(dstFormat), dstWidth, dstHeight, color);
}

// Defined here because the header only forward-declares ScaleContext, and unique_ptr needs the
// complete type to delete it.
PixelConverter::~PixelConverter() = default;

void PixelConverter::convert(const codec::ConstPixelPlanes& src, const codec::PixelPlanes& dst) const
{
    ctx_->scale(src.data, src.stride, dst.data, dst.stride);
}

void PixelConverter::convert(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride) const
{
    // Plane positions follow from the heights given at construction, so both buffers must hold
    // that many rows at the strides passed in.
    convert(codec::planesOf(srcFormat_, src, srcStride, srcHeight_), codec::planesOf(dstFormat_, dst, dstStride, dstHeight_));
}
