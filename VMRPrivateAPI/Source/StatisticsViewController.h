#pragma once
// Base of the statistics chart windows: line charts over one Statistics table, one line per
// statistic name and one point per stored row. The window feeds its charts, keeps its history
// length in user defaults (under a key that the owner may rename), refreshes itself every 5 s
// while visible and "autoRefreshStatsView" is on, and exports the table as CSV and itself as a
// PNG picture on the Desktop.
//
// The table belongs to the owner, who keeps it alive while this window has it; the window only
// shows, trims (through the history length), clears and exports it. The window is built from its
// named layout on first use. Main thread only.

#include "StatisticsChartDataSource.h"

#include "Observable.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <memory>
#include <optional>

class QWidget;
class Statistics;
class StatisticsChartView;

inline const QString kStatsHistoryInSecondsKey = QStringLiteral("historyInSeconds");
inline const QString kAutoRefreshStatsViewKey = QStringLiteral("autoRefreshStatsView");

class StatisticsViewController : public QObject, public Observable, public StatisticsChartDataSource {
    Q_OBJECT
public:
    StatisticsViewController(Statistics* statistics, const QString& nibName);
    ~StatisticsViewController() override;

    QString historyInSecondsName() const { return historyInSecondsName_; }
    Statistics* stats() const { return stats_; }
    QString nibName() const { return nibName_; }

    // Writes a PNG picture of the window to the first free "Snapshot.png", "Snapshot-2.png", ...
    // on the Desktop; answers the path, empty when it could not be written.
    QString snapshot();
    QImage createImageFromView(QWidget* view);
    // Writes the table to the first free "Stats.csv", "Stats-2.csv", ... on the Desktop, which
    // empties it; answers the path, empty when it could not be written (the rows are kept).
    QString writeToDesktop();
    // Shows the window, or closes it when it is visible.
    virtual void toggleVisibility();
    void clear();

    QColor colorForDataSet(StatisticsChartView* chart, QLineSeries* dataSet, int element) override;
    // The rows of the table (during a refresh, of the state it shows).
    int numberOfElementsForDataSet(StatisticsChartView* chart, QLineSeries* dataSet) override;
    // The named statistic in that row; 0 for a row outside the table, a missing value or one
    // that is not a number.
    double yValueForDataSet(StatisticsChartView* chart, QLineSeries* dataSet, int element) override;
    // Seconds since the oldest row shown.
    double xValueForDataSet(StatisticsChartView* chart, QLineSeries* dataSet, int element) override;

    // Gives the chart one line per distinct name and drops the lines of names no longer given;
    // existing lines keep their order.
    void setupChartDatasets(StatisticsChartView* chart, const QStringList& names);
    // Removes every line from every chart that has had lines.
    void reset();
    void setupChart(StatisticsChartView* chart, const QString& title, const QString& subtitle = QString());

    // Restarts the refresh cycle, so that a change of "autoRefreshStatsView" applies at once.
    void autoUpdateChanged();
    virtual void showWindow();
    virtual void close();
    virtual void setStats(Statistics* statistics);
    // Reloads every chart that has had lines, all from one state of the table: rows that the
    // recording closes or expires meanwhile show at the next refresh.
    virtual void refreshView();
    void startAutoRefresh();
    void stopAutoRefresh();
    bool isAutoRefreshPending() const { return refreshTimer_.isActive(); }

    virtual void setHistoryInSecondsName(const QString& key);
    void setHistoryInSeconds(qint64 seconds);
    qint64 historyInSeconds() const;
    QVariant valueForKey(const QString& key) const override;

    // The window, built from its layout on first use.
    QWidget* window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    QList<StatisticsChartView*> charts() const { return charts_; }

protected:
    // Called once the window has been built from its layout.
    virtual void awakeFromNib() {}
    // Called when the window closes, by close(), toggleVisibility() or its close button.
    virtual void windowWillClose() {}
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A chart of the window's layout by its outlet name; null when the layout has none.
    StatisticsChartView* chartOutlet(const QString& name);

private:
    void bindControls();
    void applyHistory();
    int rowCount() const;
    QVariantMap row(int index) const;

    QList<StatisticsChartView*> charts_;
    // The table as a refresh found it, while the charts read it.
    std::optional<QList<QVariantMap>> shownRows_;
    bool setAxes_ = false;
    Statistics* stats_ = nullptr;
    QString historyInSecondsName_;
    QString nibName_;
    std::unique_ptr<QWidget> window_;
    QHash<QString, StatisticsChartView*> outlets_;
    QTimer refreshTimer_;
    ObserverId historyObserver_ = 0;
    bool loading_ = false;
};
