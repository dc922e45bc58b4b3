/*
 * Converts between a block of pixels in a frame buffer and a packed byte image of it. forRect()
 * fixes position, extent and byte count, and copyOut() and placeIn() walk the rows in the same
 * order, one packing, the other unpacking. Neither of them checks bounds, so fits() has to answer
 * true first, for the same kind of rows.
 */
#include "RectangleImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Truncates toward zero into an int, saturating, so that huge or broken values stay comparable.
int64_t wholePixels(double v)
{
    // Clamping would let a NaN through, and converting that to an integer is undefined.
    if (!std::isfinite(v))
        return 0;
    const double t = std::trunc(v);
    return int64_t(std::clamp(t, -double(std::numeric_limits<int32_t>::max()), double(std::numeric_limits<int32_t>::max())));
}

} // namespace

RectangleImage RectangleImage::forRect(const QRectF& rect, int32_t offsetX, int32_t offsetY, bool yuv)
{
    RectangleImage r;
    const int64_t x = std::max<int64_t>(0, wholePixels(double(offsetX) + rect.x()));
    const int64_t y = std::max<int64_t>(0, wholePixels(double(offsetY) + rect.y()));
    const int64_t w = wholePixels(rect.width());
    const int64_t h = wholePixels(rect.height());
    // A quarter of the int range leaves room for the int arithmetic done later, such as 2 * pairs
    // and 4 * i.
    const int64_t big = std::numeric_limits<int32_t>::max() / 4;
    r.x0 = int(std::min(x, big));
    r.y0 = int(std::min(y, big));
    r.w = int(std::clamp<int64_t>(w, -1, big));
    r.h = int(std::clamp<int64_t>(h, -1, big));
    if (r.empty())
        return r;
    if (yuv) {
        r.pairs = (r.w + 1) / 2;
        // Luma for every row plus one chroma row for each two, rounded up: w = 5 and h = 3 give
        // pairs = 3 and 6 * 3 + 6 * 2 = 30 bytes.
        r.size = size_t(2 * r.pairs) * size_t(r.h) + size_t(2 * r.pairs) * size_t((r.h + 1) / 2);
    } else {
        r.size = size_t(4) * size_t(r.w) * size_t(r.h);
    }
    return r;
}

bool RectangleImage::fits(int bufferWidth, int bufferHeight, bool yuv) const
{
    if (empty())
        return true;
    if (w > bufferWidth || h > bufferHeight || int64_t(x0) + w > bufferWidth || int64_t(y0) + h > bufferHeight)
        return false;
    // An odd width is stored as whole pairs and can reach one pixel further: x0 = 4 and w = 5 pass
    // the test above in a buffer 9 wide, but need 4 + 6 = 10.
    return !yuv || int64_t(firstPixel(true)) + 2 * int64_t(pairs) <= bufferWidth;
}

void RectangleImage::copyOut(const PixelRows& rows, uint8_t* out) const
{
    if (!rows.yuv) {
        const size_t n = size_t(4) * size_t(w);
        for (int j = 0; j < h; ++j, out += n)
            std::memcpy(out, rows.line(y0 + j) + size_t(4) * size_t(x0), n);
        return;
    }
    const size_t start = size_t(firstPixel(true)) * 2;
    const size_t n = size_t(2) * size_t(pairs);
    for (int j = 0; j < h; j += 2) {
        const uint8_t* lo = rows.line(y0 + j) + start;
        const bool single = j + 1 >= h;
        const uint8_t* up = single ? lo : rows.line(y0 + j + 1) + start;
        uint8_t* chroma = out;
        for (int i = 0; i < pairs; ++i) {
            // Halving before adding keeps the sum within a byte (at most 127 + 127 = 254) but
            // drops the low bits, so 101 and 101 give 100.
            chroma[2 * i] = uint8_t((lo[4 * i] >> 1) + (up[4 * i] >> 1));
            chroma[2 * i + 1] = uint8_t((lo[4 * i + 2] >> 1) + (up[4 * i + 2] >> 1));
        }
        out += n;
        for (int i = 0; i < pairs; ++i) {
            out[2 * i] = lo[4 * i + 1];
            out[2 * i + 1] = lo[4 * i + 3];
        }
        out += n;
        if (single)
            break;
        for (int i = 0; i < pairs; ++i) {
            out[2 * i] = up[4 * i + 1];
            out[2 * i + 1] = up[4 * i + 3];
        }
        out += n;
    }
}

void RectangleImage::placeIn(const PixelRows& rows, const uint8_t* image) const
{
    if (!rows.yuv) {
        const size_t n = size_t(4) * size_t(w);
        for (int j = 0; j < h; ++j, image += n)
            std::memcpy(rows.line(y0 + j) + size_t(4) * size_t(x0), image, n);
        return;
    }
    const size_t start = size_t(firstPixel(true)) * 2;
    const size_t n = size_t(2) * size_t(pairs);
    for (int j = 0; j < h; j += 2) {
        // Both rows of the pair take this one chroma row, so luma comes back exactly but chroma
        // only as the average.
        const uint8_t* chroma = image;
        image += n;
        for (int k = 0; k < 2 && j + k < h; ++k) {
            uint8_t* dst = rows.line(y0 + j + k) + start;
            for (int i = 0; i < pairs; ++i) {
                dst[4 * i] = chroma[2 * i];
                dst[4 * i + 1] = image[2 * i];
                dst[4 * i + 2] = chroma[2 * i + 1];
                dst[4 * i + 3] = image[2 * i + 1];
            }
            image += n;
        }
    }
}
