/*
 * Resamples planar input to interleaved output by convolving a history per channel with rows of
 * one shared coefficient table. process() first drops spent history, then for each output frame
 * pulls whole slices until the last tap is covered, blends two neighbouring rows and moves the
 * position on. That position (index_ plus fraction_) and filled_ are common to the channels, so
 * their histories must grow and shrink together. Call reserve() before real-time rendering, since
 * it also builds the table.
 */
#include "NearUnitySinc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr double kCutoff = 0.87; // of the input's Nyquist frequency
constexpr double kBeta = 10.5;   // Kaiser window: some 99 dB of stop band

// The zeroth-order modified Bessel function of the first kind, by its series.
double besselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        // A term this small no longer changes a double sum, so the series can end.
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// Σ a[k] · b[k] over the 64 taps.
float dot(const float* a, const float* b)
{
#if defined(__SSE2__)
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int k = 0; k < NearUnitySinc::kTaps; k += 16) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + k + 4), _mm_loadu_ps(b + k + 4)));
        s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(a + k + 8), _mm_loadu_ps(b + k + 8)));
        s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(a + k + 12), _mm_loadu_ps(b + k + 12)));
    }
    const __m128 s = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
    const __m128 h = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
#else
    float s[4] = {0, 0, 0, 0};
    for (int k = 0; k < NearUnitySinc::kTaps; k += 4)
        for (int j = 0; j < 4; ++j)
            s[j] += a[k + j] * b[k + j];
    return (s[0] + s[1]) + (s[2] + s[3]);
#endif
}
} // namespace

const float* NearUnitySinc::table()
{
    static const std::vector<float> coefficients = [] {
        std::vector<float> t(size_t(kPhases + 1) * kTaps);
        const double norm = besselI0(kBeta);
        for (int p = 0; p <= kPhases; ++p) {
            // Row p: the taps for an output sample p / kPhases of the way past its sample.
            double row[kTaps], sum = 0;
            for (int k = 0; k < kTaps; ++k) {
                // Tap 31 lies on the input sample at or just before the output position: for p =
                // 256, d is -0.5 at k = 31 and 0.5 at k = 32.
                const double d = double(k - (kHalf - 1)) - double(p) / kPhases;
                const double x = std::numbers::pi * kCutoff * d;
                const double sinc = d == 0 ? 1.0 : std::sin(x) / x;
                const double u = d / kHalf;
                const double window = u * u < 1 ? besselI0(kBeta * std::sqrt(1 - u * u)) / norm : 0.0;
                row[k] = kCutoff * sinc * window;
                sum += row[k];
            }
            // Dividing by the sum gives each phase the same gain for a constant signal; otherwise
            // the level would ripple as the phase moves.
            for (int k = 0; k < kTaps; ++k)
                t[size_t(p) * kTaps + size_t(k)] = float(row[k] / sum);
        }
        return t;
    }();
    return coefficients.data();
}

// channels_ is declared ahead of both vectors, so they are sized by the raised count: asking for 0
// channels gives one history.
NearUnitySinc::NearUnitySinc(uint32_t channels) : channels_(std::max<uint32_t>(1, channels)), history_(channels_), tails_(channels_)
{
    reset();
}

void NearUnitySinc::reset()
{
    for (auto& h : history_)
        h.assign(size_t(kHalf - 1), 0.0f);
    filled_ = size_t(kHalf - 1);
    index_ = size_t(kHalf - 1);
    fraction_ = 0;
}

void NearUnitySinc::reserve(uint32_t frames, uint32_t slice)
{
    // For 512 frames in slices of 256 this is 64 + 512 + 523 = 1099 samples per channel.
    const auto most = size_t(kTaps) + 2 * size_t(slice) + size_t(std::ceil(double(frames) / kMinimumRatio));
    for (auto& h : history_)
        h.reserve(most);
    table(); // made here, not on the first render
}

void NearUnitySinc::process(double ratio, float* out, uint32_t frames, uint32_t slice, const Pull& pull)
{
    const float* const coefficients = table();
    const double step = 1.0 / std::max(ratio, kMinimumRatio);
    // What no output sample reaches any more goes first: the history stays within a render's
    // input and the taps.
    if (const size_t first = index_ - size_t(kHalf - 1); first > 0) {
        for (auto& h : history_)
            h.erase(h.begin(), h.begin() + std::ptrdiff_t(first));
        filled_ -= first;
        index_ -= first;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        // After a reset n is 31 and filled_ is 31, so the first frame needs 64 samples and one
        // slice of 256 brings filled_ to 287.
        const size_t n = index_;
        // The taps run from n - (kHalf - 1) to n + kHalf.
        while (filled_ < n + kHalf + 1) {
            for (uint32_t c = 0; c < channels_; ++c) {
                history_[c].resize(filled_ + slice);
                // Taken after the resize, which may move the storage.
                tails_[c] = history_[c].data() + filled_;
            }
            pull(tails_.data(), slice);
            filled_ += slice;
        }
        const double phase = fraction_ * kPhases;
        // A fraction of 0.3 gives phase 153.6: row 153 blended 0.6 of the way to row 154. The cap
        // at 511 keeps the second row within the table, whose extra row 512 exists for this.
        const auto p = std::min(int(phase), kPhases - 1);
        const auto blend = float(phase - p);
        const float* row = coefficients + size_t(p) * kTaps;
        for (uint32_t c = 0; c < channels_; ++c) {
            const float* x = history_[c].data() + n - (kHalf - 1);
            const float a = dot(x, row), b = dot(x, row + kTaps);
            out[size_t(f) * channels_ + c] = a + blend * (b - a);
        }
        fraction_ += step;
        const double whole = std::floor(fraction_);
        index_ += size_t(whole);
        fraction_ -= whole;
    }
}
