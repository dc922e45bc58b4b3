#pragma once
// The capture pipeline's statistics window: the rate chart (capture, compressor and disk rates
// and queues), the averages chart (dirty rectangles, skipped frames) and the key chart (throttle,
// load, safety mode). The performance monitor creates it over the pipeline's table and names its
// history key. Main thread.

#include "StatisticsChartServices.h"
#include "StatisticsViewController.h"

class VideoStatisticsController : public StatisticsViewController, public VideoStatisticsService {
    Q_OBJECT
public:
    explicit VideoStatisticsController(Statistics* statistics);

    // The statistic names of each chart, as the capture pipeline stores them.
    static const QStringList& rateNames();
    static const QStringList& averageNames();
    static const QStringList& keyNames();

    StatisticsChartView* rateChart() { return chartOutlet(QStringLiteral("rateChart")); }
    StatisticsChartView* averagesChart() { return chartOutlet(QStringLiteral("averagesChart")); }
    StatisticsChartView* keyChart() { return chartOutlet(QStringLiteral("keyChart")); }

    void refreshView() override;
    void setupChartNames();
    bool showCompressQueue() const { return showCompressQueue_; }
    // NO leaves "compressQueue" out of the rate chart from the next refresh on.
    void setShowCompressQueue(bool show) override { showCompressQueue_ = show; }

    void toggleVisibility() override { StatisticsViewController::toggleVisibility(); }
    void setStats(Statistics* statistics) override { StatisticsViewController::setStats(statistics); }
    void setHistoryInSecondsName(const QString& key) override { StatisticsViewController::setHistoryInSecondsName(key); }

protected:
    void awakeFromNib() override { setupChartNames(); }

private:
    bool showCompressQueue_ = true;
};
