#pragma once
// The stored form of one changed rectangle of a frame (one block of the bulk file before LZF):
// 32-bit RGB rows from the bottom row up; 4:2:2 frames as pairs of rows, each pair giving its
// averaged chroma, then the lower row's luma, then the upper row's (4:2:0 storage). Both
// directions check the rectangle against the pixel buffer, so a damaged record can never read or
// write outside it.

#include <QRectF>
#include <cstddef>
#include <cstdint>

// A pixel buffer's memory as the rectangle code sees it: rows counted from the bottom.
struct PixelRows {
    uint8_t* base = nullptr;
    long bytesPerRow = 0;
    int width = 0;
    int height = 0;
    bool yuv = false;

    uint8_t* line(int fromBottom) const { return base + long(height - 1 - fromBottom) * bytesPerRow; }
};

struct RectangleImage {
    int x0 = 0;     // left pixel (for 4:2:2 the even pixel at or left of it is the first one stored)
    int y0 = 0;     // bottom row, counted from the bottom
    int w = 0;
    int h = 0;
    int pairs = 0;  // 4:2:2: pixel pairs per row
    size_t size = 0;

    // The rectangle moved by the offsets, in whole pixels (negative positions clamp to 0).
    static RectangleImage forRect(const QRectF& rect, int32_t offsetX, int32_t offsetY, bool yuv);
    bool empty() const { return w <= 0 || h <= 0; }
    // Lies inside a buffer of that size (including the even left edge of 4:2:2 rows).
    bool fits(int bufferWidth, int bufferHeight, bool yuv) const;
    int firstPixel(bool yuv) const { return yuv ? (x0 & ~1) : x0; }

    // Builds the image at out (room for size bytes). The rectangle must fit.
    void copyOut(const PixelRows& rows, uint8_t* out) const;
    // Places an image of exactly size bytes into the rows. The rectangle must fit.
    void placeIn(const PixelRows& rows, const uint8_t* image) const;
};
