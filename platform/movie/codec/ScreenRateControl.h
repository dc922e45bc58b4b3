#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace codec {

// The rate factor of a live screen recording, weighed on the macroblocks that changed.
//
// x264's own rate factor estimates the cost of every picture on a half-size copy of all of it,
// with a motion search over every block: on a 1080p screen where one window changes, that is a
// third of what the encoder costs, spent on macroblocks that are only copied forward. This one
// keeps x264's rule for a constant rate factor without look-ahead (a P picture's quantizer grows
// with the 0.4th power of its complexity, blurred over the pictures before it; a key picture is
// a step finer than the P pictures before it) and takes the complexity of a picture from its
// changed macroblocks alone: for each, the smallest difference from its mean, from the row above
// it and from the column left of it (how well a plain intra prediction does), from the same
// place in the picture before, and from the place that the changed content as a whole moved from
// (a scroll or a pan, searched on a sample of the changed macroblocks); an unchanged macroblock
// adds the small cost of a copy.
class ScreenRateControl {
public:
    ScreenRateControl(int width, int height, double rateFactor);

    // The quantizer (0 to 51) of the next picture: its luma plane, its unchanged-macroblock flags
    // (one byte a macroblock, row by row, nonzero where the macroblock equals the picture before;
    // null when none does), how long it shows in seconds, and whether it is a key picture.
    int quantizer(const uint8_t* luma, int stride, const uint8_t* unchanged, double seconds, bool key);

    // The complexity that the last picture counted for, in the units of the rule, and the shift
    // (in pixels, from the picture before) that its changed content was found at.
    double lastComplexity() const { return lastComplexity_; }
    int lastShiftX() const { return lastShiftX_; }
    int lastShiftY() const { return lastShiftY_; }

    // How far one macroblock's luma lies from its plainest intra predictions (sums of absolute
    // differences over its pixels inside the picture).
    static uint32_t macroblockCost(const uint8_t* luma, int stride, int mbx, int mby, int width, int height);

private:
    int width_;
    int height_;
    int mbWidth_;
    int mbHeight_;
    double rateFactor_;
    double shortTermSum_ = 0;
    double shortTermCount_ = 0;
    double accumulatedQp_;
    double accumulatedNorm_;
    bool anyPicture_ = false;
    double lastComplexity_ = 0;
    std::vector<uint8_t> previous_; // the last picture's luma, width_ bytes a row
    int lastShiftX_ = 0;
    int lastShiftY_ = 0;
    std::vector<std::pair<int, int>> sample_; // the changed macroblocks the move is searched on
};

} // namespace codec
