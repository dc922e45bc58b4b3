#pragma once
// How fast the grabber may capture: the user's rate, lowered when the screen refreshes more
// slowly, when the compressor falls behind or when the disk stage cannot keep up, each limit
// smoothed by a spring; a separate, load-dependent rate for the live preview; one row of
// pipeline figures per rate update when statistics are collected; and the keep-awake rule.
//
// Threads: update() runs on the grabber's rate-timer thread; the moving averages are fed from
// the capture, disk-stage and compressor threads (under their own lock); the results are atomics.

#include "MovingAverage.h"
#include "MovingAverageOverTime.h"
#include "Spring.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class Statistics;

// The user default that switches statistics collection on.
inline const QString kCollectStatistics = QStringLiteral("collectStatistics");

class CaptureRateControl {
public:
    // What the pipeline shows at one rate update.
    struct Readings {
        bool recording = false;
        int32_t lowCPUMode = 0;
        int preCompressFrames = 0;
        int preDiskFrames = 0;
        int glFrames = 0;
        bool hasCompressor = false;
        bool hasDiskStage = false;
        bool duplicateMissingFrames = false;
        double compressorUniqueRate = 0;
        double compressorRate = 0;
        double actualCaptureRate = 0;
        int64_t firstFrameMicroseconds = 0;
        int64_t lastFrameMicroseconds = 0;
        double desiredCaptureRate = 0; // the session's rate (the field)
        double effectiveCaptureRate = 0;
        float loadFactor = 0;
        bool throttled = false;
    };

    explicit CaptureRateControl(double originalRequestedRate);

    double originalRequestedRate() const { return originalRequestedRate_; }
    double idealNoDiskStageRate() const { return idealNoDiskStageRate_.load(); }
    float idealPreviewRate() const { return idealPreviewRate_.load(); }
    float maximumLoadForPreviewRate() const { return maximumLoadForPreviewRate_.load(); }
    void setMaximumLoadForPreviewRate(float load) { maximumLoadForPreviewRate_.store(load); }

    // max(1, min(refresh, the back-pressure limit, the session's rate)).
    double effectiveCaptureRate(double refreshRate, double desiredRate) const;
    // A reported refresh rate of 0.1 Hz or less is a display that does not say: 60 Hz.
    static double effectiveRefreshRate(double reported) { return reported <= 0.1 ? 60.0 : reported; }

    // One rate update (the statistics row first, when a table is given). deltaT: seconds since
    // the previous update for the springs; negative: the host clock's.
    //
    // The compressor's limit comes down only when the compressor truly cannot keep up: more than
    // kBacklogFrames have waited for kBacklogSeconds while it takes fewer frames than the grabber
    // captures (its unique rate below the achieved rate); from then on until the backlog is gone.
    // A backlog that an encoder builds while it opens, or while a checkpoint holds it for a
    // moment, and then drains, takes nothing away: lowered once, the limit would come back only
    // as slowly as an empty queue lets it, and the next such moment would lower it again.
    void update(const Readings& r, Statistics* stats, double deltaT = -1);
    void workOutDesirableCaptureRateBasedOnLoad(float loadFactor, double deltaT = -1);

    // Queue growth (+1 per frame queued for the compressor, -1 per frame taken) and the disk
    // stage's intake, each per second.
    void frameQueuedForCompressor() { addTo(compressorMA_, 1.0); }
    void frameTakenByCompressor() { addTo(compressorMA_, -1.0); }
    void frameTakenByDiskStage() { addTo(diskStageMA_, 1.0); }
    double compressorAverage() const { return averageOf(compressorMA_); }
    double diskStageRate() const { return averageOf(diskStageMA_); }

    // The keep-awake rule: true when the system should be told of user activity now (and the
    // time is then remembered): recording, forced or preventing sleep while compressing, and
    // more than the keep-awake interval (15 s) since the last poke.
    bool shouldPokeSystem(bool force, bool recording, uint64_t now);
    // Seconds between two pokes: a screen saver waits minutes, so 15 s keeps it away at little
    // cost; a shorter interval only costs session-bus messages.
    static constexpr double kKeepAwakeInterval = 15.0;
    double keepAwakeInterval() const { return keepAwakeInterval_.load(); }
    void setKeepAwakeInterval(double seconds) { keepAwakeInterval_.store(seconds); }
    bool preventSleepWhileCompressing() const { return preventSleepWhileCompressing_.load(); }
    void setPreventSleepWhileCompressing(bool on) { preventSleepWhileCompressing_.store(on); }

    // Tells the X server's screen saver and the desktop's (on the session bus, where one
    // answers) that the user is active.
    static void keepSystemAwake();

    // The columns of a statistics row, in order.
    static const QStringList& statisticsColumns();

    static constexpr int kBacklogFrames = 4;
    static constexpr double kBacklogSeconds = 1.0;

private:
    double step(Spring& spring, double target, double deltaT);
    void addTo(MovingAverageOverTime& average, double value);
    double averageOf(const MovingAverageOverTime& average) const;

    const double originalRequestedRate_;
    std::atomic<double> idealNoDiskStageRate_;
    std::atomic<float> idealPreviewRate_;
    std::atomic<float> maximumLoadForPreviewRate_{0.5f};
    std::atomic<bool> preventSleepWhileCompressing_{true};
    std::atomic<uint64_t> lastTimePokedSystemInHead_{0};
    std::atomic<double> keepAwakeInterval_{kKeepAwakeInterval};
    MovingAverage averageLoad_;
    Spring previewRateSpring_, compressorRateSpring_, diskRateSpring_;
    mutable std::mutex averagesLock_;
    MovingAverageOverTime compressorMA_, diskStageMA_;
    // Host time (of the latest frame) since when more than kBacklogFrames have waited; 0: not.
    int64_t backlogSince_ = 0;
    bool behind_ = false;
};
