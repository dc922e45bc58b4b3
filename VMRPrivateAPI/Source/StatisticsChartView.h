#pragma once
// A line chart of named statistics: one line (data set) per statistic, identified by its name,
// with a title, an optional subtitle, a legend, zoom by rubber band and the value of a point
// shown while the pointer rests on it. The points come from the data source on reloadData().
// Main thread.

#include <QChartView>
#include <QList>
#include <QString>

class QLineSeries;
class QValueAxis;
class StatisticsChartDataSource;

class StatisticsChartView : public QChartView {
    Q_OBJECT
public:
    explicit StatisticsChartView(QWidget* parent = nullptr);
    ~StatisticsChartView() override;

    StatisticsChartDataSource* dataSource() const { return dataSource_; }
    void setDataSource(StatisticsChartDataSource* source) { dataSource_ = source; }

    QString mainTitle() const { return mainTitle_; }
    void setMainTitle(const QString& title);
    QString subtitle() const { return subtitle_; }
    void setSubtitle(const QString& subtitle);
    QValueAxis* timeAxis() const { return xAxis_; }
    QValueAxis* valueAxis() const { return yAxis_; }

    // In the order they were added.
    QList<QLineSeries*> dataSets() const { return dataSets_; }
    QStringList dataSetIdentifiers() const;
    QLineSeries* dataSetWithIdentifier(const QString& identifier) const;
    // A new line with its legend label and identifier set to the name; its points are loaded at once.
    QLineSeries* addDataSet(const QString& identifier);
    void removeDataSet(QLineSeries* dataSet);
    void removeAllDataSets();
    static QString identifierOf(const QLineSeries* dataSet);

    // Reads every line's points again and fits the axes to them (unless the user has zoomed in).
    void reloadData();
    // The time the axis spans at least (the history's length): a young history shows the room
    // it will fill.
    void setTimeSpan(double seconds);

private:
    void reloadDataSet(QLineSeries* dataSet);
    void fitAxes();
    void updateTitle();

    StatisticsChartDataSource* dataSource_ = nullptr;
    QList<QLineSeries*> dataSets_;
    QValueAxis* xAxis_ = nullptr;
    QValueAxis* yAxis_ = nullptr;
    QString mainTitle_;
    QString subtitle_;
    double timeSpan_ = 0;
};
