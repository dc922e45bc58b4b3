/*
 * Answers what a pixel format code means for memory: bits per pixel, row bytes before alignment,
 * and a printable name. bitsPerPixel() is the one table; isKnown() and packedBytesPerRow() both go
 * through it.
 */
#include "PixelFormats.h"

namespace PixelFormats {

bool isKnown(uint32_t format) { return bitsPerPixel(format) != 0; }

int bitsPerPixel(uint32_t format)
{
    switch (format) {
    case kPixelFormat422YpCbCr8:
    case kPixelFormat422YpCbCr8_yuvs:
        return 16;
    case kPixelFormat32BGRA:
    case kPixelFormat32ARGB:
        return 32;
    default:
        return 0;
    }
}

qsizetype packedBytesPerRow(uint32_t format, int width)
{
    if (width <= 0)
        return 0;
    switch (bitsPerPixel(format)) {
    case 16:
        // Rounds up to whole pairs: width 1921 gives 961 pairs, 3844 bytes.
        return qsizetype((width + 1) / 2) * 4;
    case 32:
        return qsizetype(width) * 4;
    default:
        return 0;
    }
}

QString name(uint32_t format)
{
    char c[4] = {char(format >> 24), char(format >> 16), char(format >> 8), char(format)};
    for (char ch : c)
        if (ch < 0x20 || ch > 0x7e)
            return QString::number(format);
    return QString::fromLatin1(c, 4);
}

} // namespace PixelFormats
