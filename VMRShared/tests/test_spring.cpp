/*
 * Checks the arithmetic of a damped spring and of an average over a sliding window. Most spring
 * tests pass their own time step, so results can be worked out by hand; the timed call is checked
 * only where no time has elapsed yet. The averages are tested while filling, after wrapping round,
 * after a rejected size and under two threads.
 */
#include "MovingAverage.h"
#include "Spring.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

TEST(Spring, StartsAtItsFirstTarget)
{
    Spring s;
    EXPECT_FALSE(s.hasValue());
    EXPECT_TRUE(std::isnan(s.value()));
    EXPECT_EQ(s.spring(), 50.0);
    EXPECT_EQ(s.viscocity(), 17.0);

    // With no value held, the target itself becomes the value, so even a time step of 0 gives 10.
    EXPECT_EQ(s.calculateWithNewValueAndDeltaT(10, 0), 10.0);
    EXPECT_TRUE(s.hasValue());
    EXPECT_EQ(s.calculateWithNewValueAndDeltaT(10, 0.5), 10.0);
    EXPECT_EQ(s.velocity(), 0.0);
}

TEST(Spring, OneSemiImplicitEulerStep)
{
    Spring s;
    s.setValue(0);
    s.setVelocity(0);
    // velocity = 0 + 0.01 * (50 * 1 - 17 * 0); value = 0 + velocity * 0.01
    EXPECT_DOUBLE_EQ(s.calculateWithNewValueAndDeltaT(1, 0.01), 0.005);
    EXPECT_DOUBLE_EQ(s.velocity(), 0.5);
    // The second step damps with the velocity it carries.
    const double v = 0.5 + 0.01 * (50 * (1 - 0.005) - 17 * 0.5);
    // Here v = 0.5 + 0.01 * (49.75 - 8.5) = 0.9125, so the value becomes 0.014125.
    EXPECT_DOUBLE_EQ(s.calculateWithNewValueAndDeltaT(1, 0.01), 0.005 + v * 0.01);
    EXPECT_DOUBLE_EQ(s.velocity(), v);
}

TEST(Spring, NaNVelocityIsResetAndValueRecovers)
{
    Spring s;
    s.setValue(3);
    // Value and target are equal, so the force is 0, and 0 times an infinite step makes the
    // velocity NaN.
    s.calculateWithNewValueAndDeltaT(3, std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.velocity(), 0.0);
    // The value went NaN (0 x infinity); the next step starts again from its target.
    EXPECT_EQ(s.calculateWithNewValueAndDeltaT(7, 0), 7.0);

    s.setValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(s.hasValue());
}

TEST(Spring, FirstTimedStepHasNoTimeStep)
{
    Spring s;
    s.setValue(0);
    EXPECT_EQ(s.calculateWithNewValue(100), 0.0);
    EXPECT_EQ(s.velocity(), 0.0);
    // After a reset the next timed call counts as a first one again, so the value stays at 0.
    s.resetTimer();
    EXPECT_EQ(s.calculateWithNewValue(100), 0.0);
    EXPECT_EQ(s.velocity(), 0.0);
}

TEST(MovingAverage, RingOfTheLastValues)
{
    MovingAverage avg;
    EXPECT_EQ(avg.windowSize(), 20);
    EXPECT_EQ(avg.average(), 0.0);

    avg.setWindowSize(3);
    EXPECT_EQ(avg.average(), 0.0);
    avg.add(1);
    avg.add(2);
    EXPECT_DOUBLE_EQ(avg.average(), 1.5);
    EXPECT_FALSE(avg.windowFull());
    avg.add(3);
    EXPECT_DOUBLE_EQ(avg.average(), 2.0);
    // The 4 takes the place of the oldest value: (2 + 3 + 4) / 3 = 3.
    avg.add(4);
    EXPECT_DOUBLE_EQ(avg.average(), 3.0);
    EXPECT_TRUE(avg.windowFull());
}

TEST(MovingAverage, WindowOfTwoRaisesAndChangesNothing)
{
    MovingAverage avg;
    avg.setWindowSize(3);
    avg.add(6);
    for (int bad : {2, 0, -5}) {
        try {
            avg.setWindowSize(bad);
            FAIL() << "window of " << bad << " accepted";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("MovingAvg"));
            EXPECT_EQ(e.reason(), QStringLiteral("Invalid window size, must be > 2"));
        }
    }
    EXPECT_EQ(avg.windowSize(), 3);
    EXPECT_DOUBLE_EQ(avg.average(), 6.0);
}

TEST(MovingAverage, AddAndReadFromTwoThreads)
{
    MovingAverage avg;
    avg.setWindowSize(8);
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            avg.add(4.0);
    });
    for (int i = 0; i < 20000; ++i) {
        const double a = avg.average();
        // Sum and count must be read together: a sum of 8 with a count of 1 would show up as 8. 0
        // is the average before the first add.
        ASSERT_TRUE(a == 0.0 || a == 4.0) << a;
    }
    writer.join();
    EXPECT_DOUBLE_EQ(avg.average(), 4.0);
}
