/*
 * Pins down the arithmetic of the clock helpers and of the moving average. Most inputs are made-up
 * nanosecond times built from kSecond, so results can be stated exactly; the real clock is read
 * only where a call takes no time argument. The meter is fed in rising time order, since a later
 * value is what closes the buckets before it and makes them count in average().
 */
#include "HostTime.h"
#include "MovingAverageOverTime.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
constexpr uint64_t kSecond = 1000000000ull;
}

TEST(HostTime, ClockCountsNanosecondsAndNeverGoesBack)
{
    const uint64_t a = vmr_useconds();
    const uint64_t b = vmr_useconds();
    EXPECT_EQ(VMR_USECONDS_TIMESCALE, 1e9);
    EXPECT_LE(a, b);
}

TEST(HostTime, DifferenceInWholeMilliseconds)
{
    vmr_useconds();
    EXPECT_EQ(vmr_time_difference_in_ms(1500000, 0), 1u);
    EXPECT_EQ(vmr_time_difference_in_ms(5 * kSecond + 999999, 5 * kSecond), 0u);
    // The later time comes first, and the result is cut to whole milliseconds: 999999 ns is still
    // 0.
    EXPECT_EQ(vmr_time_difference_in_ms(3 * kSecond, kSecond), 2000u);
    // Earlier minus later wraps instead of going negative.
    EXPECT_EQ(vmr_time_difference_in_ms(0, 1000000), uint64_t(double(uint64_t(0) - 1000000) / 1e6));
    // The wrapped difference is just under 2^64 ns, about 1.8e13 ms, while 2^43 is about 8.8e12.
    EXPECT_GT(vmr_time_difference_in_ms(0, 1000000), uint64_t(1) << 43);
}

TEST(HostTime, FramesPerSecondEstimate)
{
    EXPECT_EQ(calculateFramesPerSecond(nullptr, 30.0), 0.0);

    uint64_t last = 0;
    const uint64_t before = vmr_useconds();
    EXPECT_EQ(calculateFramesPerSecond(&last, 30.0), 0.0);
    EXPECT_GE(last, before);
    EXPECT_LE(last, vmr_useconds());

    // At an exact 30 frames a second the estimate stays put.
    last = 1000 * kSecond;
    double rate = 30.0;
    // Each step is 33333333 ns after integer division, a rate a hair above 30, which the tolerance
    // allows for.
    for (int i = 1; i <= 30; ++i)
        rate = calculateFramesPerSecondAt(&last, rate, 0.9, last + kSecond / 30);
    EXPECT_NEAR(rate, 30.0, 1e-5);

    // No time passed: 0.0, and the time is still taken.
    EXPECT_EQ(calculateFramesPerSecondAt(&last, 30.0, 0.9, last), 0.0);

    // The default weighting is the single-precision 0.9: with a huge previous rate the difference
    // from a double 0.9 shows.
    last = vmr_useconds() - kSecond;
    // The two weightings differ by about 24 at this rate, far more than the tolerance of 1; the
    // second that passed adds only about 0.1.
    EXPECT_NEAR(calculateFramesPerSecond(&last, 1e9), double(0.9f) * 1e9, 1.0);
}

TEST(MovingAverageOverTime, AveragesCompletedBucketsPerSecond)
{
    MovingAverageOverTime meter;
    EXPECT_EQ(meter.averagesToKeep(), 5);
    EXPECT_EQ(meter.timeWidth(), 1e9);

    const uint64_t t0 = 50 * kSecond;
    for (int i = 0; i < 10; ++i)
        meter.addValue(1.0, t0 + uint64_t(i) * kSecond / 10);
    EXPECT_EQ(meter.average(), 0.0) << "no width has passed yet";

    for (int s = 1; s < 4; ++s)
        for (int i = 0; i < 10; ++i)
            meter.addValue(1.0, t0 + uint64_t(s) * kSecond + uint64_t(i) * kSecond / 10);
    // This value opens a fifth bucket and completes the fourth. The bucket still being filled is
    // left out, so the result is 40 values over 4 seconds.
    meter.addValue(1.0, t0 + 4 * kSecond);
    EXPECT_DOUBLE_EQ(meter.average(), 10.0);
}

TEST(MovingAverageOverTime, IdleWidthsCountAsZero)
{
    MovingAverageOverTime meter;
    const uint64_t t0 = 50 * kSecond;
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 10; ++i)
            meter.addValue(1.0, t0 + uint64_t(s) * kSecond + uint64_t(i) * kSecond / 10);
    meter.addValue(1.0, t0 + 4 * kSecond);
    // Buckets 1..4 hold 0, 0, 10, 10.
    EXPECT_DOUBLE_EQ(meter.average(), 5.0);

    // A gap far beyond the buckets empties them all and keeps the bucket grid.
    meter.addValue(1.0, t0 + 1000000 * kSecond + kSecond / 2);
    EXPECT_EQ(meter.average(), 0.0);
    EXPECT_EQ(meter.lastTimeBucketsShifted(), t0 + 1000000 * kSecond);
}

TEST(MovingAverageOverTime, TimeWidthSetsBucketsFromTheWidth)
{
    MovingAverageOverTime meter;
    meter.setTimeWidth(2.0);
    // Five seconds of history at 2 s each is 2.5 buckets, which becomes 3; at 0.5 s it is 10.
    EXPECT_EQ(meter.averagesToKeep(), 3);
    EXPECT_EQ(meter.timeWidth(), 2e9);

    meter.setTimeWidth(0.5);
    EXPECT_EQ(meter.averagesToKeep(), 10);
    meter.setTimeWidth(0.5);
    EXPECT_EQ(meter.averagesToKeep(), 10) << "a second call must not divide again";

    // Half-second buckets of 5 values each are 10 a second.
    const uint64_t t0 = 10 * kSecond;
    for (int i = 0; i < 20; ++i)
        meter.addValue(1.0, t0 + uint64_t(i) * kSecond / 10);
    meter.addValue(0.0, t0 + 2 * kSecond);
    // Only four of the ten buckets have been reached, and the rest must not pull the average down:
    // 20 values over 2 seconds.
    EXPECT_DOUBLE_EQ(meter.average(), 10.0);

    EXPECT_THROW(meter.setTimeWidth(0.0), VMRException);
    EXPECT_THROW(meter.setTimeWidth(-1.0), VMRException);
    // A rejected width leaves the earlier setting in place.
    EXPECT_EQ(meter.averagesToKeep(), 10);
}
