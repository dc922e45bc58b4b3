/*
 * Feeds line charts from one statistics table and runs the refresh cycle of the window that holds
 * them. A refresh copies the table's rows into shownRows_ and lets each registered chart reload;
 * the chart then asks back for counts, values and times, which rowCount() and row() answer from
 * that copy, or from the live table outside a refresh. Charts are registered by
 * setupChartDatasets(), so a chart never passed to it is not refreshed. The window is built by the
 * first call of window(), and the history length is read from user defaults and handed on to the
 * table.
 */
#include "StatisticsViewController.h"

#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "StandardPaths.h"
#include "Statistics.h"
#include "StatisticsChartView.h"
#include "StatisticsViewLayouts.h"
#include "UserDefaults.h"
#include "VariantUtils.h"

#include <QCheckBox>
#include <QEvent>
#include <QLayout>
#include <QLineSeries>
#include <QScopeGuard>
#include <QSaveFile>
#include <QSpinBox>
#include <QWidget>

#include <exception>
#include <mutex>

namespace {

constexpr int kRefreshIntervalMs = 5000;

void registerDefaultsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { UserDefaults::standard().registerDefaults({{kStatsHistoryInSecondsKey, 60}}); });
}

} // namespace

StatisticsViewController::StatisticsViewController(Statistics* statistics, const QString& nibName)
    : historyInSecondsName_(kStatsHistoryInSecondsKey), nibName_(nibName)
{
    // Must come before setStats(), which reads the history length at once and would find no
    // default on a first start.
    registerDefaultsOnce();
    // A new key name also changes the length read under it, so observers of "historyInSeconds" are
    // told of both.
    setDependentKeys(QStringLiteral("historyInSecondsName"), {QStringLiteral("historyInSeconds")});
    // Each refresh arms the timer again when it is done, so refreshes cannot pile up when one
    // takes long.
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(kRefreshIntervalMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &StatisticsViewController::startAutoRefresh);
    setStats(statistics);
}

StatisticsViewController::~StatisticsViewController()
{
    stopAutoRefresh();
    // The observer holds a pointer to the spin box, a child of the window, so it goes before the
    // window does.
    if (historyObserver_)
        removeObserver(historyObserver_);
    charts_.clear();
    outlets_.clear();
    window_.reset();
}

QWidget* StatisticsViewController::window()
{
    // loading_ makes a call that arrives while the layout is still being built return null instead
    // of building a second window. After a failed load both stay unset, so the next call tries
    // again.
    if (!window_ && !loading_) {
        loading_ = true;
        window_ = StatisticsViewLayouts::load(nibName_, this, &outlets_);
        if (window_) {
            // The window feeds every chart of its layout.
            for (StatisticsChartView* c : outlets_)
                c->setDataSource(this);
            window_->installEventFilter(this);
            bindControls();
            // window_ and outlets_ are set by now, so an override may call chartOutlet() without
            // starting another load.
            awakeFromNib();
        }
        loading_ = false;
    }
    return window_.get();
}

StatisticsChartView* StatisticsViewController::chartOutlet(const QString& name)
{
    window();
    return outlets_.value(name);
}

void StatisticsViewController::bindControls()
{
    if (auto* box = window_->findChild<QCheckBox*>(StatisticsViewLayouts::kAutoRefreshCheckBox)) {
        // Set before the signal is connected, so showing the stored state neither writes it back
        // nor restarts the cycle.
        box->setChecked(UserDefaults::standard().boolForKey(kAutoRefreshStatsViewKey));
        connect(box, &QCheckBox::toggled, this, [this](bool on) {
            UserDefaults::standard().setBool(kAutoRefreshStatsViewKey, on);
            autoUpdateChanged();
        });
    }
    if (auto* spin = window_->findChild<QSpinBox*>(StatisticsViewLayouts::kHistorySpinBox)) {
        // The spin box clamps to its range of 0 to 86400: a stored 100000 shows as 86400, and as
        // nothing is connected yet, the stored value stays.
        spin->setValue(int(historyInSeconds()));
        connect(spin, &QSpinBox::valueChanged, this, [this](int value) {
            if (value != historyInSeconds())
                setHistoryInSeconds(value);
        });
        historyObserver_ = addObserver(QStringLiteral("historyInSeconds"), [this, spin](const Change& c) {
            // Without the block, a clamped value would be written back over the one just set.
            QSignalBlocker block(spin);
            spin->setValue(c.newValue.toInt());
        }, ObserveOnMainThread);
    }
}

bool StatisticsViewController::eventFilter(QObject* watched, QEvent* event)
{
    // A window closed with its close button refreshes no more either.
    if (watched == window_.get() && event->type() == QEvent::Close) {
        stopAutoRefresh();
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

QImage StatisticsViewController::createImageFromView(QWidget* view)
{
    if (!view)
        return {};
    if (!view->isVisible() && view->layout())
        view->layout()->activate(); // a window never shown has not laid out its charts yet
    return view->grab(view->rect()).toImage();
}

namespace {

// A new file of that name in the desktop folder, which is made when missing; empty (and logged)
// when there is no such folder.
QString newDesktopFile(const QString& name, const QString& ext)
{
    QString why;
    const QString desktop = StandardPaths::makeDesktopDirectory(&why);
    if (desktop.isEmpty()) {
        VMR_LOG_ERROR(Legacy, "Unable to write %@ to the desktop folder: %@", name, why);
        return {};
    }
    return NSFileManagerNameForTempFile::fileOn(desktop, name, ext);
}

} // namespace

QString StatisticsViewController::snapshot()
{
    const QString path = newDesktopFile(QStringLiteral("Snapshot"), QStringLiteral("png"));
    if (path.isEmpty())
        return {};
    const QImage image = createImageFromView(window());
    // QSaveFile replaces the target only on commit(), so a failure at any step below leaves no
    // half-written picture at the path.
    QSaveFile file(path);
    if (image.isNull() || !file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        VMR_LOG_ERROR(Legacy, "Unable to write the statistics snapshot to %@: %@", path, file.errorString());
        return {};
    }
    return path;
}

QString StatisticsViewController::writeToDesktop()
{
    if (!stats_)
        return {};
    const QString path = newDesktopFile(QStringLiteral("Stats"), QStringLiteral("csv"));
    if (path.isEmpty())
        return {};
    if (!stats_->saveToFile(path)) {
        VMR_LOG_ERROR(Legacy, "Unable to write the statistics to %@", path);
        return {};
    }
    return path;
}

void StatisticsViewController::toggleVisibility()
{
    if (window_ && window_->isVisible()) {
        stopAutoRefresh();
        window_->close();
    } else {
        showWindow();
    }
}

void StatisticsViewController::clear()
{
    // Only the table is emptied; the charts keep their drawn points until the next refresh.
    if (stats_)
        stats_->reset();
}

QColor StatisticsViewController::colorForDataSet(StatisticsChartView*, QLineSeries* dataSet, int)
{
    // Each point in its line's colour: one colour for all would hide which line is which.
    return dataSet ? dataSet->color() : QColor();
}

int StatisticsViewController::rowCount() const
{
    // During a refresh the copy answers, so every line gets the same number of points even if the
    // table changes meanwhile.
    if (shownRows_)
        return int(shownRows_->size());
    return stats_ ? stats_->numberOfRows() : 0;
}

QVariantMap StatisticsViewController::row(int index) const
{
    if (shownRows_)
        return index >= 0 && index < shownRows_->size() ? shownRows_->at(index) : QVariantMap();
    return stats_ ? stats_->rowAtIndex(index) : QVariantMap();
}

int StatisticsViewController::numberOfElementsForDataSet(StatisticsChartView*, QLineSeries*)
{
    return rowCount();
}

double StatisticsViewController::yValueForDataSet(StatisticsChartView*, QLineSeries* dataSet, int element)
{
    if (element < 0 || element >= rowCount())
        return 0;
    // A name without a value in the row gives an invalid variant, which counts as 0; a bool counts
    // as a number, true being 1.
    const QVariant value = row(element).value(StatisticsChartView::identifierOf(dataSet));
    // Only numbers count: a text that happens to read as one is not a measurement.
    return variantIsNumber(value) ? value.toDouble() : 0;
}

double StatisticsViewController::xValueForDataSet(StatisticsChartView*, QLineSeries*, int element)
{
    if (!stats_ && !shownRows_)
        return element;
    const QDateTime first = row(0).value(kStatsTimeColumn).toDateTime();
    const QDateTime at = row(element).value(kStatsTimeColumn).toDateTime();
    // Without usable times the points stand one unit apart by index. Otherwise rows at
    // 10:00:00.000 and 10:00:02.500 give 2500 ms, so 2.5.
    if (!first.isValid() || !at.isValid())
        return element;
    return first.msecsTo(at) / 1000.0;
}

void StatisticsViewController::setupChartDatasets(StatisticsChartView* chart, const QStringList& names)
{
    if (!chart) {
        VMR_LOG_ERROR(Legacy, "Cannot setup chart for %@, it's nil", names);
        return;
    }
    try {
        for (const QString& name : names) {
            // Makes a repeated name add one line. Names a, b, a, c give a, b, c; a later c, d, a
            // appends d and then drops b, leaving a, c, d.
            if (!chart->dataSetWithIdentifier(name)) {
                VMR_LOG_VERBOSE(Legacy, "Adding data set for %@", name);
                chart->addDataSet(name);
            }
        }
        // Iterates over a copy, since removeDataSet() shortens the chart's own list.
        const QList<QLineSeries*> sets = chart->dataSets();
        for (QLineSeries* s : sets)
            if (!names.contains(StatisticsChartView::identifierOf(s)))
                chart->removeDataSet(s);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Legacy, "Error refreshing chart %@ using stats %@, %@", chart->objectName(),
                      stats_ ? stats_->columnNames() : QStringList(), e.what());
    }
    // refreshView() and reset() visit the charts listed here, and a second entry would reload a
    // chart twice.
    if (!charts_.contains(chart))
        charts_ << chart;
    chart->setTimeSpan(double(historyInSeconds()));
}

void StatisticsViewController::reset()
{
    for (StatisticsChartView* c : charts_)
        c->removeAllDataSets();
}

void StatisticsViewController::setupChart(StatisticsChartView* chart, const QString& title, const QString& subtitle)
{
    if (!chart)
        return;
    chart->setMainTitle(title);
    // A null subtitle leaves the present one; an empty but non-null one clears it.
    if (!subtitle.isNull())
        chart->setSubtitle(subtitle);
}

void StatisticsViewController::autoUpdateChanged()
{
    stopAutoRefresh();
    startAutoRefresh();
}

void StatisticsViewController::showWindow()
{
    if (QWidget* w = window()) {
        w->show();
        w->raise();
        w->activateWindow();
    }
    startAutoRefresh();
}

void StatisticsViewController::close()
{
    if (window_)
        window_->close();
    stopAutoRefresh();
}

void StatisticsViewController::setStats(Statistics* statistics)
{
    stats_ = statistics;
    applyHistory();
}

void StatisticsViewController::refreshView()
{
    // The recording closes rows, and drops the oldest, while the charts read them: read one at a
    // time, the lines of one chart would end at different rows, and a line read while the
    // oldest rows went would draw its last points at 0 and the rest shifted by the rows gone.
    if (stats_)
        shownRows_ = stats_->rows();
    // Runs even when a chart throws; a copy left behind would hide the live table from later
    // reads.
    const auto release = qScopeGuard([this] { shownRows_.reset(); });
    for (StatisticsChartView* c : charts_)
        c->reloadData();
}

void StatisticsViewController::startAutoRefresh()
{
    if (window_ && !window_->isVisible()) {
        stopAutoRefresh();
        return;
    }
    // The timer is single shot, so leaving here without arming it ends the cycle.
    if (!UserDefaults::standard().boolForKey(kAutoRefreshStatsViewKey))
        return;
    try {
        // A failed refresh is logged, and the timer is still armed below, so the next try comes 5
        // s later.
        refreshView();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Legacy, "Error during refresh, %@", e.what());
    }
    refreshTimer_.start();
}

void StatisticsViewController::stopAutoRefresh()
{
    refreshTimer_.stop();
}

void StatisticsViewController::setHistoryInSecondsName(const QString& key)
{
    const QString old = historyInSecondsName_;
    historyInSecondsName_ = key;
    // The table gets the length under the new key before observers hear of it.
    applyHistory();
    didChangeValueForKey(QStringLiteral("historyInSecondsName"), old, key);
}

void StatisticsViewController::setHistoryInSeconds(qint64 seconds)
{
    const qint64 before = historyInSeconds();
    UserDefaults::standard().setInteger(historyInSecondsName_, seconds);
    applyHistory();
    didChangeValueForKey(QStringLiteral("historyInSeconds"), before, seconds);
}

qint64 StatisticsViewController::historyInSeconds() const
{
    return UserDefaults::standard().integerForKey(historyInSecondsName_);
}

QVariant StatisticsViewController::valueForKey(const QString& key) const
{
    if (key == QLatin1String("historyInSeconds"))
        return historyInSeconds();
    if (key == QLatin1String("historyInSecondsName"))
        return historyInSecondsName_;
    return Observable::valueForKey(key);
}

void StatisticsViewController::applyHistory()
{
    if (stats_)
        stats_->setMaximumDurationInSeconds(historyInSeconds());
}
