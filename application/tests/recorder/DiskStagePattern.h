#pragma once
// The test picture of the disk-stage crash tests: frame n shows a fixed background, a counter
// strip (the bottom 8 rows hold n's bytes) and a band that moves up by 3 rows a frame. Both the
// recording child and the test that checks its files compute it.

#include <QRectF>
#include <cstdint>
#include <vector>

namespace diskstagepattern {

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kKeyframeEvery = 30;

inline int bandOf(int n)
{
    return 8 + (n * 3) % (kHeight - 12);
}

// Byte x of row `row` (counted from the bottom) of frame n, 32-bit pixels.
inline uint8_t byteAt(int n, int x, int row)
{
    if (row < 8)
        return uint8_t((n >> (8 * (x % 4))) ^ (x / 4) ^ row);
    const int b = bandOf(n);
    if (row >= b && row < b + 4)
        return uint8_t(n * 7 + x);
    return uint8_t((x / 16 + row / 8) * 5);
}

// The changed rectangles of frame n: everything for a keyframe, else the counter strip, the new
// band and the old one.
inline std::vector<QRectF> dirtyRectsOf(int n)
{
    if (n % kKeyframeEvery == 1 || n == 1)
        return {QRectF(0, 0, kWidth, kHeight)};
    return {QRectF(0, 0, kWidth, 8), QRectF(0, bandOf(n), kWidth, 4), QRectF(0, bandOf(n - 1), kWidth, 4)};
}

// The picture of the recordings that are resumed into a movie: 16 columns of 20 pixels, full
// height, column c white when bit c of the frame number is set and black otherwise, so that the
// number survives lossy encoding and either row order. A delta changes the columns whose bit
// changed.
namespace counted {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kColumns = 16;
constexpr int kColumnWidth = kWidth / kColumns;
constexpr int kKeyframeEvery = 30;

inline bool keyframe(int n)
{
    return n % kKeyframeEvery == 1;
}

inline uint8_t grey(int n, int x)
{
    return ((n >> (x / kColumnWidth)) & 1) ? 0xFF : 0x00;
}

inline std::vector<QRectF> dirtyRectsOf(int n)
{
    if (keyframe(n))
        return {QRectF(0, 0, kWidth, kHeight)};
    std::vector<QRectF> rects;
    for (int c = 0; c < kColumns; ++c)
        if (((n ^ (n - 1)) >> c) & 1)
            rects.emplace_back(c * kColumnWidth, 0, kColumnWidth, kHeight);
    return rects;
}

// The frame number shown by a decoded grey picture (one byte a pixel), read across its middle row.
inline int numberIn(const uint8_t* grey, int width, int height)
{
    int n = 0;
    const uint8_t* row = grey + (height / 2) * width;
    for (int c = 0; c < kColumns; ++c)
        if (row[c * (width / kColumns) + width / kColumns / 2] > 128)
            n |= 1 << c;
    return n;
}

} // namespace counted

} // namespace diskstagepattern
