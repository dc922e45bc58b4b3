// glimtra-hd's two chart windows opened as a user opens them during a recording: the capture
// pipeline's from the performance window's "Graph..." button (Alt+G), the sound statistics from
// "Show sound graph..." in the Support pane of the preferences. Each window's own "Snapshot" and
// "Save to Desktop" then give the picture of its charts and the statistics they were drawn from;
// at sampled rows of those statistics a chart has the point markers of its lines where the
// values put them, and it has none elsewhere. The pictures are kept as test artifacts.

#include "TestSupport.h"
#include "support/XTestClient.h"

#include "PreferencesController.h"
#include "ScreenShmGrabber.h"
#include "SoundStatisticsController.h"
#include "StatisticsChartView.h"
#include "UserDefaults.h"
#include "VMR_PrefsController.h"
#include "VideoStatisticsController.h"
#include "WindowList.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

void focusWindow(uint32_t window)
{
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

// A statistics export: its columns and rows ("time" in seconds since the first row).
struct Table {
    QStringList columns;
    QList<QList<double>> rows;
    int column(const QString& name) const { return int(columns.indexOf(name)); }
};

std::optional<Table> readCsv(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    auto unquote = [](QString s) { return s.startsWith('"') && s.endsWith('"') ? s.mid(1, s.size() - 2) : s; };
    Table t;
    QTextStream in(&f);
    bool header = true;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(',');
        if (header) {
            for (const QString& c : fields)
                t.columns << unquote(c);
            header = false;
            continue;
        }
        QList<double> row;
        for (const QString& v : fields)
            row << unquote(v).toDouble();
        t.rows << row;
    }
    return t;
}

// A point marker's pixel: the charts draw every point of every line in pure green.
bool isMarker(QRgb p) { return qGreen(p) > 180 && qRed(p) < 90 && qBlue(p) < 90; }

// What a chart of the snapshot shows, compared with the first rows of the export: the markers'
// extent is the extent of the values (the axes are fitted to them), so every value has its
// place; at sampled rows each line has a marker there, and no marker is where no value is.
struct ChartCheck {
    int rowsShown = 0;
    int sampled = 0;
    QStringList missing;  // "line @ row" without a marker
    int unexplained = 0;  // marker pixels far from every value
    int markerPixels = 0;
};

ChartCheck checkChart(const QImage& shot, const QRect& area, const Table& table, const QStringList& lines, int rowsShown)
{
    ChartCheck result;
    result.rowsShown = rowsShown;
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (isMarker(shot.pixel(x, y))) {
                ink |= QRect(x, y, 1, 1);
                ++result.markerPixels;
            }
    const int time = table.column(QStringLiteral("time"));
    QList<int> cols;
    for (const QString& l : lines)
        cols << table.column(l);
    if (ink.isEmpty() || rowsShown < 2 || time < 0 || cols.contains(-1))
        return result;
    const double tMax = table.rows[rowsShown - 1][time];
    double vMax = table.rows[0][cols[0]];
    for (int r = 0; r < rowsShown; ++r)
        for (int c : cols)
            vMax = std::max(vMax, table.rows[r][c]);
    if (tMax <= 0)
        return result;
    // Markers are 5 pixels across; the first ones may sit on the plot's edge.
    const double x0 = ink.left() + 1, x1 = ink.right() - 2, yTop = ink.top() + 2, yBottom = ink.bottom() - 1;
    // The lowest marker is the lowest value shown.
    double dataLow = vMax;
    for (int r = 0; r < rowsShown; ++r)
        for (int c : cols)
            dataLow = std::min(dataLow, table.rows[r][c]);
    if (vMax <= dataLow)
        return result;
    auto place = [&](double t, double v) {
        return QPointF(x0 + t / tMax * (x1 - x0), yBottom - (v - dataLow) / (vMax - dataLow) * (yBottom - yTop));
    };
    // Every value's place, widened by the marker's size and the rounding of the ends.
    QImage explained(shot.size(), QImage::Format_Grayscale8);
    explained.fill(0);
    const int reach = 4;
    for (int r = 0; r < rowsShown; ++r)
        for (int c : cols) {
            const QPointF p = place(table.rows[r][time], table.rows[r][c]);
            for (int dy = -reach; dy <= reach; ++dy)
                for (int dx = -reach; dx <= reach; ++dx) {
                    const QPoint q(int(std::lround(p.x())) + dx, int(std::lround(p.y())) + dy);
                    if (explained.rect().contains(q))
                        explained.setPixel(q, 255);
                }
        }
    for (int y = ink.top(); y <= ink.bottom(); ++y)
        for (int x = ink.left(); x <= ink.right(); ++x)
            if (isMarker(shot.pixel(x, y)) && qGray(explained.pixel(x, y)) == 0)
                ++result.unexplained;
    // Sampled rows: each line's marker within three pixels of its place.
    const int step = std::max(1, rowsShown / 12);
    for (int r = 0; r < rowsShown; r += step) {
        for (int i = 0; i < cols.size(); ++i) {
            const QPointF p = place(table.rows[r][time], table.rows[r][cols[i]]);
            bool found = false;
            for (int dy = -3; dy <= 3 && !found; ++dy)
                for (int dx = -3; dx <= 3 && !found; ++dx) {
                    const QPoint q(int(std::lround(p.x())) + dx, int(std::lround(p.y())) + dy);
                    found = shot.rect().contains(q) && isMarker(shot.pixel(q));
                }
            ++result.sampled;
            if (!found)
                result.missing << QStringLiteral("%1 @ row %2").arg(lines[i]).arg(r);
        }
    }
    return result;
}

// The rows the chart was drawn from are the export's first ones (the export comes later and may
// have more): the count whose places explain the picture best.
ChartCheck bestCheck(const QImage& shot, const QRect& area, const Table& table, const QStringList& lines)
{
    ChartCheck best;
    bool have = false;
    for (int n = 2; n <= table.rows.size(); ++n) {
        const ChartCheck c = checkChart(shot, area, table, lines, n);
        if (c.sampled == 0)
            continue;
        const auto score = [](const ChartCheck& k) { return k.missing.size() * 1000 + k.unexplained; };
        if (!have || score(c) < score(best)) {
            best = c;
            have = true;
        }
    }
    return best;
}

class ChartsProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
        ASSERT_TRUE(dir.isValid());
        for (const char* sub : {"config", "data", "cache", "movies", "desktop"})
            QDir(dir.path()).mkpath(QString::fromLatin1(sub));
        desktop = QDir(dir.filePath(QStringLiteral("desktop")));
    }
    void TearDown() override
    {
        if (app.state() == QProcess::NotRunning)
            return;
        ctl({QStringLiteral("stop")});
        app.terminate();
        if (!app.waitForFinished(30000))
            app.kill();
        app.waitForFinished();
    }

    void start(const QStringList& settings)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_VIDEOS_DIR"), dir.filePath(QStringLiteral("movies")));
        env.insert(QStringLiteral("XDG_DESKTOP_DIR"), desktop.path());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(GLIMTRA_HD), QStringList{QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO")} + settings);
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(testsupport::waitUntil([&] { return ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}) == 0; }, 30000))
            << app.readAll().toStdString();
    }
    int ctl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        p.waitForFinished(60000);
        return p.exitCode();
    }
    std::optional<WindowInfo> findWindow(const QString& title)
    {
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == title && w.pid == app.processId())
                return w;
        return std::nullopt;
    }
    std::optional<WindowInfo> window(const QString& title)
    {
        std::optional<WindowInfo> found;
        testsupport::waitUntil([&] { return (found = findWindow(title)).has_value(); }, 30000);
        return found;
    }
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
        return {QImage(picture), csv.isEmpty() ? std::nullopt : readCsv(csv)};
    }
    // Until the window on the screen shows points at three times or more in the chart.
    bool waitForPoints(const WindowInfo& shown, const QRect& area)
    {
        ScreenShmGrabber grabber;
        return testsupport::waitUntil([&] {
            const GrabbedPixels px = grabber.grab(shown.contentRect);
            const QImage shot(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32);
            int columns = 0;
            for (int x = area.left(); x <= area.right() && x < shot.width(); ++x) {
                bool marked = false;
                for (int y = area.top(); y <= area.bottom() && y < shot.height() && !marked; ++y)
                    marked = isMarker(shot.pixel(x, y));
                columns += marked;
            }
            return columns >= 15; // markers are 5 pixels across
        }, 90000);
    }
    // A chart's rectangle in the snapshot, as the window's layout places it.
    static QRect chartArea(StatisticsViewController& sameKind, StatisticsChartView* chart)
    {
        return QRect(chart->mapTo(sameKind.window(), QPoint(0, 0)), chart->size());
    }

    XSessionLock lock;
    XFakeInput input;
    QTemporaryDir dir;
    QDir desktop;
    QProcess app;
};

void expectChartShows(const char* what, const QImage& shot, const QRect& area, const Table& table, const QStringList& lines)
{
    SCOPED_TRACE(what);
    for (const QString& l : lines)
        ASSERT_GE(table.column(l), 0) << l.toStdString() << " is not among the exported statistics";
    const ChartCheck c = bestCheck(shot, area, table, lines);
    ASSERT_GT(c.markerPixels, 0) << "the chart shows no points";
    ASSERT_GT(c.sampled, 0) << "no rows to compare";
    EXPECT_TRUE(c.missing.isEmpty()) << c.missing.size() << " of " << c.sampled << " sampled points have no marker, e.g. "
                                     << c.missing.first().toStdString() << " (" << c.rowsShown << " rows)";
    // A few pixels of antialiased legend or callout edges may pass for green; lines of other
    // data would give hundreds.
    EXPECT_LT(c.unexplained, 40) << c.unexplained << " of " << c.markerPixels << " marker pixels lie where no value is";
}

} // namespace

TEST_F(ChartsProgram, BothChartWindowsOpenedDuringARecordingChartItsStatistics)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    // The preferences open on the Support pane.
    start({QStringLiteral("-showPerformancePanel"), QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"),
           QStringLiteral("NO"), QStringLiteral("-") + VMR_PrefsController::lastPaneKey(), QStringLiteral("Support")});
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
    ASSERT_TRUE(prefs) << "no preferences window";
    PreferencesController localPrefs;
    localPrefs.setPaneList(VMR_PrefsController::applicationPaneList());
    UserDefaults::standard().setObject(VMR_PrefsController::lastPaneKey(), QStringLiteral("Support"));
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
    const auto monitor = window(QStringLiteral("Performance Monitor"));
    ASSERT_TRUE(monitor) << "no performance window";
    const auto pipelineCharts = untilWindow(QStringLiteral("Capture Pipeline Statistics"), [&] {
        focusWindow(monitor->windowID);
        input.chord({XK_Alt_L}, XK_g);
    });
    ASSERT_TRUE(pipelineCharts) << "Alt+G in the performance window opened no charts\n" << app.readAll().toStdString();

    // Rows come in while the recording runs: the pipeline's with every frame, the sound's every
    // 2 s; both windows refresh every 5 s. Once each shows a few rows, its own snapshot and
    // export.
    VideoStatisticsController localVideo(nullptr);
    SoundStatisticsController localSound(nullptr);
    for (auto* c : {static_cast<StatisticsViewController*>(&localVideo), static_cast<StatisticsViewController*>(&localSound)}) {
        const WindowInfo& shown = c == &localVideo ? *pipelineCharts : *soundCharts;
        c->window()->resize(shown.contentRect.size());
        c->window()->layout()->activate();
    }
    ASSERT_TRUE(waitForPoints(*pipelineCharts, chartArea(localVideo, localVideo.rateChart()))) << "the pipeline's charts stay empty";
    auto [videoShot, videoTable] = snapshotAndExport(*pipelineCharts, localVideo);
    ASSERT_TRUE(waitForPoints(*soundCharts, chartArea(localSound, localSound.micQueueChart()))) << "the sound statistics stay empty";
    auto sound = snapshotAndExport(*soundCharts, localSound);
    videoShot.save(artifactDir() + QStringLiteral("/app-pipeline-charts.png"));
    sound.first.save(artifactDir() + QStringLiteral("/app-sound-charts.png"));
    ASSERT_FALSE(videoShot.isNull());
    ASSERT_TRUE(videoTable);
    ASSERT_FALSE(sound.first.isNull());

    expectChartShows("rate chart", videoShot, chartArea(localVideo, localVideo.rateChart()), *videoTable,
                     {QStringLiteral("desiredCaptureRate"), QStringLiteral("compressAverage"), QStringLiteral("diskMA"),
                      QStringLiteral("diskQueue"), QStringLiteral("compressUniqueRate"), QStringLiteral("glFrames")});
    expectChartShows("key chart", videoShot, chartArea(localVideo, localVideo.keyChart()), *videoTable,
                     {QStringLiteral("throttled"), QStringLiteral("load"), QStringLiteral("loadAverage")});
    // The microphone's queue chart: what its pump pushed and pulled, and its pipe's queue.
    QStringList micQueue;
    for (const char* suffix : {" Frames thru", " Frames in", " queue length"})
        for (const QString& c : sound.second->columns)
            if (c.endsWith(QString::fromLatin1(suffix)))
                micQueue << c;
    ASSERT_EQ(micQueue.size(), 3) << sound.second->columns.join(QStringLiteral(", ")).toStdString();
    expectChartShows("microphone queue chart", sound.first, chartArea(localSound, localSound.micQueueChart()), *sound.second,
                     micQueue);
}
