#include "StatisticsChartView.h"

#include "StatisticsChartDataSource.h"

#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QFrame>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QPen>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
const char* const kIdentifierProperty = "statisticName";

// Far enough apart on white and from each other that a chart's lines are told by their colour.
const QColor kLineColours[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
                               QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                               QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf), QColor(0x7f, 0x7f, 0x7f),
                               QColor(0xbc, 0xbd, 0x22)};

// Below this many pixels between points their dots would merge into a band over the lines.
constexpr double kMarkerSpacing = 8.0;
// Wider names are cut in the middle, which keeps the end that tells one pipe's figures from
// another's ("... sample time", "... queue length"); the whole name is the entry's tooltip.
constexpr int kLegendTextWidth = 260;
// Beside the plot the legend may take this share of the chart's width; wider, it goes below.
constexpr double kLegendBesideShare = 0.3;
constexpr int kLegendSpacing = 12;
// Short legends beside the plots of a window's charts alike, so that their plots line up.
constexpr int kLegendMinimumWidth = 180;

// Entries side by side while they fit, each whole, the next row below: the legend's height
// follows the width it is given.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~FlowLayout() override
    {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem* item) override { items_ << item; }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override { return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr; }
    Qt::Orientations expandingDirections() const override { return {}; }
    // The legend's height for a width, which its chart sets as the legend's own as it resizes
    // (the grid of a window's charts would share its rows unevenly by heights for widths).
    int heightFor(int width) const { return place(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override
    {
        QSize widest;
        for (QLayoutItem* item : items_)
            widest = widest.expandedTo(item->minimumSize());
        return widest;
    }
    QSize sizeHint() const override
    {
        int width = 0, height = 0;
        for (QLayoutItem* item : items_) {
            width += (width ? kLegendSpacing : 0) + item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
        }
        return {width, height};
    }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        place(rect, true);
    }
    // The widest entry: the legend's width as a column.
    int columnWidth() const { return minimumSize().width(); }
    // One entry a row (a column beside the plot), else as many as fit.
    void setColumn(bool column)
    {
        column_ = column;
        invalidate();
    }

private:
    int place(const QRect& rect, bool apply) const
    {
        int x = rect.x(), y = rect.y(), rowHeight = 0;
        for (QLayoutItem* item : items_) {
            const QSize size = item->sizeHint().boundedTo(QSize(std::max(rect.width(), item->minimumSize().width()), QWIDGETSIZE_MAX));
            if (x > rect.x() && (column_ || x + size.width() > rect.right() + 1)) {
                x = rect.x();
                y += rowHeight + 2;
                rowHeight = 0;
            }
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), size));
            x += size.width() + kLegendSpacing;
            rowHeight = std::max(rowHeight, size.height());
        }
        return y + rowHeight - rect.y();
    }
    QList<QLayoutItem*> items_;
    bool column_ = false;
};

} // namespace

StatisticsChartView::StatisticsChartView(QWidget* parent) : QWidget(parent)
{
    auto* chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundVisible(true);
    // The plot's white face fills the chart's place, as the message of an empty chart does.
    chart->setBackgroundRoundness(0);
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    // The legend is ours, beside the plot, where each name has its room.
    chart->legend()->setVisible(false);
    xAxis_ = new QValueAxis;
    xAxis_->setTitleText(QStringLiteral("time"));
    // Seconds as they come: a span of a second or two has ticks of a fraction of one.
    xAxis_->setLabelFormat(QStringLiteral("%g"));
    yAxis_ = new QValueAxis;
    yAxis_->setTitleText(QStringLiteral("value"));
    yAxis_->setGridLineVisible(true);
    chart->addAxis(xAxis_, Qt::AlignBottom);
    chart->addAxis(yAxis_, Qt::AlignLeft);
    view_ = new QChartView(chart);
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setRubberBand(QChartView::RectangleRubberBand);
    view_->setMinimumSize(200, 140);
    connect(chart, &QChart::plotAreaChanged, this, [this] { updateMarkers(); });

    title_ = new QLabel;
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    title_->setAlignment(Qt::AlignHCenter);
    subtitleLabel_ = new QLabel;
    subtitleLabel_->setAlignment(Qt::AlignHCenter);
    subtitleLabel_->hide();
    empty_ = new QLabel;
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setAutoFillBackground(true);
    empty_->setMinimumSize(200, 140);
    QPalette face = empty_->palette();
    face.setColor(QPalette::Window, Qt::white);
    face.setColor(QPalette::WindowText, QColor(0x60, 0x60, 0x60));
    empty_->setPalette(face);

    legend_ = new QWidget;
    legendFlow_ = new FlowLayout(legend_);
    legend_->hide();
    // Entries show after the event that adds them, and take their room then.
    legend_->installEventFilter(this);

    auto* plot = new QWidget;
    plotStack_ = new QStackedLayout(plot);
    plotStack_->addWidget(view_);
    plotStack_->addWidget(empty_);
    plotRow_ = new QHBoxLayout;
    plotRow_->setContentsMargins(0, 0, 0, 0);
    plotRow_->setSpacing(6);
    plotRow_->addWidget(plot, 1);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(2);
    column_->addWidget(title_);
    column_->addWidget(subtitleLabel_);
    column_->addLayout(plotRow_, 1);
    column_->addWidget(legend_);
    emptyText_ = tr("No statistics to show");
    updateEmptiness();
}

StatisticsChartView::~StatisticsChartView() = default;

QChart* StatisticsChartView::chart() const { return view_->chart(); }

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
    title_->setText(mainTitle_);
    subtitleLabel_->setText(subtitle_);
    subtitleLabel_->setVisible(!subtitle_.isEmpty());
}

void StatisticsChartView::setEmptyText(const QString& text)
{
    emptyText_ = text;
    updateEmptiness();
}

QString StatisticsChartView::shownEmptyText() const
{
    return plotStack_->currentWidget() == empty_ ? empty_->text() : QString();
}

void StatisticsChartView::updateEmptiness()
{
    const bool points = std::any_of(dataSets_.begin(), dataSets_.end(), [](QLineSeries* s) { return s->count() > 0; });
    if (points) {
        plotStack_->setCurrentWidget(view_);
        return;
    }
    empty_->setText(dataSets_.isEmpty() ? emptyText_ : tr("No statistics recorded yet"));
    plotStack_->setCurrentWidget(empty_);
}

bool StatisticsChartView::legendBesidePlot() const
{
    return legend_->parentWidget() == this && plotRow_->indexOf(legend_) >= 0;
}

int StatisticsChartView::legendColumnWidth() const
{
    return std::max(static_cast<FlowLayout*>(legendFlow_)->columnWidth(), kLegendMinimumWidth);
}

void StatisticsChartView::placeLegend()
{
    // Beside the plot only where the plot keeps most of the chart's width; below it elsewhere,
    // where the entries flow in rows across the whole width.
    auto* flow = static_cast<FlowLayout*>(legendFlow_);
    const int column = legendColumnWidth();
    const bool beside = !dataSets_.isEmpty() && column <= width() * kLegendBesideShare;
    if (beside != legendBesidePlot()) {
        flow->setColumn(beside);
        if (beside) {
            column_->removeWidget(legend_);
            plotRow_->addWidget(legend_, 0, Qt::AlignVCenter);
        } else {
            plotRow_->removeWidget(legend_);
            column_->addWidget(legend_);
        }
    }
    if (beside) {
        legend_->setFixedSize(column, flow->heightFor(column));
    } else {
        legend_->setMinimumWidth(0);
        legend_->setMaximumWidth(QWIDGETSIZE_MAX);
        legend_->setFixedHeight(flow->heightFor(width()));
    }
}

bool StatisticsChartView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == legend_ && event->type() == QEvent::LayoutRequest)
        placeLegend();
    return QWidget::eventFilter(watched, event);
}

void StatisticsChartView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeLegend();
}

void StatisticsChartView::rebuildLegend()
{
    while (QLayoutItem* item = legendFlow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFontMetrics metrics(legend_->font());
    for (QLineSeries* s : dataSets_) {
        auto* entry = new QWidget;
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        auto* swatch = new QFrame;
        swatch->setFixedSize(16, 4);
        swatch->setAutoFillBackground(true);
        QPalette p = swatch->palette();
        p.setColor(QPalette::Window, s->color());
        swatch->setPalette(p);
        auto* name = new QLabel(metrics.elidedText(s->name(), Qt::ElideMiddle, kLegendTextWidth));
        if (name->text() != s->name())
            name->setToolTip(s->name());
        line->addWidget(swatch);
        line->addWidget(name);
        legendFlow_->addWidget(entry);
    }
    legend_->setVisible(!dataSets_.isEmpty());
    placeLegend();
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
    s->setMarkerSize(5);
    chart()->addSeries(s);
    QColor colour = kLineColours[dataSets_.size() % std::size(kLineColours)];
    for (const QColor& c : kLineColours)
        if (std::none_of(dataSets_.begin(), dataSets_.end(), [&](QLineSeries* other) { return other->color() == c; })) {
            colour = c;
            break;
        }
    QPen pen(colour);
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
    rebuildLegend();
    updateMarkers();
    updateEmptiness();
    return s;
}

void StatisticsChartView::removeDataSet(QLineSeries* dataSet)
{
    if (!dataSets_.removeOne(dataSet))
        return;
    chart()->removeSeries(dataSet);
    delete dataSet;
    rebuildLegend();
    updateEmptiness();
}

void StatisticsChartView::removeAllDataSets()
{
    const QList<QLineSeries*> sets = dataSets_;
    for (QLineSeries* s : sets)
        removeDataSet(s);
}

void StatisticsChartView::updateMarkers()
{
    qsizetype most = 0;
    for (QLineSeries* s : dataSets_)
        most = std::max(most, qsizetype(s->count()));
    const double span = xAxis_->max() - xAxis_->min();
    double spacing = chart()->plotArea().width();
    if (most > 1 && span > 0) {
        // The closest points of a line: the time between rows over the axis's span.
        double closest = span;
        for (QLineSeries* s : dataSets_)
            for (qsizetype i = 1; i < s->count(); ++i)
                closest = std::min(closest, s->at(i).x() - s->at(i - 1).x());
        spacing *= std::max(0.0, closest) / span;
    }
    markersShown_ = spacing >= kMarkerSpacing;
    for (QLineSeries* s : dataSets_)
        s->setPointsVisible(markersShown_);
}

void StatisticsChartView::reloadData()
{
    for (QLineSeries* s : dataSets_)
        reloadDataSet(s);
    fitAxes();
    updateMarkers();
    updateEmptiness();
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
            // Only a point that the source marks out gets a colour other than its line's.
            const QColor c = dataSource_->colorForDataSet(this, dataSet, i);
            if (c.isValid() && c != dataSet->color())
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
    updateMarkers();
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
    if (timeSpan_ > 0 && maxX - minX < timeSpan_)
        maxX = minX + timeSpan_;
    if (maxY == minY)
        maxY = minY + 1;
    else
        maxY += (maxY - minY) * 0.05; // keep the top line off the frame
    xAxis_->setRange(minX, maxX);
    yAxis_->setRange(minY, maxY);
    // Round ticks: whole seconds and readable values. The time axis keeps its span, the history's
    // or the rows', with about six ticks of a round step (rounding the range would stretch it
    // past the history).
    const double rough = (maxX - minX) / 6;
    const double unit = std::pow(10.0, std::floor(std::log10(rough)));
    const double step = rough / unit < 1.5 ? unit : rough / unit < 3.5 ? 2 * unit : rough / unit < 7.5 ? 5 * unit : 10 * unit;
    xAxis_->setTickType(QValueAxis::TicksDynamic);
    xAxis_->setTickAnchor(minX);
    xAxis_->setTickInterval(step);
    yAxis_->applyNiceNumbers();
}
