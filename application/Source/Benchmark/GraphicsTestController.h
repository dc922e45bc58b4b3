#pragma once
// The graphics benchmark: the main window's preview captures the whole first screen into a
// temporary preset "Testing" (1280 x 720, no sound, no camera, the sample watermark) for about
// 15 seconds while the processors' busy share (from /proc) and the capture pipeline's load are
// sampled once a second; then the report goes to the log and the user's preset comes back. The
// temporary preset is in the presets store only while the test runs.
//
// Key-value observable: "testRunning". Main thread.

#include "MovingAverage.h"
#include "Observable.h"
#include "ProcessorLoad.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

class Preset;
class QTimer;
class UserPresetsController;

class GraphicsTestController : public QObject, public Observable {
    Q_OBJECT
public:
    // What one tick reads of the processors: the intervals measured since the last reading
    // (usually one). The default reads /proc/stat.
    using ProcessorSampler = std::function<QList<ProcessorUsage>()>;
    // Seconds of a steady clock.
    using Clock = std::function<double()>;

    explicit GraphicsTestController(UserPresetsController* controller, QObject* parent = nullptr);
    ~GraphicsTestController() override;

    void startTest();
    // By the user, or by the tick once the test has run long enough.
    void stopTest();
    // One sampling tick (the 1 s timer's).
    void testTimer();

    bool testRunning() const { return testRunning_; }
    Preset* testPreset() const { return testPreset_; }
    Preset* previouslySelected() const { return previouslySelected_; }
    double averageCpu() const { return cpu_.average(); }
    double averageCaptureLoad() const { return captureLoad_.average(); }
    // The lines of the last report, as logged.
    const QStringList& report() const { return report_; }

    // Adds 100 minus the idle share of each interval to the processors' average.
    void addProcessorSamples(const QList<ProcessorUsage>& samples);

    // Tests drive the ticks and the clock themselves.
    void setProcessorSampler(ProcessorSampler sampler) { sampler_ = std::move(sampler); }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setTimerEnabled(bool enabled) { timerEnabled_ = enabled; }
    bool timerRunning() const;

    QVariant valueForKey(const QString& key) const override;

private:
    void startTimer();
    void stopTimer();
    void setTestRunning(bool running);
    Preset* createTestPreset();
    void deleteTestPreset();

    UserPresetsController* controller_;
    bool testRunning_ = false;
    Preset* testPreset_ = nullptr;
    Preset* previouslySelected_ = nullptr;
    QTimer* testTimer_ = nullptr;
    bool timerEnabled_ = true;
    double startedAt_ = 0;
    MovingAverage cpu_;
    MovingAverage captureLoad_;
    ProcessorSampler sampler_;
    std::optional<ProcessorTimes> lastTimes_;
    Clock clock_;
    QStringList report_;
};
