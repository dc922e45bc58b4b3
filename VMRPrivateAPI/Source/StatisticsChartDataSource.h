#pragma once
// What a statistics chart asks of the object that feeds it: how many points a line has, their
// values and the colour of each point. Main thread.

#include <QColor>

class QLineSeries;
class StatisticsChartView;

class StatisticsChartDataSource {
public:
    virtual ~StatisticsChartDataSource() = default;
    virtual QColor colorForDataSet(StatisticsChartView* chart, QLineSeries* dataSet, int element) = 0;
    virtual int numberOfElementsForDataSet(StatisticsChartView* chart, QLineSeries* dataSet) = 0;
    virtual double yValueForDataSet(StatisticsChartView* chart, QLineSeries* dataSet, int element) = 0;
    // Where the point sits on the time axis; the element index unless the source knows better.
    virtual double xValueForDataSet(StatisticsChartView*, QLineSeries*, int element) { return element; }
};
