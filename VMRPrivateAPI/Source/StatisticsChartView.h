#pragma once
// A line chart of named statistics: one line (data set) per statistic, identified by its name,
// each in a colour of its own, under a title and an optional subtitle, with a legend below the
// plot (beside it where the chart is wide enough for both), zoom by rubber band and the value of a point shown while the pointer rests on it. The
// points come from the data source on reloadData(). A chart without points says why in place of
// its plot. Main thread.

#include <QList>
#include <QString>
#include <QWidget>

class QChart;
class QChartView;
class QHBoxLayout;
class QLayout;
class QLabel;
class QLineSeries;
class QStackedLayout;
class QValueAxis;
class QVBoxLayout;
class StatisticsChartDataSource;

class StatisticsChartView : public QWidget {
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
    // What the chart says in place of its plot while it has no lines; a chart whose lines have no
    // points yet says that it waits for them.
    QString emptyText() const { return emptyText_; }
    void setEmptyText(const QString& text);
    // What the chart shows now in place of its plot; empty while it draws its lines.
    QString shownEmptyText() const;
    QValueAxis* timeAxis() const { return xAxis_; }
    QValueAxis* valueAxis() const { return yAxis_; }
    QChart* chart() const;
    QChartView* plotView() const { return view_; }

    // In the order they were added.
    QList<QLineSeries*> dataSets() const { return dataSets_; }
    QStringList dataSetIdentifiers() const;
    QLineSeries* dataSetWithIdentifier(const QString& identifier) const;
    // A new line with its legend label and identifier set to the name, in the first colour no
    // other line of the chart has; its points are loaded at once.
    QLineSeries* addDataSet(const QString& identifier);
    void removeDataSet(QLineSeries* dataSet);
    void removeAllDataSets();
    static QString identifierOf(const QLineSeries* dataSet);

    // Reads every line's points again and fits the axes to them (unless the user has zoomed in).
    void reloadData();
    // The time the axis spans at least (the history's length): a young history shows the room
    // it will fill.
    void setTimeSpan(double seconds);
    // Whether the lines show a dot at each point: only where the points lie apart.
    bool markersShown() const { return markersShown_; }
    bool legendBesidePlot() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeLegend();
    int legendColumnWidth() const;
    void reloadDataSet(QLineSeries* dataSet);
    void fitAxes();
    void updateTitle();
    void updateMarkers();
    void updateEmptiness();
    void rebuildLegend();

    StatisticsChartDataSource* dataSource_ = nullptr;
    QList<QLineSeries*> dataSets_;
    QChartView* view_ = nullptr;
    QValueAxis* xAxis_ = nullptr;
    QValueAxis* yAxis_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    QLabel* empty_ = nullptr;
    QStackedLayout* plotStack_ = nullptr;
    QWidget* legend_ = nullptr;
    QLayout* legendFlow_ = nullptr;
    QHBoxLayout* plotRow_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QString mainTitle_;
    QString subtitle_;
    QString emptyText_;
    double timeSpan_ = 0;
    bool markersShown_ = false;
};
