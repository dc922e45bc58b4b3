// The rate control of live screen recordings: quantizers from the changed macroblocks alone.

#include "ScreenRateControl.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace screen_rate_control_tests {

constexpr int kW = 320, kH = 176; // 20 x 11 macroblocks
constexpr int kMbW = kW / 16, kMbH = kH / 16;
constexpr double kFrame = 1.0 / 30.0;

// A screen-like luma plane: a flat desktop with a window of text-like noise in rows
// [top, top + rows), drawn from the same text however far it is scrolled.
std::vector<uint8_t> screen(int top, int rows, int scroll, int panX = 0)
{
    std::vector<uint8_t> p(size_t(kW) * kH, 200);
    std::mt19937 text(7);
    std::vector<uint8_t> page(size_t(kW) * 512);
    for (uint8_t& v : page)
        v = (text() % 3 == 0) ? 30 : 220;
    for (int y = top; y < top + rows && y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const int sx = ((x + panX) % kW + kW) % kW;
            p[size_t(y) * kW + size_t(x)] = page[size_t((y - top + scroll) % 512) * kW + size_t(sx)];
        }
    return p;
}

// The unchanged flags of two planes, as the encoder works them out.
std::vector<uint8_t> unchangedBetween(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<uint8_t> flags(size_t(kMbW) * kMbH, 1);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (a[size_t(y) * kW + size_t(x)] != b[size_t(y) * kW + size_t(x)])
                flags[size_t(y / 16) * kMbW + size_t(x / 16)] = 0;
    return flags;
}

// The quantizer of the second picture, after the first as a key picture.
int secondQuantizer(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second, double crf = 23)
{
    codec::ScreenRateControl rc(kW, kH, crf);
    rc.quantizer(first.data(), kW, nullptr, kFrame, true);
    const std::vector<uint8_t> flags = unchangedBetween(first, second);
    return rc.quantizer(second.data(), kW, flags.data(), kFrame, false);
}

TEST(ScreenRateControl, AQuantizerGrowsWithWhatChangesAndHowBusyItIs)
{
    const std::vector<uint8_t> desktop = screen(0, 0, 0);
    std::vector<uint8_t> oneFlatBlock = desktop;
    for (int y = 32; y < 48; ++y)
        for (int x = 32; x < 48; ++x)
            oneFlatBlock[size_t(y) * kW + size_t(x)] = 90;
    std::vector<uint8_t> noiseEverywhere(desktop.size());
    std::mt19937 noise(3);
    for (uint8_t& v : noiseEverywhere)
        v = uint8_t(noise());

    const int unchanged = secondQuantizer(desktop, desktop);
    const int flatBlock = secondQuantizer(desktop, oneFlatBlock);
    const int newWindow = secondQuantizer(desktop, screen(48, 64, 0));
    const int allNoise = secondQuantizer(desktop, noiseEverywhere);
    EXPECT_LE(unchanged, flatBlock);
    EXPECT_LT(flatBlock, newWindow);
    EXPECT_LT(newWindow, allNoise);
    // The rule's own scale: a screen of noise is several times the average complexity, far
    // coarser than the rate factor; an unchanged screen far finer.
    EXPECT_GT(allNoise, 23);
    EXPECT_LT(unchanged, 15);
    EXPECT_GE(unchanged, 0);
    EXPECT_LE(allNoise, 51);
    // A higher rate factor gives every picture a coarser quantizer.
    EXPECT_GT(secondQuantizer(desktop, screen(48, 64, 0), 30), newWindow);
}

TEST(ScreenRateControl, ScrolledOrMovedContentCountsAsMovedNotNew)
{
    struct Case {
        const char* name;
        int scroll, pan;
    } cases[] = {{"scrolled up 7 rows", 7, 0}, {"scrolled down 12 rows", -12, 0}, {"moved 5 pixels sideways", 0, 5}};
    const std::vector<uint8_t> before = screen(16, 144, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> after = screen(16, 144, 100 + c.scroll, c.pan);
        // A key picture with other text first: what the picture before holds comes through the
        // macroblocks that changed in it.
        codec::ScreenRateControl moved(kW, kH, 23);
        const std::vector<uint8_t> first = screen(16, 144, 300);
        moved.quantizer(first.data(), kW, nullptr, kFrame, true);
        const std::vector<uint8_t> firstFlags = unchangedBetween(first, before);
        moved.quantizer(before.data(), kW, firstFlags.data(), kFrame, false);
        const std::vector<uint8_t> flags = unchangedBetween(before, after);
        const int q = moved.quantizer(after.data(), kW, flags.data(), kFrame, false);
        EXPECT_EQ(moved.lastShiftY(), c.scroll);
        EXPECT_EQ(moved.lastShiftX(), c.pan);

        // The same window with other text in it is new content: far more complex.
        std::vector<uint8_t> other = screen(16, 144, 100);
        std::mt19937 text(11);
        for (int y = 16; y < 160; ++y)
            for (int x = 0; x < kW; ++x)
                other[size_t(y) * kW + size_t(x)] = (text() % 3 == 0) ? 30 : 220;
        codec::ScreenRateControl replaced(kW, kH, 23);
        replaced.quantizer(before.data(), kW, nullptr, kFrame, true);
        const std::vector<uint8_t> otherFlags = unchangedBetween(before, other);
        const int qOther = replaced.quantizer(other.data(), kW, otherFlags.data(), kFrame, false);
        EXPECT_LT(moved.lastComplexity() * 4, replaced.lastComplexity());
        EXPECT_LT(q, qOther);
    }
}

TEST(ScreenRateControl, KeyPicturesAreAStepFinerThanThePPicturesBeforeThem)
{
    codec::ScreenRateControl rc(kW, kH, 23);
    const std::vector<uint8_t> a = screen(16, 144, 0);
    rc.quantizer(a.data(), kW, nullptr, kFrame, true);
    int lastP = 0;
    for (int i = 1; i <= 40; ++i) {
        const std::vector<uint8_t> prev = screen(16, 144, (i - 1) * 3);
        const std::vector<uint8_t> now = screen(16, 144, i * 3);
        const std::vector<uint8_t> flags = unchangedBetween(prev, now);
        lastP = rc.quantizer(now.data(), kW, flags.data(), kFrame, false);
    }
    const std::vector<uint8_t> key = screen(16, 144, 123);
    const int k = rc.quantizer(key.data(), kW, nullptr, kFrame, true);
    // ip_factor 1.4: about 3 steps finer than the steady P pictures.
    EXPECT_GE(lastP - k, 2);
    EXPECT_LE(lastP - k, 4);

    // A long-shown picture counts for less than one shown for a frame.
    codec::ScreenRateControl shortShown(kW, kH, 23), longShown(kW, kH, 23);
    const std::vector<uint8_t> desktop = screen(0, 0, 0), window = screen(48, 64, 0);
    const std::vector<uint8_t> flags = unchangedBetween(desktop, window);
    shortShown.quantizer(desktop.data(), kW, nullptr, kFrame, true);
    longShown.quantizer(desktop.data(), kW, nullptr, kFrame, true);
    EXPECT_LT(longShown.quantizer(window.data(), kW, flags.data(), 0.5, false),
              shortShown.quantizer(window.data(), kW, flags.data(), kFrame, false));
}

TEST(ScreenRateControl, EdgeMacroblocksCountOnlyTheirPixelsInsideThePicture)
{
    // 1080 rows end in a half macroblock: its cost is that of its 8 rows.
    const int w = 32, h = 24;
    std::vector<uint8_t> p(size_t(w) * h, 100);
    for (int y = 16; y < 24; ++y)
        for (int x = 16; x < 32; ++x)
            p[size_t(y) * w + size_t(x)] = (x + y) % 2 ? 0 : 200;
    // Against its mean (100), the row above (100) or the column left (100): 8 x 16 x 100.
    EXPECT_EQ(codec::ScreenRateControl::macroblockCost(p.data(), w, 1, 1, w, h), 8u * 16u * 100u);
    EXPECT_EQ(codec::ScreenRateControl::macroblockCost(p.data(), w, 0, 0, w, h), 0u);
}

} // namespace screen_rate_control_tests
