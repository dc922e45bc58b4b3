// glimtra-hd as a user meets it on the X screen: the recording keys typed while one of its own
// windows other than the main window has the focus, with "hotkeysAreGlobal" on and off; the
// crash report window; the main window with its settings pane open; the status item in a tray of
// square slots, and its menu's abort clicked with Shift held; the settings panel beside the main
// window, drawn light on dark, and its controls repainted as they change; the hosting intro (the
// pictures kept as test artifacts).

#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/WindowChecks.h"
#include "support/LibraryWindow.h"
#include "support/LoopbackHosting.h"
#include "support/OneRequestServer.h"
#include "support/RecordingScene.h"
#include "support/ScreenMenus.h"
#include "support/XTestClient.h"

#include "CrashReportWindow.h"
#include "NSWorkspace+VMR_Additions.h"
#include "ScreenShmGrabber.h"
#include "VMRUploaderEntryPoints.h"
#include "WindowList.h"

#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <optional>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/keysym.h>

using testsupport::closeWindow;
using testsupport::focusWindow;

namespace {

class ShellProgram : public testsupport::ProgramTest {
protected:
    // The presets store the program writes at its first start, once it has quit.
    QString presetsStoreOfAFirstStart()
    {
        start({});
        app.terminate();
        app.waitForFinished(30000);
        return dir.filePath(QStringLiteral("data/Glimtra HD/GlimtraHD.xml"));
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        if (accessible)
            env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            if (it.value().isNull())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
    }
    // A shown item of ours with that name (a menu item, a button, ...), once it is there.
    std::optional<testsupport::AtSpiNode> item(testsupport::AtSpiClient& atspi, const QString& name)
    {
        std::optional<testsupport::AtSpiNode> found;
        testsupport::waitUntil([&] {
            found = atspi.find(*root, [&](const testsupport::AtSpiNode& n) { return atspi.name(n) == name; });
            return found.has_value();
        }, 20000);
        return found;
    }
    // Whether some object of ours reads a text that holds this one, within a while.
    bool showsText(testsupport::AtSpiClient& atspi, const QString& text)
    {
        return testsupport::waitUntil([&] {
            return atspi.find(*root, [&](const testsupport::AtSpiNode& n) { return atspi.name(n).contains(text); }).has_value();
        }, 10000);
    }
    // The output pop-up's first part (which names the output format), once it is there: the
    // first control whose second part is its arrow.
    std::optional<testsupport::AtSpiNode> outputPopUp(testsupport::AtSpiClient& atspi)
    {
        std::optional<testsupport::AtSpiNode> control;
        testsupport::waitUntil([&] {
            control = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
                const QList<testsupport::AtSpiNode> c = atspi.children(n);
                return c.size() == 2 && atspi.roleName(c[1]) == QLatin1String("push button") && atspi.name(c[1]) == QStringLiteral("\u25be");
            });
            return control.has_value();
        }, 20000);
        if (!control)
            return std::nullopt;
        return atspi.children(*control).value(0);
    }
    // Started with these settings, showing its widgets to assistive tools (AT-SPI); true once
    // its root object there is known.
    bool startAccessible(testsupport::AtSpiClient& atspi, const QStringList& settings)
    {
        accessible = true;
        start(settings);
        return !HasFatalFailure() && testsupport::waitUntil([&] { return (root = atspi.application(app.processId())).has_value(); }, 20000);
    }

    // A crash in a run after the first, which leaves the log that the next start offers.
    void crashOnce()
    {
        // The first start ever stamps the date from which crashes count: the crash comes in a
        // later run.
        start({});
        ASSERT_TRUE(testsupport::waitUntil([&] {
            QFile settings(dir.filePath(QStringLiteral("config/com.velmarook.glimtra-hd.plist")));
            return settings.open(QIODevice::ReadOnly) && settings.readAll().contains("haveRunCrashReporter");
        }, 30000));
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
        start({});
        ::kill(pid_t(app.processId()), SIGSEGV);
        ASSERT_TRUE(app.waitForFinished(30000));
        EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);
        QStringList logs;
        QDirIterator it(dir.filePath(QStringLiteral("data")), {QStringLiteral("*.crash.log")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            logs << it.next();
        ASSERT_EQ(logs.size(), 1) << "the crash left no log";
    }
    bool gone(uint32_t window)
    {
        return testsupport::waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.windowID == window)
                    return false;
            return true;
        }, 10000);
    }
    void TearDown() override
    {
        ProgramTest::TearDown();
        if (tray.state() != QProcess::NotRunning) {
            tray.terminate();
            if (!tray.waitForFinished(10000))
                tray.kill();
        }
    }
    // A system tray of square slots at the top right (trayer); its panel once it shows.
    std::optional<WindowInfo> startTray()
    {
        tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                                             QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
                                             QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("24"),
                                             QStringLiteral("--SetDockType"), QStringLiteral("false"), QStringLiteral("--SetPartialStrut"),
                                             QStringLiteral("false"), QStringLiteral("--transparent"), QStringLiteral("false")});
        std::optional<WindowInfo> panel;
        if (!tray.waitForStarted())
            return panel;
        testsupport::waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.title == QLatin1String("panel") && w.wmClass.compare(QLatin1String("trayer"), Qt::CaseInsensitive) == 0)
                    panel = w;
            return panel.has_value();
        }, 20000);
        return panel;
    }
    // The status item's icon once it is in the panel (panel coordinates).
    QRect statusIcon(const WindowInfo& panel, QImage& shot) { return testsupport::trayIcon(panel.contentRect, shot); }

    // Clicks the status item's icon; its menu once it shows.
    std::optional<WindowInfo> openStatusMenu(XFakeInput& input, const WindowInfo& panel, const QRect& icon)
    {
        const QPoint at = panel.contentRect.topLeft() + icon.center();
        input.moveTo(at.x(), at.y());
        input.click(1);
        std::optional<WindowInfo> menu;
        testsupport::waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.pid == app.processId() && w.contentRect.width() > 100 && w.contentRect.top() < 100)
                    menu = w;
            return menu.has_value();
        }, 10000);
        return menu;
    }

    // Counted as the third start (the hosting intro's turn); the library is not filled from the
    // recordings by itself.
    const QStringList third{QStringLiteral("-vmr_up_times_run"), QStringLiteral("2"), QStringLiteral("-synchronizeRecordingsWithTandrel"),
                            QStringLiteral("NO"), QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")};
    bool accessible = false;
    // Variables of the program's environment beyond its folders; a null value removes one.
    QMap<QString, QString> environment;
    std::optional<testsupport::AtSpiNode> root;
    QProcess tray;
};

} // namespace

TEST_F(ShellProgram, TheRecordingKeysActWhileAnotherWindowOfOursHasTheFocus)
{
    int takes = 0;
    for (const char* global : {"YES", "NO"}) {
        SCOPED_TRACE(global);
        start({QStringLiteral("-hotkeysAreGlobal"), QString::fromLatin1(global), QStringLiteral("-showPerformancePanel"),
               QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
        const auto monitor = window(QStringLiteral("Performance Monitor"));
        ASSERT_TRUE(monitor) << "no performance window";
        ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}), 0);
        XFakeInput input;
        // The first presses may come before the window has the focus.
        auto press = [&](unsigned long key) {
            return [&, key] {
                focusWindow(monitor->windowID);
                input.chord({XK_Control_L, XK_Shift_L}, key);
            };
        };
        ASSERT_TRUE(pressUntil(press(XK_1), true, "recording")) << app.readAll().toStdString();
        testsupport::spin(1000); // a take of a second, which holds a picture
        ASSERT_TRUE(pressUntil(press(XK_2), false, "idle")) << app.readAll().toStdString();
        // The take is finished in the movies folder before the program is asked to quit: the
        // next start then has nothing to recover (and no recovery to show over the keys).
        ++takes;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            int finished = 0;
            for (const QFileInfo& f : QDir(dir.filePath(QStringLiteral("movies"))).entryInfoList({QStringLiteral("*.mov")}, QDir::Files))
                finished += f.size() > 0 ? 1 : 0;
            return finished >= takes;
        }, 60000)) << "take " << takes << " never reached the movies folder";
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
    }
}

namespace {

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

// Whether the rectangle of the picture holds text: dark pixels on the light face.
bool holdsText(const QImage& shot, const QRect& r)
{
    int dark = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (shot.rect().contains(x, y) && qGray(shot.pixel(x, y)) < 90)
                ++dark;
    return dark > 5;
}

} // namespace

// The report window over a report far longer than the screen: everything the user needs is on
// the screen, the description takes typing and Enter, and nothing is sent without a click.
TEST(CrashReportWindowScreen, ItFitsTheScreenWithItsButtonsInViewAndTheDescriptionEditable)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    XSessionLock lock;
    QStringList lines;
    for (int i = 0; i < 1400; ++i)
        lines << QStringLiteral("Thread 0 frame %1: 0x%2 in libGlimtraHD.so").arg(i).arg(0x7f0000 + i * 16, 0, 16);
    CrashReportWindow window(VMRCrashReporter::prefilledDescription({}), lines.join(u'\n'));
    window.show();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 10000));
    // It takes the keyboard as a window manager would give it (without one the focus may
    // follow the pointer, wherever an earlier test left it).
    window.activateWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }, 10000));

    // Within a 1024 x 768 screen, whatever the screen it opens on, and within this one.
    const QRect frame = window.frameGeometry();
    EXPECT_LE(frame.width(), 1024);
    EXPECT_LE(frame.height(), 768);
    const QRect screen = window.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    ScreenShmGrabber grabber;
    const GrabbedPixels px = grabber.grab(window.geometry());
    const QImage shot = QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/crash-report-window.png")));
    for (QPushButton* b : {window.sendButton(), window.remindButton(), window.discardButton()}) {
        const QRect r(b->mapTo(&window, QPoint(0, 0)), b->size());
        EXPECT_TRUE(window.rect().contains(r)) << b->text().toStdString();
        EXPECT_GE(r.width(), b->sizeHint().width()) << b->text().toStdString() << " is clipped";
        EXPECT_TRUE(holdsText(shot, r.adjusted(4, 4, -4, -4))) << b->text().toStdString() << " shows no title";
        EXPECT_FALSE(b->isDefault());
    }
    const QLabel* message = window.messageLabel();
    EXPECT_GE(message->height(), message->heightForWidth(message->width())) << "the message is cut";
    EXPECT_TRUE(holdsText(shot, QRect(message->mapTo(&window, QPoint(0, 0)), message->size())));

    // Typing replaces the selected placeholder; Enter adds a line.
    XFakeInput input;
    for (unsigned long key : {XK_h, XK_i, XK_Return, XK_o, XK_k})
        input.tap(key);
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.description() == QStringLiteral("hi\nok"); }, 10000))
        << window.description().toStdString();
    EXPECT_TRUE(window.isVisible()) << "Enter answered the window";
}

// The main window with its settings pane open, as the user sees it (kept as a test artifact):
// the pane's tab labels side by side and the output's description whole.
TEST_F(ShellProgram, TheAdvancedPaneShowsItsTabsAndSettingsWhole)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    start({QStringLiteral("-showAdvancedPanel"), QStringLiteral("YES")});
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    ScreenShmGrabber grabber;
    QImage shot;
    // The pane slides open over the dark preview: until its light face reaches the left end of
    // its tabs, where the preview was, and stops there.
    auto grab = [&] {
        const GrabbedPixels px = grabber.grab(main->contentRect);
        shot = QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
    };
    auto paneLeft = [&] {
        const int y = shot.height() / 2;
        int x = shot.width() - 1;
        while (x > 0 && qGray(shot.pixel(x - 1, y)) > 120)
            --x;
        return x;
    };
    int left = -1, still = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        grab();
        const int now = paneLeft();
        still = now == left ? still + 1 : 0;
        left = now;
        return left < shot.width() - 100 && still >= 5;
    }, 20000)) << "the settings pane did not open";
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/app-main-window-advanced.png")));
    // Known points: the tab labels' row, whose text ends before the window does, and the
    // settings under it.
    int tabRow = -1;
    for (int y = 0; y < shot.height() && tabRow < 0; ++y)
        for (int x = left; x < shot.width() && tabRow < 0; ++x)
            if (y > 90 && qGray(shot.pixel(x, y)) < 90)
                tabRow = y;
    ASSERT_GE(tabRow, 0) << "no tabs";
    int rightmostText = -1;
    for (int y = tabRow; y < tabRow + 12 && y < shot.height(); ++y)
        for (int x = left; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) < 90)
                rightmostText = std::max(rightmostText, x);
    EXPECT_LT(rightmostText, shot.width() - 6) << "the last tab label is cut at the window's edge";
}

// The main window keeps its see-through tracking window over the tab that shows: over the preview,
// and over the advanced controls once they are shown. Without a compositing manager (this
// session's X server has none) it hides nothing of them, and presses reach their controls
// through it (pictures kept as test artifacts).
TEST_F(ShellProgram, TheTrackingWindowFollowsTheShownTabAndHidesNothingOfIt)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm and the accessibility bus launcher (scripts/setup-deps)";
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-showCapturePreview"), QStringLiteral("YES")}));
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    const QString title = QStringLiteral("Glimtra HD Preview Tracking");
    std::optional<WindowInfo> tracking;
    // Covering none of the screen, it is listed among all windows, not among those on it.
    auto trackingAt = [&](const std::function<bool(const QRect&)>& where) {
        return testsupport::waitUntil([&] {
            tracking.reset();
            for (const WindowInfo& w : WindowList::windows(WindowList::AllWindows))
                if (w.title == title && w.pid == app.processId())
                    tracking = w;
            return tracking && where(tracking->contentRect);
        }, 20000);
    };
    ASSERT_TRUE(trackingAt([&](const QRect& r) { return main->contentRect.contains(r) && r.width() > 100 && r.height() > 100; }))
        << "no tracking window over the preview";
    const QRect overPreview = tracking->contentRect;
    // The preview's grey face shows through it, not the black of a see-through window painted
    // opaque.
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::faceGrey(testsupport::grabbedScreen(overPreview), QRect(QPoint(), overPreview.size())) > 16; }, 20000))
        << "the tracking window hides the preview";
    testsupport::grabbedScreen(main->contentRect).save(artifactDir() + QStringLiteral("/app-main-window-tracking-preview.png"));

    // The advanced controls, as the user opens them.
    const auto show = item(atspi, QStringLiteral("Show Advanced Controls"));
    ASSERT_TRUE(show);
    atspi.doAction(*show);
    std::optional<testsupport::AtSpiNode> box;
    ASSERT_TRUE(trackingAt([&](const QRect& r) {
        if (r == overPreview)
            return false;
        box = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
            return atspi.roleName(n) == QLatin1String("check box") && (atspi.states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing))
                   && r.contains(atspi.extents(n));
        });
        return box.has_value();
    })) << "the tracking window stays at " << overPreview.x() << "," << overPreview.y() << " " << overPreview.width() << "x"
        << overPreview.height() << " over no check box of the advanced controls\n" << atspi.dump(*root).toStdString();
    const QRect over = tracking->contentRect;
    // Its controls show through it: their light face and their labels.
    QImage picture;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        picture = testsupport::grabbedScreen(over);
        return testsupport::faceGrey(picture, picture.rect()) > 150 && testsupport::holdsText(picture, picture.rect());
    }, 20000)) << "the advanced controls do not show under the tracking window (face grey "
               << testsupport::faceGrey(picture, picture.rect()) << ")";
    testsupport::grabbedScreen(main->contentRect).save(artifactDir() + QStringLiteral("/app-main-window-tracking-advanced-controls.png"));
    // A press on a check box under it reaches the box.
    constexpr int kChecked = 4;
    const bool checked = atspi.states(*box) & (quint64(1) << kChecked);
    const QRect boxRect = atspi.extents(*box);
    XFakeInput input;
    input.moveTo(boxRect.left() + boxRect.height() / 2, boxRect.center().y());
    input.click(1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return bool(atspi.states(*box) & (quint64(1) << kChecked)) != checked; }, 10000))
        << "a click on \"" << atspi.name(*box).toStdString() << "\" under the tracking window did not reach it";
}

// The status item in a system tray of square slots (trayer): its state icon whole in the slot,
// and its menu, opened with a click, starting a recording with the start keys.
TEST_F(ShellProgram, InASquareTraySlotTheStatusItemShowsItsIconAndItsMenuTakesTheKeys)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
        GTEST_SKIP() << "needs trayer (scripts/setup-deps)";
    const std::optional<WindowInfo> panel = startTray();
    ASSERT_TRUE(panel) << "trayer shows no panel";
    start({});

    QImage shot;
    const QRect icon = statusIcon(*panel, shot);
    ASSERT_TRUE(icon.isValid()) << "no status item in the tray";
    ScreenShmGrabber grabber;
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/status-item-tray.png")));
    // The whole icon, not the wide picture squeezed into a strip.
    EXPECT_GE(icon.height(), 12);
    EXPECT_LE(icon.width(), 22);

    XFakeInput input;
    const std::optional<WindowInfo> menu = openStatusMenu(input, *panel, icon);
    ASSERT_TRUE(menu) << "the status item's menu did not open";
    // Kept once it shows its items.
    QImage items;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const GrabbedPixels px = grabber.grab(menu->contentRect);
        items = QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
        return holdsText(items, items.rect());
    }, 10000));
    EXPECT_TRUE(items.save(artifactDir() + QStringLiteral("/status-item-menu.png")));
    const bool recording = pressUntil([&] { input.chord({XK_Control_L, XK_Shift_L}, XK_1); }, true, "recording", 5);
    EXPECT_TRUE(recording) << "the start keys did nothing with the menu open";
    ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
    EXPECT_TRUE(waitFor("idle"));
}

// The status item's "Abort Recording" clicked with Shift held ends the take without asking.
TEST_F(ShellProgram, TheStatusItemsAbortClickedWithShiftHeldAsksNothing)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
        GTEST_SKIP() << "needs trayer (scripts/setup-deps)";
    const std::optional<WindowInfo> panel = startTray();
    ASSERT_TRUE(panel) << "trayer shows no panel";
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")}));
    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}), 0);
    const QString movie = dir.filePath(QStringLiteral("movies/status.mov"));
    ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}), 0);
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}), 0);

    QImage shot;
    const QRect icon = statusIcon(*panel, shot);
    ASSERT_TRUE(icon.isValid()) << "no status item in the tray";
    XFakeInput input;
    const std::optional<WindowInfo> menu = openStatusMenu(input, *panel, icon);
    ASSERT_TRUE(menu) << "the status item's menu did not open";
    // "Abort Recording" is the menu's last item.
    input.moveTo(menu->contentRect.center().x(), menu->contentRect.bottom() - 10);
    input.key(XK_Shift_L, true);
    input.click(1);
    input.key(XK_Shift_L, false);
    // Ended, and never asked: the question would hold the take open.
    EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("30")}), 0);
    EXPECT_FALSE(atspi.find(*root, [&](const testsupport::AtSpiNode& n) { return atspi.name(n) == QLatin1String("Abort capture?"); }))
        << "the abort asked";
    EXPECT_FALSE(QFileInfo::exists(movie)) << "the aborted take is kept";
}

// After a crash the next start offers its report in the report window, on the screen.
TEST_F(ShellProgram, TheNextStartAfterACrashOffersTheReportInItsWindow)
{
    crashOnce();
    if (HasFatalFailure())
        return;
    start({});
    const auto report = window(QStringLiteral("Glimtra HD Crash Report"));
    ASSERT_TRUE(report) << "no report window";
    const QRect screen(QPoint(0, 0), ScreenShmGrabber().screenSize());
    EXPECT_TRUE(screen.contains(report->frame));
    EXPECT_LE(report->frame.width(), 1024);
    EXPECT_LE(report->frame.height(), 768);
    // Closed, the report waits for the next start; the program goes on.
    closeWindow(report->windowID);
    EXPECT_TRUE(gone(report->windowID));
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0);
}

// Sending to an address where nothing answers: the window stays, an alert over it says the report
// was not sent and why, and the next start offers the same report again.
TEST_F(ShellProgram, AReportThatCannotBeSentIsToldOverItsWindowAndOfferedAgain)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    crashOnce();
    if (HasFatalFailure())
        return;
    // A port of this machine that nothing listens on: bound, then closed again.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    const QStringList unreachable{QStringLiteral("-CRASH_REPORT_CGI_URL"), QStringLiteral("http://127.0.0.1:%1/report").arg(port)};
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(startAccessible(atspi, unreachable));
    const auto report = window(QStringLiteral("Glimtra HD Crash Report"));
    ASSERT_TRUE(report) << "no report window";
    std::optional<testsupport::AtSpiNode> send;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        send = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
            return atspi.name(n) == QLatin1String("Send") && atspi.roleName(n).contains(QLatin1String("button"));
        });
        return send.has_value();
    }, 20000));
    ASSERT_TRUE(atspi.doAction(*send));
    const auto alert = window(QStringLiteral("Crash report not sent"));
    ASSERT_TRUE(alert) << "sending failed without a word";
    EXPECT_TRUE(findWindow(QStringLiteral("Glimtra HD Crash Report"))) << "the report window closed";
    std::optional<testsupport::AtSpiNode> why;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        why = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
            return atspi.name(n).contains(QLatin1String("The crash report could not be sent"));
        });
        return why.has_value();
    }, 10000)) << "the alert does not say why";
    closeWindow(alert->windowID);
    EXPECT_TRUE(gone(alert->windowID));
    closeWindow(report->windowID);
    EXPECT_TRUE(gone(report->windowID));
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));

    start(unreachable);
    const auto again = window(QStringLiteral("Glimtra HD Crash Report"));
    ASSERT_TRUE(again) << "the report that was not sent is not offered again";
    closeWindow(again->windowID);
    EXPECT_TRUE(gone(again->windowID));
}

// A help page with no browser to show it: an alert over the main window names the address.
TEST_F(ShellProgram, AHelpPageThatNothingCanOpenIsNamedInAnAlert)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    if (const QString browser = testsupport::webBrowser(); !browser.isEmpty())
        GTEST_SKIP() << "this desktop has a web browser (" << browser.toStdString() << ")";
    environment.insert(QStringLiteral("BROWSER"), QString());
    environment.insert(QStringLiteral("DEFAULT_BROWSER"), QString());
    const QString forums = QStringLiteral("https://forums.example.com/glimtra");
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-forumsURL"), forums}));
    const auto forumsItem = item(atspi, QStringLiteral("Forums"));
    ASSERT_TRUE(forumsItem) << "no Forums item in the Help menu";
    ASSERT_TRUE(atspi.doAction(*forumsItem));
    const auto alert = window(QStringLiteral("Could not open the address"));
    ASSERT_TRUE(alert) << "the Forums item did nothing visible";
    EXPECT_TRUE(showsText(atspi, forums)) << "the alert does not name the address";
    closeWindow(alert->windowID);
    EXPECT_TRUE(gone(alert->windowID));
}

// The desktop's opener present but with nothing to open the address with (xdg-open says "no
// method available" and fails): a help page and the compressor report's message to mail are
// each named in an alert once the opener has failed, not lost on its standard error.
TEST_F(ShellProgram, AnAddressTheDesktopsOpenerFailsOnIsNamedInAnAlert)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    const QString bin = dir.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile opener(bin + QStringLiteral("/xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
    opener.close();
    opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    const QString forums = QStringLiteral("https://forums.example.com/glimtra");
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-forumsURL"), forums}));
    const struct {
        const char* item;
        QString named; // what the alert names
    } cases[] = {{"Forums", forums}, {"Send Compressor Information...", NSWorkspaceVMRAdditions::kSupportEmailAddress}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const auto menuItem = item(atspi, QString::fromLatin1(c.item));
        ASSERT_TRUE(menuItem) << "no such menu item";
        ASSERT_TRUE(atspi.doAction(*menuItem));
        const auto alert = window(QStringLiteral("Could not open the address"));
        ASSERT_TRUE(alert) << "the failed opener was not told";
        EXPECT_TRUE(showsText(atspi, c.named)) << "the alert does not name the address";
        closeWindow(alert->windowID);
        EXPECT_TRUE(gone(alert->windowID));
    }
}

// A first start makes the factory presets, which is nothing the user did: Edit > Undo has
// nothing to undo.
TEST_F(ShellProgram, AFirstStartLeavesNothingToUndo)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(startAccessible(atspi, {}));
    const auto edit = item(atspi, QStringLiteral("Edit"));
    ASSERT_TRUE(edit) << "no Edit menu";
    // The menu tells its items' state as it opens.
    std::optional<testsupport::AtSpiNode> undo;
    XFakeInput input;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const QPoint at = atspi.extents(*edit).center();
        input.moveTo(at.x(), at.y());
        input.click(1);
        return testsupport::waitUntil([&] {
            undo = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
                return atspi.name(n) == QLatin1String("Undo") && (atspi.states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
            });
            return undo.has_value();
        }, 3000);
    }, 30000)) << "the Edit menu does not open";
    EXPECT_FALSE(atspi.states(*undo) & (quint64(1) << testsupport::AtSpiClient::kEnabled)) << "Undo is offered after a first start";
    input.tap(XK_Escape);
}

// An output format chosen from the output pop-up (size, codec, rate, display name at once) is one
// step that Edit > Undo takes back whole.
TEST_F(ShellProgram, AnOutputFormatChosenFromItsMenuIsUndoneWhole)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(startAccessible(atspi, {}));
    auto outputSegment = [&] { return outputPopUp(atspi); };
    const auto segment = outputSegment();
    ASSERT_TRUE(segment) << "no output pop-up";
    const QString before = atspi.name(*segment);
    ASSERT_NE(before, QStringLiteral("YouTube HD"));
    const auto youTubeHD = item(atspi, QStringLiteral("YouTube HD"));
    ASSERT_TRUE(youTubeHD) << "no YouTube HD item in the output menu";
    ASSERT_TRUE(atspi.doAction(*youTubeHD));
    ASSERT_TRUE(testsupport::waitUntil([&] { return atspi.name(*outputSegment()) == QLatin1String("YouTube HD"); }, 20000))
        << "the output pop-up shows " << atspi.name(*outputSegment()).toStdString();
    const auto undo = item(atspi, QStringLiteral("Undo"));
    ASSERT_TRUE(undo);
    ASSERT_TRUE(atspi.doAction(*undo));
    EXPECT_TRUE(testsupport::waitUntil([&] { return atspi.name(*outputSegment()) == before; }, 20000))
        << "after one Undo the output pop-up shows " << atspi.name(*outputSegment()).toStdString() << ", not " << before.toStdString();
}

// A presets store whose output sizes were edited by hand (the display names left as they were):
// the output pop-up names each preset's own size, as the window's size line does.
TEST_F(ShellProgram, APresetsStoreEditedByHandShowsThePresetsOwnSizeInTheOutputPopUp)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    QFile file(presetsStoreOfAFirstStart());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no presets store";
    const QByteArray made = file.readAll();
    file.close();
    const QByteArray factorySize = "<attribute name=\"videoSizeString\" type=\"string\">{768, 432}</attribute>";
    ASSERT_TRUE(made.contains(factorySize)) << "the default preset is not of 768 x 432";
    for (const char* size : {"1, 1", "8000, 8000"}) {
        const QStringList wh = QString::fromLatin1(size).split(QStringLiteral(", "));
        QByteArray edited = made;
        edited.replace(factorySize, "<attribute name=\"videoSizeString\" type=\"string\">{" + QByteArray(size) + "}</attribute>");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(edited);
        file.close();
        testsupport::AtSpiClient atspi;
        ASSERT_TRUE(startAccessible(atspi, {}));
        const QString named = QStringLiteral("Custom %1x%2").arg(wh[0], wh[1]);
        EXPECT_TRUE(testsupport::waitUntil([&] { return atspi.name(*outputPopUp(atspi)) == named; }, 20000))
            << "the output pop-up shows " << atspi.name(*outputPopUp(atspi)).toStdString() << ", not " << named.toStdString();
        EXPECT_TRUE(showsText(atspi, QStringLiteral("Video Size: %1 x %2").arg(wh[0], wh[1]))) << size;
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
    }
}

// A presets store whose chosen preset names a codec the compressor cannot take back (one no
// longer installed): the program starts all the same and stays, and a take with that preset is
// refused with the reason, not recorded as nothing.
TEST_F(ShellProgram, APresetWhoseVideoSettingsCannotBeRestoredStartsAndItsTakeIsRefusedWithTheReason)
{
    QFile file(presetsStoreOfAFirstStart());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no presets store";
    QByteArray made = file.readAll();
    file.close();
    static const QRegularExpression data(QStringLiteral(R"((name="videoFormatData" type="binary" encoding="base64">)([^<]*))"));
    const QRegularExpressionMatch m = data.match(QString::fromUtf8(made));
    ASSERT_TRUE(m.hasMatch()) << "no video settings in the store";
    QByteArray settings = QByteArray::fromBase64(m.captured(2).toLatin1());
    ASSERT_EQ(settings.count("avc1"), 1) << "the settings do not name H.264 once";
    settings.replace("avc1", "zzzz");
    made.replace(m.captured(2).toLatin1(), settings.toBase64());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(made);
    file.close();

    start({});
    QProcess take;
    take.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("start")});
    ASSERT_TRUE(take.waitForFinished(60000));
    EXPECT_EQ(take.exitCode(), 1) << "the take with settings that cannot be restored was not refused";
    EXPECT_TRUE(take.readAllStandardError().contains("Unable to restore settings")) << "the refusal does not say why";
    EXPECT_FALSE(recordingNow());
    EXPECT_EQ(app.state(), QProcess::Running) << "the program ended";
}

// The main window, the Recording Timer and the Performance Monitor come back where the user moved
// them, at the next start; the timer goes to the top right only the first time it ever shows.
TEST_F(ShellProgram, WindowsComeBackWhereTheUserLeftThem)
{
    const QStringList settings{QStringLiteral("-timerPanelVisible"), QStringLiteral("YES"), QStringLiteral("-showPerformancePanel"),
                               QStringLiteral("YES")};
    const struct {
        const char* title;
        QPoint to;
    } windows[] = {{"Glimtra HD Plus - Capture for web", {100, 80}}, {"Recording Timer", {1302, 640}}, {"Performance Monitor", {420, 500}}};
    start(settings);
    for (const auto& w : windows) {
        SCOPED_TRACE(w.title);
        const auto shown = window(QString::fromLatin1(w.title));
        ASSERT_TRUE(shown) << "not shown";
        EXPECT_NE(shown->contentRect.topLeft(), w.to);
        // Moved as a window manager moves it for a user's drag.
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        XMoveWindow(d, shown->windowID, w.to.x(), w.to.y());
        XSync(d, False);
        XCloseDisplay(d);
        EXPECT_TRUE(testsupport::waitUntil([&] {
            const auto now = findWindow(QString::fromLatin1(w.title));
            return now && now->contentRect.topLeft() == w.to;
        }, 10000));
    }
    // The settings are written as the program quits.
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    start(settings);
    for (const auto& w : windows) {
        SCOPED_TRACE(w.title);
        EXPECT_TRUE(testsupport::waitUntil([&] {
            const auto now = findWindow(QString::fromLatin1(w.title));
            return now && now->contentRect.topLeft() == w.to;
        }, 20000)) << "at " << [&] {
            const auto now = findWindow(QString::fromLatin1(w.title));
            return now ? QStringLiteral("%1,%2").arg(now->contentRect.x()).arg(now->contentRect.y()).toStdString() : std::string("nowhere");
        }();
    }
}

// Windows the user never moved come back at the next start where they showed: the main window
// centred by the first start, the Recording Timer at the top right, the Performance Monitor
// where it first stood (not at the screen's top left, where an unplaced window goes).
TEST_F(ShellProgram, WindowsTheUserNeverMovedComeBackWhereTheyShowed)
{
    const QStringList settings{QStringLiteral("-timerPanelVisible"), QStringLiteral("YES"), QStringLiteral("-showPerformancePanel"),
                               QStringLiteral("YES")};
    const char* titles[] = {"Glimtra HD Plus - Capture for web", "Recording Timer", "Performance Monitor"};
    start(settings);
    QMap<QString, QPoint> shown;
    for (const char* title : titles) {
        const auto w = window(QString::fromLatin1(title));
        ASSERT_TRUE(w) << title << " not shown";
        shown.insert(QString::fromLatin1(title), w->contentRect.topLeft());
    }
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    start(settings);
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        std::optional<WindowInfo> now;
        EXPECT_TRUE(testsupport::waitUntil([&] { return (now = findWindow(it.key())) && now->contentRect.topLeft() == it.value(); }, 20000))
            << "shown at " << it.value().x() << "," << it.value().y() << ", now at "
            << (now ? QStringLiteral("%1,%2").arg(now->contentRect.x()).arg(now->contentRect.y()).toStdString() : std::string("nowhere"));
    }
}

// The graphics benchmark over a moving scene counts the frames its session grabs: many a second,
// not the one a still screen gives. One user's starts in turn, each a way to the benchmark: the
// first start; a later one, whose main window comes back where the first showed it (not at the
// screen's top left, over the scene, where it hid every change); the preview hidden behind the
// advanced controls (a hidden preview captures at 1 frame a second, but not while the benchmark
// measures it); the live preview turned off, with nothing to measure: the user is told, and no
// report of nothing measured is made.
TEST_F(ShellProgram, TheGraphicsBenchmarkCountsTheFramesItGrabs)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    const QString refused = QStringLiteral("The graphics benchmark cannot run");
    const struct {
        const char* start;
        QStringList settings;
        bool measures;
    } starts[] = {
        {"the first start", {}, true},
        {"a later start", {}, true},
        {"the preview hidden", {QStringLiteral("-showCapturePreview"), QStringLiteral("NO")}, true},
        {"the live preview turned off", {QStringLiteral("-capturePreview"), QStringLiteral("NO")}, false},
    };
    static const QRegularExpression counted(QStringLiteral("Total number of frames captured: ([0-9]+)"));
    static const QRegularExpression timed(QStringLiteral("Test time: ([0-9.]+)s"));
    testsupport::RecordingScene scene;
    for (const auto& s : starts) {
        SCOPED_TRACE(s.start);
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            ASSERT_TRUE(app.waitForFinished(30000));
        }
        testsupport::AtSpiClient atspi;
        ASSERT_TRUE(startAccessible(atspi, QStringList{QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"),
                                                       QStringLiteral("-applicationLoggingLevel"), QStringLiteral("4")}
                                               + s.settings));
        const auto start = item(atspi, QStringLiteral("Start Graphics Benchmark"));
        ASSERT_TRUE(start) << "no benchmark item";
        // A refusal's alert holds the item's action (and its answer) until it is closed.
        const bool done = atspi.doAction(*start);
        QString output;
        if (!s.measures) {
            EXPECT_TRUE(showsText(atspi, refused)) << "not told";
            output = QString::fromUtf8(app.readAll());
            EXPECT_FALSE(output.contains(QLatin1String("Total number of frames captured"))) << output.toStdString();
            continue;
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            output += QString::fromUtf8(app.readAll());
            return output.contains(QLatin1String("Average FPS"));
        }, 120000)) << "the benchmark never ended";
        const auto frames = counted.match(output), time = timed.match(output);
        ASSERT_TRUE(frames.hasMatch() && time.hasMatch());
        // The scene moves at 60 steps a second; a benchmark's unlimited preview grabs at least a
        // few frames of every second of it.
        EXPECT_GT(frames.captured(1).toDouble() / time.captured(1).toDouble(), 5.0) << frames.captured(0).toStdString();
    }
}

// Contact Support where the home folder has no Desktop: the window's picture for the diagnostics
// tool goes into the desktop folder the user's user-dirs name, made for it.
TEST_F(ShellProgram, ContactSupportMakesTheDesktopFolderForTheWindowsPicture)
{
    if (!testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs the accessibility bus launcher";
    const QString home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    QFile dirs(dir.filePath(QStringLiteral("config/user-dirs.dirs")));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    dirs.close();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DESKTOP_DIR"), QString());
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(startAccessible(atspi, {}));
    const auto support = item(atspi, QStringLiteral("Contact Support..."));
    ASSERT_TRUE(support) << "no Contact Support item in the Help menu";
    ASSERT_TRUE(atspi.doAction(*support));
    const QDir desktop(home + QStringLiteral("/Schreibtisch"));
    QString picture;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const QStringList found = desktop.entryList({QStringLiteral("*_screenshot.png")}, QDir::Files);
        if (!found.isEmpty() && QImage(desktop.filePath(found.first())).width() > 0)
            picture = found.first();
        return !picture.isEmpty();
    }, 30000)) << "no picture of the window in " << desktop.path().toStdString();
    EXPECT_FALSE(QDir(home + QStringLiteral("/Desktop")).exists());
    // The diagnostics tool it started is ended here.
    std::optional<WindowInfo> diagnostics;
    testsupport::waitUntil([&] {
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == QLatin1String("Diagnostics") && w.pid != app.processId())
                diagnostics = w;
        return diagnostics.has_value();
    }, 30000);
    ASSERT_TRUE(diagnostics) << "the diagnostics tool did not start";
    ::kill(pid_t(diagnostics->pid), SIGTERM);
}

namespace {

// The settings panel's section headings: runs of at least 15 rows whose pixel in column x has
// the headings' mid grey (the panel's face is near black, the sections' contents darker still
// or light text).
QList<std::pair<int, int>> headingBands(const QImage& shot, int x)
{
    QList<std::pair<int, int>> bands;
    int start = -1;
    for (int y = 0; y <= shot.height(); ++y) {
        const int g = y < shot.height() ? qGray(shot.pixel(x, y)) : 0;
        const bool heading = g >= 40 && g <= 120;
        if (heading && start < 0)
            start = y;
        if (!heading && start >= 0) {
            if (y - start >= 15)
                bands.append({start, y - 1});
            start = -1;
        }
    }
    return bands;
}

// Whether the rectangle of the picture has the heads-up look: a dark face over most of it, with
// light text or outlines on it (the standard light look would be mostly light, with dark text).
bool lightOnDark(const QImage& shot, const QRect& r)
{
    int dark = 0, light = 0, all = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            if (!shot.rect().contains(x, y))
                continue;
            const int g = qGray(shot.pixel(x, y));
            ++all;
            dark += g < 60 ? 1 : 0;
            light += g > 170 ? 1 : 0;
        }
    return all > 0 && dark * 10 >= all * 7 && light > 5;
}

// The bounding box of the light pixels in the rectangle (a disclosure triangle on its heading).
QRect lightBounds(const QImage& shot, const QRect& r)
{
    QRect box;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (shot.rect().contains(x, y) && qGray(shot.pixel(x, y)) > 160)
                box |= QRect(x, y, 1, 1);
    return box;
}

// The sections' contents: from below each heading to the next heading, the last one's first 80
// rows.
QList<QRect> sectionRects(const QImage& shot, const QList<std::pair<int, int>>& bands)
{
    QList<QRect> out;
    for (qsizetype i = 0; i < bands.size(); ++i) {
        const int top = bands[i].second + 1;
        const int bottom = i + 1 < bands.size() ? bands[i + 1].first - 1 : std::min(shot.height() - 1, top + 79);
        out.append(QRect(0, top, shot.width(), bottom - top + 1));
    }
    return out;
}

// The panel's picture once its three sections are laid out (the same headings in three grabs
// running) and each shows its settings light on dark (the panes take the selected preset a
// moment after the panel shows).
bool settledPanel(const WindowInfo& panel, QImage& shot, QList<std::pair<int, int>>& bands)
{
    QList<std::pair<int, int>> before;
    const int column = panel.contentRect.width() - 30;
    int still = 0;
    const bool settled = testsupport::waitUntil([&] {
        shot = testsupport::grabbedScreen(panel.contentRect);
        bands = headingBands(shot, column);
        still = bands == before ? still + 1 : 0;
        before = bands;
        if (bands.size() != 3 || still < 3)
            return false;
        for (const QRect& r : sectionRects(shot, bands))
            if (!lightOnDark(shot, r))
                return false;
        return true;
    }, 20000);
    if (!settled) {
        for (const QRect& r : sectionRects(shot, bands))
            ADD_FAILURE() << "the section at rows " << r.top() << " to " << r.bottom() << (lightOnDark(shot, r) ? "" : " is not light on dark");
        shot.save(artifactDir() + QStringLiteral("/app-settings-panel-unsettled.png"));
    }
    return settled;
}

} // namespace

// The settings panel as the user opens it from the View menu: a dark heads-up panel docked
// beside the main window, its sections showing their controls light on dark, and closing a
// section moves the sections below it up under its heading.
TEST_F(ShellProgram, TheSettingsPanelDocksBesideTheMainWindowAndItsSectionsCollapse)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    start({QStringLiteral("-showSettingsPanel"), QStringLiteral("YES")});
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    const auto panel = window(QStringLiteral("Settings"));
    ASSERT_TRUE(panel) << "no settings panel";
    // Beside the main window, to its right, with the tops in line.
    const auto again = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    EXPECT_GE(panel->frame.left(), again->frame.right()) << "over the main window";
    EXPECT_LE(panel->frame.left(), again->frame.right() + 30) << "not docked";
    EXPECT_LE(std::abs(panel->frame.top() - again->frame.top()), 30) << "not top-aligned";

    // Three sections once it is laid out (the headings stay where they are), each showing its
    // controls light on its dark face.
    QImage shot;
    QList<std::pair<int, int>> bands, before;
    const int column = panel->contentRect.width() - 30;
    int still = 0;
    ASSERT_TRUE(settledPanel(*panel, shot, bands)) << "headings found: " << bands.size();
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/app-settings-panel.png")));
    EXPECT_EQ(bands[0].first, 0) << "the first heading is not at the top";

    // Each heading's disclosure triangle points down, at its open section.
    const auto triangle = [&](const std::pair<int, int>& heading) {
        return lightBounds(shot, QRect(0, heading.first, 20, heading.second - heading.first + 1));
    };
    for (const auto& heading : bands) {
        const QRect t = triangle(heading);
        EXPECT_TRUE(t.isValid() && t.width() > t.height()) << "no triangle pointing down at row " << heading.first << ": " << t.width() << "x" << t.height();
    }

    // Its disclosure button closes the first section: the second heading moves up under the first.
    XFakeInput input;
    const QPoint disclosure = panel->contentRect.topLeft() + QPoint(11, (bands[0].first + bands[0].second) / 2);
    const int headingHeight = bands[0].second - bands[0].first + 1;
    auto closed = [&] {
        before.clear();
        still = 0;
        return testsupport::waitUntil([&] {
            shot = testsupport::grabbedScreen(panel->contentRect);
            bands = headingBands(shot, column);
            still = bands == before ? still + 1 : 0;
            before = bands;
            // The two headings touch: one band twice as high.
            return bands.size() == 2 && bands[0].second - bands[0].first + 1 >= 2 * headingHeight - 2 && still >= 3;
        }, 5000);
    };
    // Pressed until the panel answers: the first click may only give it the focus.
    bool done = false;
    for (int i = 0; i < 5 && !done; ++i) {
        input.moveTo(disclosure.x(), disclosure.y());
        input.click(1);
        done = closed();
    }
    ASSERT_TRUE(done) << "the first section did not close";
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/app-settings-panel-closed.png")));
    EXPECT_EQ(bands[0].first, 0);
    // The closed section's triangle points right, the next one's still down.
    const QRect closedTriangle = triangle({0, headingHeight - 1});
    const QRect openTriangle = triangle({headingHeight, 2 * headingHeight - 1});
    EXPECT_TRUE(closedTriangle.isValid() && closedTriangle.height() > closedTriangle.width())
        << "the closed section's triangle does not point right: " << closedTriangle.width() << "x" << closedTriangle.height();
    EXPECT_TRUE(openTriangle.isValid() && openTriangle.width() > openTriangle.height())
        << "the open section's triangle does not point down: " << openTriangle.width() << "x" << openTriangle.height();
    // The sections that moved up are drawn where they are now, still light on dark.
    EXPECT_TRUE(lightOnDark(shot, QRect(0, bands[0].second + 1, shot.width(), bands[1].first - bands[0].second - 1)))
        << "the moved section is not light on dark";
}

// A control of the settings panel that the user changes is drawn again at once, in the panel's
// light-on-dark look, both ways: the check box "Show mouse pointer" clicked off and on again.
TEST_F(ShellProgram, TheSettingsPanelRepaintsACheckBoxTheUserTogglesInItsLightOnDarkLook)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-showSettingsPanel"), QStringLiteral("YES")}));
    const auto panel = window(QStringLiteral("Settings"));
    ASSERT_TRUE(panel) << "no settings panel";
    QImage shot;
    QList<std::pair<int, int>> bands;
    ASSERT_TRUE(settledPanel(*panel, shot, bands)) << "headings found: " << bands.size();

    std::optional<testsupport::AtSpiNode> panelNode, box;
    // The panel's check box (the main window's advanced pane has one of the same name, whose
    // hidden page may lie beside the main window, where the panel is).
    ASSERT_TRUE(testsupport::waitUntil([&] {
        panelNode = atspi.find(*root, [&](const testsupport::AtSpiNode& n) { return atspi.name(n) == QLatin1String("Settings"); });
        if (panelNode)
            box = atspi.find(*panelNode, [&](const testsupport::AtSpiNode& n) {
                return atspi.roleName(n) == QLatin1String("check box") && atspi.name(n) == QLatin1String("Show mouse pointer")
                       && panel->contentRect.contains(atspi.extents(n));
            });
        return box.has_value();
    }, 20000)) << atspi.dump(*root).toStdString();
    const QRect onScreen = atspi.extents(*box);
    // Its square: the left end of the control, as high as the control, short of the label.
    const QRect square(onScreen.topLeft() - panel->contentRect.topLeft(), QSize(onScreen.height() - 4, onScreen.height()));
    // Inside the square's light outline, where the check mark is drawn.
    auto lightPixels = [](const QImage& img) {
        int n = 0;
        for (int y = 5; y < img.height() - 5; ++y)
            for (int x = 3; x < img.width() - 3; ++x)
                n += qGray(img.pixel(x, y)) > 170 ? 1 : 0;
        return n;
    };
    const QRect control(onScreen.topLeft() - panel->contentRect.topLeft(), onScreen.size());
    ASSERT_TRUE(lightOnDark(shot, control)) << "the check box is not drawn light on dark";

    // Clicked with the pointer, which then leaves for the panel's empty face below the sections
    // (a control under the pointer is drawn lit).
    XFakeInput input;
    const QPoint away = panel->contentRect.bottomLeft() + QPoint(10, -5);
    auto clickAndLeave = [&] {
        input.moveTo(onScreen.left() + onScreen.height() / 2, onScreen.center().y());
        input.click(1);
        input.moveTo(away.x(), away.y());
    };
    input.moveTo(away.x(), away.y());
    ASSERT_TRUE(settledPanel(*panel, shot, bands));
    const QImage first = shot.copy(square);
    EXPECT_TRUE(first.save(artifactDir() + QStringLiteral("/app-settings-panel-checkbox-on.png")));

    auto squareNow = [&] { return testsupport::grabbedScreen(panel->contentRect).copy(square); };
    // Pressed until the panel answers (the first click may only give it the focus): its light
    // check mark leaves the dark square.
    QImage off;
    bool changed = false;
    for (int i = 0; i < 5 && !changed; ++i) {
        clickAndLeave();
        changed = testsupport::waitUntil([&] { return lightPixels(off = squareNow()) * 2 < lightPixels(first); }, 5000);
    }
    EXPECT_TRUE(off.save(artifactDir() + QStringLiteral("/app-settings-panel-checkbox-off.png")));
    ASSERT_TRUE(changed) << "the check box was not drawn off after the click";
    shot = testsupport::grabbedScreen(panel->contentRect);
    EXPECT_TRUE(lightOnDark(shot, control)) << "the check box turned off is not drawn light on dark";

    // Once more, and it is drawn as it was at first.
    clickAndLeave();
    EXPECT_TRUE(testsupport::waitUntil([&] { return squareNow() == first; }, 10000)) << "the check box was not drawn on again";
    shot = testsupport::grabbedScreen(panel->contentRect);
    EXPECT_TRUE(lightOnDark(shot, control)) << "the check box turned on again is not drawn light on dark";
}

// With the compression preview open (an OpenGL view in a window of its own), the main window
// still draws itself: a menu opened and closed again leaves nothing behind. The preview's
// drawing leaves the program's own OpenGL work running, and the program quits cleanly.
TEST_F(ShellProgram, WithTheCompressionPreviewOpenTheMainWindowStillDrawsAndTheProgramQuitsCleanly)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-showCompressionPreview"), QStringLiteral("YES")}));
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    ASSERT_TRUE(window(QStringLiteral("Compression Preview"))) << "no compression preview";

    std::optional<testsupport::AtSpiNode> view;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        view = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
            return atspi.name(n) == QLatin1String("View") && main->contentRect.contains(atspi.extents(n));
        });
        return view.has_value();
    }, 20000)) << atspi.dump(*root).toStdString();
    const QRect title = atspi.extents(*view);
    // The toolbar under the View menu's title, which the open menu covers: it holds no live
    // picture.
    const QRect strip(title.left(), title.bottom() + 4, 150, 40);
    QImage before;
    int still = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const QImage now = testsupport::grabbedScreen(strip);
        still = now == before ? still + 1 : 0;
        before = now;
        return still >= 3;
    }, 20000)) << "the toolbar never stood still";

    XFakeInput input;
    bool opened = false;
    for (int i = 0; i < 5 && !opened; ++i) {
        input.moveTo(title.center().x(), title.center().y());
        input.click(1);
        opened = testsupport::waitUntil([&] { return testsupport::grabbedScreen(strip) != before; }, 5000);
    }
    ASSERT_TRUE(opened) << "the View menu never showed over the main window";
    input.key(XK_Escape, true);
    input.key(XK_Escape, false);
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::grabbedScreen(strip) == before; }, 10000))
        << "the closed menu stays on the main window";
    testsupport::grabbedScreen(main->contentRect).save(artifactDir() + QStringLiteral("/app-main-window-with-compression-preview.png"));

    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    const QString output = QString::fromUtf8(app.readAll());
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.right(2000).toStdString();
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_FALSE(output.contains(QLatin1String("eglMakeCurrent failed"))) << "the program's OpenGL work failed beside the preview";
}


// During a take the compression preview shows the take's frames as the compressor wrote them,
// in place of the note that there is none, which it shows before: the picture of the movie.
// The screen stands still once the take has begun, so the frames the encoder keeps back after
// the last change must come out without later frames to push them.
TEST_F(ShellProgram, DuringATakeTheCompressionPreviewShowsTheCompressedFrames)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    start({QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"), QStringLiteral("-showCompressionPreview"), QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"),
           QStringLiteral("NO")});
    auto shown = window(QStringLiteral("Compression Preview"));
    ASSERT_TRUE(shown) << "no compression preview";
    // Into the screen's corner, off the main window, which the take hides.
    {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
        XMoveWindow(d, shown->windowID, w - shown->contentRect.width(), h - shown->contentRect.height());
        XSync(d, False);
        XCloseDisplay(d);
    }
    QImage before;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        shown = window(QStringLiteral("Compression Preview"));
        if (!shown || shown->contentRect.right() < 1000)
            return false;
        const QImage now = testsupport::grabbedScreen(shown->contentRect);
        const bool still = now == before;
        before = now;
        return still;
    }, 10000)) << "the preview never stood still in its corner";
    auto changedShare = [&](const QImage& a, const QImage& b) {
        int changed = 0;
        for (int y = 0; y < a.height() && y < b.height(); ++y)
            for (int x = 0; x < a.width() && x < b.width(); ++x)
                changed += a.pixel(x, y) != b.pixel(x, y);
        return double(changed) / std::max(1, a.width() * a.height());
    };

    const QString movies = dir.filePath(QStringLiteral("movies"));
    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), movies}), 0);
    ASSERT_EQ(ctl({QStringLiteral("start")}), 0) << app.readAll().toStdString();
    ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording")}), 0) << app.readAll().toStdString();
    // A picture of the take, once it stands still (the screen does, after the take's start).
    QImage during, last;
    int still = 0;
    const bool pictured = testsupport::waitUntil([&] {
        during = testsupport::grabbedScreen(shown->contentRect);
        still = during == last ? still + 1 : 0;
        last = during;
        return changedShare(during, before) > 0.2 && still >= 3;
    }, 30000);
    during.save(artifactDir() + QStringLiteral("/app-compression-preview-during-a-take.png"));
    ASSERT_TRUE(pictured) << "the compression preview shows no frame of the take" << app.readAll().right(4000).toStdString();
    ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("idle"); }, 60000));

    // The picture is one of the movie's frames, letterboxed into the window as the preview
    // shows it.
    QFileInfo movie;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const QFileInfo& m : QDir(movies).entryInfoList({QStringLiteral("*.mov")}, QDir::Files))
            if (m.size() > 0)
                movie = m;
        return movie.exists();
    }, 60000)) << "no movie";
    const QDir frames(dir.filePath(QStringLiteral("frames")));
    ASSERT_TRUE(QDir().mkpath(frames.path()));
    ASSERT_EQ(QProcess::execute(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                                                           movie.filePath(), frames.filePath(QStringLiteral("%04d.png"))}),
              0);
    // Compared with the picture of the take: after it the main window comes back over the preview.
    const QImage& after = during;
    double nearest = 1e9;
    QImage nearestFrame;
    for (const QString& name : frames.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name)) {
        const QImage frame = QImage(frames.filePath(name)).convertToFormat(QImage::Format_RGB32);
        const QSize fitted = frame.size().scaled(after.size(), Qt::KeepAspectRatio);
        const QImage expected = frame.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QPoint at((after.width() - fitted.width()) / 2, (after.height() - fitted.height()) / 2);
        double difference = 0;
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x) {
                const QRgb e = expected.pixel(x, y), g = after.pixel(x + at.x(), y + at.y());
                difference += std::abs(qRed(e) - qRed(g)) + std::abs(qGreen(e) - qGreen(g)) + std::abs(qBlue(e) - qBlue(g));
            }
        difference /= 3.0 * std::max(1, expected.width() * expected.height());
        if (difference < nearest) {
            nearest = difference;
            nearestFrame = expected;
        }
    }
    ASSERT_FALSE(nearestFrame.isNull()) << "the movie has no frames";
    EXPECT_LT(nearest, 6.0) << "the preview's picture is none of the movie's frames";
    if (HasFailure()) {
        nearestFrame.save(artifactDir() + QStringLiteral("/app-compression-preview-nearest-frame.png"));
    }
}

// The media browser opened before the pictures folder is there says so; the folder made
// meanwhile is shown the next time the browser is shown, and a solid red 1-bit palette picture
// in it by a red thumbnail.
TEST_F(ShellProgram, TheMediaBrowserShowsAPicturesFolderMadeLaterAndAOneBitPictureInItsColour)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    const QString home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    QFile dirs(dir.filePath(QStringLiteral("config/user-dirs.dirs")));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    dirs.close();
    environment.insert(QStringLiteral("HOME"), home);
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, {}));
    auto toggle = [&](const char* name) {
        const auto menuItem = item(atspi, QString::fromLatin1(name));
        ASSERT_TRUE(menuItem) << "no item " << name;
        ASSERT_TRUE(atspi.doAction(*menuItem)) << name;
    };
    toggle("Show Media Browser...");
    ASSERT_TRUE(showsText(atspi, QStringLiteral("There is no pictures folder"))) << atspi.dump(*root).toStdString();
    const auto first = window(QStringLiteral("Media"));
    ASSERT_TRUE(first) << "no media browser";

    ASSERT_TRUE(QDir(home).mkdir(QStringLiteral("Bilder")));
    QImage mono(120, 90, QImage::Format_Mono);
    mono.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 0)});
    mono.fill(0);
    ASSERT_TRUE(mono.save(home + QStringLiteral("/Bilder/red.png")));
    ASSERT_EQ(QImage(home + QStringLiteral("/Bilder/red.png")).depth(), 1) << "not a 1-bit picture";
    toggle("Hide Media Browser...");
    ASSERT_TRUE(gone(first->windowID)) << "the browser stays";
    toggle("Show Media Browser...");
    EXPECT_TRUE(showsText(atspi, QStringLiteral("red.png"))) << "the new pictures folder is not shown\n" << app.readAll().right(3000).toStdString();
    const auto media = window(QStringLiteral("Media"));
    ASSERT_TRUE(media) << "no media browser";
    QImage shot;
    int red = 0, black = 0;
    const bool redThumbnail = testsupport::waitUntil([&] {
        shot = testsupport::grabbedScreen(media->contentRect);
        red = black = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb p = shot.pixel(x, y);
                red += qRed(p) > 200 && qGreen(p) < 50 && qBlue(p) < 50;
                black += qRed(p) < 30 && qGreen(p) < 30 && qBlue(p) < 30;
            }
        // The thumbnail is 64 x 48: most of it red, none of it a dither of black.
        return red > 64 * 40;
    }, 20000);
    shot.save(artifactDir() + QStringLiteral("/app-media-browser-with-a-one-bit-picture.png"));
    EXPECT_TRUE(redThumbnail) << red << " red and " << black << " black pixels in the browser";
}

// "Check for Updates..." against a feed that takes the connection and never answers: the check
// shows that it runs until Cancel ends it, without an alert; the next one ends in an error at
// its time-out, and its window goes.
TEST_F(ShellProgram, AnUpdateCheckAgainstAFeedThatNeverAnswersShowsItRunsCancelsAndTimesOut)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    // Listening, never accepting: the system takes the connection and the request, and nothing answers.
    int port = 0;
    const int silent = listenOnLoopback(&port, 4);
    const auto closeSilent = qScopeGuard([&] { ::close(silent); });
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, {QStringLiteral("-SUFeedURL"), QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(port),
                                        QStringLiteral("-updateCheckTimeout"), QStringLiteral("5")}));
    const auto check = item(atspi, QStringLiteral("Check for Updates..."));
    ASSERT_TRUE(check) << "no update item";
    auto cancelIn = [&](const WindowInfo& w) {
        return atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
            return atspi.name(n) == QLatin1String("Cancel") && w.contentRect.contains(atspi.extents(n));
        });
    };

    ASSERT_TRUE(atspi.doAction(*check));
    const auto progress = window(QStringLiteral("Software Update"));
    ASSERT_TRUE(progress) << "the check shows nothing while it runs";
    EXPECT_TRUE(showsText(atspi, QStringLiteral("Checking for updates")));
    testsupport::grabbedScreen(progress->contentRect).save(artifactDir() + QStringLiteral("/app-update-check-running.png"));
    const auto cancel = cancelIn(*progress);
    ASSERT_TRUE(cancel) << atspi.dump(*root).toStdString();
    ASSERT_TRUE(atspi.doAction(*cancel));
    ASSERT_TRUE(gone(progress->windowID)) << "Cancel leaves the check's window";

    // The next check's time-out: the error, which the first (cancelled) check did not give.
    ASSERT_TRUE(atspi.doAction(*check));
    const auto again = window(QStringLiteral("Software Update"));
    ASSERT_TRUE(again) << "the second check shows nothing while it runs";
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return atspi.find(*root, [&](const testsupport::AtSpiNode& n) { return atspi.name(n) == QLatin1String("Update Error!"); })
            .has_value();
    }, 60000)) << "no error at the time-out\n" << atspi.dump(*root).toStdString();
    EXPECT_TRUE(showsText(atspi, QStringLiteral("timed out")));
    EXPECT_TRUE(gone(again->windowID)) << "the ended check's window stays";
    int errors = 0;
    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
        errors += w.pid == app.processId() && w.title.contains(QLatin1String("Update Error"));
    EXPECT_LE(errors, 1) << "the cancelled check gave an error too";
}

// From the third start on, a user who has recordings meets the hosting intro; trying the service
// at once (Enter: the intro's default button) opens the library with the newest recording in it.
TEST_F(ShellProgram, FromTheThirdStartTheHostingIntroOffersTheNewestRecording)
{
    if (!ScreenShmGrabber::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
    // Without a recording there is nothing to publish: the start is counted, no intro shows.
    start(third);
    const QString settings = dir.filePath(QStringLiteral("config/com.velmarook.glimtra-hd.plist"));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QFile f(settings);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("vmr_up_times_run");
    }, 30000)) << "the intro was never asked for";
    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
        EXPECT_FALSE(w.pid == app.processId() && w.title == QLatin1String("Tandrel Publishing")) << "an intro with nothing to publish";
    const QString movie = recordATake().fileName();
    ASSERT_FALSE(movie.isEmpty());
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    ASSERT_FALSE(LoopbackHosting::storeNames(dir.filePath(QStringLiteral("data")), movie)) << "published before the intro";

    // The next start has a recording to offer.
    start(third);
    const auto intro = window(QStringLiteral("Tandrel Publishing"));
    ASSERT_TRUE(intro) << "no intro";
    QImage shot;
    // Its picture above the texts: the blue of the drawing over most of that area.
    auto pictureShown = [&] {
        int blue = 0;
        const QRect picture(0, 0, shot.width(), shot.height() - 140);
        for (int y = picture.top(); y <= picture.bottom(); ++y)
            for (int x = picture.left(); x <= picture.right(); ++x)
                blue += qBlue(shot.pixel(x, y)) - qRed(shot.pixel(x, y)) > 40 ? 1 : 0;
        return blue > picture.width() * picture.height() / 4;
    };
    EXPECT_TRUE(testsupport::waitUntil([&] {
        shot = testsupport::grabbedScreen(intro->contentRect);
        return holdsText(shot, QRect(0, shot.height() - 120, shot.width(), 120)) && pictureShown();
    }, 20000)) << (holdsText(shot, QRect(0, shot.height() - 120, shot.width(), 120)) ? "the intro shows no picture above its texts"
                                                                                     : "the intro shows no texts");
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/upload-intro-window.png")));
    EXPECT_EQ(intro->contentRect.size(), QSize(800, 520));
    const QRect screen(QPoint(0, 0), ScreenShmGrabber().screenSize());
    EXPECT_LE(std::abs(intro->contentRect.center().x() - screen.center().x()), 2) << "not centred";
    tryTheServiceFromTheIntro(*intro);
    if (HasFatalFailure())
        return;
    // The library registers the recording in the background, which takes a while on a busy
    // machine.
    EXPECT_TRUE(testsupport::waitUntil([&] { return LoopbackHosting::storeNames(dir.filePath(QStringLiteral("data")), movie); }, 90000))
        << "the library does not hold the newest recording\n"
        << QString::fromUtf8(app.readAll()).right(4000).toStdString();
}

// A user who quits once the recording's thumbnails are made and starts again (so the thumbnail
// cache never asks the worker for anything), opens the library and publishes the recording: the
// worker is still there for the library, which reads the movie's poster, size and sound through
// it and encodes the variant that goes up to the (loopback) hosting service.
TEST_F(ShellProgram, AfterARestartWithTheThumbnailsCachedTheLibraryReadsTheMovieAndPublishesIt)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    start(third);
    // The take bears the main window's title, as smart naming gives it when the pointer rests on
    // the main window: the library's item and the main window then share that title.
    const QString movie = QStringLiteral("Glimtra HD Plus - Capture for web.mov");
    ASSERT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), dir.filePath(QStringLiteral("movies/") + movie)}), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("recording"); }, 60000));
    testsupport::spin(1000); // a take of a second, which holds a picture
    ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("idle"); }, 60000));
    ASSERT_TRUE(window(QFileInfo(movie).completeBaseName())) << "no main window of that title";
    // The recording's tile asks for its thumbnails, which land in the cache folder.
    const auto thumbnailsMade = [&] {
        for (QDirIterator it(dir.filePath(QStringLiteral("cache")), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
             it.hasNext();)
            if (QDir(it.next()).entryList(QDir::Files).size() >= 21)
                return true;
        return false;
    };
    ASSERT_TRUE(testsupport::waitUntil(thumbnailsMade, 120000)) << QString::fromUtf8(app.readAll()).right(3000).toStdString();
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));

    // The hosting service on the loopback interface, and an account of it stored as the program
    // stores one without a Secret Service, in the program's own data folder (the one that holds
    // its presets store).
    LoopbackHosting hosting;
    ASSERT_TRUE(hosting.start());
    QString programData;
    for (QDirIterator it(dir.filePath(QStringLiteral("data")), {QStringLiteral("GlimtraHD.xml")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        programData = QFileInfo(it.next()).absolutePath();
    ASSERT_FALSE(programData.isEmpty());
    QString error;
    ASSERT_TRUE(LoopbackHosting::storeAccount(programData, &error)) << error.toStdString();
    testsupport::AtSpiClient atspi;
    ASSERT_TRUE(atspi.connected());
    ASSERT_TRUE(startAccessible(atspi, third + hosting.settings()));
    tryTheServiceFromTheIntro();
    if (HasFatalFailure())
        return;
    // The library keeps what the worker read of the movie in its store.
    const QString data = dir.filePath(QStringLiteral("data"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return LoopbackHosting::storeNames(data, QStringLiteral("metadataPoster")); }, 120000))
        << "the library holds no metadata of the recording\n"
        << QString::fromUtf8(app.readAll()).right(4000).toStdString();
    EXPECT_TRUE(LoopbackHosting::storeNames(data, movie));
    // The worker's poster and size, and the recording's sound as the Info panel names it.
    for (const char* found : {"metadataDimensions", "AAC, "})
        EXPECT_TRUE(LoopbackHosting::storeNames(data, QString::fromLatin1(found))) << found;

    // Publish, the library's toolbar button, for the recording the intro selected.
    const auto library = findWindow(testsupport::kLibraryWindowTitle);
    ASSERT_TRUE(library);
    std::optional<testsupport::AtSpiNode> publish;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (publish = testsupport::libraryItem(atspi, *root, QStringLiteral("Publish"))).has_value(); },
                                       20000))
        << atspi.dump(*root).toStdString();
    // The recording's item is clicked, then Publish, until the library asks the service for it.
    const QString title = QFileInfo(movie).completeBaseName();
    std::optional<testsupport::AtSpiNode> item;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (item = testsupport::libraryItem(atspi, *root, title)).has_value(); }, 20000))
        << atspi.dump(*root).toStdString();
    const QPoint tile = atspi.extents(*item).center();
    const QPoint button = atspi.extents(*publish).center();
    XFakeInput input;
    bool asked = false;
    for (int i = 0; i < 10 && !asked; ++i) {
        focusWindow(library->windowID);
        input.moveTo(tile.x(), tile.y());
        input.click(1);
        input.moveTo(button.x(), button.y());
        input.click(1);
        // The library's own first look at the account ("/list") is not the publishing.
        asked = testsupport::waitUntil([&] { return !hosting.publishing().isEmpty(); }, 5000);
    }
    ASSERT_TRUE(asked) << "Publish did not start publishing\n" << QString::fromUtf8(app.readAll()).right(4000).toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return hosting.publishing().contains(QStringLiteral("/uploaded")); }, 240000))
        << hosting.publishing().join(u' ').toStdString() << "\n"
        << QString::fromUtf8(app.readAll()).right(4000).toStdString();
    // The variant the worker encoded (a movie file) went up in the storage post.
    EXPECT_EQ(hosting.publishing().mid(0, 4), (QStringList{"/media_object_for", "/s3_target_for", "/", "/uploaded"}));
    ASSERT_FALSE(hosting.server.requestsTo(QStringLiteral("/")).empty());
    EXPECT_TRUE(hosting.server.requestsTo(QStringLiteral("/")).front().body.contains("ftyp"));
    EXPECT_FALSE(QString::fromUtf8(app.readAll()).contains(QLatin1String("NotMainThread")));
}

// A hosting plug-in left from an older build of the program, whose entry points are of an older
// version, is refused by its version with a log line that names both versions; the program goes
// on without the hosting service.
TEST_F(ShellProgram, AStaleHostingPlugInIsRefusedByItsVersionAndTheLogSaysSo)
{
    // The build's private frameworks, the older build's plug-in in place of its own.
    QTemporaryDir frameworks;
    ASSERT_TRUE(frameworks.isValid());
    const QDir own(QFileInfo(program()).absolutePath() + QStringLiteral("/../lib/glimtra-hd/PrivateFrameworks"));
    const QString plugin = QString::fromLatin1(kVMRUploaderPluginFileName);
    for (const QFileInfo& f : own.entryInfoList(QDir::Files))
        if (f.fileName() != plugin)
            ASSERT_TRUE(QFile::link(f.absoluteFilePath(), frameworks.filePath(f.fileName())));
    ASSERT_TRUE(QFile::link(QStringLiteral(STALE_UPLOADER_PLUGIN), frameworks.filePath(plugin)));
    environment.insert(QStringLiteral("GLIMTRA_PRIVATE_FRAMEWORKS"), frameworks.path());

    // The plug-in is loaded at every start, for the hosting intro.
    start({QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES")});
    const QString refusal = QStringLiteral("Refusing the hosting plug-in at %1: it offers entry points of version 3, and this program needs version %2.")
                                .arg(frameworks.filePath(plugin))
                                .arg(VMRUploaderPluginTable::kVersion);
    QString output;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        output += QString::fromUtf8(app.readAll());
        return output.contains(refusal);
    }, 30000)) << output.right(3000).toStdString();
    EXPECT_EQ(ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}), 0) << "the program does not answer after the refusal";
    EXPECT_EQ(app.state(), QProcess::Running);
}
