// The statistics chart windows over real Statistics tables, drawn offscreen.
#include "SingleStatisticsController.h"
#include "SoundStatisticsController.h"
#include "Statistics.h"
#include "StatisticsChartView.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VideoStatisticsController.h"

#include "NotificationCenter.h"
#include "StandardPaths.h"

#include <QChart>
#include <QChartView>
#include <QDir>
#include <QFile>
#include <QValueAxis>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

namespace {

// Rows one second apart ending now, each with the given values.
void fill(Statistics& stats, const QVariantMap& values, int rows, const QString& ramp = {})
{
    // Row i is stamped start + i seconds: 3 rows are 3, 2 and 1 seconds old, and as times count
    // from the first row, the x value of row i is i.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-rows);
    for (int i = 0; i < rows; ++i) {
        for (auto it = values.begin(); it != values.end(); ++it)
            stats.setStatisticObject(it.key(), it.value());
        // The ramp grows by 10 a row, so 8 rows run from 0 to 70 and the value at x seconds is
        // 10x.
        if (!ramp.isEmpty())
            stats.setStatistic(ramp, i * 10.0);
        stats.persistAt(start.addSecs(i));
    }
}

// Gives each test the same defaults and no exported files, since the windows read and write both.
// The table is a member, so it outlives the windows that the tests create over it and that hold
// only a pointer to it.
class ChartsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A file left by an earlier run would take the first name, and an export expected as
        // "Stats.csv" would become "Stats-2.csv".
        QDir desktop(StandardPaths::desktopDirectory());
        for (const QString& f : desktop.entryList({QStringLiteral("Stats*"), QStringLiteral("Snapshot*")}, QDir::Files))
            desktop.remove(f);
        UserDefaults::standard().setBool(kAutoRefreshStatsViewKey, true);
        UserDefaults::standard().removeObjectForKey(kStatsHistoryInSecondsKey);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("capturePipelineHistorySize"));
    }
    Statistics stats;
};

// A recorder that only answers names. Each microphone statistic begins with the device name, so
// two recorders share none of them, and without system audio the two system lists are empty, which
// leaves those charts without lines.
class FakeRecorder : public GraphableSoundRecorder {
public:
    explicit FakeRecorder(QString mic, bool systemAudio = true) : mic_(std::move(mic)), systemAudio_(systemAudio) {}
    QString microphoneDeviceName() const override { return mic_; }
    QStringList micSampleChartNames() const override { return {mic_ + " sample time", mic_ + " Pull sample time"}; }
    QStringList micQueueChartNames() const override { return {mic_ + " pushed", mic_ + " pulled", mic_ + " queue"}; }
    QStringList systemSampleChartNames() const override { return systemAudio_ ? QStringList{QStringLiteral("Null sink sample time")} : QStringList(); }
    QStringList systemQueueChartNames() const override { return systemAudio_ ? QStringList{QStringLiteral("Null sink queue")} : QStringList(); }

private:
    QString mic_;
    bool systemAudio_;
};

} // namespace

TEST_F(ChartsTest, DataSetsFollowTheNamesOnePerStatistic)
{
    SingleStatisticsController window(&stats);
    StatisticsChartView* chart = window.chart();
    ASSERT_NE(chart, nullptr);
    window.setupChartDatasets(chart, {"a", "b", "a", "c"});
    EXPECT_EQ(chart->dataSetIdentifiers(), QStringList({"a", "b", "c"}));
    // A new order keeps the lines' order; a name no longer given loses its line.
    window.setupChartDatasets(chart, {"c", "d", "a"});
    // "d" goes to the end first, giving a, b, c, d; then "b" is dropped.
    EXPECT_EQ(chart->dataSetIdentifiers(), QStringList({"a", "c", "d"}));
    EXPECT_EQ(chart->chart()->series().size(), 3);
    // Set up twice but registered once, so a refresh reloads the chart once.
    EXPECT_EQ(window.charts().size(), 1);
    window.setupChartDatasets(nullptr, {"x"}); // a missing chart changes nothing
    EXPECT_EQ(window.charts().size(), 1);
    window.reset();
    EXPECT_TRUE(chart->dataSets().isEmpty());
}

TEST_F(ChartsTest, ValuesReadAsNumbersOrZero)
{
    fill(stats, {{"n", 2.5}, {"text", QStringLiteral("12")}, {"flag", true}}, 3);
    SingleStatisticsController window(&stats);
    window.refreshView(); // a line per stored statistic
    StatisticsChartView* chart = window.chart();
    ASSERT_EQ(chart->dataSetIdentifiers().size(), 3);
    window.setupChartDatasets(chart, {"n", "text", "flag", "missing"});
    // Elements 3 and -1 lie just past either end of the three rows and give 0, as do the text and
    // the missing name; the bool reads as 1.
    struct Case { const char* name; int element; double expected; } cases[] = {
        {"n", 0, 2.5}, {"n", 2, 2.5}, {"n", 3, 0}, {"n", -1, 0},
        {"text", 1, 0}, {"flag", 0, 1}, {"missing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window.yValueForDataSet(chart, chart->dataSetWithIdentifier(c.name), c.element), c.expected);
    }
    EXPECT_EQ(window.numberOfElementsForDataSet(chart, chart->dataSetWithIdentifier("n")), 3);
    // The line does not matter for the time, so null will do. The third row is 2000 ms after the
    // first.
    EXPECT_EQ(window.xValueForDataSet(chart, nullptr, 2), 2.0); // seconds since the first row
    QLineSeries* n = chart->dataSetWithIdentifier("n");
    ASSERT_EQ(n->count(), 3);
    EXPECT_EQ(n->at(1), QPointF(1, 2.5));
}

TEST_F(ChartsTest, HistoryLengthIsKeptUnderTheWindowsKeyAndTrimsTheTable)
{
    VideoStatisticsController window(&stats);
    // No value is stored, so this is the default that the constructor registers and hands to the
    // table.
    EXPECT_EQ(window.historyInSeconds(), 60);
    EXPECT_EQ(stats.maximumDurationInSeconds(), 60);
    int told = 0;
    window.addObserver(QStringLiteral("historyInSeconds"), [&](const Observable::Change&) { ++told; });
    window.setHistoryInSeconds(30);
    EXPECT_EQ(UserDefaults::standard().integerForKey(kStatsHistoryInSecondsKey), 30);
    EXPECT_EQ(stats.maximumDurationInSeconds(), 30);
    // The table drops rows older than 30 s when it next stores one.
    fill(stats, {{"load", 1}}, 45);
    // The newest row is at second 44, so with 30 s kept the rows from second 14 on may stay: 31
    // with both ends.
    EXPECT_LE(stats.numberOfRows(), 31);

    // Stored before the rename, which reads the length under the new key at once and gives it to
    // the table.
    UserDefaults::standard().setInteger(QStringLiteral("capturePipelineHistorySize"), 120);
    window.setHistoryInSecondsName(QStringLiteral("capturePipelineHistorySize"));
    EXPECT_EQ(window.historyInSeconds(), 120);
    EXPECT_EQ(stats.maximumDurationInSeconds(), 120);
    EXPECT_EQ(told, 2); // the value, then the key it depends on
    // From here on only the new key is written; the value under the old one stays at 30.
    window.setHistoryInSeconds(15);
    EXPECT_EQ(UserDefaults::standard().integerForKey(QStringLiteral("capturePipelineHistorySize")), 15);
    EXPECT_EQ(UserDefaults::standard().integerForKey(kStatsHistoryInSecondsKey), 30);
}

TEST_F(ChartsTest, ExportsTakeFreeNamesAndEmptyTheTable)
{
    SingleStatisticsController window(&stats);
    fill(stats, {{"load", 3}}, 4);
    const QString first = window.writeToDesktop();
    EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("Stats.csv"));
    // A saved table starts empty, so the second file holds the two rows added after this and not
    // the four before.
    EXPECT_EQ(stats.numberOfRows(), 0);
    fill(stats, {{"load", 4}}, 2);
    const QString second = window.writeToDesktop();
    EXPECT_EQ(QFileInfo(second).fileName(), QStringLiteral("Stats-2.csv"));
    EXPECT_EQ(stats.numberOfRows(), 0);
    QFile csv(second);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().count("\r\n"), 3); // header and two rows

    fill(stats, {{"load", 4}}, 2);
    window.clear();
    EXPECT_EQ(stats.numberOfRows(), 0);
}

// The snapshot is a PNG of the window in which each line is drawn where its values put it, in
// a colour of its own: with points a few pixels apart as with points far apart, where a dot at
// each point shows too.
TEST_F(ChartsTest, SnapshotIsAPngShowingEachLineInItsColour)
{
    // The row count is also the history length in seconds, so the points nearly fill the time axis
    // in both cases; what differs is how close they lie.
    struct Case {
        const char* what;
        int rows;
        bool markers;
    };
    for (const Case& c : {Case{"points far apart", 8, true}, Case{"dense points", 600, false}}) {
        SCOPED_TRACE(c.what);
        // The table is shared by both rounds, and rows left from the first would change the
        // second's lines.
        stats.reset();
        SingleStatisticsController window(&stats);
        window.setHistoryInSeconds(c.rows);
        // With 8 rows this is 40, on a ramp that runs from 0 to 70.
        const double level = 5.0 * c.rows; // half way up the ramp
        fill(stats, {{"level", level}}, c.rows, QStringLiteral("ramp"));
        window.showWindow();
        ASSERT_TRUE(testsupport::waitUntil([&] { return window.window()->isVisible(); }));
        window.refreshView();
        StatisticsChartView* chart = window.chart();
        ASSERT_EQ(chart->dataSets().size(), 2);
        // Positions and markers depend on the laid out size, so the window gets time to settle
        // before they are read.
        testsupport::spin(50);
        EXPECT_EQ(chart->markersShown(), c.markers);

        const QString path = window.snapshot();
        ASSERT_FALSE(path.isEmpty());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Each PNG file begins with these eight bytes, so this checks the format itself and not
        // just the file's extension.
        EXPECT_EQ(f.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        f.close();
        const QImage image = QImage(path).convertToFormat(QImage::Format_RGB32);
        // Needed below, where window coordinates are used as pixel positions in the picture.
        ASSERT_EQ(image.size(), window.window()->size());
        // Whether the line's colour is within two pixels of a point of the chart.
        auto lineColourNear = [&](QLineSeries* s, QPointF value) {
            // From chart values to the scene, from the scene to the plot view, and from there to
            // the window.
            const QPointF scene = chart->chart()->mapToPosition(value, s);
            const QPoint at = chart->plotView()->mapTo(window.window(), chart->plotView()->mapFromScene(scene));
            const QColor want = s->color();
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    // The differences of the three channels are added up, and a sum below 60 still
                    // matches, which leaves room for smoothed edges: 15 + 20 + 15 = 50 passes, 20
                    // + 20 + 20 does not.
                    const QColor got = image.pixelColor(at + QPoint(dx, dy));
                    if (std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                            std::abs(got.blue() - want.blue()) < 60)
                        return true;
                }
            return false;
        };
        QLineSeries* flat = chart->dataSetWithIdentifier("level");
        QLineSeries* ramp = chart->dataSetWithIdentifier("ramp");
        ASSERT_NE(flat->color(), ramp->color());
        // With 8 rows these are 0.42, 2.17, 3.92 and 5.67 s. None is a whole second, where the
        // points lie, so the line between the points must be drawn too.
        for (double share : {0.06, 0.31, 0.56, 0.81}) {
            const double x = share * (c.rows - 1);
            SCOPED_TRACE(x);
            EXPECT_TRUE(lineColourNear(flat, {x, level}));
            EXPECT_TRUE(lineColourNear(ramp, {x, x * 10.0}));
            // The counter-check: 1.5 times the row count above the level, at 52 for 8 rows, the
            // flat line's colour must not be found, or the search would match anywhere.
            EXPECT_FALSE(lineColourNear(flat, {x, level + c.rows * 1.5}));
        }
    }
    // One picture per round. The list is sorted by name, and "-" sorts before ".", so the second
    // picture comes first.
    EXPECT_EQ(QDir(StandardPaths::desktopDirectory()).entryList({QStringLiteral("Snapshot*.png")}, QDir::Files),
              QStringList({"Snapshot-2.png", "Snapshot.png"}));
}

TEST_F(ChartsTest, CaptureWindowChartsThePipelinesColumns)
{
    QVariantMap row;
    for (const QStringList* names : {&VideoStatisticsController::rateNames(), &VideoStatisticsController::averageNames(),
                                     &VideoStatisticsController::keyNames()})
        for (const QString& n : *names)
            row.insert(n, 3.0);
    fill(stats, row, 5);
    VideoStatisticsController window(&stats);
    // The first call for a chart builds the window, which sets the titles, so they are there
    // before any refresh.
    EXPECT_EQ(window.rateChart()->mainTitle(), QStringLiteral("Queue visualization"));
    EXPECT_EQ(window.averagesChart()->mainTitle(), QStringLiteral("Queue lengths"));
    EXPECT_EQ(window.keyChart()->mainTitle(), QStringLiteral("Capture metrics"));
    window.refreshView();
    EXPECT_EQ(window.rateChart()->dataSets().size(), 7); // "diskQueue" once
    EXPECT_EQ(window.averagesChart()->dataSetIdentifiers(), VideoStatisticsController::averageNames());
    EXPECT_EQ(window.keyChart()->dataSetIdentifiers(), VideoStatisticsController::keyNames());
    EXPECT_EQ(window.keyChart()->dataSetWithIdentifier("load")->count(), 5);

    window.setShowCompressQueue(false);
    window.refreshView();
    // Eight names less the repeated one make seven; without "compressQueue" six are left.
    EXPECT_EQ(window.rateChart()->dataSets().size(), 6);
    EXPECT_FALSE(window.rateChart()->dataSetIdentifiers().contains("compressQueue"));
    window.setShowCompressQueue(true);
    window.refreshView();
    EXPECT_TRUE(window.rateChart()->dataSetIdentifiers().contains("compressQueue"));
}

// The recording closes rows, and drops those past the history, while a refresh reads the table:
// here, while the key chart reads its "load" line. Every line of every chart still shows the
// table as the refresh found it; the next refresh shows what changed.
TEST_F(ChartsTest, ARefreshShowsTheTableAsItFoundItWhileTheRecordingChangesIt)
{
    // Changes the table in the middle of a refresh. The chart asks for colours while it loads a
    // line's points, which makes colorForDataSet() a place to run the change from.
    class ChangedWhileRead : public VideoStatisticsController {
    public:
        using VideoStatisticsController::VideoStatisticsController;
        QColor colorForDataSet(StatisticsChartView* chart, QLineSeries* dataSet, int element) override
        {
            // The key chart is reloaded last, so the other two have been read before the change
            // and the rest of this line after it. exchange() empties change before it runs, so it
            // runs once, and the empty function later proves that it did.
            if (change && chart == keyChart() && StatisticsChartView::identifierOf(dataSet) == "load" && element == 2)
                std::exchange(change, nullptr)();
            return VideoStatisticsController::colorForDataSet(chart, dataSet, element);
        }
        std::function<void()> change;
    };
    QVariantMap row;
    for (const QStringList* names : {&VideoStatisticsController::rateNames(), &VideoStatisticsController::averageNames(),
                                     &VideoStatisticsController::keyNames()})
        for (const QString& n : *names)
            row.insert(n, 3.0);
    // "load" is stored as a ramp instead, so that a lost or shifted row shows in the values; the
    // constant 3.0 of the others would hide a shift.
    row.remove(QStringLiteral("load"));
    fill(stats, row, 10, QStringLiteral("load")); // load 0, 10, ... 90, a second apart
    const QDateTime first = stats.rowAtIndex(0).value(kStatsTimeColumn).toDateTime();
    ChangedWhileRead window(&stats);
    ASSERT_EQ(window.historyInSeconds(), 60);
    // Adds the lines before the change is armed, so that it strikes while lines are reloaded and
    // not while they are first added.
    window.refreshView();
    // A row 65 s after the first: the five oldest are past the 60 s kept.
    window.change = [&] {
        stats.setStatistic(QStringLiteral("load"), 99);
        stats.persistAt(first.addSecs(65));
    };
    window.refreshView();
    ASSERT_FALSE(window.change) << "the table was not changed during the refresh";
    // The rows were at seconds 0 to 9. With the new one at 65 and 60 s kept, seconds 5 to 9 stay:
    // five old rows and the new one.
    ASSERT_EQ(stats.numberOfRows(), 6);

    auto expectLines = [&](int rows, const QList<double>& load) {
        for (StatisticsChartView* chart : {window.rateChart(), window.averagesChart(), window.keyChart()})
            for (QLineSeries* line : chart->dataSets()) {
                const QString name = StatisticsChartView::identifierOf(line);
                SCOPED_TRACE(name.toStdString());
                // Ends the lambda on a mismatch, since the loop below would read points that are
                // not there.
                ASSERT_EQ(line->count(), rows);
                for (int i = 0; i < rows; ++i) {
                    EXPECT_EQ(line->at(i).x(), i) << "row " << i;
                    EXPECT_EQ(line->at(i).y(), name == "load" ? load[i] : 3.0) << "row " << i;
                }
            }
    };
    {
        SCOPED_TRACE("the refresh during which the table changed");
        // All ten rows, though the table holds only six by now.
        expectLines(10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90});
    }
    window.refreshView();
    {
        SCOPED_TRACE("the next refresh");
        // The new row is 56 s after the oldest kept one.
        ASSERT_EQ(window.keyChart()->dataSetWithIdentifier("load")->count(), 6);
        // Times count from the oldest row kept, the one at second 5, so the new row lies at 65 - 5
        // = 60 s.
        EXPECT_EQ(window.keyChart()->dataSetWithIdentifier("load")->at(5), QPointF(60, 99));
    }
}

TEST_F(ChartsTest, RefreshCycleRunsOnlyWhileVisibleAndEnabled)
{
    VideoStatisticsController window(&stats);
    // Showing the window refreshes at once and then arms the timer, so no wait is needed here.
    window.toggleVisibility();
    EXPECT_TRUE(window.window()->isVisible());
    EXPECT_TRUE(window.isAutoRefreshPending());
    EXPECT_EQ(window.rateChart()->dataSets().size(), 7); // the first refresh ran
    window.toggleVisibility();
    EXPECT_FALSE(window.window()->isVisible());
    EXPECT_FALSE(window.isAutoRefreshPending());

    UserDefaults::standard().setBool(kAutoRefreshStatsViewKey, false);
    window.showWindow();
    EXPECT_FALSE(window.isAutoRefreshPending());
    UserDefaults::standard().setBool(kAutoRefreshStatsViewKey, true);
    // The default was written directly, which the window does not notice by itself.
    window.autoUpdateChanged();
    EXPECT_TRUE(window.isAutoRefreshPending());
    window.close();
    EXPECT_FALSE(window.isAutoRefreshPending());
}

TEST_F(ChartsTest, SoundWindowFollowsTheRecorderAndAnnouncesItsVisibility)
{
    FakeRecorder mic(QStringLiteral("USB Mic")), other(QStringLiteral("Headset"));
    fill(stats, {{"USB Mic sample time", 1.0}, {"Headset queue", 2.0}}, 3);
    SoundStatisticsController window(&stats);
    window.setRecorder(&mic);
    EXPECT_EQ(window.micSampleChart()->dataSetIdentifiers(), mic.micSampleChartNames());
    EXPECT_EQ(window.micQueueChart()->dataSetIdentifiers(), mic.micQueueChartNames());
    EXPECT_EQ(window.sysSampleChart()->dataSetIdentifiers(), mic.systemSampleChartNames());
    EXPECT_EQ(window.sysQueueChart()->dataSetIdentifiers(), mic.systemQueueChartNames());
    EXPECT_EQ(window.micSampleChart()->subtitle(), QStringLiteral("USB Mic"));
    EXPECT_EQ(window.sysQueueChart()->subtitle(), QStringLiteral("Soundflower 2ch"));
    EXPECT_EQ(window.micSampleChart()->dataSetWithIdentifier("USB Mic sample time")->at(2).y(), 1.0);

    // The same object afterwards shows that the line was kept and not replaced by an equal one.
    QLineSeries* before = window.micSampleChart()->dataSets().first();
    window.setRecorder(&mic); // the same recorder: nothing changes
    EXPECT_EQ(window.micSampleChart()->dataSets().first(), before);
    window.setRecorder(&other);
    EXPECT_EQ(window.micQueueChart()->dataSetIdentifiers(), other.micQueueChartNames());
    EXPECT_EQ(window.micQueueChart()->subtitle(), QStringLiteral("Headset"));
    // This line's name has no column, but the three rows give it points at 0, and a chart with
    // points shows no message.
    EXPECT_EQ(window.sysQueueChart()->shownEmptyText(), QString());
    // An empty chart says why it is empty.
    FakeRecorder micOnly(QStringLiteral("USB Mic"), false);
    // Empty name lists take the system charts' lines away, while the microphone charts still have
    // some.
    window.setRecorder(&micOnly);
    EXPECT_EQ(window.sysSampleChart()->shownEmptyText(), QStringLiteral("No computer audio recorded"));
    EXPECT_EQ(window.sysQueueChart()->shownEmptyText(), QStringLiteral("No computer audio recorded"));
    EXPECT_EQ(window.micSampleChart()->shownEmptyText(), QString());
    window.setRecorder(nullptr); // no names: the charts are cleared and stay empty
    EXPECT_TRUE(window.micQueueChart()->dataSets().isEmpty());
    EXPECT_EQ(window.micQueueChart()->subtitle(), QString(""));
    EXPECT_EQ(window.micQueueChart()->shownEmptyText(), QStringLiteral("No sound is being recorded"));

    QList<QVariant> seen;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kSoundStatisticsVisibilityChanged, &window,
        [&](const Notification& n) { seen << n.userInfo.value(QStringLiteral("isVisible")); });
    window.toggleVisibility();
    window.toggleVisibility();
    EXPECT_EQ(seen, QList<QVariant>({true, false}));
    // Closed with its close button after the toggle showed it: collection is switched off too.
    window.toggleVisibility();
    // Closes the widget and not the controller, which learns of it only through its event filter.
    window.window()->close();
    window.close(); // already closed: told once
    // The observer writes to seen, which is destroyed before the window, so it must go first.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(seen, QList<QVariant>({true, false, true, false}));
    EXPECT_FALSE(window.isAutoRefreshPending());
}

TEST_F(ChartsTest, SingleChartShowsEveryStoredStatisticWithItsTitles)
{
    fill(stats, {{"a", 1.0}}, 2);
    SingleStatisticsController window(&stats);
    EXPECT_EQ(window.chart()->mainTitle(), QStringLiteral("Timing information"));
    window.refreshView();
    EXPECT_EQ(window.chart()->dataSetIdentifiers(), QStringList({"a"}));
    fill(stats, {{"b", 1.0}}, 1);
    window.refreshView();
    EXPECT_EQ(window.chart()->dataSetIdentifiers(), QStringList({"a", "b"}));
    window.setChartTitle(QStringLiteral("Clock drift"));
    window.setChartSubtitle(QStringLiteral("per second"));
    // A null subtitle asks for no change, so the one before it stays.
    window.setChartSubtitle(QString());
    EXPECT_EQ(window.chart()->mainTitle(), QStringLiteral("Clock drift"));
    EXPECT_EQ(window.chart()->subtitle(), QStringLiteral("per second"));
}

// A history younger than its length shows on the time axis the whole span to come.
TEST_F(ChartsTest, TheTimeAxisSpansTheWholeHistory)
{
    const QString longName = QStringLiteral("Demo_Microphone sample time");
    SingleStatisticsController window(&stats);
    // Ten rows span only 9 s, so an axis fitted to the points alone would fall far short of 600.
    window.setHistoryInSeconds(600);
    fill(stats, {{longName, 40.0}}, 10, QStringLiteral("ramp"));
    window.showWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.window()->isVisible(); }));
    window.refreshView();
    StatisticsChartView* chart = window.chart();
    testsupport::spin(50);
    EXPECT_GE(chart->timeAxis()->max(), 600.0) << "the axis ends at " << chart->timeAxis()->max();
}

// The legend gives a name the room it needs; one too long for any chart is cut in its middle,
// which keeps the end that tells a pipe's figures apart, and the whole name is its tooltip.
TEST_F(ChartsTest, TheLegendNamesEveryLineWhole)
{
    const QString shortName = QStringLiteral("Demo_Microphone sample time");
    const QString longName = QStringLiteral("alsa_input.usb-Generic_USB_Audio_Device_0123456789-00.analog-stereo Pull sample time");
    SingleStatisticsController window(&stats);
    fill(stats, {{shortName, 1.0}, {longName, 2.0}}, 3);
    window.showWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.window()->isVisible(); }));
    window.refreshView();
    testsupport::spin(50);
    // Searches the tooltips too, since a shortened entry has its whole name only there.
    auto entry = [&](const QString& name) -> QLabel* {
        for (QLabel* l : window.chart()->findChildren<QLabel*>())
            if (l->text() == name || l->toolTip() == name)
                return l;
        return nullptr;
    };
    QLabel* whole = entry(shortName);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text(), shortName);
    // The text alone does not show that it fits; the label must also be as wide as the text drawn
    // in its font.
    EXPECT_GE(whole->width(), whole->fontMetrics().horizontalAdvance(shortName));
    QLabel* cut = entry(longName);
    ASSERT_TRUE(cut);
    EXPECT_NE(cut->text(), longName);
    EXPECT_TRUE(cut->text().endsWith(QStringLiteral(" Pull sample time"))) << cut->text().toStdString();
    EXPECT_TRUE(cut->text().startsWith(QStringLiteral("alsa_input."))) << cut->text().toStdString();
    EXPECT_EQ(cut->toolTip(), longName);
}

// The legend stands beside the plot only where the chart is wide enough for both; narrower, its
// entries flow in rows below the plot, each whole and inside the chart, and the plot keeps the
// chart's width.
TEST_F(ChartsTest, TheLegendGoesBelowANarrowChartWithEveryEntryWhole)
{
    const QStringList names{QStringLiteral("[Glimtra_Null:AUHAL] Frames thru"), QStringLiteral("[Glimtra_Null:AUHAL] Frames in"),
                            QStringLiteral("Glimtra_Null queue length")};
    SingleStatisticsController window(&stats);
    fill(stats, {{names[0], 1.0}, {names[1], 2.0}, {names[2], 3.0}}, 3);
    window.showWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.window()->isVisible(); }));
    window.refreshView();
    // The same window is only resized, so the legend must change its place with the width, from
    // below the plot at 540 to beside it at 1400.
    for (const auto& [width, beside] : {std::pair{540, false}, std::pair{1400, true}}) {
        SCOPED_TRACE(width);
        window.window()->resize(width, 500);
        testsupport::spin(50);
        StatisticsChartView* chart = window.chart();
        EXPECT_EQ(chart->legendBesidePlot(), beside);
        const QWidget* plot = chart->plotView()->parentWidget();
        if (!beside)
            EXPECT_EQ(plot->width(), chart->width());
        for (const QString& name : names) {
            const QLabel* entry = nullptr;
            // Compares the text alone and not the tooltip, so a shortened name is not found and
            // fails the check below.
            for (QLabel* l : chart->findChildren<QLabel*>())
                if (l->text() == name)
                    entry = l;
            ASSERT_TRUE(entry) << name.toStdString();
            // An entry's own position is relative to its parent, so it is mapped to the chart
            // before the two are compared.
            const QRect at(entry->mapTo(chart, QPoint(0, 0)), entry->size());
            EXPECT_TRUE(entry->isVisible()) << name.toStdString();
            EXPECT_TRUE(chart->rect().contains(at)) << name.toStdString() << " lies outside its chart";
            EXPECT_FALSE(at.intersects(QRect(plot->mapTo(chart, QPoint(0, 0)), plot->size()))) << name.toStdString() << " covers the plot";
            EXPECT_GE(entry->width(), entry->fontMetrics().horizontalAdvance(name)) << name.toStdString() << " is cut";
        }
    }
}
