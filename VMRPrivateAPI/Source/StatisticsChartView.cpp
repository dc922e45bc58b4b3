#include "StatisticsChartView.h"

#include "StatisticsChartDataSource.h"

#include <QChart>
#include <QCursor>
#include <QPen>
#include <QLegend>
#include <QLineSeries>
#include <QToolTip>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
const char* const kIdentifierProperty = "statisticName";
}

StatisticsChartView::StatisticsChartView(QWidget* parent) : QChartView(parent)
{
    auto* chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundVisible(true);
    chart->legend()->setVisible(true);
    chart->legend()->setAlignment(Qt::AlignRight);
    chart->legend()->setBackgroundVisible(true);
    xAxis_ = new QValueAxis;
    xAxis_->setTitleText(QStringLiteral("time"));
    // Seconds as they come: a span of a second or two has ticks of a fraction of one.
    xAxis_->setLabelFormat(QStringLiteral("%g"));
    yAxis_ = new QValueAxis;
    yAxis_->setTitleText(QStringLiteral("value"));
    yAxis_->setGridLineVisible(true);
    chart->addAxis(xAxis_, Qt::AlignBottom);
    chart->addAxis(yAxis_, Qt::AlignLeft);
    setChart(chart);
    setRenderHint(QPainter::Antialiasing);
    setRubberBand(QChartView::RectangleRubberBand);
}

StatisticsChartView::~StatisticsChartView() = default;

void StatisticsChartView::setMainTitle(const QString& title)
{
    mainTitle_ = title;
    updateTitle();
}

void StatisticsChartView::setSubtitle(const QString& subtitle)
{
    subtitle_ = subtitle;
    updateTitle();
}

void StatisticsChartView::updateTitle()
{
    QString html = QStringLiteral("<b>%1</b>").arg(mainTitle_.toHtmlEscaped());
    if (!subtitle_.isEmpty())
        html += QStringLiteral("<br>%1").arg(subtitle_.toHtmlEscaped());
    chart()->setTitle(html);
}

QString StatisticsChartView::identifierOf(const QLineSeries* dataSet)
{
    return dataSet ? dataSet->property(kIdentifierProperty).toString() : QString();
}

QStringList StatisticsChartView::dataSetIdentifiers() const
{
    QStringList ids;
    for (QLineSeries* s : dataSets_)
        ids << identifierOf(s);
    return ids;
}

QLineSeries* StatisticsChartView::dataSetWithIdentifier(const QString& identifier) const
{
    for (QLineSeries* s : dataSets_)
        if (identifierOf(s) == identifier)
            return s;
    return nullptr;
}

QLineSeries* StatisticsChartView::addDataSet(const QString& identifier)
{
    auto* s = new QLineSeries;
    s->setProperty(kIdentifierProperty, identifier);
    s->setName(identifier); // the legend label
    s->setPointsVisible(true);
    s->setMarkerSize(3);
    chart()->addSeries(s);
    // The line in the colour the chart's theme gave it, wide enough to tell beside the markers.
    QPen pen = s->pen();
    pen.setWidthF(2.0);
    s->setPen(pen);
    s->attachAxis(xAxis_);
    s->attachAxis(yAxis_);
    connect(s, &QLineSeries::hovered, this, [s](const QPointF& point, bool state) {
        if (state)
            QToolTip::showText(QCursor::pos(), QStringLiteral("%1: %2").arg(s->name()).arg(point.y()));
        else
            QToolTip::hideText();
    });
    dataSets_ << s;
    reloadDataSet(s);
    fitAxes();
    return s;
}

void StatisticsChartView::removeDataSet(QLineSeries* dataSet)
{
    if (!dataSets_.removeOne(dataSet))
        return;
    chart()->removeSeries(dataSet);
    delete dataSet;
}

void StatisticsChartView::removeAllDataSets()
{
    const QList<QLineSeries*> sets = dataSets_;
    for (QLineSeries* s : sets)
        removeDataSet(s);
}

void StatisticsChartView::reloadData()
{
    for (QLineSeries* s : dataSets_)
        reloadDataSet(s);
    fitAxes();
}

void StatisticsChartView::reloadDataSet(QLineSeries* dataSet)
{
    QList<QPointF> points;
    QHash<int, QHash<QXYSeries::PointConfiguration, QVariant>> marks;
    if (dataSource_) {
        const int n = std::max(0, dataSource_->numberOfElementsForDataSet(this, dataSet));
        points.reserve(n);
        for (int i = 0; i < n; ++i) {
            double y = dataSource_->yValueForDataSet(this, dataSet, i);
            if (!std::isfinite(y))
                y = 0;
            points << QPointF(dataSource_->xValueForDataSet(this, dataSet, i), y);
            const QColor c = dataSource_->colorForDataSet(this, dataSet, i);
            if (c.isValid())
                marks[i][QXYSeries::PointConfiguration::Color] = c;
        }
    }
    dataSet->replace(points);
    dataSet->setPointsConfiguration(marks);
}

void StatisticsChartView::setTimeSpan(double seconds)
{
    if (timeSpan_ == seconds)
        return;
    timeSpan_ = seconds;
    fitAxes();
}


void StatisticsChartView::fitAxes()
{
    if (chart()->isZoomed())
        return;
    double minX = std::numeric_limits<double>::max(), maxX = std::numeric_limits<double>::lowest();
    double minY = 0, maxY = 0;
    for (QLineSeries* s : dataSets_) {
        for (const QPointF& p : s->points()) {
            minX = std::min(minX, p.x());
            maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
        }
    }
    if (minX > maxX) {
        minX = 0;
        maxX = 1;
    } else if (minX == maxX) {
        maxX = minX + 1;
    }
    const bool young = timeSpan_ > 0 && maxX - minX < timeSpan_;
    if (young)
        maxX = minX + timeSpan_;
    if (maxY == minY)
        maxY = minY + 1;
    else
        maxY += (maxY - minY) * 0.05; // keep the top line off the frame
    xAxis_->setRange(minX, maxX);
    yAxis_->setRange(minY, maxY);
    // Round ticks: whole seconds and readable values. The history's span stays as it is, with
    // about six ticks of a round step (rounding the range would stretch it past the history).
    if (young) {
        const double rough = timeSpan_ / 6;
        const double unit = std::pow(10.0, std::floor(std::log10(rough)));
        const double step = rough / unit < 1.5 ? unit : rough / unit < 3.5 ? 2 * unit : rough / unit < 7.5 ? 5 * unit : 10 * unit;
        xAxis_->setTickType(QValueAxis::TicksDynamic);
        xAxis_->setTickAnchor(minX);
        xAxis_->setTickInterval(step);
    } else {
        xAxis_->setTickType(QValueAxis::TicksFixed);
        xAxis_->applyNiceNumbers();
    }
    yAxis_->applyNiceNumbers();
}
