// The capture rate's limits: the refresh rate, the compressor's and the disk stage's
// back-pressure (sprung, pinned between 1 and the requested rate), the preview's load-dependent
// rate, the statistics row and the keep-awake rule.
#include "CaptureRateControl.h"
#include "HostTime.h"
#include "Statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace {

CaptureRateControl::Readings recording(int queued, double seconds, double actual, double unique)
{
    CaptureRateControl::Readings r;
    r.recording = true;
    r.hasCompressor = true;
    r.preCompressFrames = queued;
    r.firstFrameMicroseconds = 1000;
    r.lastFrameMicroseconds = 1000 + int64_t(seconds * VMR_USECONDS_TIMESCALE);
    r.actualCaptureRate = actual;
    r.compressorUniqueRate = unique;
    r.desiredCaptureRate = 30;
    return r;
}

// The same readings at every update for 20 s (ten a second), the frames' times moving on with
// the clock: a state that has lasted, and the limit the springs settle on.
double settledLimit(CaptureRateControl& control, CaptureRateControl::Readings r)
{
    for (int i = 0; i < 200; ++i) {
        control.update(r, nullptr, 0.1);
        r.firstFrameMicroseconds += int64_t(0.1 * VMR_USECONDS_TIMESCALE);
        r.lastFrameMicroseconds += int64_t(0.1 * VMR_USECONDS_TIMESCALE);
    }
    return control.idealNoDiskStageRate();
}

// A recording at 30 frames a second with the disk stage off and variable frame durations (the
// rate control's own case), one rate update per captured-frame interval: the grabber captures at
// the limit, the compressor takes up to `capacity` frames a second unless it is stalled (an
// encoder opening after the preroll, a checkpoint holding it), and the readings are what the
// pipeline would show.
struct SimulatedRecording {
    double capacity = 60;
    std::vector<std::pair<double, double>> stalls; // from, to (seconds)

    double lowestLimit = 1e9;
    int mostQueued = 0;
    double captured = 0;

    void run(double seconds)
    {
        CaptureRateControl control(30);
        const double dt = 1.0 / 30;
        const int64_t second = int64_t(VMR_USECONDS_TIMESCALE);
        std::deque<std::pair<double, int>> pushed, taken; // (time, frames) for the averages
        double due = 0, canTake = 0;
        int queued = 0;
        for (double t = 0; t < seconds; t += dt) {
            const double limit = control.idealNoDiskStageRate();
            lowestLimit = std::min(lowestLimit, limit);
            due += limit * dt;
            const int grabbed = int(due);
            due -= grabbed;
            queued += grabbed;
            captured += grabbed;
            const bool stalled = std::any_of(stalls.begin(), stalls.end(), [t](auto s) { return t >= s.first && t < s.second; });
            canTake = stalled ? 0 : canTake + capacity * dt;
            const int took = std::min(queued, int(canTake));
            canTake -= took;
            queued -= took;
            mostQueued = std::max(mostQueued, queued);
            pushed.emplace_back(t, grabbed);
            taken.emplace_back(t, took);
            auto sumSince = [t](const std::deque<std::pair<double, int>>& d, double width) {
                int n = 0;
                for (const auto& [when, count] : d)
                    n += when > t - width ? count : 0;
                return n;
            };
            while (!pushed.empty() && pushed.front().first < t - 2) {
                pushed.pop_front();
                taken.pop_front();
            }
            CaptureRateControl::Readings r;
            r.recording = true;
            r.hasCompressor = true;
            r.preCompressFrames = queued;
            r.compressorUniqueRate = sumSince(taken, 0.5) / 0.5;
            r.actualCaptureRate = limit;
            r.firstFrameMicroseconds = 1000;
            r.lastFrameMicroseconds = 1000 + int64_t(t * double(second));
            r.desiredCaptureRate = 30;
            control.update(r, nullptr, dt);
        }
    }
};

} // namespace

TEST(CaptureRateControl, TheCompressorsBacklogLimitsTheRate)
{
    (void)vmr_useconds();
    struct Case {
        const char* name;
        CaptureRateControl::Readings readings;
        double limit;
    } cases[] = {
        {"nothing queued", recording(0, 10, 30, 30), 30},
        {"four queued: the requested rate", recording(4, 10, 12, 5), 30},
        {"five queued, the compressor taking more than come: it is catching up", recording(5, 6, 24, 40), 30},
        {"five queued, first 4 s: half the achieved rate", recording(5, 2, 24, 10), 12},
        {"five queued, later: three quarters of the unique rate", recording(5, 6, 24, 16), 12},
        {"a limit below one frame a second is pinned to 1", recording(5, 2, 1.5, 1), 1},
        {"duplicating: grabbing less would not lighten the encoder", [] {
             auto r = recording(5, 6, 24, 16);
             r.duplicateMissingFrames = true;
             return r;
         }(), 30},
        {"never above the requested rate", [] {
             auto r = recording(0, 10, 30, 30);
             r.desiredCaptureRate = 120;
             return r;
         }(), 30},
        {"a preview is not held back", [] {
             auto r = recording(40, 10, 2, 1);
             r.recording = false;
             return r;
         }(), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRateControl control(30);
        EXPECT_NEAR(settledLimit(control, c.readings), c.limit, 1e-6);
    }
}

// The rate control lowers the capture rate so that a compressor that cannot keep up is not
// buried; an encoder that keeps up holds a few frames now and then (while it opens after the
// preroll, while a checkpoint holds it) and drains them again. Lowering the rate for those took
// frames away for tens of seconds each time: from an empty queue the limit climbs back on a
// spring of 0.25, and the next stall, measured against the lowered rate, lowered it further.
TEST(CaptureRateControl, AnEncoderThatKeepsUpThroughItsStallsKeepsTheFullRate)
{
    (void)vmr_useconds();
    SimulatedRecording keepsUp;
    keepsUp.stalls = {{0.5, 1.2}, {10, 10.4}, {20, 20.4}, {30, 30.4}, {40, 40.4}, {50, 50.4}};
    keepsUp.run(60);
    EXPECT_GT(keepsUp.mostQueued, CaptureRateControl::kBacklogFrames) << "the stalls make backlogs";
    EXPECT_DOUBLE_EQ(keepsUp.lowestLimit, 30);

    // A compressor that truly cannot keep up is still relieved: the rate comes down and its
    // queue stays short of the throttle's bound.
    SimulatedRecording tooSlow;
    tooSlow.capacity = 18;
    tooSlow.run(60);
    EXPECT_LT(tooSlow.lowestLimit, 20);
    EXPECT_LT(tooSlow.mostQueued, 49);
}

TEST(CaptureRateControl, TheEffectiveRateFollowsTheDisplayAndTheLimits)
{
    EXPECT_EQ(CaptureRateControl::effectiveRefreshRate(0), 60.0);
    EXPECT_EQ(CaptureRateControl::effectiveRefreshRate(0.1), 60.0);
    EXPECT_EQ(CaptureRateControl::effectiveRefreshRate(50), 50.0);
    CaptureRateControl control(30);
    EXPECT_EQ(control.effectiveCaptureRate(60, 30), 30.0);
    EXPECT_EQ(control.effectiveCaptureRate(24, 30), 24.0);
    EXPECT_EQ(control.effectiveCaptureRate(0, 30), 1.0) << "no display known: one frame a second";
}

TEST(CaptureRateControl, AFullLoadAsksThePreviewForSevenAndAHalfPercent)
{
    CaptureRateControl control(30);
    control.workOutDesirableCaptureRateBasedOnLoad(1.0f, 0.1);
    EXPECT_NEAR(control.idealPreviewRate(), 30 * 0.075, 1e-4);
    CaptureRateControl light(30);
    light.workOutDesirableCaptureRateBasedOnLoad(0.3f, 0.1);
    EXPECT_FLOAT_EQ(light.idealPreviewRate(), 30.0f);
}

TEST(CaptureRateControl, EveryUpdateWritesOneRowOfTheElevenColumns)
{
    Statistics stats;
    CaptureRateControl control(30);
    auto r = recording(3, 1, 29, 28);
    r.glFrames = 7;
    r.throttled = true;
    r.loadFactor = 0.4f;
    control.update(r, &stats, 0.1);
    control.update(r, &stats, 0.1);
    EXPECT_EQ(stats.numberOfRows(), 2);
    const QStringList columns = stats.columnNames();
    for (const QString& c : CaptureRateControl::statisticsColumns())
        EXPECT_TRUE(columns.contains(c)) << c.toStdString();
    EXPECT_EQ(CaptureRateControl::statisticsColumns().size(), 11);
    const QVariantMap row = stats.rowAtIndex(1);
    EXPECT_EQ(row.value(QStringLiteral("glFrames")).toDouble(), 7);
    EXPECT_EQ(row.value(QStringLiteral("compressQueue")).toDouble(), 3);
    EXPECT_EQ(row.value(QStringLiteral("throttled")).toDouble(), 5);
    EXPECT_NEAR(row.value(QStringLiteral("load")).toDouble(), 4, 1e-5);
}

TEST(CaptureRateControl, TheSystemIsToldOfActivityAtMostEveryFifteenSecondsWhileRecording)
{
    (void)vmr_useconds();
    const uint64_t s = uint64_t(VMR_USECONDS_TIMESCALE);
    const uint64_t t0 = 100 * s;
    CaptureRateControl control(30);
    EXPECT_TRUE(control.shouldPokeSystem(true, true, t0));
    EXPECT_FALSE(control.shouldPokeSystem(true, true, t0 + 10 * s));
    EXPECT_TRUE(control.shouldPokeSystem(true, true, t0 + 16 * s));
    CaptureRateControl preview(30);
    EXPECT_FALSE(preview.shouldPokeSystem(true, false, t0));
    CaptureRateControl quiet(30);
    quiet.setPreventSleepWhileCompressing(false);
    EXPECT_FALSE(quiet.shouldPokeSystem(false, true, t0)) << "the compressor's calls poke only when asked to";
    EXPECT_TRUE(quiet.shouldPokeSystem(true, true, t0));
}
