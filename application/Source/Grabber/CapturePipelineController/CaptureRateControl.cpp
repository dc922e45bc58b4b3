/*
 * Turns periodic pipeline readings into two published rates: a back-pressure limit for capture and
 * a load-dependent rate for the preview. update() writes the statistics row, moves the preview
 * spring, then one spring each for the compressor and the disk stage, and stores the lower of
 * those two. Springs, load average and backlog state carry over between updates without a lock, so
 * update() must stay on one thread.
 */
#include "CaptureRateControl.h"

#include "HostTime.h"
#include "ScreenSaverPoke.h"
#include "UserActivity.h"
#include "Statistics.h"

#include <QStringList>

#include <algorithm>

CaptureRateControl::CaptureRateControl(double originalRequestedRate)
    : originalRequestedRate_(originalRequestedRate), idealNoDiskStageRate_(originalRequestedRate),
      idealPreviewRate_(float(originalRequestedRate))
{
    averageLoad_.setWindowSize(20);
    compressorMA_.setTimeWidth(1.0);
    diskStageMA_.setTimeWidth(1.0);
}

const QStringList& CaptureRateControl::statisticsColumns()
{
    static const QStringList columns{
        QStringLiteral("glFrames"),          QStringLiteral("diskQueue"),    QStringLiteral("desiredCaptureRate"),
        QStringLiteral("compressQueue"),     QStringLiteral("compressUniqueRate"), QStringLiteral("compressRate"),
        QStringLiteral("compressAverage"),   QStringLiteral("diskMA"),       QStringLiteral("throttled"),
        QStringLiteral("load"),              QStringLiteral("loadAverage")};
    return columns;
}

double CaptureRateControl::effectiveCaptureRate(double refreshRate, double desiredRate) const
{
    return std::max(1.0, std::min({refreshRate, idealNoDiskStageRate_.load(), desiredRate}));
}

double CaptureRateControl::step(Spring& spring, double target, double deltaT)
{
    return deltaT < 0 ? spring.calculateWithNewValue(target) : spring.calculateWithNewValueAndDeltaT(target, deltaT);
}

void CaptureRateControl::addTo(MovingAverageOverTime& average, double value)
{
    std::lock_guard lock(averagesLock_);
    average.addValue(value);
}

double CaptureRateControl::averageOf(const MovingAverageOverTime& average) const
{
    std::lock_guard lock(averagesLock_);
    return average.average();
}

void CaptureRateControl::workOutDesirableCaptureRateBasedOnLoad(float loadFactor, double deltaT)
{
    averageLoad_.add(loadFactor);
    const double avg = averageLoad_.average();
    const double max = maximumLoadForPreviewRate_.load();
    const double R = originalRequestedRate_;
    // With R = 30 and a maximum of 0.5, an average load of 0.8 gives 30 - 0.3 * 1.85 * 30 = 13.35,
    // and full load gives 2.25. At or below the maximum the target is R again.
    const double target = avg > max ? R + (std::min(1.0, std::max(0.0, avg)) - max) * -1.85 * R : R;
    idealPreviewRate_.store(float(step(previewRateSpring_, target, deltaT)));
}

void CaptureRateControl::update(const Readings& r, Statistics* stats, double deltaT)
{
    const double R = originalRequestedRate_;
    if (stats) {
        // Matched by index with statisticsColumns(), so both lists must keep the same length and
        // order. The load average is the one before this reading, which is added only after the
        // row is written.
        const double values[] = {double(r.glFrames),
                                 double(r.preDiskFrames),
                                 r.effectiveCaptureRate,
                                 double(r.preCompressFrames),
                                 r.compressorUniqueRate,
                                 r.compressorRate,
                                 compressorAverage(),
                                 diskStageRate(),
                                 r.throttled ? 5.0 : 0.0,
                                 double(r.loadFactor) * 10.0,
                                 averageLoad_.average() * 10.0};
        const QStringList& columns = statisticsColumns();
        for (int i = 0; i < columns.size(); ++i)
            stats->setStatistic(columns[i], values[i]);
        stats->persist();
    }
    workOutDesirableCaptureRateBasedOnLoad(r.loadFactor, deltaT);

    // Stays R when not recording, or when a lasting backlog has no compressor to measure; only the
    // disk stage can then lower the limit.
    double a = R;
    if (r.recording) {
        bool calculate = true;
        double target = r.desiredCaptureRate;
        // Behind: a backlog that has lasted, while the compressor takes fewer frames than come;
        // once behind, until the backlog is gone.
        const bool backlog = r.preCompressFrames > kBacklogFrames;
        if (!backlog) {
            backlogSince_ = 0;
            behind_ = false;
        } else if (backlogSince_ == 0) {
            // 0 stands for no backlog, so a frame time of 0 is raised to 1 to remain a valid
            // start.
            backlogSince_ = std::max<int64_t>(r.lastFrameMicroseconds, 1);
        }
        const bool lasted = double(r.lastFrameMicroseconds - backlogSince_) >= kBacklogSeconds * VMR_USECONDS_TIMESCALE;
        // With a backlog since 10.0 s and 24 unique frames against 30 captured, this turns true at
        // 11.0 s. A later 31 against 30 does not clear it; a queue of 4 does.
        behind_ = backlog && (behind_ || (lasted && r.compressorUniqueRate < r.actualCaptureRate));
        if (r.lowCPUMode != 0 || r.preCompressFrames == 0) {
            // Tested before behind_, so low CPU mode bypasses the back-off below. The target stays
            // the session's rate, approached with a weak spring.
            compressorRateSpring_.setSpring(0.25);
        } else if (!behind_) {
            // The compressor keeps up with what it is given, or is catching up: it holds a few
            // frames for the moment, not for good.
            target = R;
        } else if (!r.hasCompressor) {
            calculate = false;
        } else if (r.duplicateMissingFrames) {
            // The encoder encodes every slot, a duplicate as much as a new picture: grabbing
            // fewer frames would leave it as busy as before and only lose what the screen
            // showed, and the backlog (and the rate derived from it) would stay, taking the
            // rate down to one frame a second. Frames too late for the encoder are skipped
            // there, and their slots keep the picture before them.
            target = R;
        } else {
            const double seconds = double(r.lastFrameMicroseconds - r.firstFrameMicroseconds) / VMR_USECONDS_TIMESCALE;
            // Aims below what the compressor manages so that the queue can drain: 20 unique frames
            // a second give 15. During the first four seconds half the achieved capture rate is
            // used instead, 30 giving 15.
            target = seconds > 4.0 ? 0.75 * r.compressorUniqueRate : double(0.5f * float(r.actualCaptureRate));
            compressorRateSpring_.setSpring(20);
        }
        if (calculate)
            a = step(compressorRateSpring_, target, deltaT);
        if (a <= 1) {
            // Pins the spring itself and not just the result; otherwise it would carry a value and
            // velocity from beyond the bound into later updates and respond late.
            compressorRateSpring_.setVelocity(0);
            compressorRateSpring_.setValue(1);
            a = 1;
        }
        if (a >= R) {
            compressorRateSpring_.setVelocity(0);
            compressorRateSpring_.setValue(R);
            a = R;
        }
    }

    double target = r.desiredCaptureRate;
    if (r.preDiskFrames < 10) {
        diskRateSpring_.setSpring(5);
    } else if (r.hasDiskStage) {
        diskRateSpring_.setSpring(20);
        // Two frames a second below the measured intake, 24 giving 22, so that the disk queue
        // shrinks. This limit applies whether or not a recording runs.
        target = std::max(1.0, diskStageRate() - 2.0);
    }
    double d = double(float(step(diskRateSpring_, target, deltaT)));
    if (d <= 1) {
        diskRateSpring_.setVelocity(0);
        diskRateSpring_.setValue(1);
        d = 1;
    }
    if (d >= R) {
        diskRateSpring_.setVelocity(0);
        diskRateSpring_.setValue(R);
        d = R;
    }
    idealNoDiskStageRate_.store(std::max(1.0, std::min(a, d)));
}

bool CaptureRateControl::shouldPokeSystem(bool force, bool recording, uint64_t now)
{
    if (!force && !preventSleepWhileCompressing_.load())
        return false;
    if (!recording)
        return false;
    const uint64_t last = lastTimePokedSystemInHead_.load();
    // 0 means never poked, so the first call passes at once. Force lifts only the preference
    // check, not this interval or the need for a recording.
    if (last != 0 && double(now - last) / VMR_USECONDS_TIMESCALE <= keepAwakeInterval_.load())
        return false;
    // A true answer uses up the interval, so the caller must act on it.
    lastTimePokedSystemInHead_.store(now);
    return true;
}

void CaptureRateControl::keepSystemAwake()
{
    resetScreenSaver();
    UserActivity::simulateUserActivityLater();
}
