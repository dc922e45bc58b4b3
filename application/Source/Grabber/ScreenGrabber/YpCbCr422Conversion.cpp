#include "YpCbCr422Conversion.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace YpCbCr422Conversion {
namespace {

// The program's BT.601 weights (of R, G and B for Y', Cb and Cr), in units of 2^-15.
constexpr int kShift = 15;
constexpr int q(double w) { return int(w * (1 << kShift) + (w < 0 ? -0.5 : 0.5)); }
constexpr int kYR = q(0.25679), kYG = q(0.50413), kYB = q(0.09791);
constexpr int kCbR = q(-0.1482), kCbG = q(-0.2910), kCbB = q(0.43921);
constexpr int kCrR = q(0.43921), kCrG = q(-0.3678), kCrB = q(-0.0712);
// 16 and 128 plus a half for the rounding; the chroma sums two pixels, so one more bit.
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));
constexpr int kCOffset = (128 << (kShift + 1)) + (1 << kShift);

inline uint8_t clampCode(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void texel(const uint8_t* p, uint8_t* o)
{
    const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[4], g1 = p[5], r1 = p[6];
    const int rs = r0 + r1, gs = g0 + g1, bs = b0 + b1;
    o[0] = clampCode((kCbR * rs + kCbG * gs + kCbB * bs + kCOffset) >> (kShift + 1));
    o[1] = clampCode((kYR * r0 + kYG * g0 + kYB * b0 + kYOffset) >> kShift);
    o[2] = clampCode((kCrR * rs + kCrG * gs + kCrB * bs + kCOffset) >> (kShift + 1));
    o[3] = clampCode((kYR * r1 + kYG * g1 + kYB * b1 + kYOffset) >> kShift);
}

#if defined(__SSE2__)
// Lanes 0 and 2 of the sums of each pair of 32-bit lanes.
inline __m128i pairSums(__m128i v) { return _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1))); }

// Four pixels (two texels) of 16-bit B, G, R, A in lo and hi: Y' of each into 32-bit lanes, in
// pixel order, and Cb and Cr of each texel.
inline void fourPixels(__m128i lo, __m128i hi, __m128i& y, __m128i& cb, __m128i& cr)
{
    const __m128i wy = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m128i wcb = _mm_setr_epi16(kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0);
    const __m128i wcr = _mm_setr_epi16(kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0);
    // Y': pixels 0, 1 in lanes 0, 2 of a; pixels 2, 3 in lanes 0, 2 of b.
    const __m128i a = pairSums(_mm_madd_epi16(lo, wy)), b = pairSums(_mm_madd_epi16(hi, wy));
    const __m128i ya = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)), yb = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));
    y = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(ya, yb), _mm_set1_epi32(kYOffset)), kShift);
    // The sums of each pair of pixels: texel 0 in the low half, texel 1 in the high half.
    const __m128i s = _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)), _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
    const __m128i off = _mm_set1_epi32(kCOffset);
    cb = _mm_srai_epi32(_mm_add_epi32(pairSums(_mm_madd_epi16(s, wcb)), off), kShift + 1); // lanes 0, 2
    cr = _mm_srai_epi32(_mm_add_epi32(pairSums(_mm_madd_epi16(s, wcr)), off), kShift + 1);
}
#endif

void row(const uint8_t* p, uint8_t* o, int texels)
{
    int t = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Four texels (eight pixels, 32 bytes in, 16 bytes out) at a time.
    for (; t + 4 <= texels; t += 4, p += 32, o += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i y0, cb0, cr0, y1, cb1, cr1;
        fourPixels(_mm_unpacklo_epi8(v0, zero), _mm_unpackhi_epi8(v0, zero), y0, cb0, cr0);
        fourPixels(_mm_unpacklo_epi8(v1, zero), _mm_unpackhi_epi8(v1, zero), y1, cb1, cr1);
        // Cb and Cr of the four texels, interleaved: Cb0 Cr0 Cb1 Cr1 | Cb2 Cr2 Cb3 Cr3 (lanes 1
        // and 3 of the chroma hold copies of lanes 0 and 2).
        const __m128i low = _mm_setr_epi32(-1, 0, -1, 0);
        const __m128i c0 = _mm_or_si128(_mm_and_si128(cb0, low), _mm_slli_epi64(cr0, 32));
        const __m128i c1 = _mm_or_si128(_mm_and_si128(cb1, low), _mm_slli_epi64(cr1, 32));
        // 16-bit lanes Cb Y Cr Y for each texel, then bytes.
        const __m128i c = _mm_packs_epi32(c0, c1); // Cb0 Cr0 Cb1 Cr1 Cb2 Cr2 Cb3 Cr3
        const __m128i y = _mm_packs_epi32(y0, y1); // Y0 ... Y7
        const __m128i out = _mm_packus_epi16(_mm_unpacklo_epi16(c, y), _mm_unpackhi_epi16(c, y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    }
#endif
    for (; t < texels; ++t, p += 8, o += 4)
        texel(p, o);
}

// The inverse, for the preview: 8-bit fixed point (Y' x 298, Cr x 409 for R; Cb x 100 and Cr
// x 208 for G; Cb x 516 for B), as the preview's 4:2:2 program has it.
inline uint32_t pixel(int y, int cb, int cr)
{
    const int yy = (y - 16) * 298;
    return 0xFF000000u | uint32_t(clampCode((yy + 409 * cr + 128) >> 8)) << 16
        | uint32_t(clampCode((yy - 100 * cb - 208 * cr + 128) >> 8)) << 8 | clampCode((yy + 516 * cb + 128) >> 8);
}

#if defined(__SSE2__)
// Four pixels (two texels) of 16-bit Cb Y0 Cr Y1 Cb Y2 Cr Y3: R, G and B of each in 32-bit lanes.
inline void fourRgb(__m128i t, __m128i& r, __m128i& g, __m128i& b)
{
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i y = _mm_sub_epi32(_mm_srli_epi32(t, 16), _mm_set1_epi32(16));
    const __m128i c = _mm_sub_epi32(_mm_and_si128(t, low), _mm_set1_epi32(128)); // Cb0 Cr0 Cb1 Cr1
    const __m128i cb = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i cr = _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 3, 1, 1));
    // Pairs of 16-bit factors in each 32-bit lane, multiplied and added by madd.
    const __m128i ycb = _mm_or_si128(_mm_and_si128(y, low), _mm_slli_epi32(cb, 16));
    const __m128i ycr = _mm_or_si128(_mm_and_si128(y, low), _mm_slli_epi32(cr, 16));
    const __m128i cr1 = _mm_or_si128(_mm_and_si128(cr, low), _mm_set1_epi32(1 << 16));
    const __m128i half = _mm_set1_epi32(128);
    r = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ycr, _mm_set1_epi32(298 | (409 << 16))), half), 8);
    g = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ycb, _mm_set1_epi32(298 | int(uint32_t(-100) << 16))),
                                     _mm_madd_epi16(cr1, _mm_set1_epi32(int(uint32_t(-208) & 0xFFFF) | (128 << 16)))),
                       8);
    b = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ycb, _mm_set1_epi32(298 | (516 << 16))), half), 8);
}
#endif

} // namespace

void twoVuyToBgra(const uint8_t* t, uint32_t* out, int pixels)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi8(char(0xFF));
    // Eight pixels (four texels, 16 bytes in, 32 bytes out) at a time.
    for (; x + 8 <= pixels; x += 8, t += 16, out += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
        __m128i r0, g0, b0, r1, g1, b1;
        fourRgb(_mm_unpacklo_epi8(v, zero), r0, g0, b0);
        fourRgb(_mm_unpackhi_epi8(v, zero), r1, g1, b1);
        // Saturated to 16 bits (no value comes near), then clamped to 0-255.
        const __m128i r = _mm_packus_epi16(_mm_packs_epi32(r0, r1), zero);
        const __m128i g = _mm_packus_epi16(_mm_packs_epi32(g0, g1), zero);
        const __m128i b = _mm_packus_epi16(_mm_packs_epi32(b0, b1), zero);
        const __m128i bg = _mm_unpacklo_epi8(b, g), ra = _mm_unpacklo_epi8(r, alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, ra));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(bg, ra));
    }
#endif
    for (; x < pixels; x += 2, t += 4) {
        const int cb = t[0] - 128, cr = t[2] - 128;
        *out++ = pixel(t[1], cb, cr);
        if (x + 1 < pixels)
            *out++ = pixel(t[3], cb, cr);
    }
}

void bgraTo2vuy(const uint8_t* bgra, ptrdiff_t bgraBytesPerRow, uint8_t* out, ptrdiff_t outBytesPerRow, int texels, int rows)
{
    for (int y = 0; y < rows; ++y)
        row(bgra + y * bgraBytesPerRow, out + y * outBytesPerRow, texels);
}

} // namespace YpCbCr422Conversion
