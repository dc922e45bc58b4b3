#pragma once
// The performance window: five times a second, how the capture pipeline of the preview or of the
// running recording is doing (frames waiting in each queue, the capture rates and load, the
// compressor and disk-stage rates, the camera's frame rate), three lamps (DMA, integrated
// graphics, colour flipping) and the current preset's settings. After a recording stops it
// watches that recording's pipeline until the recording has finished compressing or is aborted.
// Its "Graph..." button opens and closes the capture pipeline's chart window (made by the chart
// maker the application gives), which charts the statistics of the pipeline shown.
//
// It shows itself while the user default "showPerformancePanel" is on. Main thread; the watched
// recording is also guarded by a lock, as it may be switched from elsewhere.

#include "Observable.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>

class CapturePipelineController;
class LevelIndicator;
class QLabel;
class QPushButton;
class QTimer;
class Recording;
class Statistics;
class StatusHost;
class VideoStatisticsService;

class PerformanceMonitor : public QWidget {
    Q_OBJECT
public:
    // What one refresh reads of a pipeline (all zero without one).
    struct Readings {
        int idleFrames = 0, preDiskStageFrames = 0, preCompressFrames = 0, glFrames = 0;
        double desiredCaptureRate = 0, actualCaptureRate = 0, screenRefreshRate = 0, loadFactor = 0;
        double compressorRate = 0, diskStageRate = 0;
        bool usingDMA = false, diskStageOn = false, running = false, stopping = false;
    };
    static Readings readingsOf(CapturePipelineController* pipeline);

    using ChartMaker = std::function<std::unique_ptr<VideoStatisticsService>(Statistics* statistics)>;

    explicit PerformanceMonitor(StatusHost* host, QWidget* parent = nullptr);
    ~PerformanceMonitor() override;

    void show();
    void hide();
    void startTimer();
    void closeTimer();
    bool timerRunning() const;

    // A recording that has just stopped (null: it was aborted, or the session restarted).
    void switchToRecording(Recording* recording);
    void reset();
    bool monitorRecording() const;
    std::shared_ptr<CapturePipelineController> pipeline() const;

    void setChartMaker(ChartMaker maker) { chartMaker_ = std::move(maker); }
    // Switches statistics collection on in the pipeline shown and shows or hides the chart
    // window over its table (made on first use); the "Graph..." button's action.
    void graph();
    VideoStatisticsService* chartWindow() const { return stats_.get(); }
    QPushButton* graphButton() const { return graphButton_; }

    // One refresh; the readings are those of pipeline() unless given (tests).
    void updateState();
    void updateState(const Readings& readings);

    // Sets an indicator: with adjustMax the maximum rises to a higher value (it never shrinks);
    // the value shown is capped at the maximum; warning and critical levels follow the maximum.
    static void setLevelOf(LevelIndicator* indicator, double value, bool adjustMax);
    static void setLevelsFromMax(LevelIndicator* indicator);

    QString nameText() const;
    QString taskSummaryText() const;
    QString videoSummaryText() const;
    QString audioSummaryText() const;
    LevelIndicator* compressIndicator() const { return compressIndicator_; }
    LevelIndicator* inflightIndicator() const { return inflightIndicator_; }
    LevelIndicator* idleIndicator() const { return idleIndicator_; }
    LevelIndicator* diskIndicator() const { return diskIndicator_; }
    LevelIndicator* desiredIndicator() const { return desiredIndicator_; }
    LevelIndicator* captureLoadIndicator() const { return captureLoadIndicator_; }
    LevelIndicator* cameraIndicator() const { return cameraIndicator_; }
    bool dmaLamp() const { return dma_; }

protected:
    // Closed with its close box: the setting that shows it turns off.
    void closeEvent(QCloseEvent* event) override;

private:
    bool framePlaced_ = false; // the frame of an earlier run put back at the first show
    void followVisibleDefault();
    void setBulbState(bool on, QLabel* lamp, bool& state);

    StatusHost* host_;
    mutable std::mutex lock_;
    bool monitorRecording_ = false;
    Recording* recording_ = nullptr;

    QLabel* name_ = nullptr;
    QLabel* videoSummary_ = nullptr;
    QLabel* audioSummary_ = nullptr;
    QLabel* taskSummary_ = nullptr;
    LevelIndicator* idleIndicator_ = nullptr;
    LevelIndicator* diskIndicator_ = nullptr;
    LevelIndicator* compressIndicator_ = nullptr;
    LevelIndicator* inflightIndicator_ = nullptr;
    LevelIndicator* maximumRateIndicator_ = nullptr;
    LevelIndicator* desiredIndicator_ = nullptr;
    LevelIndicator* actualIndicator_ = nullptr;
    LevelIndicator* compressRateIndicator_ = nullptr;
    LevelIndicator* captureLoadIndicator_ = nullptr;
    LevelIndicator* diskRateIndicator_ = nullptr;
    LevelIndicator* cameraIndicator_ = nullptr;
    QLabel* dmaEnabled_ = nullptr;
    QLabel* isGMA_ = nullptr;
    QLabel* colorFlipping_ = nullptr;
    bool dma_ = false, gma_ = false, flipping_ = false;
    bool graphicsIsGma_ = false, graphicsFlipsColours_ = false;
    QTimer* timer_ = nullptr;
    QPushButton* graphButton_ = nullptr;
    ChartMaker chartMaker_;
    std::unique_ptr<VideoStatisticsService> stats_;
    // The table the chart window has, kept alive while it has it (a pipeline lets its table go
    // when it stops).
    std::shared_ptr<Statistics> statsShown_;
    Observable::ObserverId visibleObserver_ = 0;
};
