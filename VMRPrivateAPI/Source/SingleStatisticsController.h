#pragma once
// One chart of every statistic its table has stored so far, with a settable title and subtitle.
// Main thread.

#include "StatisticsViewController.h"

class SingleStatisticsController : public StatisticsViewController {
    Q_OBJECT
public:
    explicit SingleStatisticsController(Statistics* statistics);

    StatisticsChartView* chart() { return chartOutlet(QStringLiteral("chart")); }
    // A null text changes nothing.
    void setChartSubtitle(const QString& text);
    void setChartTitle(const QString& text);
    void refreshView() override;

protected:
    void awakeFromNib() override;
};
