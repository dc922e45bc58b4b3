/*
 * Decides which statistics each of the three charts of the capture window draws, and under which
 * titles. Titles are set once, when the window is built; the lines are matched to the name lists
 * at each refresh, before the base class reloads the points.
 */
#include "VideoStatisticsController.h"

VideoStatisticsController::VideoStatisticsController(Statistics* statistics)
    : StatisticsViewController(statistics, QStringLiteral("VideoStatisticsView"))
{
}

const QStringList& VideoStatisticsController::rateNames()
{
    // "diskQueue" is named twice; the chart shows it once.
    static const QStringList names{
        QStringLiteral("desiredCaptureRate"), QStringLiteral("compressAverage"), QStringLiteral("diskMA"),
        QStringLiteral("diskQueue"), QStringLiteral("compressUniqueRate"), QStringLiteral("glFrames"),
        QStringLiteral("compressQueue"), QStringLiteral("diskQueue")};
    return names;
}

const QStringList& VideoStatisticsController::averageNames()
{
    static const QStringList names{QStringLiteral("quantas"), QStringLiteral("compressSkip"),
                                   QStringLiteral("numDirtyRects"), QStringLiteral("numDirtyRectsAverage")};
    return names;
}

const QStringList& VideoStatisticsController::keyNames()
{
    static const QStringList names{QStringLiteral("throttled"), QStringLiteral("load"), QStringLiteral("loadAverage"),
                                   QStringLiteral("safetyMode"), QStringLiteral("quartzUpdateCalls")};
    return names;
}

void VideoStatisticsController::refreshView()
{
    // A copy, since the shared static list must keep "compressQueue" for when it is shown again.
    QStringList rate = rateNames();
    if (!showCompressQueue_)
        rate.removeAll(QStringLiteral("compressQueue"));
    setupChartDatasets(rateChart(), rate);
    setupChartDatasets(averagesChart(), averageNames());
    setupChartDatasets(keyChart(), keyNames());
    // Comes last: charts are registered by the calls above, and lines just added are read again
    // with all others from one state of the table.
    StatisticsViewController::refreshView();
}

void VideoStatisticsController::setupChartNames()
{
    setupChart(rateChart(), tr("Queue visualization"));
    setupChart(averagesChart(), tr("Queue lengths"));
    setupChart(keyChart(), tr("Capture metrics"));
}
