// glimtra-hd's two chart windows opened as a user opens them during a recording: the capture
// pipeline's from the performance window's "Graph..." button (Alt+G), the sound statistics from
// "Show sound graph..." in the Support pane of the preferences. Each window's own "Snapshot" and
// "Save to Desktop" then give the picture of its charts and the statistics they were drawn from;
// at sampled rows of those statistics a chart has each of its lines where the values put them,
// in the line's own colour, and it has no line elsewhere. The pictures are kept as test artifacts.

#include "PreferencesController.h"
#include "ScreenShmGrabber.h"
#include "SoundStatisticsController.h"
#include "Statistics.h"
#include "StatisticsChartView.h"
#include "UserDefaults.h"
#include "VMR_PrefsController.h"
#include "VideoStatisticsController.h"
#include "WindowList.h"

#include <QChartView>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QLineSeries>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/keysym.h>

using testsupport::focusWindow;

namespace {

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

// A statistics export: its columns and rows ("time" in seconds since the first row; a text
// field, such as a rectangle "{{x,y},{w,h}}", reads as 0).
struct Table {
    QStringList columns;
    QList<QList<double>> rows;
    int column(const QString& name) const { return int(columns.indexOf(name)); }
};

// The fields of one CSV line: a field in double quotes may hold commas, and a doubled quote in
// it stands for one.
QStringList csvFields(const QString& line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c != u'"')
                field += c;
            else if (i + 1 < line.size() && line[i + 1] == u'"')
                field += line[++i];
            else
                quoted = false;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

// The export's table; none when a row has not as many fields as the header has columns.
std::optional<Table> readCsv(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    Table t;
    QTextStream in(&f);
    bool header = true;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QStringList fields = csvFields(line);
        if (header) {
            t.columns = fields;
            header = false;
            continue;
        }
        if (fields.size() != t.columns.size()) {
            ADD_FAILURE() << "row " << t.rows.size() << " of " << path.toStdString() << " has " << fields.size()
                          << " fields for " << t.columns.size() << " columns: " << line.toStdString();
            return std::nullopt;
        }
        QList<double> row;
        for (const QString& v : fields)
            row << v.toDouble();
        t.rows << row;
    }
    return t;
}

// A pixel of a line: the lines are drawn in clear colours on the plot's white and grey.
bool isInk(QRgb p) { return std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)}) > 50; }

bool sameColour(QRgb p, const QColor& c)
{
    return std::abs(qRed(p) - c.red()) + std::abs(qGreen(p) - c.green()) + std::abs(qBlue(p) - c.blue()) < 60;
}

// What a chart of the snapshot shows, compared with the first rows of the export: the lines'
// extent is the extent of the values (the axes are fitted to them), so every value has its
// place; at sampled rows each line has its colour there (or that of a line drawn over it), and
// no line is where no value and no stretch between two values is.
struct ChartCheck {
    int rowsShown = 0;
    int sampled = 0;
    QStringList missing;  // "line @ row" without its colour
    int unexplained = 0;  // line pixels far from every value and stretch
    int inkPixels = 0;
};

// The line pixels of a chart's area, read once.
struct Ink {
    QRect area, ink;
    std::vector<uint8_t> on;
    int count = 0;
    Ink(const QImage& shot, const QRect& chart) : area(chart & shot.rect()), on(size_t(std::max(0, area.width() * area.height())))
    {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (isInk(shot.pixel(x, y))) {
                    on[index(x, y)] = 1;
                    ink |= QRect(x, y, 1, 1);
                    ++count;
                }
    }
    size_t index(int x, int y) const { return size_t((y - area.top()) * area.width() + (x - area.left())); }
    bool at(int x, int y) const { return area.contains(x, y) && on[index(x, y)]; }
};

// edges: which of the left, right, top and bottom lines the plot's frame cuts through their
// middle (those at an axis's end), whose outermost pixels are then their centres; diameter: the
// lines' width in pixels; colours: the lines' colours; unexplained: whether to count the pixels
// away from the lines, which takes long.
ChartCheck checkChart(const Ink& m, const QImage& shot, const Table& table, const QStringList& lines, const QList<QColor>& colours,
                      int rowsShown, int edges, int diameter, bool unexplained)
{
    ChartCheck result;
    result.rowsShown = rowsShown;
    result.inkPixels = m.count;
    const QRect ink = m.ink;
    const int time = table.column(QStringLiteral("time"));
    QList<int> cols;
    for (const QString& l : lines)
        cols << table.column(l);
    if (ink.isEmpty() || rowsShown < 2 || time < 0 || cols.contains(-1))
        return result;
    const double tMax = table.rows[rowsShown - 1][time];
    double vMax = table.rows[0][cols[0]], vMin = vMax;
    for (int row = 0; row < rowsShown; ++row)
        for (int c : cols) {
            vMax = std::max(vMax, table.rows[row][c]);
            vMin = std::min(vMin, table.rows[row][c]);
        }
    if (tMax <= 0 || vMax <= vMin)
        return result;
    const double radius = diameter / 2.0;
    // The lines' extent is the values' extent, from their middles.
    auto inset = [&](int edge) { return edges & (1 << edge) ? 0.0 : radius; };
    const double x0 = ink.left() + inset(0), x1 = ink.right() - inset(1), yTop = ink.top() + inset(2),
                 yBottom = ink.bottom() - inset(3);
    auto place = [&](double t, double v) {
        return QPoint(int(std::lround(x0 + t / tMax * (x1 - x0))), int(std::lround(yBottom - (v - vMin) / (vMax - vMin) * (yBottom - yTop))));
    };
    if (unexplained) {
        // Every value's place and the stretch to the next one, widened by the line's width and
        // some rounding.
        std::vector<uint8_t> explained(m.on.size());
        const int lineReach = int(std::ceil(radius)) + 2;
        // A value's own place may hold its dot, wider than the line (where points lie apart).
        const int dotReach = lineReach + 4;
        auto mark = [&](const QPoint& p, int reach) {
            for (int dy = -reach; dy <= reach; ++dy)
                for (int dx = -reach; dx <= reach; ++dx)
                    if (m.area.contains(p.x() + dx, p.y() + dy))
                        explained[m.index(p.x() + dx, p.y() + dy)] = 1;
        };
        for (int c : cols) {
            QPoint last = place(table.rows[0][time], table.rows[0][c]);
            mark(last, dotReach);
            for (int row = 1; row < rowsShown; ++row) {
                const QPoint p = place(table.rows[row][time], table.rows[row][c]);
                const int steps = std::max(std::abs(p.x() - last.x()), std::abs(p.y() - last.y()));
                for (int k = 1; k <= steps; ++k)
                    mark(last + (p - last) * k / steps, lineReach);
                mark(p, dotReach);
                last = p;
            }
        }
        for (size_t i = 0; i < m.on.size(); ++i)
            result.unexplained += m.on[i] && !explained[i];
    }
    // Sampled rows: each line's colour within two pixels of its place, or the colour of a line
    // drawn after it, over it.
    const int step = std::max(1, rowsShown / 12);
    for (int row = 0; row < rowsShown; row += step) {
        for (int i = 0; i < cols.size(); ++i) {
            const QPoint p = place(table.rows[row][time], table.rows[row][cols[i]]);
            const QList<QColor> seen = colours.mid(i);
            bool found = false;
            for (int dy = -2; dy <= 2 && !found; ++dy)
                for (int dx = -2; dx <= 2 && !found; ++dx) {
                    const QPoint at = p + QPoint(dx, dy);
                    found = m.at(at.x(), at.y())
                            && std::any_of(seen.begin(), seen.end(), [&](const QColor& c) { return sameColour(shot.pixel(at), c); });
                }
            ++result.sampled;
            if (!found)
                result.missing << QStringLiteral("%1 @ row %2").arg(lines[i]).arg(row);
        }
    }
    return result;
}

// The rows the chart was drawn from are the export's first ones (the export comes later and may
// have more): the count, the lines (where a chart may leave one out) and the cut lines whose
// places explain the picture best.
ChartCheck bestCheck(const QImage& shot, const QRect& area, const Table& table, const QList<QStringList>& lineSets,
                     const std::function<QColor(const QString&)>& colourOf, int diameter)
{
    const Ink ink(shot, area);
    struct Candidate {
        const QStringList* lines;
        QList<QColor> colours;
        int edges, rows;
        qsizetype missing;
    };
    // The lines' places first; the pixels away from them only for those that place them best.
    std::vector<Candidate> candidates;
    qsizetype fewest = -1;
    for (const QStringList& lines : lineSets) {
        QList<QColor> colours;
        for (const QString& l : lines)
            colours << colourOf(l);
        for (int edges = 0; edges < 16; ++edges)
            for (int n = 2; n <= table.rows.size(); ++n) {
                const ChartCheck c = checkChart(ink, shot, table, lines, colours, n, edges, diameter, false);
                if (c.sampled == 0)
                    continue;
                candidates.push_back({&lines, colours, edges, n, c.missing.size()});
                fewest = fewest < 0 ? c.missing.size() : std::min(fewest, c.missing.size());
            }
    }
    ChartCheck best;
    bool have = false;
    for (const Candidate& k : candidates) {
        if (k.missing != fewest)
            continue;
        const ChartCheck c = checkChart(ink, shot, table, *k.lines, k.colours, k.rows, k.edges, diameter, true);
        if (!have || c.unexplained < best.unexplained) {
            best = c;
            have = true;
        }
    }
    if (!have)
        best.inkPixels = ink.count;
    return best;
}

// A chart's plot (without its titles and legend) in the window, as the window's layout places it:
// where the plot stands, shown or not (an empty chart's message stands there in its place).
QRect plotArea(StatisticsViewController& sameKind, StatisticsChartView* chart)
{
    const QWidget* place = chart->plotView()->parentWidget();
    return QRect(place->mapTo(sameKind.window(), QPoint(0, 0)), place->size());
}

// The lines' width in pixels as a chart of this process draws them (the program's charts are
// the same views): the tallest run of line pixels down a column of a rate chart drawn from two
// steady values far apart, in rows a tenth of a second apart, too close for dots. A line at an
// axis's end is halved by the plot's frame.
int lineWidth(VideoStatisticsController& sameKind)
{
    Statistics rows;
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 300; ++i) {
        rows.setStatistic(QStringLiteral("desiredCaptureRate"), 10);
        rows.setStatistic(QStringLiteral("diskMA"), 5);
        rows.persistAt(t0.addMSecs(100 * i));
    }
    sameKind.setStats(&rows);
    sameKind.refreshView();
    QCoreApplication::processEvents(); // the charts lay out their plots from posted events
    const QImage shot = sameKind.createImageFromView(sameKind.window());
    sameKind.setStats(nullptr);
    const Ink m(shot, plotArea(sameKind, sameKind.rateChart()));
    int tallest = 0;
    for (int x = m.area.left(); x <= m.area.right(); ++x)
        for (int y = m.area.top(), run = 0; y <= m.area.bottom(); ++y)
            tallest = std::max(tallest, run = m.at(x, y) ? run + 1 : 0);
    return tallest;
}

// The colour of each named line of the chart.
std::function<QColor(const QString&)> coloursOf(StatisticsChartView* chart)
{
    return [chart](const QString& name) -> QColor {
        const QLineSeries* line = chart->dataSetWithIdentifier(name);
        return line ? line->color() : QColor();
    };
}

// The microphone's pipe as the sound statistics' export names its figures: a window of this
// process given it lays out its charts as the program's window does.
class ExportedRecorder : public GraphableSoundRecorder {
public:
    explicit ExportedRecorder(QStringList columns) : columns_(std::move(columns)) {}
    QString microphoneDeviceName() const override { return ending(QStringLiteral(" v.rate in")).chopped(10); }
    QStringList micSampleChartNames() const override
    {
        QString sampleTime;
        for (const QString& c : columns_)
            if (c.endsWith(QLatin1String(" sample time")) && !c.endsWith(QLatin1String(" Pull sample time")))
                sampleTime = c;
        return {sampleTime, ending(QStringLiteral(" Pull sample time")), ending(QStringLiteral(" v.rate in")),
                ending(QStringLiteral(" v.rate out"))};
    }
    QStringList micQueueChartNames() const override
    {
        return {ending(QStringLiteral(" Frames thru")), ending(QStringLiteral(" Frames in")), ending(QStringLiteral(" queue length"))};
    }
    QStringList systemSampleChartNames() const override { return {}; }
    QStringList systemQueueChartNames() const override { return {}; }

private:
    QString ending(const QString& end) const
    {
        for (const QString& c : columns_)
            if (c.endsWith(end))
                return c;
        return {};
    }
    QStringList columns_;
};

class ChartsProgram : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Not there yet: the program makes it for its first file.
        desktop = QDir(dir.filePath(QStringLiteral("desktop")));
    }
    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning)
            ctl({QStringLiteral("stop")});
        ProgramTest::TearDown();
    }
    // Exports and snapshots go to a Desktop folder of its own, which the program makes.
    void addToEnvironment(QProcessEnvironment& env) override { env.insert(QStringLiteral("XDG_DESKTOP_DIR"), desktop.path()); }

    // Acts on a window of ours until another window appears (the first tries may come before the
    // window has taken the focus).
    std::optional<WindowInfo> untilWindow(const QString& title, const std::function<void()>& act)
    {
        for (int i = 0; i < 10; ++i) {
            act();
            std::optional<WindowInfo> found;
            if (testsupport::waitUntil([&] { return (found = findWindow(title)).has_value(); }, 5000))
                return found;
        }
        return std::nullopt;
    }
    // The pipeline's charts from the performance window's "Graph..." (Alt+G).
    std::optional<WindowInfo> openPipelineCharts()
    {
        const auto monitor = window(QStringLiteral("Performance Monitor"));
        if (!monitor)
            return std::nullopt;
        return untilWindow(QStringLiteral("Capture Pipeline Statistics"), [&] {
            focusWindow(monitor->windowID);
            input.chord({XK_Alt_L}, XK_g);
        });
    }
    void clickAt(const QPoint& p)
    {
        input.moveTo(p.x(), p.y());
        input.click(1);
    }
    // The newest file of the Desktop with that prefix, once one more than `before` is there.
    QString nextDesktopFile(const QString& prefix, const QString& ext, int before)
    {
        QString found;
        testsupport::waitUntil([&] {
            const QStringList files = desktop.entryList({prefix + QStringLiteral("*.") + ext}, QDir::Files, QDir::Time);
            if (files.size() > before && QFileInfo(desktop.filePath(files.first())).size() > 0)
                found = desktop.filePath(files.first());
            return !found.isEmpty();
        }, 30000);
        return found;
    }
    int desktopCount(const QString& prefix, const QString& ext)
    {
        return int(desktop.entryList({prefix + QStringLiteral("*.") + ext}, QDir::Files).size());
    }

    // Presses the chart window's "Snapshot" and "Save to Desktop" (placed as the window's own
    // layout places them, read from a window of the same class here) and answers the picture
    // and the export.
    std::pair<QImage, std::optional<Table>> snapshotAndExport(const WindowInfo& shown, StatisticsViewController& sameKind)
    {
        QWidget* local = sameKind.window();
        auto press = [&](const char* title) {
            for (QPushButton* b : local->findChildren<QPushButton*>())
                if (b->text() == QString::fromLatin1(title))
                    clickAt(shown.contentRect.topLeft() + b->mapTo(local, b->rect().center()));
        };
        const int pictures = desktopCount(QStringLiteral("Snapshot"), QStringLiteral("png"));
        focusWindow(shown.windowID);
        press("Snapshot");
        const QString picture = nextDesktopFile(QStringLiteral("Snapshot"), QStringLiteral("png"), pictures);
        const int exports = desktopCount(QStringLiteral("Stats"), QStringLiteral("csv"));
        press("Save to Desktop");
        const QString csv = nextDesktopFile(QStringLiteral("Stats"), QStringLiteral("csv"), exports);
        if (!csv.isEmpty()) {
            const QString kept = artifactDir() + QStringLiteral("/app-") + local->objectName() + QStringLiteral(".csv");
            QFile::remove(kept);
            QFile::copy(csv, kept);
        }
        return {QImage(picture), csv.isEmpty() ? std::nullopt : readCsv(csv)};
    }
    // Whether the window is the frontmost one over the whole of that area of it (its corners and
    // centre): the program puts its windows where it likes, and without a window manager they
    // all start at the screen's corner, the one shown last over the others.
    static bool inFront(const WindowInfo& shown, const QRect& area)
    {
        const QRect global = area.translated(shown.contentRect.topLeft());
        const QList<WindowInfo> list = WindowList::windows(WindowList::OnScreenOnly);
        for (const QPoint& p : {global.topLeft(), global.topRight(), global.bottomLeft(), global.bottomRight(), global.center()}) {
            const auto at = WindowList::windowAt(list, p);
            if (!at || at->windowID != shown.windowID)
                return false;
        }
        return true;
    }
    // Until the window on the screen shows lines across a sixth of the chart; only
    // grabs with the window in front over the chart count, and it is raised when it is not.
    // When it gives up, the last grab is kept as "app-<name>-waited.png" and the message tells
    // where the program's windows were, front to back.
    ::testing::AssertionResult waitForPoints(const WindowInfo& shown, const QRect& area, const QString& name)
    {
        ScreenShmGrabber grabber;
        QImage last;
        int columns = 0, groups = 0;
        bool front = false;
        if (testsupport::waitUntil([&] {
                if (!(front = inFront(shown, area))) {
                    focusWindow(shown.windowID);
                    return false;
                }
                const GrabbedPixels px = grabber.grab(shown.contentRect);
                last = QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
                if (!(front = inFront(shown, area)))
                    return false; // another window came over it meanwhile
                columns = groups = 0;
                bool before = false;
                for (int x = area.left(); x <= area.right() && x < last.width(); ++x) {
                    bool marked = false;
                    for (int y = area.top(); y <= area.bottom() && y < last.height() && !marked; ++y)
                        marked = isInk(last.pixel(x, y));
                    columns += marked;
                    groups += marked && !before;
                    before = marked;
                }
                // Lines across a sixth of the plot (some 10 s of a minute's history), not the
                // first few rows of a table.
                return columns >= area.width() / 6;
            }, 90000))
            return ::testing::AssertionSuccess();
        const QString kept = artifactDir() + QStringLiteral("/app-") + name + QStringLiteral("-waited.png");
        last.save(kept);
        auto rect = [](const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
        QStringList windows;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId())
                windows << QStringLiteral("\"%1\" at %2").arg(w.title, rect(w.contentRect));
        return ::testing::AssertionFailure() << (front ? "" : "another window in front of the chart; ") << groups << " stretches of lines, "
                                             << columns << " marked columns in the chart at " << rect(area).toStdString()
                                             << " of the window at " << rect(shown.contentRect).toStdString() << "; last grab kept as "
                                             << kept.toStdString() << "; the program's windows, front to back: "
                                             << windows.join(QStringLiteral("; ")).toStdString();
    }
    XFakeInput input;
    QDir desktop;
};

void expectChartShows(const char* what, const QImage& shot, const QRect& area, const Table& table, const QList<QStringList>& lineSets,
                      const std::function<QColor(const QString&)>& colourOf, int width)
{
    SCOPED_TRACE(what);
    for (const QStringList& lines : lineSets)
        for (const QString& l : lines)
            ASSERT_GE(table.column(l), 0) << l.toStdString() << " is not among the exported statistics";
    const ChartCheck c = bestCheck(shot, area, table, lineSets, colourOf, width);
    ASSERT_GT(c.inkPixels, 0) << "the chart shows no lines";
    ASSERT_GT(c.sampled, 0) << "no rows to compare";
    EXPECT_TRUE(c.missing.isEmpty()) << c.missing.size() << " of " << c.sampled << " sampled points are not on their lines, e.g. "
                                     << c.missing.first().toStdString() << " (" << c.rowsShown << " rows, lines "
                                     << width << " pixels)";
    // Ink half cut by the plot's edge and close points of rounded places leave a few; a line
    // of other data would leave its whole length.
    EXPECT_LT(c.unexplained, c.inkPixels / 20) << c.unexplained << " of " << c.inkPixels << " line pixels lie where no value is ("
                                                  << c.rowsShown << " rows, lines " << width << " pixels)";
}

// The program's own key of the pane its preferences open on (this process has another bundle).
QString productLastPaneKey()
{
    QString key = VMR_PrefsController::lastPaneKey();
    return QStringLiteral("com.velmarook.Glimtra HD") + key.mid(key.indexOf(QStringLiteral("_Preferences_Last_Pane")));
}

} // namespace

TEST_F(ChartsProgram, BothChartWindowsOpenedDuringARecordingChartItsStatistics)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    // The preferences open on the Support pane.
    start({QStringLiteral("-showPerformancePanel"), QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"),
           QStringLiteral("NO"), QStringLiteral("-") + productLastPaneKey(), QStringLiteral("Support")});
    // Before the recording (which hides the main window): the sound statistics from the Support
    // pane, the preferences from the application menu (Alt, then its third item), then the
    // pane's button, where the pane's own layout puts it.
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    const auto prefs = untilWindow(QStringLiteral("Support"), [&] {
        focusWindow(main->windowID);
        input.tap(XK_Alt_L);
        for (unsigned long k : {XK_Down, XK_Down, XK_Down, XK_Return})
            input.tap(k);
    });
    ASSERT_TRUE(prefs) << "no preferences window; windows: " << [&] {
        QStringList titles;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId())
                titles << w.title;
        return titles.join(QStringLiteral(", ")).toStdString();
    }();
    PreferencesController localPrefs;
    localPrefs.setPaneList(VMR_PrefsController::applicationPaneList());
    UserDefaults::standard().setObject(VMR_PrefsController::lastPaneKey(), QStringLiteral("Support")); // this process's
    localPrefs.showPreferences();
    QWidget* localWindow = localPrefs.prefsController()->preferencesWindow();
    ASSERT_TRUE(localWindow);
    QPushButton* graph = localWindow->findChild<QPushButton*>(QStringLiteral("soundGraphButtonText"));
    ASSERT_TRUE(graph) << "the Support pane has no sound graph button";
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto shown = findWindow(QStringLiteral("Support"));
        return shown && shown->contentRect.size() == localWindow->size();
    }, 10000))
        << "the preferences window is not the Support pane's size";
    const QPoint graphAt = prefs->contentRect.topLeft() + graph->mapTo(localWindow, graph->rect().center());
    localWindow->close();
    const auto soundCharts = untilWindow(QStringLiteral("Sound Statistics"), [&] { clickAt(graphAt); });
    ASSERT_TRUE(soundCharts) << "\"Show sound graph...\" opened no window\n" << app.readAll().toStdString();

    // The recording, during which the preferences' window stays open.
    ASSERT_EQ(ctl({QStringLiteral("start")}), 0) << app.readAll().toStdString();
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording")}), 0) << app.readAll().toStdString();

    // The pipeline's charts from the performance window.
    const auto pipelineCharts = openPipelineCharts();
    ASSERT_TRUE(pipelineCharts) << "Alt+G in the performance window opened no charts\n" << app.readAll().toStdString();

    // Rows come in while the recording runs: the pipeline's with every frame, the sound's every
    // 2 s; both windows refresh every 5 s. Once each shows a few rows, its own snapshot and
    // export.
    VideoStatisticsController localVideo(nullptr);
    SoundStatisticsController localSound(nullptr);
    // Laid out down to its charts' own parts, as a window never shown is when grabbed: the
    // legends take their heights from their charts' widths once those are known.
    auto layOut = [](StatisticsViewController& c) {
        for (int pass = 0; pass < 2; ++pass) {
            QCoreApplication::processEvents();
            c.window()->layout()->activate();
            c.window()->grab();
        }
    };
    for (auto* c : {static_cast<StatisticsViewController*>(&localVideo), static_cast<StatisticsViewController*>(&localSound)}) {
        const WindowInfo& shown = c == &localVideo ? *pipelineCharts : *soundCharts;
        c->window()->resize(shown.contentRect.size());
        layOut(*c);
    }
    ASSERT_TRUE(waitForPoints(*pipelineCharts, plotArea(localVideo, localVideo.rateChart()), QStringLiteral("pipeline-charts")))
        << "the pipeline's charts stay empty\n" << app.readAll().toStdString();
    auto [videoShot, videoTable] = snapshotAndExport(*pipelineCharts, localVideo);
    ASSERT_TRUE(waitForPoints(*soundCharts, plotArea(localSound, localSound.micQueueChart()), QStringLiteral("sound-charts")))
        << "the sound statistics stay empty\n" << app.readAll().toStdString();
    auto sound = snapshotAndExport(*soundCharts, localSound);
    videoShot.save(artifactDir() + QStringLiteral("/app-pipeline-charts.png"));
    sound.first.save(artifactDir() + QStringLiteral("/app-sound-charts.png"));
    ASSERT_FALSE(videoShot.isNull());
    ASSERT_TRUE(videoTable);
    ASSERT_FALSE(sound.first.isNull());
    ASSERT_TRUE(sound.second);
    const int width = lineWidth(localVideo);
    ASSERT_GE(width, 2) << "a chart of this process draws no lines";

    // The rate chart leaves out the compressor's queue in low-CPU mode.
    const QStringList rate{QStringLiteral("desiredCaptureRate"), QStringLiteral("compressAverage"), QStringLiteral("diskMA"),
                           QStringLiteral("diskQueue"), QStringLiteral("compressUniqueRate"), QStringLiteral("glFrames")};
    expectChartShows("rate chart", videoShot, plotArea(localVideo, localVideo.rateChart()), *videoTable,
                     {rate, rate + QStringList{QStringLiteral("compressQueue")}}, coloursOf(localVideo.rateChart()), width);
    // The key chart also draws the grabber's figures that the recording has put in the table.
    QStringList key{QStringLiteral("throttled"), QStringLiteral("load"), QStringLiteral("loadAverage")};
    for (const QString& grabberFigure : {QStringLiteral("safetyMode"), QStringLiteral("quartzUpdateCalls")})
        if (videoTable->column(grabberFigure) >= 0)
            key << grabberFigure;
    expectChartShows("key chart", videoShot, plotArea(localVideo, localVideo.keyChart()), *videoTable, {key},
                     coloursOf(localVideo.keyChart()), width);
    // The microphone's queue chart: what its pump pushed and pulled, and its pipe's queue.
    ExportedRecorder exported(sound.second->columns);
    const QStringList micQueue = exported.micQueueChartNames();
    ASSERT_FALSE(micQueue.contains(QString())) << sound.second->columns.join(QStringLiteral(", ")).toStdString();
    localSound.setRecorder(&exported);
    layOut(localSound);
    expectChartShows("microphone queue chart", sound.first, plotArea(localSound, localSound.micQueueChart()), *sound.second,
                     {micQueue}, coloursOf(localSound.micQueueChart()), width);
}

// Opened while only the preview runs, the pipeline's charts go on with the take that follows:
// the take runs a pipeline of its own, whose statistics they chart and export.
TEST_F(ChartsProgram, ThePipelineChartsOpenedBeforeATakeChartTheTake)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    start({QStringLiteral("-showPerformancePanel"), QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"),
           QStringLiteral("NO")});
    const auto pipelineCharts = openPipelineCharts();
    ASSERT_TRUE(pipelineCharts) << "Alt+G in the performance window opened no charts\n" << app.readAll().toStdString();

    ASSERT_EQ(ctl({QStringLiteral("start")}), 0) << app.readAll().toStdString();
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording")}), 0) << app.readAll().toStdString();
    VideoStatisticsController localVideo(nullptr);
    localVideo.window()->resize(pipelineCharts->contentRect.size());
    for (int pass = 0; pass < 2; ++pass) {
        QCoreApplication::processEvents();
        localVideo.window()->layout()->activate();
        localVideo.window()->grab();
    }
    ASSERT_TRUE(waitForPoints(*pipelineCharts, plotArea(localVideo, localVideo.rateChart()), QStringLiteral("take-charts")))
        << "the pipeline's charts stay empty during the take\n" << app.readAll().toStdString();
    auto [shot, table] = snapshotAndExport(*pipelineCharts, localVideo);
    shot.save(artifactDir() + QStringLiteral("/app-pipeline-charts-opened-before-the-take.png"));
    ASSERT_TRUE(table) << "no statistics of the take were exported";
    const int compressed = table->column(QStringLiteral("compressAverage"));
    ASSERT_GE(compressed, 0) << table->columns.join(QStringLiteral(", ")).toStdString();
    // The compressor's figures are the take's alone: the preview compresses nothing.
    EXPECT_TRUE(std::any_of(table->rows.begin(), table->rows.end(), [&](const QList<double>& r) { return r[compressed] > 0; }))
        << table->rows.size() << " rows without a compressed frame";
}
