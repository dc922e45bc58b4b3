// The grabber's conversion of RGB rows to 4:2:2 on the processor, against the BT.601 limited-range
// weights its 4:2:2 program uses, worked out in doubles; and the preview's conversion back, against
// the preview program's weights.
#include "YpCbCr422Conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The largest distance of a code value from the exact value (0.5 is correct rounding), and where.
double worstDistance(const std::vector<uint8_t>& bgra, ptrdiff_t inRow, const std::vector<uint8_t>& out, ptrdiff_t outRow,
                     int texels, int rows, std::string* where)
{
    double worst = 0;
    for (int y = 0; y < rows; ++y)
        for (int t = 0; t < texels; ++t) {
            const uint8_t* p = bgra.data() + y * inRow + t * 8;
            double Y[2], cb = 128, cr = 128;
            for (int i = 0; i < 2; ++i) {
                const double B = p[4 * i], G = p[4 * i + 1], R = p[4 * i + 2];
                Y[i] = 0.25679 * R + 0.50413 * G + 0.09791 * B + 16;
                cb += (-0.1482 * R - 0.2910 * G + 0.43921 * B) / 2;
                cr += (0.43921 * R - 0.3678 * G - 0.0712 * B) / 2;
            }
            const double want[4] = {cb, Y[0], cr, Y[1]}; // Cb Y0 Cr Y1
            const uint8_t* q = out.data() + y * outRow + t * 4;
            for (int k = 0; k < 4; ++k) {
                const double d = std::abs(q[k] - want[k]);
                if (d > worst) {
                    worst = d;
                    *where = "texel " + std::to_string(t) + " row " + std::to_string(y) + " byte " + std::to_string(k) +
                             ": got " + std::to_string(q[k]) + " want " + std::to_string(want[k]);
                }
            }
        }
    return worst;
}

} // namespace

// Widths below, at and past the four texels converted at once, rows with padding after them
// (which must stay untouched), random pixels with random alpha, and the extremes.
TEST(YpCbCr422Conversion, RowsOfAnyWidthGiveTheProgramsCodeValuesRoundedToTheNearest)
{
    std::mt19937 random(7);
    for (int texels : {1, 2, 3, 4, 5, 7, 8, 9, 13, 64, 961}) {
        SCOPED_TRACE(texels);
        const int rows = 5;
        const ptrdiff_t inRow = texels * 8 + 12, outRow = texels * 4 + 8;
        std::vector<uint8_t> bgra(size_t(inRow * rows));
        for (uint8_t& b : bgra)
            b = uint8_t(random());
        // Row 0: black, white, red, green, blue, yellow, cyan, magenta pixels over again.
        const uint32_t extremes[] = {0x000000, 0xffffff, 0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
        for (int x = 0; x < 2 * texels; ++x) {
            const uint32_t c = extremes[x % 8];
            uint8_t* p = bgra.data() + x * 4;
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
        }
        std::vector<uint8_t> out(size_t(outRow * rows), 0xa5);
        YpCbCr422Conversion::bgraTo2vuy(bgra.data(), inRow, out.data(), outRow, texels, rows);
        std::string where;
        EXPECT_LE(worstDistance(bgra, inRow, out, outRow, texels, rows, &where), 0.51) << where;
        for (int y = 0; y < rows; ++y)
            for (ptrdiff_t i = texels * 4; i < outRow; ++i)
                ASSERT_EQ(out[size_t(y * outRow + i)], 0xa5) << "padding written at row " << y;
    }
}

// The preview's 4:2:2 rows back to RGB: every pixel within 0.6 of a code value of the preview program's
// BT.601 weights (its steps of 1/256 rounded), clamped at both ends, for widths below, at and past
// the eight pixels converted at once and odd ones, and nothing written past the row's pixels.
TEST(YpCbCr422Conversion, PreviewRowsOfAnyWidthGiveThePreviewProgramsColours)
{
    std::mt19937 random(11);
    for (int pixels : {1, 2, 3, 7, 8, 9, 15, 16, 17, 1123}) {
        SCOPED_TRACE(pixels);
        std::vector<uint8_t> texels(size_t((pixels + 1) / 2 * 4));
        for (uint8_t& b : texels)
            b = uint8_t(random());
        // The extremes first: black, white and the most saturated chroma, beyond both ends.
        const uint8_t extremes[][4] = {{128, 16, 128, 235}, {0, 0, 0, 255}, {255, 255, 255, 0}, {0, 255, 255, 16}};
        for (size_t i = 0; i < std::size(extremes) && i * 4 < texels.size(); ++i)
            std::copy(extremes[i], extremes[i] + 4, texels.begin() + ptrdiff_t(i * 4));
        std::vector<uint32_t> out(size_t(pixels) + 3, 0xa5a5a5a5u);
        YpCbCr422Conversion::twoVuyToBgra(texels.data(), out.data(), pixels);
        for (int x = 0; x < pixels; ++x) {
            const uint8_t* t = texels.data() + (x / 2) * 4;
            const double l = 1.1640625 * (t[x % 2 ? 3 : 1] - 16), cb = t[0] - 128, cr = t[2] - 128;
            const double want[3] = {l + 2.016 * cb, l - 0.391 * cb - 0.813 * cr, l + 1.598 * cr}; // B G R
            for (int k = 0; k < 3; ++k) {
                const int got = int((out[size_t(x)] >> (8 * k)) & 0xFF);
                EXPECT_LE(std::abs(got - std::clamp(want[k], 0.0, 255.0)), 0.6) << "pixel " << x << " component " << k;
            }
            EXPECT_EQ(out[size_t(x)] >> 24, 0xFFu) << "pixel " << x << " is opaque";
        }
        for (size_t x = size_t(pixels); x < out.size(); ++x)
            ASSERT_EQ(out[x], 0xa5a5a5a5u) << "written past the row at " << x;
    }
}
