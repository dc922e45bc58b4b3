#pragma once
// Band-limited interpolation for conversion ratios (output rate over input rate) from 0.98 up:
// a Kaiser-windowed sinc of 64 taps, cut off at 0.87 of the input's Nyquist frequency (flat within
// 0.001 dB to 0.77 of it, at least 99 dB down from 0.98), tabulated in 512 phases between two input
// samples. Every tap of an output sample shares one phase, so each channel takes two dot
// products of 64 and a blend between them: some five times less work than libsamplerate's
// fastest converter, whose coefficients are looked up tap by tap. Below 0.98 the filter would
// have to be stretched to keep what folds back out, and libsamplerate does that.
//
// The input is planar, one history per channel. Sample i of the stream is at index i + kHalf - 1
// of the history, which starts with kHalf - 1 zeros: the first output sample stands for the
// input's time 0, so the converter adds no delay.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class NearUnitySinc {
public:
    static constexpr int kTaps = 64;
    static constexpr int kHalf = kTaps / 2;
    static constexpr int kPhases = 512;
    static constexpr double kMinimumRatio = 0.98;

    explicit NearUnitySinc(uint32_t channels = 1);

    // Empties the history: the next output sample stands for the next input sample.
    void reset();
    // Makes room for renders of up to `frames` output frames with input in slices of `slice`,
    // so that processing them allocates nothing.
    void reserve(uint32_t frames, uint32_t slice);

    // Fills `frames` interleaved output frames at `ratio` output frames per input frame. Input
    // comes through `pull`, which appends `slice` frames to each channel's span it is given
    // (planar: channel c at out[c]) and may be asked any number of times.
    using Pull = std::function<void(float* const* out, uint32_t slice)>;
    void process(double ratio, float* interleavedOut, uint32_t frames, uint32_t slice, const Pull& pull);

    // The (kPhases + 1) x kTaps coefficients, each row summing to 1.
    static const float* table();

private:
    uint32_t channels_;
    std::vector<std::vector<float>> history_;
    size_t filled_ = 0;   // samples in each history
    // The next output sample's place in the history: a sample and the fraction of the way to the
    // next one (kept apart so that dropping history changes no rounding).
    size_t index_ = 0;
    double fraction_ = 0;
    std::vector<float*> tails_;
};
