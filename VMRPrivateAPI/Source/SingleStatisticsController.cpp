/*
 * Feeds one chart from a statistics table: awakeFromNib() makes the controller its data source,
 * and each refresh passes on the table's current column names before the base class's refresh
 * runs.
 */
#include "SingleStatisticsController.h"

#include "Statistics.h"
#include "StatisticsChartView.h"

#include <QCoreApplication>

SingleStatisticsController::SingleStatisticsController(Statistics* statistics)
    : StatisticsViewController(statistics, QStringLiteral("StatisticsView"))
{
}

void SingleStatisticsController::setChartSubtitle(const QString& text)
{
    // An empty but non-null text does pass, and the chart then hides its subtitle label.
    if (!text.isNull())
        if (StatisticsChartView* c = chart())
            c->setSubtitle(text);
}

void SingleStatisticsController::setChartTitle(const QString& text)
{
    // With no chart the title is dropped, not kept for later.
    if (StatisticsChartView* c = chart())
        c->setMainTitle(text);
}

void SingleStatisticsController::awakeFromNib()
{
    StatisticsChartView* c = chart();
    if (c)
        c->setDataSource(this);
    setupChart(c, QCoreApplication::translate("SingleStatisticsController", "Timing information"));
}

void SingleStatisticsController::refreshView()
{
    // Without statistics the list of names is empty.
    setupChartDatasets(chart(), stats() ? stats()->columnNames() : QStringList());
    StatisticsViewController::refreshView();
}
