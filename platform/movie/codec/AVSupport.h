#pragma once
// Glue between the codec layer and libavcodec/libswscale: error texts, pixel-format mapping and a
// reusable scaling context. Included by the codec layer's own .cpp files only; callers of the
// layer never see libav headers.

#include "CodecTypes.h"

#include <QString>

#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace codec::av {

// Quiets libav's own console output (only errors reach stderr) and keeps, per thread, the last
// warning or error line it logged so that exceptions can carry it. Safe to call repeatedly.
void initialise();

// av_strerror text of an error code.
QString errorText(int err);
// "<what> failed: <av_strerror text>" plus the last line libav logged on this thread, if any.
QString failureText(const QString& what, int err);
[[noreturn]] void raise(const QString& name, const QString& what, int err);
// Forgets the remembered log line, so that a later failure does not quote an older one.
void clearLastLogLine();
QString lastLogLine();

AVPixelFormat toAVPixelFormat(PixelFormat format);

// How Y'CbCr samples relate to RGB. Our own YUV buffers are BT.709 limited range, JPEG is
// BT.601 full range.
struct ColorSpec {
    bool bt709 = true;
    bool fullRange = false;
    bool operator==(const ColorSpec&) const = default;
    // Limited range in that matrix.
    static ColorSpec limited(YCbCrMatrix m) { return {m == YCbCrMatrix::BT709, false}; }
};

// One libswscale context, rebuilt only when the formats or sizes change; all buffers belong to the
// caller. Not thread-safe: one thread uses one context.
//
// libswscale's converters read a little past the last pixel of a source image (ARGB to RGB24
// starts each pixel a byte in and so reads the byte after the last one; the vector routines read
// whole blocks): it assumes the padding its own frames carry. Our sources need none: the last
// rows are converted from a padded copy, so a source that ends where its memory ends is safe.
class ScaleContext {
public:
    ScaleContext() = default;
    ~ScaleContext();
    ScaleContext(const ScaleContext&) = delete;
    ScaleContext& operator=(const ScaleContext&) = delete;

    // The deprecated full-range "yuvj" formats are accepted and treated as their plain twins with
    // full range.
    void configure(AVPixelFormat src, int srcWidth, int srcHeight, ColorSpec srcColor, AVPixelFormat dst,
                   int dstWidth, int dstHeight, ColorSpec dstColor);
    // src: the planes of the whole source image as configured; dst: those of the whole
    // destination image. Throws "InvalidArgument" (see checkSource) for planes that cannot hold
    // the images configured, before anything is read or written.
    void scale(const uint8_t* const src[], const int srcStride[], uint8_t* const dst[], const int dstStride[]) const;
    // Throws "InvalidArgument" unless every plane of the source format is there with rows of at
    // least the configured width's bytes.
    void checkSource(const uint8_t* const src[], const int srcStride[]) const;
    bool isConfigured() const { return ctx_ != nullptr; }
    // Bytes of the meaningful part of a source row in a plane (0 for a plane the format lacks).
    int sourceRowBytes(int plane) const;
    int sourcePlanes() const;
    int destinationRowBytes(int plane) const;
    int destinationPlanes() const;
    // Rows of the source converted from the padded copy.
    static constexpr int kCopiedTailRows = 2;

private:
    SwsContext* ctx_ = nullptr;
    mutable std::vector<uint8_t> tail_; // the padded copy of the source's last rows
    AVPixelFormat src_ = AV_PIX_FMT_NONE, dst_ = AV_PIX_FMT_NONE;
    int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
    ColorSpec sc_, dc_;
};

} // namespace codec::av
