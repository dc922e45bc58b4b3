/*
 * Checks the parsers and the share calculation on fixed texts and counters, mostly through tables
 * of cases in which empty optionals mean that no result is expected. The last test also reads the
 * running machine's /proc, so it needs a system that has one.
 */
#include "ProcessorLoad.h"

#include <gtest/gtest.h>

TEST(ProcessorLoad, TakesTheAllProcessorsLineOfProcStat)
{
    struct Case {
        const char* text;
        std::optional<quint64> user, idle, steal;
    } cases[] = {
        {"cpu  4705 356 584 3699 23 0 7 9 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1 2\n", 4705, 3699, 9},
        // Per-processor lines before it do not count; a kernel of old gives four counters.
        {"cpu0 1 2 3 4\ncpu 10 0 5 85\n", 10, 85, 0},
        {"cpu0 1 2 3 4 5 6 7 8\n", {}, {}, {}},
        {"cpu 10 0 5\n", {}, {}, {}},
        {"cpu 10 x 5 85\n", {}, {}, {}},
        {"", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const std::optional<ProcessorTimes> t = ProcessorLoad::parseTimes(c.text);
        // ASSERT ends the test on a mismatch, so the expected values read below are known to be
        // present whenever t is.
        ASSERT_EQ(t.has_value(), c.user.has_value()) << c.text;
        if (t) {
            EXPECT_EQ(t->user, *c.user) << c.text;
            EXPECT_EQ(t->idle, *c.idle) << c.text;
            EXPECT_EQ(t->steal, *c.steal) << c.text;
        }
    }
}

TEST(ProcessorLoad, SharesOfAnIntervalFromTwoReadings)
{
    // The order is user, nice, system, idle, iowait, irq, softirq, steal. Each case is measured
    // against this reading: in the fourth row no time has passed, and in the fifth user falls from
    // 100 to 90, so both expect nothing.
    const ProcessorTimes start{100, 10, 50, 1000, 5, 1, 1, 0};
    struct Case {
        ProcessorTimes later;
        std::optional<long> user, system, idle;
    } cases[] = {
        // 30 user + 10 nice, 15 system + 3 irq + 2 softirq, 35 idle + 5 iowait of 100 ticks.
        {{130, 20, 65, 1035, 10, 4, 3, 0}, 40, 20, 40},
        {{100, 10, 50, 1100, 5, 1, 1, 0}, 0, 0, 100},
        {{100, 10, 50, 1000, 5, 1, 1, 4}, 0, 100, 0}, // stolen by the hypervisor: busy
        {start, {}, {}, {}},                          // no time passed
        {{90, 10, 50, 1100, 5, 1, 1, 0}, {}, {}, {}}, // counters of another boot
    };
    for (const Case& c : cases) {
        const std::optional<ProcessorUsage> u = ProcessorLoad::usageBetween(start, c.later);
        // The counters are printed on failure to tell which row it was.
        ASSERT_EQ(u.has_value(), c.user.has_value()) << c.later.user << ' ' << c.later.idle;
        if (u) {
            EXPECT_EQ(u->user, *c.user);
            EXPECT_EQ(u->system, *c.system);
            EXPECT_EQ(u->idle, *c.idle);
        }
    }
}

TEST(ProcessorLoad, LoadAverageIsTheFirstFieldOfProcLoadavg)
{
    EXPECT_EQ(ProcessorLoad::parseLoadAverage("0.52 0.58 0.59 2/1234 5678\n"), 0.52);
    EXPECT_EQ(ProcessorLoad::parseLoadAverage(""), std::nullopt);
    // This text converts as a number and is refused for being negative, unlike the empty text
    // above, which does not convert.
    EXPECT_EQ(ProcessorLoad::parseLoadAverage("-1 0 0"), std::nullopt);
    // This machine's own files read.
    EXPECT_TRUE(ProcessorLoad::readTimes().has_value());
    EXPECT_TRUE(ProcessorLoad::loadAverage().has_value());
}
