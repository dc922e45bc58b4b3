// The varispeed's converter near a ratio of 1: tones come out where and as loud as they should,
// nothing near the input's Nyquist frequency comes through, and how the output is cut into
// renders changes nothing.
#include "NearUnitySinc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {
// A stereo tone (right a quarter cycle behind the left) pulled in slices; `ratio` output frames per
// input frame, rendered in pieces of `piece` frames.
std::vector<float> convert(double frequency, double rate, double ratio, uint32_t frames, uint32_t piece)
{
    NearUnitySinc sinc(2);
    sinc.reserve(piece, 256);
    double t = 0;
    const double w = 2 * std::numbers::pi * frequency / rate;
    auto pull = [&](float* const* out, uint32_t slice) {
        for (uint32_t i = 0; i < slice; ++i, ++t) {
            out[0][i] = float(0.5 * std::sin(w * t));
            out[1][i] = float(0.5 * std::sin(w * t - std::numbers::pi / 2));
        }
    };
    std::vector<float> out(size_t(frames) * 2);
    for (uint32_t done = 0; done < frames; done += piece)
        sinc.process(ratio, out.data() + size_t(done) * 2, std::min(piece, frames - done), 256, pull);
    return out;
}

// The largest difference, after the first 64 frames, from the tone at the input times the output
// frames stand for (output frame k at input frame k / ratio: no delay).
double worstError(const std::vector<float>& out, double frequency, double rate, double ratio)
{
    const double w = 2 * std::numbers::pi * frequency / rate;
    double worst = 0;
    for (size_t k = 64; k < out.size() / 2; ++k) {
        const double t = double(k) / ratio;
        worst = std::max(worst, std::fabs(out[2 * k] - 0.5 * std::sin(w * t)));
        worst = std::max(worst, std::fabs(out[2 * k + 1] - 0.5 * std::sin(w * t - std::numbers::pi / 2)));
    }
    return worst;
}
} // namespace

TEST(NearUnitySinc, TonesInTheBandComeOutInPlaceAndAtTheirLevel)
{
    struct Case {
        double frequency, rate, ratio;
    };
    // Drift corrections either way, 44.1 kHz to 48 kHz, up to 77 % of the Nyquist frequency.
    for (const Case c : {Case{1000, 44100, 1.0}, Case{1000, 44100, 1.0005}, Case{1000, 44100, 0.9995},
                         Case{15000, 44100, 0.9995}, Case{17000, 44100, 1.0003}, Case{440, 44100, 48000.0 / 44100},
                         Case{9000, 48000, 0.98}}) {
        const auto out = convert(c.frequency, c.rate, c.ratio, 20000, 512);
        // 0.5 full scale: 1e-4 is some 74 dB below the tone, at its worst sample.
        EXPECT_LT(worstError(out, c.frequency, c.rate, c.ratio), 1e-4) << c.frequency << " Hz at " << c.ratio;
    }
}

TEST(NearUnitySinc, NothingNearTheNyquistFrequencyComesThrough)
{
    for (const double frequency : {21700.0, 22000.0}) { // 0.984 and 0.998 of 22.05 kHz
        const auto out = convert(frequency, 44100, 1.0002, 20000, 512);
        double peak = 0;
        for (size_t i = 256; i < out.size(); ++i)
            peak = std::max(peak, double(std::fabs(out[i])));
        EXPECT_LT(20 * std::log10(peak / 0.5), -90.0) << frequency;
    }
}

TEST(NearUnitySinc, HowTheOutputIsCutIntoRendersChangesNothing)
{
    const auto whole = convert(3000, 44100, 1.0004, 8192, 4096);
    for (const uint32_t piece : {1u, 100u, 512u, 1023u}) {
        const auto cut = convert(3000, 44100, 1.0004, 8192, piece);
        ASSERT_EQ(cut.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i)
            ASSERT_EQ(cut[i], whole[i]) << "piece " << piece << " at " << i;
    }
}

TEST(NearUnitySinc, EveryPhaseOfTheTablePassesTheSameLevel)
{
    const float* t = NearUnitySinc::table();
    for (int p = 0; p <= NearUnitySinc::kPhases; ++p) {
        double sum = 0;
        for (int k = 0; k < NearUnitySinc::kTaps; ++k)
            sum += t[p * NearUnitySinc::kTaps + k];
        ASSERT_NEAR(sum, 1.0, 1e-6) << p;
    }
    // The last row is the first moved by one tap: a position of n + 1 is the next sample's own.
    for (int k = 1; k < NearUnitySinc::kTaps; ++k)
        ASSERT_NEAR(t[NearUnitySinc::kPhases * NearUnitySinc::kTaps + k], t[k - 1], 1e-6) << k;
}
