#pragma once
// The pixel formats that buffers of this library hold, by their four-character codes, and the
// status codes of the buffer and pool calls. Pure functions, thread-safe.

#include <QString>
#include <cstdint>

constexpr uint32_t fourCharCode(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 | uint32_t(uint8_t(c[3]));
}

// 4:2:2 Y'CbCr, bytes Cb Y0 Cr Y1 (UYVY).
inline constexpr uint32_t kPixelFormat422YpCbCr8 = fourCharCode("2vuy");
// 4:2:2 Y'CbCr, bytes Y0 Cb Y1 Cr (YUY2).
inline constexpr uint32_t kPixelFormat422YpCbCr8_yuvs = fourCharCode("yuvs");
// 32 bits, bytes B G R A.
inline constexpr uint32_t kPixelFormat32BGRA = fourCharCode("BGRA");
// 32 bits, bytes A R G B; its code is the number 32, not a four-character code.
inline constexpr uint32_t kPixelFormat32ARGB = 0x00000020;

// Status codes (0 is success); the numbers stay as they are, since log lines print them.
enum PixelBufferStatus : int {
    kPixelBufferSuccess = 0,
    kPixelBufferError = -6660,
    kPixelBufferInvalidArgument = -6661,
    kPixelBufferAllocationFailed = -6662,
    kPixelBufferInvalidDisplay = -6670,
    kPixelBufferDisplayLinkAlreadyRunning = -6671,
    kPixelBufferInvalidPixelFormat = -6680,
    kPixelBufferInvalidSize = -6681,
    kPixelBufferWouldExceedAllocationThreshold = -6689,
    kPixelBufferPoolAllocationFailed = -6690,
};

namespace PixelFormats {
bool isKnown(uint32_t format);
// Bits of one pixel (16 for the 4:2:2 formats, 32 for the others); 0 for an unknown format.
int bitsPerPixel(uint32_t format);
// Bytes of a row of that many pixels before alignment (4:2:2 rows hold whole pixel pairs).
qsizetype packedBytesPerRow(uint32_t format, int width);
// "2vuy", "BGRA", ... ; the number for codes that are not printable.
QString name(uint32_t format);
} // namespace PixelFormats
