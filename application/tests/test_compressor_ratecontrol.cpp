// The capture rate's limits: the refresh rate, the compressor's and the disk stage's
// back-pressure (sprung, pinned between 1 and the requested rate), the preview's load-dependent
// rate, the statistics row and the keep-awake rule.
#include "CaptureRateControl.h"
#include "HostTime.h"
#include "Statistics.h"

#include <gtest/gtest.h>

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
        {"five queued, first 4 s: half the achieved rate", recording(5, 2, 24, 10), 12},
        {"five queued, later: three quarters of the unique rate", recording(5, 6, 24, 16), 12},
        {"a limit below one frame a second is pinned to 1", recording(5, 2, 1, 1), 1},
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
        // The first spring step reaches its target.
        control.update(c.readings, nullptr, 0.1);
        EXPECT_DOUBLE_EQ(control.idealNoDiskStageRate(), c.limit);
    }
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
