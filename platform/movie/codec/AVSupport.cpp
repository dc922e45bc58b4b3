/*
 * Turns libav's C-style logs, error codes and scaler into per-thread messages, exceptions and a
 * cached conversion object. The log callback stores a line in thread-local storage, failureText
 * joins it to the error code's text, and raise throws the result and then empties the store.
 * ScaleContext must be configured before scale is called, because its plane checks and row sizes
 * come from the stored formats and sizes. Scaling then runs in two slices, the first straight from
 * the caller's memory and the last from a padded copy.
 */
#include "AVSupport.h"

#include "VMRException.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace codec::av {

namespace {

// One buffer per thread, so the callback can write it without a lock or an allocation. An empty
// string means there is nothing to quote.
thread_local char tlsLastLine[512];

// Runs on whichever thread libav logs from. Lower levels are more severe, so the first test keeps
// warnings and errors while the second prints errors alone.
void logCallback(void* avcl, int level, const char* fmt, va_list vl)
{
    if (level <= AV_LOG_WARNING) {
        va_list copy;
        // Formatting consumes a va_list, and vl may still be needed by the default callback below,
        // so the text is built from a copy.
        va_copy(copy, vl);
        // The component's name without libav's "[name @ 0x...]" prefix: addresses are noise in
        // a message for people.
        char line[sizeof tlsLastLine];
        size_t n = 0;
        const AVClass* cls = avcl ? *static_cast<AVClass**>(avcl) : nullptr;
        if (cls && cls->item_name)
            n = size_t(snprintf(line, sizeof line, "%s: ", cls->item_name(avcl)));
        // snprintf returns the length it wanted, not what it wrote. A name too long for the buffer
        // is dropped, otherwise the next write would start past the end and its remaining size
        // would wrap around.
        if (n >= sizeof line)
            n = 0;
        vsnprintf(line + n, sizeof line - n, fmt, copy);
        va_end(copy);
        n = strlen(line);
        // Trailing line ends would break up the exception text. A message that is blank after
        // trimming leaves the previously remembered line in place.
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
            line[--n] = '\0';
        if (n > 0)
            memcpy(tlsLastLine, line, n + 1);
    }
    if (level <= AV_LOG_ERROR)
        av_log_default_callback(avcl, level, fmt, vl);
}

} // namespace

void initialise()
{
    static std::once_flag once;
    // The callback and level are process-wide libav settings, so they are installed once even when
    // several threads arrive together.
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(logCallback);
    });
}

QString errorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

void clearLastLogLine()
{
    tlsLastLine[0] = '\0';
}

QString lastLogLine()
{
    return QString::fromUtf8(tlsLastLine);
}

QString failureText(const QString& what, int err)
{
    // Reads the remembered line without clearing it, so a caller that uses this directly and
    // carries on should call clearLastLogLine itself.
    QString text = stringWithFormat("%@ failed: %@", what, errorText(err));
    const QString line = lastLogLine();
    if (!line.isEmpty())
        text += stringWithFormat(" (%@)", line);
    return text;
}

void raise(const QString& name, const QString& what, int err)
{
    // The text has to be built before the line is cleared, or the exception would lose libav's
    // explanation. The numeric code travels along under "AVError".
    const QString text = failureText(what, err);
    clearLastLogLine();
    throw VMRException(name, text, {{QStringLiteral("AVError"), err}});
}

AVPixelFormat toAVPixelFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::UYVY422:
        return AV_PIX_FMT_UYVY422;
    case PixelFormat::YUYV422:
        return AV_PIX_FMT_YUYV422;
    case PixelFormat::BGRA:
        return AV_PIX_FMT_BGRA;
    case PixelFormat::ARGB:
        return AV_PIX_FMT_ARGB;
    case PixelFormat::RGBA:
        return AV_PIX_FMT_RGBA;
    case PixelFormat::YUV420P:
        return AV_PIX_FMT_YUV420P;
    }
    // Reached for a value outside the enumerators above, such as a number cast to PixelFormat. The
    // message shows it as a four-character code.
    throw VMRException(QStringLiteral("InvalidArgument"),
                       stringWithFormat("Unknown pixel format '%@'", fourCCString(FourCC(format))));
}

namespace {

// Replaces a "yuvj" format by the plain one with the same memory layout and moves its meaning into
// color, overriding the range the caller gave. Other formats leave color untouched.
AVPixelFormat plainTwin(AVPixelFormat f, ColorSpec& color)
{
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        color.fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        color.fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        color.fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        color.fullRange = true;
        return AV_PIX_FMT_YUV440P;
    default:
        return f;
    }
}

} // namespace

ScaleContext::~ScaleContext()
{
    sws_freeContext(ctx_);
}

void ScaleContext::configure(AVPixelFormat src, int srcWidth, int srcHeight, ColorSpec srcColor, AVPixelFormat dst,
                             int dstWidth, int dstHeight, ColorSpec dstColor)
{
    // Normalising comes before the comparison, so that a "yuvj" source and its plain full-range
    // twin count as the same configuration and do not cause a rebuild.
    src = plainTwin(src, srcColor);
    dst = plainTwin(dst, dstColor);
    if (ctx_ && src == src_ && dst == dst_ && srcWidth == sw_ && srcHeight == sh_ && dstWidth == dw_
        && dstHeight == dh_ && srcColor == sc_ && dstColor == dc_)
        return;
    sws_freeContext(ctx_);
    // Cleared at once so that a failure below leaves the object unconfigured and not holding a
    // freed pointer. The old sizes remain, but the null context makes the next call rebuild.
    ctx_ = nullptr;
    // Accurate rounding keeps format shuffles and 8-bit round trips exact; bilinear is plenty
    // for thumbnails and leaves same-size conversions untouched.
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    ctx_ = sws_getContext(srcWidth, srcHeight, src, dstWidth, dstHeight, dst, flags, nullptr, nullptr, nullptr);
    if (!ctx_)
        throw VMRException(QStringLiteral("PixelConverter"),
                           stringWithFormat("Cannot convert %s %dx%d to %s %dx%d", av_get_pix_fmt_name(src), srcWidth,
                                            srcHeight, av_get_pix_fmt_name(dst), dstWidth, dstHeight));
    const int* srcTable = sws_getCoefficients(srcColor.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    const int* dstTable = sws_getCoefficients(dstColor.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // The last three arguments are brightness, contrast and saturation in 16.16 fixed point: 0 and
    // 1 << 16 (1.0) leave the picture neutral.
    sws_setColorspaceDetails(ctx_, srcTable, srcColor.fullRange ? 1 : 0, dstTable, dstColor.fullRange ? 1 : 0, 0,
                             1 << 16, 1 << 16);
    src_ = src;
    dst_ = dst;
    sw_ = srcWidth;
    sh_ = srcHeight;
    dw_ = dstWidth;
    dh_ = dstHeight;
    sc_ = srcColor;
    dc_ = dstColor;
}

int ScaleContext::sourcePlanes() const
{
    // The plane count is a negative error code for an unknown format, including the initial
    // AV_PIX_FMT_NONE, and becomes 0 here.
    return std::max(0, av_pix_fmt_count_planes(src_));
}

int ScaleContext::sourceRowBytes(int plane) const
{
    return plane < sourcePlanes() ? std::max(0, av_image_get_linesize(src_, sw_, plane)) : 0;
}

int ScaleContext::destinationPlanes() const
{
    return std::max(0, av_pix_fmt_count_planes(dst_));
}

int ScaleContext::destinationRowBytes(int plane) const
{
    return plane < destinationPlanes() ? std::max(0, av_image_get_linesize(dst_, dw_, plane)) : 0;
}

namespace {
// Throws for the first plane that is null or has too short a stride. Since row sizes are never
// negative, bottom-up images with negative strides are refused too.
void checkPlanes(const char* which, AVPixelFormat format, int width, int height, int planes,
                 const std::function<int(int)>& rowBytes, const void* const data[], const int stride[])
{
    for (int i = 0; i < planes; ++i) {
        if (data[i] && stride[i] >= rowBytes(i))
            continue;
        const QString has = data[i] ? stringWithFormat("rows of %d bytes", stride[i]) : QStringLiteral("no pixels");
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("A %dx%d %s %s image needs plane %d with rows of %d bytes or more, not %@",
                                            width, height, av_get_pix_fmt_name(format), which, i, rowBytes(i), has));
    }
}
} // namespace

void ScaleContext::checkSource(const uint8_t* const src[], const int srcStride[]) const
{
    checkPlanes("source", src_, sw_, sh_, std::min(sourcePlanes(), 4), [this](int i) { return sourceRowBytes(i); },
                reinterpret_cast<const void* const*>(src), srcStride);
}

void ScaleContext::scale(const uint8_t* const src[], const int srcStride[], uint8_t* const dst[],
                         const int dstStride[]) const
{
    checkSource(src, srcStride);
    checkPlanes("destination", dst_, dw_, dh_, std::min(destinationPlanes(), 4),
                [this](int i) { return destinationRowBytes(i); }, reinterpret_cast<const void* const*>(dst), dstStride);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src_);
    const int planes = std::min(sourcePlanes(), 4);
    // The copied rows start on an even row, where every chroma row of a 4:2:0 source starts.
    const int first = std::max(0, (sh_ - kCopiedTailRows) & ~1);
    // Slices must reach libswscale from top to bottom on the same context. Reading slightly past
    // this slice lands in the source's own last rows. An image of three rows or fewer has first ==
    // 0 and goes wholly through the copy.
    if (first > 0)
        sws_scale(ctx_, src, srcStride, 0, first, dst, dstStride);
    // Each plane's rows from the first copied row to the end, with a padded stride and padding
    // after them (libavcodec's own input padding is 64 bytes).
    constexpr int kPadding = 64;
    const uint8_t* tailPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int tailStrides[4] = {0, 0, 0, 0};
    size_t at[4] = {0, 0, 0, 0};
    int rows[4] = {0, 0, 0, 0}, from[4] = {0, 0, 0, 0};
    size_t total = 0;
    for (int i = 0; i < planes; ++i) {
        // Only planes 1 and 2 can hold vertically subsampled chroma; luma and alpha have full
        // height.
        const int shift = (i == 1 || i == 2) ? desc->log2_chroma_h : 0;
        from[i] = first >> shift;
        // The double negation rounds up, so an odd height keeps its last chroma row. With sh_ = 5
        // in 4:2:0, first is 2: luma copies 5 - 2 = 3 rows, chroma starts at row 1 and copies 3 -
        // 1 = 2.
        rows[i] = -((-sh_) >> shift) - from[i];
        // Rounds up to a multiple of 64: a 100 pixel BGRA row of 400 bytes gets a stride of 448.
        // The extra 64 bytes added to total keep padding behind a plane whose rows already fill
        // their stride.
        tailStrides[i] = (sourceRowBytes(i) + kPadding - 1) / kPadding * kPadding;
        at[i] = total;
        total += size_t(tailStrides[i]) * size_t(std::max(rows[i], 0)) + kPadding;
    }
    // Zero-filling makes the padding defined bytes. The vector keeps its capacity between calls,
    // so repeated frames of one size do not allocate again.
    tail_.assign(total, 0);
    for (int i = 0; i < planes; ++i) {
        uint8_t* to = tail_.data() + at[i];
        for (int r = 0; r < rows[i]; ++r)
            std::memcpy(to + ptrdiff_t(r) * tailStrides[i], src[i] + ptrdiff_t(from[i] + r) * srcStride[i],
                        size_t(sourceRowBytes(i)));
        tailPlanes[i] = to;
    }
    // What is not a plane of pixels (a palette) is passed on as it is.
    for (int i = planes; i < 4; ++i) {
        tailPlanes[i] = src[i];
        tailStrides[i] = srcStride[i];
    }
    // Source pointers start at the slice itself, while dst still points at the top of the whole
    // image; libswscale finds the output rows from the slice position.
    sws_scale(ctx_, tailPlanes, tailStrides, first, sh_ - first, dst, dstStride);
}

} // namespace codec::av
