#include "ScreenRateControl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec {

namespace {
// x264's rule: the complexity of an average picture is 80 a macroblock (without B pictures), a
// quantizer grows with complexity^(1 - qcompress), qcompress 0.6, key pictures ip_factor 1.4
// finer, and a picture's complexity counts for its duration against 1/25 s, clipped to 0.01..1 s.
constexpr double kAverageComplexityPerMacroblock = 80.0;
constexpr double kQCompress = 0.6;
constexpr double kIpFactor = 1.4;
constexpr double kBaseDuration = 0.04;
// A changed macroblock's differences in x264's units (the transformed differences of its
// half-size copy, about a fifth of the sum of absolute differences of its full-size pixels on
// screen content), and what an unchanged one adds (a copy from the picture before).
constexpr double kCostScale = 0.2;
constexpr double kCopyCost = 2.0;
constexpr int kQpMax = 51;
constexpr int kSearch = 32;
constexpr size_t kSampleMacroblocks = 32;

// The least of the predictions that the macroblock's place allows.
uint32_t leastOf(uint32_t dc, bool top, uint32_t vertical, bool left, uint32_t horizontal)
{
    uint32_t best = dc;
    if (top)
        best = std::min(best, vertical);
    if (left)
        best = std::min(best, horizontal);
    return best;
}

// The three costs of the w x h pixels of a macroblock at p (w and h at most 16), one by one.
uint32_t scalarMacroblockCost(const uint8_t* p, int stride, int w, int h, bool top, bool left)
{
    int total = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            total += p[std::ptrdiff_t(r) * stride + c];
    const int mean = (total + (w * h) / 2) / (w * h);
    uint32_t dc = 0, vertical = 0, horizontal = 0;
    for (int r = 0; r < h; ++r) {
        const uint8_t* row = p + std::ptrdiff_t(r) * stride;
        for (int c = 0; c < w; ++c) {
            dc += uint32_t(std::abs(int(row[c]) - mean));
            if (top)
                vertical += uint32_t(std::abs(int(row[c]) - int(p[c - stride])));
            if (left)
                horizontal += uint32_t(std::abs(int(row[c]) - int(row[-1])));
        }
    }
    return leastOf(dc, top, vertical, left, horizontal);
}

#if defined(__SSE2__)
uint32_t horizontalSum(__m128i v)
{
    return uint32_t(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
}

// The three costs of a whole macroblock, sixteen pixels at a time.
uint32_t fullMacroblockCost(const uint8_t* p, int stride, bool top, bool left)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    for (int r = 0; r < 16; ++r)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r * stride)), zero));
    const __m128i mean = _mm_set1_epi8(char(uint8_t((horizontalSum(sum) + 128) >> 8)));
    const __m128i above = top ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - stride)) : zero;
    __m128i dc = zero, vertical = zero, horizontal = zero;
    for (int r = 0; r < 16; ++r) {
        const uint8_t* row = p + r * stride;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        dc = _mm_add_epi64(dc, _mm_sad_epu8(x, mean));
        if (top)
            vertical = _mm_add_epi64(vertical, _mm_sad_epu8(x, above));
        if (left)
            horizontal = _mm_add_epi64(horizontal, _mm_sad_epu8(x, _mm_set1_epi8(char(row[-1]))));
    }
    return leastOf(horizontalSum(dc), top, horizontalSum(vertical), left, horizontalSum(horizontal));
}
#else
uint32_t fullMacroblockCost(const uint8_t* p, int stride, bool top, bool left)
{
    return scalarMacroblockCost(p, stride, 16, 16, top, left);
}
#endif

uint32_t sad16x16(const uint8_t* a, int as, const uint8_t* b, int bs)
{
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < 16; ++r)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + r * as)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + r * bs))));
    return horizontalSum(acc);
#else
    uint32_t t = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            t += uint32_t(std::abs(int(a[r * as + c]) - int(b[r * bs + c])));
    return t;
#endif
}

} // namespace

ScreenRateControl::ScreenRateControl(int width, int height, double rateFactor)
    : width_(std::max(1, width)), height_(std::max(1, height)), mbWidth_((width_ + 15) / 16),
      mbHeight_((height_ + 15) / 16), rateFactor_(std::clamp(rateFactor, 0.0, double(kQpMax))),
      accumulatedQp_(0.01 * rateFactor_), accumulatedNorm_(0.01)
{
}

uint32_t ScreenRateControl::macroblockCost(const uint8_t* luma, int stride, int mbx, int mby, int width, int height)
{
    const int x0 = mbx * 16, y0 = mby * 16;
    const bool top = y0 > 0, left = x0 > 0;
    if (x0 + 16 <= width && y0 + 16 <= height)
        return fullMacroblockCost(luma + std::ptrdiff_t(y0) * stride + x0, stride, top, left);
    // A macroblock at the right or bottom edge: only its pixels inside the picture.
    const int w = std::min(16, width - x0), h = std::min(16, height - y0);
    if (w <= 0 || h <= 0)
        return 0;
    return scalarMacroblockCost(luma + std::ptrdiff_t(y0) * stride + x0, stride, w, h, top, left);
}

int ScreenRateControl::quantizer(const uint8_t* luma, int stride, const uint8_t* unchanged, double seconds, bool key)
{
    const double ipOffset = 6.0 * std::log2(kIpFactor);
    const bool withPrevious = !key && previous_.size() == size_t(width_) * size_t(height_);
    const int fullW = width_ / 16, fullH = height_ / 16;
    auto changedAt = [&](int mx, int my) {
        return key || !unchanged || !unchanged[size_t(my) * size_t(mbWidth_) + size_t(mx)];
    };
    // Where the changed content came from in the last picture (a scroll, a pan), from a sample
    // of the changed whole macroblocks, up to 32 pixels away.
    int shift = 0, shiftX = 0;
    if (withPrevious) {
        std::vector<std::pair<int, int>>& sample = sample_;
        sample.clear();
        for (int my = 0; my < fullH; ++my)
            for (int mx = 0; mx < fullW; ++mx)
                if (changedAt(mx, my))
                    sample.emplace_back(mx, my);
        if (sample.size() > kSampleMacroblocks) {
            // Spread evenly over the changed macroblocks; each taken from at or after its place.
            const size_t all = sample.size();
            for (size_t i = 0; i < kSampleMacroblocks; ++i)
                sample[i] = sample[i * all / kSampleMacroblocks];
            sample.resize(kSampleMacroblocks);
        }
        // The sample's differences at a move, given up once they reach the limit: most moves
        // are far worse than the best one after a few macroblocks.
        auto totalAt = [&](int dx, int dy, uint64_t limit) {
            uint64_t total = 0;
            for (auto [mx, my] : sample) {
                const int x = mx * 16 + dx, y = my * 16 + dy;
                if (x < 0 || y < 0 || x + 16 > width_ || y + 16 > height_)
                    total += 1u << 16;
                else
                    total += sad16x16(luma + std::ptrdiff_t(my * 16) * stride + mx * 16, stride,
                                      previous_.data() + std::ptrdiff_t(y) * width_ + x, width_);
                if (total >= limit)
                    break;
            }
            return total;
        };
        uint64_t best = totalAt(0, 0, UINT64_MAX);
        int bx = 0, by = 0;
        auto consider = [&](int dx, int dy) {
            if (dx == bx && dy == by)
                return;
            const uint64_t t = totalAt(dx, dy, best);
            if (t < best) {
                best = t;
                bx = dx;
                by = dy;
            }
        };
        // Scrolls and sideways moves pixel by pixel, the same move as the last picture's, then
        // any direction on a coarse grid, and each pixel around the best found.
        for (int d = -kSearch; d <= kSearch; ++d) {
            consider(0, d);
            consider(d, 0);
        }
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                consider(lastShiftX_ + dx, lastShiftY_ + dy);
        // A move that leaves the sample within one level a pixel is as good as any.
        if (best > uint64_t(sample.size()) * 256u) {
            for (int dy = -kSearch; dy <= kSearch; dy += 4)
                for (int dx = -kSearch; dx <= kSearch; dx += 4)
                    consider(dx, dy);
            const int cx = bx, cy = by;
            for (int dy = cy - 3; dy <= cy + 3; ++dy)
                for (int dx = cx - 3; dx <= cx + 3; ++dx)
                    consider(dx, dy);
        }
        shiftX = bx;
        shift = by;
    }
    lastShiftX_ = shiftX;
    lastShiftY_ = shift;
    double sad = 0;
    int copies = 0;
    for (int my = 0; my < mbHeight_; ++my)
        for (int mx = 0; mx < mbWidth_; ++mx) {
            if (!changedAt(mx, my)) {
                ++copies;
                continue;
            }
            uint32_t cost = macroblockCost(luma, stride, mx, my, width_, height_);
            if (withPrevious && mx < fullW && my < fullH) {
                const uint8_t* at = luma + std::ptrdiff_t(my * 16) * stride + mx * 16;
                cost = std::min(cost, sad16x16(at, stride, previous_.data() + std::ptrdiff_t(my * 16) * width_ + mx * 16, width_));
                const int x = mx * 16 + shiftX, y = my * 16 + shift;
                if ((shift || shiftX) && x >= 0 && y >= 0 && x + 16 <= width_ && y + 16 <= height_)
                    cost = std::min(cost, sad16x16(at, stride, previous_.data() + std::ptrdiff_t(y) * width_ + x, width_));
            }
            sad += cost;
        }
    // The picture kept for the next one: where the flags say a macroblock is unchanged, the
    // kept one already holds its pixels.
    if (!withPrevious || !unchanged) {
        previous_.resize(size_t(width_) * size_t(height_));
        for (int r = 0; r < height_; ++r)
            std::memcpy(previous_.data() + size_t(r) * size_t(width_), luma + std::ptrdiff_t(r) * stride, size_t(width_));
    } else {
        for (int my = 0; my < mbHeight_; ++my)
            for (int mx = 0; mx < mbWidth_; ++mx) {
                if (!changedAt(mx, my))
                    continue;
                const int x = mx * 16, w = std::min(16, width_ - x);
                for (int r = my * 16; r < std::min(height_, my * 16 + 16); ++r)
                    std::memcpy(previous_.data() + size_t(r) * size_t(width_) + size_t(x), luma + std::ptrdiff_t(r) * stride + x,
                                size_t(w));
            }
    }
    const double complexity = kCostScale * sad + kCopyCost * copies;
    lastComplexity_ = complexity;
    shortTermSum_ = 0.5 * shortTermSum_ + complexity / (std::clamp(seconds, 0.01, 1.0) / kBaseDuration);
    shortTermCount_ = 0.5 * shortTermCount_ + 1.0;
    const double blurred = std::max(shortTermSum_ / shortTermCount_, 1e-3);
    const double average = kAverageComplexityPerMacroblock * double(mbWidth_) * double(mbHeight_);
    // x264's qscale is the rate factor's times (blurred / average)^(1 - qcompress), and a quantizer
    // step is 6·log2 of a qscale ratio.
    double qp = rateFactor_ + 6.0 * (1.0 - kQCompress) * std::log2(blurred / average);
    if (key) {
        // A key picture after P pictures is a step finer than their recent average; the first
        // picture of all is weighed by itself.
        if (anyPicture_)
            qp = accumulatedQp_ / accumulatedNorm_;
        qp -= ipOffset;
    }
    qp = std::clamp(qp, 0.0, double(kQpMax));
    accumulatedQp_ = 0.95 * accumulatedQp_ + qp + (key ? ipOffset : 0.0);
    accumulatedNorm_ = 0.95 * accumulatedNorm_ + 1.0;
    anyPicture_ = true;
    return int(std::lround(qp));
}

} // namespace codec
