#include "AVSupport.h"

#include "VMRException.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace codec::av {

namespace {

thread_local char tlsLastLine[512];

void logCallback(void* avcl, int level, const char* fmt, va_list vl)
{
    if (level <= AV_LOG_WARNING) {
        va_list copy;
        va_copy(copy, vl);
        // The component's name without libav's "[name @ 0x...]" prefix: addresses are noise in
        // a message for people.
        char line[sizeof tlsLastLine];
        size_t n = 0;
        const AVClass* cls = avcl ? *static_cast<AVClass**>(avcl) : nullptr;
        if (cls && cls->item_name)
            n = size_t(snprintf(line, sizeof line, "%s: ", cls->item_name(avcl)));
        if (n >= sizeof line)
            n = 0;
        vsnprintf(line + n, sizeof line - n, fmt, copy);
        va_end(copy);
        n = strlen(line);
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
    QString text = stringWithFormat("%@ failed: %@", what, errorText(err));
    const QString line = lastLogLine();
    if (!line.isEmpty())
        text += stringWithFormat(" (%@)", line);
    return text;
}

void raise(const QString& name, const QString& what, int err)
{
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
    throw VMRException(QStringLiteral("InvalidArgument"),
                       stringWithFormat("Unknown pixel format '%@'", fourCCString(FourCC(format))));
}

namespace {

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
    src = plainTwin(src, srcColor);
    dst = plainTwin(dst, dstColor);
    if (ctx_ && src == src_ && dst == dst_ && srcWidth == sw_ && srcHeight == sh_ && dstWidth == dw_
        && dstHeight == dh_ && srcColor == sc_ && dstColor == dc_)
        return;
    sws_freeContext(ctx_);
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

void ScaleContext::scale(const uint8_t* const src[], const int srcStride[], uint8_t* const dst[],
                         const int dstStride[]) const
{
    sws_scale(ctx_, src, srcStride, 0, sh_, dst, dstStride);
}

} // namespace codec::av
