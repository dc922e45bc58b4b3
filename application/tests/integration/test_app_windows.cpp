// glimtra-hd's small windows and menus under a window manager (openbox) and a tray (trayer):
// the Capture and status-item menus offer what the recording allows; the View menu's windows
// closed with their close boxes give their View items back; the capture size dialog's Return
// and the output sizes made from the size it sets; the timer window's look,
// level and drag; the size dialog's width and the desktop-picture chooser (pictures kept as test
// artifacts); the presets editor's duplicate and rename as the main window shows them; the
// preferences' restart note and folder panel; the main window and the preferences on a small
// screen; the diagnostics tool's intro and its last alert; the layer panel of a watermark in the
// live preview.

#include "ScreenSize.h"
#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/ScreenMenus.h"
#include "support/SupportServer.h"
#include "support/WindowChecks.h"
#include "support/XTestClient.h"

#include "ScreenShmGrabber.h"
#include "WindowList.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace {

using testsupport::AtSpiNode;

const QString kMainTitle = QStringLiteral("Glimtra HD Plus - Capture for web");

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

bool windowManagerRuns() { return WindowList::hasWindowManager(); }

class WindowsProgram : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available()
            || QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            GTEST_SKIP() << "needs an X server with XShm, the accessibility bus launcher and openbox (scripts/setup-deps)";
        if (windowManager && !windowManagerRuns()) {
            wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
            ASSERT_TRUE(wm.waitForStarted());
            ASSERT_TRUE(testsupport::waitUntil(windowManagerRuns, 20000)) << "openbox did not start";
        }
        atspi = std::make_unique<testsupport::AtSpiClient>();
        ASSERT_TRUE(atspi->connected());
    }
    void TearDown() override
    {
        ProgramTest::TearDown();
        atspi.reset();
        testsupport::stopProcess(wm);
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }
    // Started with these settings; true once its objects are on the accessibility bus.
    bool startAccessible(const QStringList& settings)
    {
        start(settings);
        return !HasFatalFailure() && testsupport::waitUntil([&] { return (root = atspi->application(app.processId())).has_value(); }, 20000);
    }
    // The object with that role and name, once there is one.
    std::optional<AtSpiNode> node(const QString& role, const QString& name, int ms = 20000)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] {
            found = atspi->find(*root, [&](const AtSpiNode& n) { return atspi->name(n) == name && atspi->roleName(n) == role; });
            return found.has_value();
        }, ms);
        return found;
    }
    std::optional<AtSpiNode> item(const QString& name, int ms = 20000) { return node(QStringLiteral("menu item"), name, ms); }
    bool gone(const QString& title)
    {
        return testsupport::waitUntil([&] { return !findWindow(title); }, 20000);
    }

    // A loopback https support server that serves the configuration (its support list gets the
    // ticket fields of a ticket form), then the diagnostics tool started against it with these
    // arguments, until its objects are on the accessibility bus. Skips without openssl.
    void startDiagnostics(QVariantMap configuration, const QStringList& arguments)
    {
        QString cert, key;
        if (!SupportServer::makeCertificate(dir.path(), &cert, &key))
            GTEST_SKIP() << "no openssl to make a test certificate";
        supportServer = std::make_unique<SupportServer>(QByteArray(), cert, key);
        ASSERT_TRUE(supportServer->begin());
        configuration.insert({{"supportURL", supportServer->base() + "/ticket"}, {"attachmentName", "attachment"},
                              {"subjectName", "subject"}, {"emailName", "email"}, {"usernameName", "name"},
                              {"versionName", "version"}, {"descriptionName", "description"}});
        supportServer->setConfiguration(configuration);
        QProcessEnvironment env = testsupport::programEnvironment(dir);
        addToEnvironment(env);
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QFileInfo(program()).absolutePath() + QStringLiteral("/VMRDiagnostics"),
                  arguments + QStringList{"-supportDataURL", supportServer->base() + "/store/support.info.plist",
                                          "-supportCertificateAuthorityFile", cert});
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(testsupport::waitUntil([&] { return (root = atspi->application(app.processId())).has_value(); }, 20000));
    }

    bool windowManager = true;
    std::unique_ptr<SupportServer> supportServer;
    QProcess wm;
    std::unique_ptr<testsupport::AtSpiClient> atspi;
    std::optional<AtSpiNode> root;
};

// In a tray of its own, without a window manager (trayer's panel then stays where it asks).
class TrayProgram : public WindowsProgram {
protected:
    TrayProgram() { windowManager = false; }
};

} // namespace

// Stop and abort in the status item's menu act on a running recording only, start only while
// there is none; the Capture menu's pause item says what it will do: "Resume" while paused.
TEST_F(TrayProgram, TheCaptureAndStatusMenusOfferWhatTheRecordingAllows)
{
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
        GTEST_SKIP() << "needs trayer (scripts/setup-deps)";
    QProcess tray;
    tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                                         QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
                                         QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("24"),
                                         QStringLiteral("--transparent"), QStringLiteral("false")});
    ASSERT_TRUE(tray.waitForStarted());
    const auto end = qScopeGuard([&] { testsupport::stopProcess(tray); });
    std::optional<WindowInfo> panel;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == QLatin1String("panel") && w.wmClass.compare(QLatin1String("trayer"), Qt::CaseInsensitive) == 0)
                panel = w;
        return panel.has_value();
    }, 20000)) << "trayer shows no panel";
    ASSERT_TRUE(startAccessible({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")}));
    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}), 0);

    // The status item's menu (a pop-up, which assistive tools are not shown), opened with a
    // click on the item: its text rows from the top, the status line, start, stop and abort, each
    // drawn dark when it can be chosen and grey when not.
    XFakeInput input;
    QImage panelShot;
    const QRect icon = testsupport::trayIcon(panel->contentRect, panelShot);
    ASSERT_TRUE(icon.isValid()) << "no status item in the tray";
    const QPoint at = panel->contentRect.topLeft() + icon.center();
    // Whether each text row (status, start, stop, abort) is drawn dark, once four are up.
    auto openMenu = [&](QList<bool>& dark, QImage& items) {
        for (int i = 0; i < 5; ++i) {
            input.moveTo(at.x(), at.y());
            input.click(1);
            const bool shown = testsupport::waitUntil([&] {
                std::optional<WindowInfo> menu;
                for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                    if (w.pid == app.processId() && w.contentRect.width() > 100 && w.contentRect.top() < 100)
                        menu = w;
                if (!menu)
                    return false;
                items = testsupport::grabbedScreen(menu->contentRect);
                dark.clear();
                // Rows of text left of the shortcuts, at least 5 pixels high (not the frame's
                // or a separator's lines).
                int darkest = 255, height = 0;
                for (int y = 0; y < items.height(); ++y) {
                    int rowMin = 255;
                    for (int x = 4; x < items.width() / 2; ++x)
                        rowMin = std::min(rowMin, qGray(items.pixel(x, y)));
                    if (rowMin < 200) {
                        darkest = std::min(darkest, rowMin);
                        ++height;
                    } else if (height) {
                        if (height >= 5)
                            dark << (darkest < 70);
                        darkest = 255;
                        height = 0;
                    }
                }
                return dark.size() == 4;
            }, 5000);
            if (shown)
                return true;
            input.tap(XK_Escape);
        }
        return false;
    };
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "idle");
        if (recording) {
            ASSERT_EQ(ctl({QStringLiteral("start")}), 0);
            ASSERT_TRUE(testsupport::waitUntil([&] { return waitFor("recording"); }, 60000));
        }
        QList<bool> dark;
        QImage items;
        const bool shown = openMenu(dark, items);
        items.save(artifactDir() + (recording ? QStringLiteral("/status-item-menu-recording.png") : QStringLiteral("/status-item-menu-idle.png")));
        ASSERT_TRUE(shown) << "the status item's menu did not show its four rows: " << dark.size();
        EXPECT_EQ(dark, QList<bool>({false, !recording, recording, recording})) << "status, start, stop, abort";
        input.tap(XK_Escape);
    }

    // Paused, the item offers to resume; resumed, to pause again.
    for (const char* press : {"Pause", "Resume"}) {
        SCOPED_TRACE(press);
        const auto pauseItem = item(QString::fromLatin1(press));
        ASSERT_TRUE(pauseItem) << atspi->dump(*root).toStdString();
        ASSERT_TRUE(atspi->doAction(*pauseItem));
        const QString next = QString::fromLatin1(press) == QLatin1String("Pause") ? QStringLiteral("Resume") : QStringLiteral("Pause");
        EXPECT_TRUE(testsupport::waitUntil([&] { return atspi->name(*pauseItem) == next; }, 10000))
            << "reads " << atspi->name(*pauseItem).toStdString();
    }
    ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return waitFor("idle"); }, 60000));
}

// The timer window: framed, at the normal level, light text on its dark face, moved by dragging
// its background. It and the performance monitor, closed with their close boxes, give the View
// menu back its "Show" items, which bring them back at the first click.
TEST_F(WindowsProgram, TheViewMenusWindowsCloseWithTheirBoxesAndTheTimerMovesByItsFace)
{
    // Opened from the View menu, as the user does (a setting given on the command line would
    // hold for the whole run).
    ASSERT_TRUE(startAccessible({}));
    const struct {
        const char* title;
        const char* show;
    } windows[] = {{"Recording Timer", "Show Recording Timer..."},
                   {"Performance Monitor", "Show Performance Monitor..."},
                   {"Media", "Show Media Browser..."},
                   {"Compression Preview", "Show Compression Preview..."}};
    for (const auto& w : windows) {
        const char* show = w.show;
        const auto showItem = item(QString::fromLatin1(show));
        ASSERT_TRUE(showItem) << show;
        ASSERT_TRUE(atspi->doAction(*showItem)) << show;
    }
    const QString timerTitle = QStringLiteral("Recording Timer");
    auto timer = window(timerTitle);
    ASSERT_TRUE(timer) << "no timer window";
    // Where the window manager has framed and placed it.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        timer = findWindow(timerTitle);
        return timer && timer->frame.height() > timer->contentRect.height();
    }, 10000)) << "the timer window has no frame";
    EXPECT_EQ(timer->level, kWindowLevelNormal) << "the timer window stays over other programs' windows";
    const QRect screen(QPoint(0, 0), ScreenShmGrabber().screenSize());
    EXPECT_GE(timer->frame.right(), screen.right() - 2) << "not at the screen's right";
    EXPECT_LE(timer->frame.top(), screen.top() + 40) << "not at the screen's top";
    QImage face;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        face = testsupport::grabbedScreen(timer->contentRect);
        // The face left of the buttons, below the corner's rounding.
        return qGray(face.pixel(3, face.height() / 2)) < 90;
    }, 10000)) << "the timer window's face is not dark: " << qGray(face.pixel(3, face.height() / 2));
    EXPECT_TRUE(face.save(artifactDir() + QStringLiteral("/timer-window.png")));
    int light = 0;
    for (int y = 0; y < face.height(); ++y)
        for (int x = face.width() / 3; x < face.width() * 2 / 3; ++x)
            light += qGray(face.pixel(x, y)) > 150 ? 1 : 0;
    EXPECT_GT(light, 20) << "no light text on the dark face";

    XFakeInput input;
    const QPoint grip = timer->contentRect.topLeft() + QPoint(3, timer->contentRect.height() / 2);
    const QPoint before = timer->frame.topLeft();
    input.moveTo(grip.x(), grip.y());
    input.button(1, true);
    for (int step = 1; step <= 10; ++step)
        input.moveTo(grip.x() - step * 15, grip.y() + step * 10);
    input.button(1, false);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto now = findWindow(timerTitle);
        return now && (now->frame.topLeft() - before).manhattanLength() > 60;
    }, 10000)) << "dragging the face did not move the timer window";

    for (const auto& w : windows) {
        SCOPED_TRACE(w.title);
        const auto shown = window(QString::fromLatin1(w.title));
        ASSERT_TRUE(shown);
        testsupport::closeWindow(shown->windowID);
        ASSERT_TRUE(gone(QString::fromLatin1(w.title))) << "the close box left the window";
        const auto showItem = item(QString::fromLatin1(w.show));
        ASSERT_TRUE(showItem) << "the View menu does not offer to show it again";
        ASSERT_TRUE(atspi->doAction(*showItem));
        EXPECT_TRUE(window(QString::fromLatin1(w.title))) << "the first click on the item did not bring it back";
    }
}

// The size dialog is wide enough for its title beside the window manager's buttons. Ticking
// "Replace desktop background" without a picture opens one chooser, offering the pictures Qt
// reads; cancelled, the box falls back and no second chooser follows.
TEST_F(WindowsProgram, TheSizeDialogShowsItsTitleAndTheDesktopPictureChooserOpensOnce)
{
    // With the window's settings tabs open, where the box is.
    ASSERT_TRUE(startAccessible({QStringLiteral("-showAdvancedPanel"), QStringLiteral("YES")}));
    const auto main = window(kMainTitle);
    ASSERT_TRUE(main) << "no main window";
    const QString notOpened = testsupport::chooseSetSize(main->frame);
    ASSERT_TRUE(notOpened.isEmpty()) << notOpened.toStdString();
    std::optional<WindowInfo> dialog;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title.startsWith(QLatin1String("Set ")) && w.title.endsWith(QLatin1String(" size")))
                dialog = w;
        return dialog.has_value();
    }, 20000)) << "no size dialog";
    testsupport::grabbedScreen(dialog->frame).save(artifactDir() + QStringLiteral("/size-dialog.png"));
    QFont bold = QApplication::font();
    bold.setBold(true);
    // The title, a window manager's buttons (openbox: three of some 20 pixels) and margins.
    EXPECT_GE(dialog->contentRect.width(), QFontMetrics(bold).horizontalAdvance(dialog->title) + 100)
        << dialog->title.toStdString() << " in " << dialog->contentRect.width() << " pixels";
    testsupport::closeWindow(dialog->windowID);
    ASSERT_TRUE(gone(dialog->title));

    // The main window's own box, in its settings pane.
    const auto frame = node(QStringLiteral("frame"), kMainTitle);
    ASSERT_TRUE(frame);
    std::optional<AtSpiNode> box;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        box = atspi->find(*frame, [&](const AtSpiNode& n) {
            return atspi->roleName(n) == QLatin1String("check box") && atspi->name(n) == QLatin1String("Replace desktop background")
                   && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
        });
        return box.has_value();
    }, 20000)) << atspi->dump(*root).toStdString();
    const QString chooserTitle = QStringLiteral("Choose a desktop picture");
    // Clicked as a user clicks it (an assistive tool's toggle is not a click: the box's own
    // handler would not run).
    const QRect boxRect = atspi->extents(*box);
    XFakeInput clicks;
    clicks.moveTo(boxRect.left() + boxRect.height() / 2, boxRect.center().y());
    clicks.click(1);
    const auto chooser = window(chooserTitle);
    ASSERT_TRUE(chooser) << "ticking the box opened no chooser";
    testsupport::grabbedScreen(chooser->frame).save(artifactDir() + QStringLiteral("/desktop-picture-chooser.png"));
    // Its filter of pictures, with the formats Qt reads among them.
    const auto images = atspi->find(*root, [&](const AtSpiNode& n) {
        const QString name = atspi->name(n);
        return name.startsWith(QLatin1String("Images (")) && name.contains(QLatin1String("*.png")) && name.contains(QLatin1String("*.jpg"));
    });
    EXPECT_TRUE(images) << "the chooser offers no picture filter";
    const auto cancel = atspi->find(*root, [&](const AtSpiNode& n) {
        return atspi->roleName(n) == QLatin1String("push button") && atspi->name(n) == QLatin1String("Cancel")
               && chooser->contentRect.contains(atspi->extents(n));
    });
    ASSERT_TRUE(cancel) << atspi->dump(*root).toStdString();
    atspi->doAction(*cancel);
    // The box falls back once the chooser has gone; by then a second chooser would be up.
    constexpr int kChecked = 4;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !(atspi->states(*box) & (quint64(1) << kChecked)); }, 20000))
        << "the box stayed ticked";
    // A second chooser would open as the first one closed, before the box fell: once the program
    // has answered a question asked after that (its event loop has run, its windows are made), it
    // would be among its windows.
    ctl({QStringLiteral("get"), QStringLiteral("movieDestination")});
    const QList<WindowInfo> windows = WindowList::windows();
    EXPECT_FALSE(std::any_of(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.pid == app.processId() && w.title == chooserTitle; })
                 || atspi->find(*root, [&](const AtSpiNode& n) { return atspi->name(n) == chooserTitle; }))
        << "a second chooser followed the cancelled one";
}

// The capture size typed into its dialog and confirmed with Return (the dialog's default
// button) is the size the output menu's sizes are made from at once: 30 % of 1001 x 301.
TEST_F(WindowsProgram, TheCaptureSizeDialogTakesReturnAndTheOutputSizesFollowIt)
{
    ASSERT_TRUE(startAccessible({}));
    const auto main = window(kMainTitle);
    ASSERT_TRUE(main) << "no main window";
    XFakeInput input;
    // The capture pop-up's arrow, right of the output's; its second item is "Set size...".
    const QPoint capture = main->frame.topLeft() + QPoint(414, 88);
    input.moveTo(capture.x(), capture.y());
    input.click(1);
    ASSERT_TRUE(testsupport::lightMenuShowsAt(QRect(capture + QPoint(-5, 20), QSize(100, 50)))) << "the capture pop-up did not open";
    input.tap(XK_Down);
    input.tap(XK_Down);
    input.tap(XK_Return);
    const QString title = QStringLiteral("Set capture size");
    ASSERT_TRUE(window(title)) << "no capture size dialog";
    auto type = [&](const char* digits) {
        input.chord({XK_Control_L}, XK_a);
        for (const char* d = digits; *d; ++d)
            input.tap(XK_0 + (*d - '0'));
    };
    type("1001");
    input.tap(XK_Tab);
    type("301");
    input.tap(XK_Return);
    ASSERT_TRUE(gone(title)) << "Return left the dialog open";

    const QString unchosen = testsupport::chooseFromChangeSize(main->frame, 4);
    ASSERT_TRUE(unchosen.isEmpty()) << unchosen.toStdString();
    // The output pop-up names the size chosen.
    EXPECT_TRUE(node(QStringLiteral("push button"), QStringLiteral("Custom 301x91"), 10000))
        << "30 % of the new capture size is not the video size: " << atspi->dump(*root).toStdString().substr(0, 3000);
}

namespace {

// The work area the window manager gives out now (_NET_WORKAREA of the first desktop).
QRect workArea()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QRect area;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success && data && count >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        area = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    }
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return area;
}

} // namespace

// On a screen of 800x600 the main window (900x620 as it is made: its title bar, menus and
// recordings bar) and the preferences (taller than the screen less a title bar) open inside it.
TEST_F(WindowsProgram, OnASmallScreenTheWindowsOpenInsideIt)
{
    screensize::Kept kept;
    ASSERT_TRUE(kept.valid()) << "no size or mode in xrandr's answer";
    const QRect screen(0, 0, 800, 600);
    const QString said = kept.showMode(screen.size());
    ASSERT_TRUE(said.isEmpty()) << "the screen did not change size: " << said.toStdString();
    ASSERT_TRUE(testsupport::waitUntil([&] { return workArea() == screen; }, 20000))
        << "the window manager keeps the work area " << workArea().width() << "x" << workArea().height();
    ASSERT_TRUE(startAccessible({}));
    std::optional<WindowInfo> main;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        main = findWindow(kMainTitle);
        return main && main->frame.height() > main->contentRect.height() && screen.contains(main->frame);
    }, 20000)) << "the main window is not inside the screen: " << (main ? main->frame.x() : 0) << "," << (main ? main->frame.y() : 0)
               << " " << (main ? main->frame.width() : 0) << "x" << (main ? main->frame.height() : 0);
    if (main)
        testsupport::grabbedScreen(screen).save(artifactDir() + QStringLiteral("/small-screen.png"));
    const auto preferences = item(QStringLiteral("Preferences..."));
    ASSERT_TRUE(preferences);
    ASSERT_TRUE(atspi->doAction(*preferences));
    std::optional<WindowInfo> shown;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        shown.reset();
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title != kMainTitle && w.frame.height() > 400)
                shown = w;
        // A pane taller than the screen less the title bar hangs below it, its title bar at the top.
        return shown && shown->frame.left() >= screen.left() && shown->frame.right() <= screen.right() && shown->frame.top() >= screen.top()
               && (shown->frame.bottom() <= screen.bottom() || shown->frame.top() == screen.top());
    }, 20000)) << "the preferences are not inside the screen: " << (shown ? shown->frame.y() : 0) << " + "
               << (shown ? shown->frame.height() : 0);
    // Pictured once its light face is drawn.
    if (shown && testsupport::lightMenuShowsAt(shown->frame & screen))
        testsupport::grabbedScreen(screen).save(artifactDir() + QStringLiteral("/small-screen-preferences.png"));
}

// In the presets editor: a duplicate becomes the main window's preset at once and is listed as
// the user's own; renamed, it is renamed in the Presets menu and the window's title, and the next
// start chooses it again by its new name.
TEST_F(WindowsProgram, ADuplicatedPresetIsChosenAndItsNewNameHoldsInTheMenuAndAfterARestart)
{
    const QStringList settings{QStringLiteral("-promptToSaveChanges"), QStringLiteral("NO")};
    ASSERT_TRUE(startAccessible(settings));
    ASSERT_TRUE(window(kMainTitle)) << "no main window";
    const auto edit = item(QStringLiteral("Edit Presets..."));
    ASSERT_TRUE(edit);
    ASSERT_TRUE(atspi->doAction(*edit));
    const auto editor = window(QStringLiteral("Presets"));
    ASSERT_TRUE(editor) << "no presets editor";
    const auto duplicate = node(QStringLiteral("push button"), QStringLiteral("Duplicate"));
    ASSERT_TRUE(duplicate);
    atspi->doAction(*duplicate);
    EXPECT_TRUE(window(kMainTitle + QStringLiteral(" copy"))) << "the main window did not take the copy";
    const auto kind = atspi->find(*root, [&](const AtSpiNode& n) { return atspi->name(n) == QLatin1String("User"); });
    EXPECT_TRUE(kind) << "the copy's kind is not shown\n" << atspi->dump(*root).right(3000).toStdString();
    testsupport::grabbedScreen(editor->frame).save(artifactDir() + QStringLiteral("/presets-editor.png"));

    // Its name field is open with the name selected: typed over.
    XFakeInput input;
    testsupport::focusWindow(editor->windowID);
    for (unsigned long key : {XK_z, XK_z, XK_Return})
        input.tap(key);
    const QString renamed = kMainTitle.section(QStringLiteral(" - "), 0, 0) + QStringLiteral(" - zz");
    EXPECT_TRUE(item(QStringLiteral("zz"))) << "the Presets menu keeps the old name";
    EXPECT_TRUE(window(renamed)) << "the main window's title keeps the old name";

    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    start(settings);
    EXPECT_TRUE(window(renamed)) << "the next start did not choose the renamed preset";
}

// In the preferences: the taskbar's restart note, once shown, takes no room from the controls
// below it (the countdown's Length box keeps its height); each folder panel of the Storage pane
// says what it asks for in a line of its own.
TEST_F(WindowsProgram, TheRestartNoteSqueezesNoControlAndTheFolderPanelSaysWhatItAsks)
{
    ASSERT_TRUE(startAccessible({}));
    ASSERT_TRUE(window(kMainTitle)) << "no main window";
    const auto preferences = item(QStringLiteral("Preferences..."));
    ASSERT_TRUE(preferences);
    ASSERT_TRUE(atspi->doAction(*preferences));
    const auto general = node(QStringLiteral("check box"), QStringLiteral("General"));
    ASSERT_TRUE(general) << atspi->dump(*root).toStdString();
    ASSERT_TRUE(window(QStringLiteral("General"))) << "the preferences do not open on their General pane";
    const auto length = atspi->find(*root, [&](const AtSpiNode& n) {
        return atspi->roleName(n) == QLatin1String("spin box") && atspi->name(n).startsWith(QLatin1String("Length"))
               && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
    });
    ASSERT_TRUE(length) << atspi->dump(*root).toStdString();
    const QRect before = atspi->extents(*length);
    const auto taskbar = node(QStringLiteral("check box"), QStringLiteral("Show the application in the taskbar"));
    ASSERT_TRUE(taskbar);
    atspi->doAction(*taskbar);
    const QString note = QStringLiteral("The taskbar change takes effect when Glimtra HD is next started.");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->name(n) == note && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
        }).has_value();
    }, 20000)) << "the restart note did not show";
    if (const auto prefs = findWindow(QStringLiteral("General")))
        testsupport::grabbedScreen(prefs->frame).save(artifactDir() + QStringLiteral("/preferences-restart-note.png"));
    EXPECT_EQ(atspi->extents(*length).height(), before.height()) << "the Length box was squeezed by the note";

    // The Storage pane's folder panel for the completed movies.
    const auto storage = node(QStringLiteral("check box"), QStringLiteral("Storage"));
    ASSERT_TRUE(storage);
    // The panes' tabs take clicks, not actions.
    XFakeInput input;
    const QPoint tab = atspi->extents(*storage).center();
    input.moveTo(tab.x(), tab.y());
    input.click(1);
    ASSERT_TRUE(window(QStringLiteral("Storage"))) << "no Storage pane";
    const auto choose = node(QStringLiteral("push button"), QStringLiteral("Choose..."));
    ASSERT_TRUE(choose) << atspi->dump(*root).toStdString();
    // The panel is modal: the press's answer comes once it has closed.
    atspi->doAction(*choose);
    const QString panelTitle = QStringLiteral("Choose completed movie storage location");
    const auto panel = window(panelTitle);
    ASSERT_TRUE(panel) << "no folder panel";
    const QString message = QStringLiteral("Choose the folder for completed recordings");
    std::optional<AtSpiNode> line;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        line = atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->roleName(n) == QLatin1String("label") && atspi->name(n) == message
                   && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
        });
        return line && panel->contentRect.contains(atspi->extents(*line));
    }, 20000)) << "the folder panel shows no line with its message";
    testsupport::grabbedScreen(panel->frame).save(artifactDir() + QStringLiteral("/folder-panel.png"));
    if (line) {
        const QRect r = atspi->extents(*line);
        // One line, or wrapped onto more.
        EXPECT_TRUE(r.width() >= QFontMetrics(QApplication::font()).horizontalAdvance(message) || r.height() > 2 * QFontMetrics(QApplication::font()).height())
            << "the message is cut: " << r.width() << " px";
    }
    testsupport::closeWindow(panel->windowID);
    EXPECT_TRUE(gone(panelTitle));
}

// The diagnostics tool started on its own, as a user starts it: its intro opens in front of its
// main window, active, and answered with Return leads on to the product chooser; the version of
// the product installed beside the tool stays in the Version field after that product is chosen.
TEST_F(WindowsProgram, TheDiagnosticsIntroOpensInFrontAndTheChosenProductKeepsItsVersion)
{
    startDiagnostics({{"applications", QVariantList{QVariantMap{{"bundleID", "com.velmarook.Braskel"}, {"filenamePrefix", "Braskel"}},
                                                    QVariantMap{{"bundleID", "com.velmarook.Glimtra HD"}, {"filenamePrefix", "Glimtra HD"}}}},
                      {"systemProfilerKeys", QVariantList{"Architecture"}}},
                     {});
    if (IsSkipped() || HasFatalFailure())
        return;
    const QString introTitle = QStringLiteral("The Velmarook diagnostics tool");
    const auto main = window(QStringLiteral("Diagnostics"));
    ASSERT_TRUE(main) << "no main window";
    ASSERT_TRUE(window(introTitle)) << "no intro";

    // Over the window it blocks, in front of it, and the one that has the keyboard.
    int intro = -1, blocked = -1;
    QRect introFrame;
    std::optional<WindowInfo> active;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const QList<WindowInfo> stack = WindowList::windows(WindowList::OnScreenOnly);
        intro = blocked = -1;
        for (int i = 0; i < stack.size(); ++i)
            if (stack[i].windowID == main->windowID) {
                blocked = i;
            } else if (stack[i].pid == app.processId() && stack[i].title == introTitle) {
                intro = i;
                introFrame = stack[i].frame;
            }
        active = WindowList::activeWindow();
        return intro >= 0 && blocked >= 0 && intro < blocked && main->frame.contains(introFrame.center()) && active
               && active->title == introTitle;
    }, 20000)) << "the intro stands at " << intro << " from the front at " << introFrame.x() << "," << introFrame.y()
               << ", its main window at " << blocked << " at " << main->frame.x() << "," << main->frame.y() << "; the active window is \""
               << (active ? active->title.toStdString() : std::string()) << "\"";
    testsupport::grabbedScreen(main->frame | introFrame).save(artifactDir() + QStringLiteral("/diagnostics-intro.png"));

    // OK, its default button, with the keyboard: the support list's products to choose from.
    XFakeInput input;
    if (const auto shown = findWindow(introTitle))
        testsupport::focusWindow(shown->windowID);
    input.tap(XK_Return);
    ASSERT_TRUE(window(QStringLiteral("Choose the product"))) << "no product chooser\n" << app.readAll().right(2000).toStdString();
    const auto product = node(QStringLiteral("list item"), QStringLiteral("Glimtra HD"));
    ASSERT_TRUE(product) << atspi->dump(*root).toStdString();
    input.moveTo(atspi->extents(*product).center().x(), atspi->extents(*product).center().y());
    input.click(1);
    const auto ok = atspi->find(*root, [&](const AtSpiNode& n) {
        return atspi->roleName(n) == QLatin1String("push button") && atspi->name(n) == QLatin1String("OK")
               && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
    });
    ASSERT_TRUE(ok) << atspi->dump(*root).toStdString();
    atspi->doAction(*ok);

    // Collected: the description opens for typing, the version as it was.
    std::optional<AtSpiNode> version;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto description = atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->roleName(n) == QLatin1String("text") && atspi->text(n).startsWith(QLatin1String("<please type"))
                   && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kEnabled));
        });
        version = atspi->find(*root, [&](const AtSpiNode& n) { return atspi->roleName(n) == QLatin1String("text"); });
        return description && version;
    }, 60000)) << "the collection did not end\n" << atspi->dump(*root).toStdString();
    if (version)
        EXPECT_TRUE(atspi->text(*version).startsWith(QStringLiteral(GLIMTRA_VERSION)))
            << "the version field reads \"" << atspi->text(*version).toStdString() << "\"";
}

// The layer panel, opened by a click on the preset's sample watermark in the live preview: its
// title shows whole in the window manager's bar, every control is whole inside it, and beside
// each slider stands its value, which follows the slider (picture kept as a test artifact).
TEST_F(WindowsProgram, TheLayerPanelShowsItsWholeTitleEveryControlAndEachSlidersValue)
{
    ASSERT_TRUE(startAccessible({}));
    const auto main = window(kMainTitle);
    ASSERT_TRUE(main) << "no main window";
    // The live preview: the view above its line of text "Video Size: ...", once it has it.
    std::optional<AtSpiNode> preview;
    testsupport::waitUntil([&] {
        preview = atspi->find(*root, [&](const AtSpiNode& n) {
            const QList<AtSpiNode> children = atspi->children(n);
            return std::any_of(children.cbegin(), children.cend(), [&](const AtSpiNode& c) {
                return atspi->roleName(c) == QLatin1String("label") && atspi->name(c).startsWith(QLatin1String("Video Size:"));
            });
        });
        return preview.has_value();
    }, 20000);
    ASSERT_TRUE(preview) << atspi->dump(*root).toStdString();
    // The picture (16:9, the preset's 768 x 432) fills the view above its line of text; the
    // watermark lies in its lower left, from 5 % to 55 % across and 5 % to 40 % up.
    const QRect view = atspi->extents(*preview);
    const QRectF above(view.x(), view.y(), view.width(), view.height() - 20);
    const double scale = std::min(above.width() / 768, above.height() / 432);
    QRectF picture(0, 0, 768 * scale, 432 * scale);
    picture.moveCenter(above.center());
    const QPoint logo = QPointF(picture.left() + 0.30 * picture.width(), picture.bottom() - 0.225 * picture.height()).toPoint();
    // Once the preview draws the logo (blue squares) there.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const QRgb seen = testsupport::grabbedScreen(QRect(logo, QSize(1, 1))).pixel(0, 0);
        return qBlue(seen) > qRed(seen) + 40;
    }, 20000)) << "the preview shows no watermark at " << logo.x() << ", " << logo.y();
    XFakeInput input;
    input.moveTo(logo.x(), logo.y());
    input.click(1);
    const QString title = QStringLiteral("Layer Properties");
    std::optional<WindowInfo> panel = window(title);
    ASSERT_TRUE(panel) << "no panel after a click at " << logo.x() << ", " << logo.y() << " in the preview at " << view.x() << ", "
                       << view.y() << " " << view.width() << " x " << view.height();
    // Once the window manager has framed it, with its title bar.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        panel = findWindow(title);
        return panel && panel->frame.height() > panel->contentRect.height();
    }, 10000)) << "the panel has no frame";
    const QString shot = artifactDir() + QStringLiteral("/layer-properties.png");
    testsupport::grabbedScreen(panel->frame).save(shot);
    const QStringList titleFaults = testsupport::titleFaults(panel->windowID);
    EXPECT_TRUE(titleFaults.isEmpty()) << titleFaults.join(u'\n').toStdString() << "\nsee " << shot.toStdString();
    const auto accessible = testsupport::accessibleWindow(*atspi, *root, title);
    ASSERT_TRUE(accessible) << atspi->dump(*root).toStdString();
    const testsupport::AccessibleControl tree = testsupport::accessibleTree(*atspi, *accessible);
    const QStringList faults = testsupport::windowFaults(tree, QApplication::font());
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString() << "\nsee " << shot.toStdString();

    // Each slider's row: its name, the slider, and its value in words (the watermark's own:
    // full opacity, no border).
    const struct {
        const char* name;
        const char* value;
    } rows[] = {{"Opacity", "100 %"}, {"Border", "0 px"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto* label = testsupport::findControl(tree, [&](const testsupport::AccessibleControl& c) { return c.name == QLatin1String(row.name); });
        const auto* value = testsupport::findControl(tree, [&](const testsupport::AccessibleControl& c) { return c.name == QLatin1String(row.value); });
        ASSERT_TRUE(label) << "no label \"" << row.name << "\"; see " << shot.toStdString();
        ASSERT_TRUE(value) << "no value \"" << row.value << "\" beside the slider; see " << shot.toStdString();
        EXPECT_LT(std::abs(label->rect.center().y() - value->rect.center().y()), label->rect.height()) << "the value is not on its slider's row";
        EXPECT_GT(value->rect.left(), label->rect.right()) << "the value is not after its slider";
    }

    // A press on the opacity slider's track left of its knob moves it down a step; the value
    // beside it follows.
    const auto slider = atspi->find(*accessible, [&](const AtSpiNode& n) {
        return atspi->roleName(n) == QLatin1String("slider") && atspi->currentValue(n) > 99;
    });
    ASSERT_TRUE(slider) << atspi->dump(*accessible).toStdString();
    const QRect track = atspi->extents(*slider);
    input.moveTo(track.left() + track.width() / 4, track.center().y());
    input.click(1);
    double now = 100;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (now = atspi->currentValue(*slider)) < 100; }, 10000)) << "the press did not move the slider";
    const QString expected = QStringLiteral("%1 %").arg(qRound(now));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return atspi->find(*accessible, [&](const AtSpiNode& n) { return atspi->name(n) == expected; }).has_value();
    }, 10000)) << "the value beside the slider does not read \"" << expected.toStdString() << "\"; see " << shot.toStdString();
}

// The diagnostics tool's last alert, after a ticket went to a loopback support server: a short
// reply under one button still makes a box wide enough for its whole title in the window
// manager's title bar, and its message shows whole (picture kept as a test artifact).
TEST_F(WindowsProgram, TheDiagnosticsToolsFinishedAlertShowsItsWholeTitleAndMessage)
{
    startDiagnostics({}, {"-productName", "Glimtra HD", "-shortVersion", "1.0", "-knowsTheDeal", "YES", "-email", "me@example.org"});
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto main = window(QStringLiteral("Diagnostics"));
    ASSERT_TRUE(main) << "no main window";

    // Once collected, the description is typed over its starting text, as a user types it.
    std::optional<AtSpiNode> text;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        text = atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->roleName(n) == QLatin1String("text") && atspi->text(n).startsWith(QLatin1String("<please type"))
                   && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kEnabled));
        });
        return text.has_value();
    }, 60000)) << atspi->dump(*root).toStdString();
    testsupport::focusWindow(main->windowID);
    const QRect field = atspi->extents(*text);
    XFakeInput input;
    input.moveTo(field.center().x(), field.center().y());
    input.click(1);
    input.chord({XK_Control_L}, XK_a);
    for (const unsigned long k : {XK_c, XK_r, XK_a, XK_s, XK_h})
        input.tap(k);
    const auto submit = node(QStringLiteral("push button"), QStringLiteral("Submit"));
    ASSERT_TRUE(submit);
    ASSERT_TRUE(testsupport::waitUntil([&] { return atspi->states(*submit) & (quint64(1) << testsupport::AtSpiClient::kEnabled); }, 20000))
        << "typing enabled no Submit; the description reads \"" << atspi->text(*text).toStdString() << "\"";
    atspi->doAction(*submit);

    // Its title is the tool's name.
    const auto finished = window(QStringLiteral("VMRDiagnostics"));
    ASSERT_TRUE(finished) << "no alert after sending; the server has " << supportServer->posts().size() << " tickets\n"
                          << app.readAll().right(2000).toStdString();
    const QString picture = artifactDir() + QStringLiteral("/diagnostics-finished.png");
    testsupport::grabbedScreen(finished->frame).save(picture);
    const QStringList titleFaults = testsupport::titleFaults(finished->windowID);
    EXPECT_TRUE(titleFaults.isEmpty()) << titleFaults.join(u'\n').toStdString() << "\nsee " << picture.toStdString();
    std::optional<AtSpiNode> alert;
    for (const AtSpiNode& w : atspi->children(*root))
        if (atspi->find(w, [&](const AtSpiNode& n) { return atspi->name(n) == QLatin1String("Finished!"); }))
            alert = w;
    ASSERT_TRUE(alert) << atspi->dump(*root).toStdString();
    const testsupport::AccessibleControl tree = testsupport::accessibleTree(*atspi, *alert);
    for (const QString& shown : {QStringLiteral("Finished!"), QStringLiteral("Thank you")})
        EXPECT_TRUE(testsupport::findControl(tree, [&](const testsupport::AccessibleControl& c) { return c.name == shown; }))
            << "\"" << shown.toStdString() << "\" does not show; see " << picture.toStdString();
    const QStringList faults = testsupport::windowFaults(tree, QApplication::font());
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString() << "\nsee " << picture.toStdString();
}
