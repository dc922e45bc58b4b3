#pragma once
// Pixel conversion and scaling between our pixel formats (libswscale), and an image buffer with
// aligned rows to convert into. Both are set up once; converting allocates nothing.
//
// YUV formats are taken and produced as limited range with the converter's matrix (BT.709
// unless told otherwise); RGB formats are full range.
//
// Thread-safety: an object is used by one thread at a time.

#include "CodecTypes.h"

#include <memory>

namespace codec::av {
class ScaleContext;
}

// An image in one of our pixel formats, owning its memory: rows aligned to kRowAlignment bytes,
// planes laid out contiguously as codec::planesOf() describes.
class ImageBuffer {
public:
    ImageBuffer() = default;
    ImageBuffer(codec::PixelFormat format, int width, int height, int alignment = codec::kRowAlignment);

    codec::PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return stride_; }
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    qsizetype byteCount() const { return bytes_; }
    bool isNull() const { return !data_; }
    codec::PixelPlanes planes() { return codec::planesOf(format_, data(), stride_, height_); }
    codec::ConstPixelPlanes planes() const { return codec::planesOf(format_, data(), stride_, height_); }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    codec::PixelFormat format_ = codec::PixelFormat::BGRA;
    int width_ = 0, height_ = 0, stride_ = 0;
    qsizetype bytes_ = 0;
    std::unique_ptr<uint8_t, Free> data_;
};

class PixelConverter {
public:
    // Throws "InvalidArgument" for a size that is not positive, "PixelConverter" when libswscale
    // refuses the pair.
    PixelConverter(codec::PixelFormat srcFormat, int srcWidth, int srcHeight, codec::PixelFormat dstFormat,
                   int dstWidth, int dstHeight, codec::YCbCrMatrix matrix = codec::YCbCrMatrix::BT709);
    PixelConverter(codec::PixelFormat srcFormat, codec::PixelFormat dstFormat, int width, int height)
        : PixelConverter(srcFormat, width, height, dstFormat, width, height)
    {
    }
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    void convert(const codec::ConstPixelPlanes& src, const codec::PixelPlanes& dst) const;
    // Contiguous images (see codec::planesOf).
    void convert(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride) const;
    void convert(const ImageBuffer& src, ImageBuffer& dst) const { convert(src.planes(), dst.planes()); }

    codec::PixelFormat sourceFormat() const { return srcFormat_; }
    codec::PixelFormat destinationFormat() const { return dstFormat_; }

private:
    codec::PixelFormat srcFormat_, dstFormat_;
    int srcHeight_, dstHeight_;
    std::unique_ptr<codec::av::ScaleContext> ctx_;
};
