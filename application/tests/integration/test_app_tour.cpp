// The screenshot tour: glimtra-hd under a window manager (openbox) and a tray (trayer), every
// window, pane, tab, menu and alert a user can reach opened as a user opens it (its menus and
// buttons through the accessibility bus and XTest, recordings through glimtra-ctl), each
// photographed into the test artifacts ("tour/", with "index.txt" naming every picture) and
// checked: every control inside its window and its parent, no two sibling controls overlapping,
// no label, button or check box narrower than its text. scripts/tour runs it into a folder of
// the user's choice.

#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/HeldUploadServer.h"
#include "support/ScreenMenus.h"
#include "support/WindowChecks.h"

#include "ScreenShmGrabber.h"
#include "WindowList.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <utility>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

using testsupport::AccessibleControl;
using testsupport::AtSpiNode;
using testsupport::closeWindow;

namespace {

// AT-SPI's state of a control that the user can use now (Qt's enabled).
constexpr int kAtSpiSensitive = 24;

QString tourDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"))
                        + QStringLiteral("/tour");
    QDir().mkpath(dir);
    return dir;
}

// Whether a window manager has said so on the root window.
bool windowManagerRuns()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                                          XA_WINDOW, &type, &format, &count, &after, &data) == Success
                       && count == 1;
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return found;
}

void expectPaneFillsWindow(const AccessibleControl& w, const QImage& picture, const QPoint& origin);

class Tour : public testsupport::ProgramTest {
public:
    // For the steps, which drive the program from outside the fixture.
    using ProgramTest::app;
    using ProgramTest::ctl;
    using ProgramTest::start;
    using ProgramTest::waitFor;
    using ProgramTest::findWindow;
    using ProgramTest::window;

    // What a step shows: a window of the program (by title), or a rectangle of the screen with
    // the accessible object that fills it (a menu, a pane of a window).
    struct Shown {
        QRect rect;
        std::optional<AtSpiNode> node;
        uint32_t windowID = 0; // where it is a framed window
    };
    // One picture: its name, what the user does to see it, and whether its controls are checked
    // (not where the picture is drawn rather than laid out of controls).
    struct Step {
        QString name;
        std::function<std::optional<Shown>(Tour&)> show;
        std::function<void(Tour&)> after = {}; // once it is photographed: closes what it opened
        bool checked = true;
        // What this window must show beyond the checks of every window.
        // The window's controls and its picture (whose top-left is at origin on the screen).
        using Expectation = std::function<void(const AccessibleControl&, const QImage&, const QPoint& origin)>;
        Expectation expect = {};
        // Left open for the steps after it.
        Step staying() &&
        {
            after = {};
            return std::move(*this);
        }
        Step with(Expectation e) &&
        {
            expect = std::move(e);
            return std::move(*this);
        }
    };
    // A menu of the main window's menu bar, closed again with Escape.
    static Step menuStep(const QString& menu)
    {
        return {QStringLiteral("menu-") + menu.toLower().replace(u' ', u'-'), [menu](Tour& t) { return t.openMenu(menu); },
                [](Tour& t) { t.escape(); }};
    }
    // The main window after the user's action, once it has stopped changing (panes slide).
    static Step mainWindowStep(const QString& name, std::function<bool(Tour&)> action)
    {
        return {name, [action](Tour& t) -> std::optional<Shown> {
                    if (!action(t))
                        return std::nullopt;
                    // Once the window has taken its new size.
                    std::optional<Shown> shown, before;
                    int still = 0;
                    testsupport::waitUntil([&] {
                        shown = t.windowTitled(t.mainTitle);
                        still = shown && before && shown->rect == before->rect ? still + 1 : 0;
                        before = shown;
                        return still >= 3;
                    }, 10000);
                    if (shown)
                        settled(shown->rect);
                    return shown;
                }};
    }
    // A window opened from a menu (found by its title, else as the one that came up), closed
    // again as a window manager closes it.
    static Step windowStep(const QString& name, const QString& menu, const QString& item, const QString& title, bool checked = true)
    {
        auto opened = std::make_shared<Shown>();
        return {name,
                [=](Tour& t) -> std::optional<Shown> {
                    const QStringList before = t.shownTopLevels();
                    if (!t.chooseMenuItem(menu, item))
                        return std::nullopt;
                    auto shown = title.isEmpty() ? t.newWindow(before) : t.windowTitled(title);
                    if (shown)
                        *opened = *shown;
                    return shown;
                },
                [=](Tour& t) {
                    if (opened->windowID)
                        closeWindow(opened->windowID);
                    else
                        t.escape();
                },
                checked};
    }

    // The status item's icon in the tray (what differs from the panel's face), once it is there.
    std::optional<QPoint> trayIcon()
    {
        std::optional<QPoint> at;
        testsupport::waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly)) {
                if (w.title != QLatin1String("panel") || w.wmClass.compare(QLatin1String("trayer"), Qt::CaseInsensitive) != 0)
                    continue;
                QImage shot;
                const QRect icon = testsupport::trayIcon(w.contentRect, shot, 0);
                if (icon.isValid())
                    at = w.contentRect.topLeft() + icon.center();
            }
            return at.has_value();
        }, 20000);
        return at;
    }
    // The status item's menu, opened with a click on its icon. A pop-up has no object of its own
    // on the accessibility bus and no place in the window manager's list: it is what changed on
    // the screen around the tray (the top right quarter, the main window's live preview left out).
    static Step statusMenuStep(const QString& name)
    {
        return {name,
                [](Tour& t) -> std::optional<Shown> {
                    const auto icon = t.trayIcon();
                    if (!icon)
                        return std::nullopt;
                    const QSize screen = ScreenShmGrabber().screenSize();
                    const QRect corner(screen.width() / 2, 0, screen.width() / 2, screen.height() / 2);
                    QList<QRect> own; // its windows that change by themselves (a preview, a clock)
                    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                        if (w.pid == t.app.processId())
                            own << w.frame;
                    const QImage before = testsupport::grabbedScreen(corner);
                    t.click(QRect(*icon, QSize(1, 1)));
                    QRect changed;
                    testsupport::waitUntil([&] {
                        const QImage now = settled(corner);
                        changed = QRect();
                        for (int y = 0; y < now.height(); ++y)
                            for (int x = 0; x < now.width(); ++x)
                                if (now.pixel(x, y) != before.pixel(x, y)
                                    && std::none_of(own.begin(), own.end(), [&](const QRect& r) { return r.contains(corner.topLeft() + QPoint(x, y)); }))
                                    changed |= QRect(x, y, 1, 1);
                        return changed.width() > 40 && changed.height() > 40;
                    }, 10000);
                    if (changed.width() <= 40)
                        return std::nullopt;
                    return Shown{changed.translated(corner.topLeft()), std::nullopt};
                },
                [](Tour& t) { t.escape(); }, false};
    }
    // A dialog that a button of the main window opens (clicked: the dialog is modal), closed with Escape.
    static Step buttonDialogStep(const QString& name, const QString& button)
    {
        return {name,
                [button](Tour& t) -> std::optional<Shown> {
                    const auto main = t.mainWindowNode();
                    const auto b = main ? t.control(QStringLiteral("push button"), button, main) : std::nullopt;
                    if (!b)
                        return std::nullopt;
                    const QStringList before = t.shownTopLevels();
                    t.click(t.atspi->extents(*b));
                    return t.newWindow(before);
                },
                [](Tour& t) { t.escape(); }};
    }
    // A window that the program opens by itself, by its title; closed again as a window manager closes it.
    static Step windowStepTitled(const QString& name, const QString& title)
    {
        return {name, [title](Tour& t) { return t.windowTitled(title); },
                [title](Tour& t) {
                    if (const auto w = t.findWindow(title))
                        closeWindow(w->windowID);
                }};
    }
    // A pane of the preferences (open), chosen with a click on its tab; the window takes its name.
    static Step preferencesPaneStep(const QString& pane, bool last = false)
    {
        auto shownAt = std::make_shared<uint32_t>(0);
        return Step{QStringLiteral("preferences-") + pane.toLower(),
                [pane, shownAt](Tour& t) -> std::optional<Shown> {
                    // The panes' tabs are toggle buttons, as assistive tools see them.
                    const auto tab = t.control(QStringLiteral("check box"), pane);
                    if (!tab)
                        return std::nullopt;
                    t.click(t.atspi->extents(*tab));
                    auto shown = t.windowTitled(pane);
                    if (shown)
                        *shownAt = shown->windowID;
                    return shown;
                },
                [last, shownAt](Tour&) {
                    if (last && *shownAt)
                        closeWindow(*shownAt);
                }}
            .with(expectPaneFillsWindow);
    }
    // A window that comes up by itself (after a glimtra-ctl command, at a start).
    static Step comesUpStep(const QString& name, std::function<void(Tour&)> action, bool checked = true)
    {
        return {name,
                [action](Tour& t) {
                    const QStringList before = t.shownTopLevels();
                    action(t);
                    return t.newWindow(before);
                },
                {}, checked};
    }
    // Something done between the pictures (a recording started, the program started again).
    static Step doStep(const QString& what, std::function<bool(Tour&)> action)
    {
        return {what, [action](Tour& t) -> std::optional<Shown> {
                    if (!action(t))
                        return std::nullopt;
                    return Shown{};
                }};
    }

    // The settings tabs, each chosen through its action as an assistive tool chooses it: every
    // tab there by its name, selectable, and once chosen the only one selected. Capture, the
    // one shown at first, comes last for the steps after these.
    static QList<Step> settingsTabSteps()
    {
        const QStringList names{QStringLiteral("Capture"), QStringLiteral("Microphone and Computer audio"), QStringLiteral("Output settings")};
        QList<Step> steps;
        for (const QString& name : {names[1], names[2], names[0]})
            steps.append(mainWindowStep(QStringLiteral("main-window-settings-tab-") + QString(name).toLower().replace(u' ', u'-'),
                                        [names, name](Tour& t) { return t.chooseSettingsTab(names, name); }));
        return steps;
    }
    bool chooseSettingsTab(const QStringList& names, const QString& name)
    {
        const auto main = mainWindowNode();
        std::optional<AtSpiNode> list;
        testsupport::waitUntil([&] {
            list = main ? atspi->find(*main, [&](const AtSpiNode& n) {
                return atspi->roleName(n) == QLatin1String("page tab list") && (atspi->states(n) & bit(testsupport::AtSpiClient::kShowing));
            }) : std::nullopt;
            return list.has_value();
        }, 10000);
        if (!list) {
            ADD_FAILURE() << "no tab list of the settings in the main window";
            return false;
        }
        QStringList seen;
        std::optional<AtSpiNode> tab;
        for (const AtSpiNode& n : atspi->children(*list)) {
            seen << atspi->roleName(n) + QStringLiteral(": ") + atspi->name(n);
            EXPECT_TRUE(atspi->states(n) & bit(testsupport::AtSpiClient::kSelectable)) << atspi->name(n).toStdString() << " is not selectable";
            if (atspi->name(n) == name)
                tab = n;
        }
        QStringList expected;
        for (const QString& n : names)
            expected << QStringLiteral("page tab: ") + n;
        EXPECT_EQ(seen, expected);
        if (!tab)
            return false;
        atspi->doAction(*tab);
        const bool chosen = testsupport::waitUntil([&] {
            for (const AtSpiNode& n : atspi->children(*list))
                if (bool(atspi->states(n) & bit(testsupport::AtSpiClient::kSelected)) != (atspi->name(n) == name))
                    return false;
            return true;
        }, 10000);
        EXPECT_TRUE(chosen) << name.toStdString() << " is not the one tab selected once chosen";
        return chosen;
    }
    static quint64 bit(int state) { return quint64(1) << state; }
    // A segment of the main window's pop-up controls (0: the output format, 1: the capture
    // area), as assistive tools see them: a button each, the pop-up's arrow last.
    std::optional<AtSpiNode> popupSegment(int control, int segment)
    {
        const auto main = mainWindowNode();
        if (!main)
            return std::nullopt;
        QList<AtSpiNode> controls;
        atspi->find(*main, [&](const AtSpiNode& n) {
            const QList<AtSpiNode> c = atspi->children(n);
            if (c.size() == 2 && atspi->roleName(c[1]) == QLatin1String("push button") && atspi->name(c[1]) == QStringLiteral("\u25be"))
                controls << n;
            return controls.size() > control;
        });
        if (controls.size() <= control)
            return std::nullopt;
        const QList<AtSpiNode> segments = atspi->children(controls[control]);
        return segment < segments.size() ? std::optional(segments[segment]) : std::nullopt;
    }
    // The pop-up menu of such a segment, opened with a click on it, closed with Escape; the
    // segment no longer pressed then.
    static Step popupMenuStep(const QString& name, int control, int segment)
    {
        return {name,
                [control, segment](Tour& t) -> std::optional<Shown> {
                    const auto s = t.popupSegment(control, segment);
                    return s ? t.popupOpenedBy(*s) : std::nullopt;
                },
                [control, segment](Tour& t) {
                    t.escape();
                    const auto s = t.popupSegment(control, segment);
                    ASSERT_TRUE(s);
                    EXPECT_TRUE(testsupport::waitUntil([&] { return !(t.atspi->states(*s) & bit(testsupport::AtSpiClient::kPressed)); }, 10000))
                        << t.atspi->name(*s).toStdString() << " stays pressed once its menu has closed";
                }};
    }

    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available()
            || QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            GTEST_SKIP() << "needs an X server with XShm, the accessibility bus launcher and openbox (scripts/setup-deps)";
        // Started whatever the root says (a window manager that has quit may leave its mark there);
        // where another one runs, openbox leaves at once and that one frames the windows.
        wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(wm.waitForStarted());
        ASSERT_TRUE(testsupport::waitUntil([&] { return windowManagerRuns() || wm.state() == QProcess::NotRunning; }, 20000))
            << "openbox did not start";
        if (!QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
            tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                 QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                                 QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--heighttype"),
                                                 QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("24"),
                                                 QStringLiteral("--transparent"), QStringLiteral("false"),
                                                 // As a desktop's panel, it keeps its room: windows are placed below it.
                                                 QStringLiteral("--SetPartialStrut"), QStringLiteral("true")});
            tray.waitForStarted();
        }
        atspi = std::make_unique<testsupport::AtSpiClient>();
        ASSERT_TRUE(atspi->connected());
    }
    void TearDown() override
    {
        ProgramTest::TearDown();
        atspi.reset();
        testsupport::stopProcess(tray);
        testsupport::stopProcess(wm);
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }

    // Started with these settings, its root object on the accessibility bus known.
    void launch(const QStringList& settings)
    {
        start(settings);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(testsupport::waitUntil([&] { return (root = atspi->application(app.processId())).has_value(); }, 20000));
    }

    // The program's window with that title, on the screen and on the accessibility bus.
    std::optional<Shown> windowTitled(const QString& title)
    {
        const auto w = window(title);
        if (!w)
            return std::nullopt;
        const auto node = testsupport::accessibleWindow(*atspi, *root, title);
        return Shown{w->frame, node, w->windowID};
    }
    // The first object of the program's tree (below within, else anywhere) with that role and
    // name that shows, once it is there.
    std::optional<AtSpiNode> control(const QString& role, const QString& name, std::optional<AtSpiNode> within = std::nullopt)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] {
            found = atspi->find(within ? *within : *root, [&](const AtSpiNode& n) {
                return atspi->name(n) == name && atspi->roleName(n) == role
                       && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
            });
            return found.has_value();
        }, 10000);
        return found;
    }
    std::optional<AtSpiNode> mainWindowNode() { return testsupport::accessibleWindow(*atspi, *root, mainTitle); }
    // A menu's item chosen with the pointer: the menu opened with a click on its title, then
    // a click on the item (a modal window it opens holds the program's answers on the bus).
    bool chooseMenuItem(const QString& menu, const QString& item)
    {
        const std::optional<Shown> popup = openMenu(menu);
        if (!popup)
            return false;
        const auto entry = atspi->find(*popup->node, [&](const AtSpiNode& n) { return atspi->name(n) == item; });
        if (!entry) {
            escape();
            return false;
        }
        click(atspi->extents(*entry));
        return true;
    }
    // A button pressed through its action.
    bool press(const QString& name)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] {
            found = atspi->find(*root, [&](const AtSpiNode& n) {
                return atspi->name(n) == name && atspi->roleName(n).endsWith(QLatin1String("button"))
                       && (atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
            });
            return found.has_value();
        }, 10000);
        return found && atspi->doAction(*found);
    }
    void click(const QRect& r)
    {
        XFakeInput input;
        input.moveTo(r.center().x(), r.center().y());
        input.click(1);
    }
    void escape() { XFakeInput().tap(XK_Escape); }
    // A menu of the main window's menu bar opened with a click on its title, as it shows.
    std::optional<Shown> openMenu(const QString& menu)
    {
        const auto main = mainWindowNode();
        if (!main)
            return std::nullopt;
        const auto title = atspi->find(*main, [&](const AtSpiNode& n) { return atspi->name(n) == menu && atspi->roleName(n) == QLatin1String("menu item"); });
        if (!title)
            return std::nullopt;
        std::optional<Shown> popup;
        for (int i = 0; i < 3 && !popup; ++i)
            popup = popupOpenedBy(*title);
        return popup;
    }
    // The pop-up menu below a menu's title, a menu item or a button, opened with a click on it, once it shows.
    std::optional<Shown> popupOpenedBy(const AtSpiNode& opener)
    {
        click(atspi->extents(opener));
        std::optional<AtSpiNode> popup;
        testsupport::waitUntil([&] {
            for (const AtSpiNode& c : atspi->children(opener))
                if (atspi->states(c) & (quint64(1) << testsupport::AtSpiClient::kShowing) && !atspi->extents(c).isEmpty())
                    return (popup = c).has_value();
            return false;
        }, 5000);
        if (!popup)
            return std::nullopt;
        return Shown{atspi->extents(*popup), popup};
    }
    // The program's top-level objects that show now (its windows, menus and pop-ups), and its
    // windows on the screen.
    QStringList shownTopLevels()
    {
        QStringList seen;
        for (const AtSpiNode& w : atspi->children(*root))
            if (atspi->states(w) & (quint64(1) << testsupport::AtSpiClient::kShowing))
                seen << w.path;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId())
                seen << QString::number(w.windowID);
        return seen;
    }
    // The window that came up beside those there before (a dialog, a menu, or a window no
    // window manager frames): its frame where the window list has it, else its own rectangle.
    std::optional<Shown> newWindow(const QStringList& before)
    {
        std::optional<AtSpiNode> found;
        std::optional<WindowInfo> listed;
        testsupport::waitUntil([&] {
            for (const AtSpiNode& w : atspi->children(*root))
                if (!before.contains(w.path) && (atspi->states(w) & (quint64(1) << testsupport::AtSpiClient::kShowing))
                    && !atspi->extents(w).isEmpty())
                    return (found = w).has_value();
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.pid == app.processId() && !before.contains(QString::number(w.windowID)) && w.contentRect.width() > 20)
                    return (listed = w).has_value();
            return false;
        }, 15000);
        if (listed)
            return Shown{listed->frame, testsupport::accessibleWindow(*atspi, *root, listed->title, 2000), listed->windowID};
        if (!found)
            return std::nullopt;
        const QString title = atspi->name(*found);
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title == title)
                return Shown{w.frame, found, w.windowID};
        return Shown{atspi->extents(*found), found};
    }
    // The frame of a framed window once its layout has settled: read after each round trip
    // through the program's event loop (a question over the bus, answered once the events before
    // it are handled: the window manager's configure events and the layouts they start), until
    // two reads agree.
    QRect settledFrame(uint32_t windowID, const QRect& shown)
    {
        QRect before;
        const bool settled = testsupport::waitUntil([&] {
            ctl({QStringLiteral("get"), QStringLiteral("movieDestination")});
            const auto w = WindowList::window(windowID);
            const QRect now = w && w->onScreen ? w->frame : QRect();
            const bool still = now.isValid() && now == before;
            before = now;
            return still;
        }, 20000);
        return settled ? before : shown;
    }
    // The picture of a rectangle once it stands still (a live preview never does: then the last).
    static QImage settled(const QRect& r)
    {
        QImage before, now;
        int still = 0;
        testsupport::waitUntil([&] {
            now = testsupport::grabbedScreen(r);
            still = now == before ? still + 1 : 0;
            before = now;
            return still >= 3;
        }, 4000);
        return now;
    }

    // Runs the steps in order: each picture saved and named in the index, each checked window's
    // faults reported under its name.
    void tour(const QList<Step>& steps)
    {
        QFile index(tourDir() + QStringLiteral("/index.txt"));
        ASSERT_TRUE(index.open(QIODevice::Append | QIODevice::Text));
        QTextStream out(&index);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name.toStdString());
            const std::optional<Shown> shown = step.show(*this);
            if (!shown) {
                ADD_FAILURE() << step.name.toStdString() << ": not shown\n" << (root ? atspi->dump(*root).toStdString() : std::string());
                // The whole screen, to see what came up instead.
                testsupport::grabbedScreen(QRect(QPoint(0, 0), ScreenShmGrabber().screenSize())).save(tourDir() + u'/' + step.name + QStringLiteral("-not-shown.png"));
                out << step.name << "-not-shown.png\t" << step.name << " NOT SHOWN (the whole screen)\n";
                continue;
            }
            if (shown->rect.isNull() && !shown->node)
                continue; // done, nothing to photograph
            const QString file = QStringLiteral("%1.png").arg(step.name);
            // A framed window where it is once it has stopped moving and growing (a panel docks).
            const QRect rect = shown->windowID ? settledFrame(shown->windowID, shown->rect) : shown->rect;
            // Checked once laid out: a pane that slides or a window that grows is whole when it
            // stops; one that stays broken is reported as it is then.
            const bool checked = step.checked && shown->node;
            if (step.checked && !shown->node)
                ADD_FAILURE() << step.name.toStdString() << ": no accessible object to check";
            AccessibleControl tree;
            QStringList faults;
            if (checked) {
                testsupport::waitUntil([&] {
                    tree = testsupport::accessibleTree(*atspi, *shown->node);
                    tree.rect = atspi->extents(*shown->node);
                    faults = testsupport::windowFaults(tree, QApplication::font());
                    return faults.isEmpty();
                }, 10000);
                if (shown->windowID)
                    faults += testsupport::titleFaults(shown->windowID);
            }
            const QImage picture = settled(rect);
            picture.save(tourDir() + u'/' + file);
            out << file << '\t' << step.name << '\n';
            out.flush();
            if (!checked) {
                if (step.after)
                    step.after(*this);
                continue;
            }
            EXPECT_TRUE(faults.isEmpty()) << step.name.toStdString() << ":\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
            if (step.expect)
                step.expect(tree, picture, rect.topLeft());
            if (step.after)
                step.after(*this);
        }
    }

    QString mainTitle = QStringLiteral("Glimtra HD Plus - Capture for web");
    std::unique_ptr<testsupport::AtSpiClient> atspi;
    std::optional<AtSpiNode> root;
    QProcess wm;
    QProcess tray;
};

// The preview's line under the picture says what the recording will be, readable and clear of
// the picture: every row of it on the line's own face (a picture reaching into it darkens the
// rows it covers).
void expectVideoSizeLine(const AccessibleControl& w, const QImage& picture, const QPoint& origin)
{
    const AccessibleControl* line = testsupport::findControl(w, [](const AccessibleControl& c) {
        return c.role == QLatin1String("label") && c.name.startsWith(QLatin1String("Video Size: 768 x 432"));
    });
    ASSERT_TRUE(line) << "no video size line";
    const QRect r = line->rect.translated(-origin) & picture.rect();
    EXPECT_TRUE(testsupport::holdsText(picture, r)) << "the video size line is not seen";
    auto face = [&](int y) { return testsupport::faceGrey(picture, QRect(r.left(), y, r.width(), 1)); };
    const int bottom = face(r.bottom());
    int covered = 0;
    for (int y = r.top(); y < r.bottom(); ++y)
        covered += qAbs(face(y) - bottom) > 16 ? 1 : 0;
    EXPECT_EQ(covered, 0) << "rows of the video size line covered";
}

// With nothing recorded the compression preview says that it has no frame to show, readable,
// instead of a black box.
void expectCompressionPreviewNote(const AccessibleControl& w, const QImage& picture, const QPoint& origin)
{
    const AccessibleControl* note = testsupport::findControl(w, [](const AccessibleControl& c) {
        return c.role == QLatin1String("label") && c.name == QLatin1String("No compressed frame to show");
    });
    ASSERT_TRUE(note) << "no note of the missing frame";
    EXPECT_TRUE(testsupport::holdsText(picture, note->rect.translated(-origin))) << "the note is not seen";
    const QRect inside = w.rect.translated(-origin) & picture.rect();
    int dark = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            dark += qGray(picture.pixel(x, y)) < 32 ? 1 : 0;
    EXPECT_LT(dark * 2, inside.width() * inside.height()) << "the window is mostly black";
}

// The performance window says from its first picture what it watches and with which settings:
// no blank lines above its gauges.
void expectMonitorSummary(const AccessibleControl& w, const QImage& picture, const QPoint& origin)
{
    for (const auto& [what, line] : {std::pair{"what is watched", QStringLiteral("-- Preview --")},
                                     std::pair{"the video settings", QStringLiteral("H.264")},
                                     std::pair{"the audio settings", QStringLiteral("AAC")},
                                     std::pair{"the output size", QStringLiteral(" from capture area ")}}) {
        const AccessibleControl* label = testsupport::findControl(w, [&](const AccessibleControl& c) {
            return c.role == QLatin1String("label") && c.name.contains(line);
        });
        ASSERT_TRUE(label) << "no line with " << what;
        EXPECT_TRUE(testsupport::holdsText(picture, label->rect.translated(-origin))) << "the line with " << what << " is not seen";
    }
}

// The legends of a window's charts: a legend entry is a label with its line's colour in a
// swatch just left of it, in a legend beside the chart's plot or below it.
struct ChartLegend {
    const AccessibleControl* chart = nullptr;
    const AccessibleControl* legend = nullptr;
    QList<QColor> colours;
    QString first; // the first entry's name
};
QList<ChartLegend> chartLegends(const AccessibleControl& window, const QImage& picture, const QPoint& origin)
{
    QList<ChartLegend> charts;
    std::function<void(const AccessibleControl&, QList<const AccessibleControl*>)> walk = [&](const AccessibleControl& c,
                                                                                              QList<const AccessibleControl*> above) {
        if (c.role == QLatin1String("label") && above.size() >= 3) {
            const QRect r = c.rect.translated(-origin);
            const QPoint swatch(r.left() - 12, r.center().y());
            const QColor colour = picture.rect().contains(swatch) ? picture.pixelColor(swatch) : QColor();
            if (colour.isValid() && colour.hsvSaturation() > 100) {
                const AccessibleControl* chart = above[above.size() - 3];
                if (charts.isEmpty() || charts.last().chart != chart)
                    charts.append({chart, above[above.size() - 2], {}, c.name});
                charts.last().colours << colour;
            }
        }
        above << &c;
        for (const AccessibleControl& child : c.children)
            walk(child, above);
    };
    walk(window, {});
    return charts;
}

// The charts (by their first legend entry) whose legend names lines none of which is drawn:
// no line's colour anywhere in the chart outside its legend.
QStringList chartsWithoutLines(const AccessibleControl& window, const QImage& picture, const QPoint& origin)
{
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
    };
    QStringList bare;
    for (const ChartLegend& c : chartLegends(window, picture, origin)) {
        const QRect area = c.chart->rect.translated(-origin) & picture.rect();
        const QRect legend = c.legend->rect.translated(-origin);
        int drawn = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (!legend.contains(x, y))
                    for (const QColor& colour : c.colours)
                        drawn += near(picture.pixelColor(x, y), colour) ? 1 : 0;
        if (drawn < 20)
            bare << c.first;
    }
    return bare;
}

// The labels of the window that show that text, in the order of the window's tree.
QList<const AccessibleControl*> labelsWith(const AccessibleControl& tree, const std::function<bool(const QString&)>& pred)
{
    QList<const AccessibleControl*> found;
    if (tree.role == QLatin1String("label") && pred(tree.name))
        found << &tree;
    for (const AccessibleControl& c : tree.children)
        found += labelsWith(c, pred);
    return found;
}

// A chart window's legends name every line in full (the checks of every window then find any
// cut), and a chart without lines says why.
Tour::Step::Expectation expectChartLabels(QStringList lineEnds, QString empty, int emptyCharts)
{
    return [lineEnds, empty, emptyCharts](const AccessibleControl& w, const QImage& picture, const QPoint& origin) {
        for (const QString& end : lineEnds) {
            EXPECT_FALSE(labelsWith(w, [&](const QString& n) { return n.endsWith(end); }).isEmpty())
                << "no legend entry for the line " << end.toStdString();
        }
        if (!empty.isEmpty()) {
            EXPECT_EQ(labelsWith(w, [&](const QString& n) { return n == empty; }).size(), emptyCharts)
                << "charts saying \"" << empty.toStdString() << "\"";
        }
        // A legend beside its plot leaves the plot most of the chart's width.
        for (const ChartLegend& c : chartLegends(w, picture, origin))
            if (c.legend->rect.left() > c.chart->rect.center().x())
                EXPECT_LE(c.legend->rect.width() * 10, c.chart->rect.width() * 3 + 10)
                    << "the legend beside the chart of " << c.first.toStdString() << " takes " << c.legend->rect.width() << " of its "
                    << c.chart->rect.width() << " px";
        const QStringList bare = chartsWithoutLines(w, picture, origin);
        EXPECT_TRUE(bare.isEmpty()) << "charts with a legend and no line drawn: " << bare.join(QStringLiteral(", ")).toStdString();
    };
}

// The chart window with that title once every chart that has lines draws them (the window
// refreshes its charts every few seconds).
std::optional<Tour::Shown> chartWindowWithLines(Tour& t, const QString& title)
{
    std::optional<Tour::Shown> shown;
    testsupport::waitUntil([&] {
        shown = t.windowTitled(title);
        if (!shown || !shown->node)
            return false;
        AccessibleControl tree = testsupport::accessibleTree(*t.atspi, *shown->node);
        return labelsWith(tree, [](const QString& n) { return n == QLatin1String("No statistics recorded yet"); }).isEmpty()
               && chartsWithoutLines(tree, testsupport::grabbedScreen(shown->rect), shown->rect.topLeft()).isEmpty();
    }, 60000);
    return shown;
}

// What a tile of the hosting library shows, read off its picture: its poster (many sharp edges
// in its top half, where a tile without one is a smooth face) and whether its status line (the
// text below the title) is "Updating", by the width of its ink.
struct LibraryTile {
    bool poster = false;
    bool updating = false;
};
LibraryTile libraryTile(const QImage& tile)
{
    LibraryTile seen;
    const int margin = 10;
    int edges = 0;
    for (int y = margin; y < tile.height() / 2; ++y)
        for (int x = margin; x < tile.width() - margin - 1; ++x)
            edges += std::abs(qGray(tile.pixel(x, y)) - qGray(tile.pixel(x + 1, y))) > 40 ? 1 : 0;
    seen.poster = edges > 50;
    // The lines of text below the poster: runs of rows with ink, the corner's button left out.
    QList<std::pair<int, int>> lines; // each line's leftmost and rightmost ink
    bool inLine = false;
    for (int y = tile.height() / 2; y < tile.height() - margin; ++y) {
        int left = tile.width(), right = -1;
        for (int x = margin; x < tile.width() - 3 * margin; ++x)
            if (qGray(tile.pixel(x, y)) < 150) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        if (right < 0) {
            inLine = false;
            continue;
        }
        if (!inLine)
            lines.append({left, right});
        inLine = true;
        lines.last() = {std::min(lines.last().first, left), std::max(lines.last().second, right)};
    }
    if (lines.size() >= 2) {
        const int width = lines[1].second - lines[1].first + 1;
        seen.updating = std::abs(width - QFontMetrics(QApplication::font()).tightBoundingRect(QStringLiteral("Updating")).width()) <= 2;
    }
    return seen;
}

// The hosting library's window once its first item has settled: its poster shown and its
// status no longer "Updating".
std::optional<Tour::Shown> libraryWithItemSettled(Tour& t)
{
    std::optional<Tour::Shown> shown;
    LibraryTile tile;
    const bool settled = testsupport::waitUntil([&] {
        shown = t.windowTitled(QStringLiteral("Media"));
        // The collection's first tile (a pop-up's list of choices does not show).
        const auto list = shown && shown->node ? t.atspi->find(*shown->node, [&](const AtSpiNode& n) {
            return t.atspi->roleName(n) == QLatin1String("list") && (t.atspi->states(n) & Tour::bit(testsupport::AtSpiClient::kShowing))
                   && !t.atspi->extents(n).isEmpty();
        }) : std::nullopt;
        const QList<AtSpiNode> tiles = list ? t.atspi->children(*list) : QList<AtSpiNode>();
        const auto item = tiles.isEmpty() ? std::nullopt : std::optional(tiles.first());
        if (!item)
            return false;
        tile = libraryTile(testsupport::grabbedScreen(t.atspi->extents(*item)));
        return tile.poster && !tile.updating;
    }, 60000);
    EXPECT_TRUE(settled) << "the library's item " << (tile.poster ? "" : "shows no poster ") << (tile.updating ? "still reads Updating" : "");
    return shown;
}

// The recordings bar at the window's foot, its whole height, from one side of the window to the
// other whether the settings pane beside the preview is open or not.
void expectRecordingsBarWhole(const AccessibleControl& w, const QImage&, const QPoint&)
{
    const AccessibleControl* bar = testsupport::findControl(w, [](const AccessibleControl& c) { return c.name == QLatin1String("Recordings bar"); });
    ASSERT_TRUE(bar) << "no recordings bar";
    EXPECT_GE(bar->rect.height(), 60) << "the recordings bar is squeezed";
    EXPECT_LE(bar->rect.left(), w.rect.left() + 1) << "the recordings bar does not start at the window's left";
    EXPECT_GE(bar->rect.right(), w.rect.right() - 1) << "the recordings bar is cut at " << bar->rect.right() << " of " << w.rect.right();
}

// The lowest bottom of the controls that show below c (not of the panes holding them).
int lowestControl(const AccessibleControl& c)
{
    int lowest = -1;
    for (const AccessibleControl& child : c.children) {
        const bool holder = child.role == QLatin1String("filler") || child.role == QLatin1String("panel");
        lowest = std::max(lowest, holder || !child.children.isEmpty() ? lowestControl(child) : child.rect.bottom());
    }
    return lowest;
}

// A preferences window fits its pane: no tall empty space below the pane's last control.
void expectPaneFillsWindow(const AccessibleControl& w, const QImage&, const QPoint&)
{
    const int lowest = lowestControl(w);
    ASSERT_GE(lowest, 0) << "no controls";
    EXPECT_LE(w.rect.bottom() - lowest, 40) << "empty below the pane's last control, " << lowest << ", to the window's foot, " << w.rect.bottom();
}

} // namespace

TEST_F(Tour, TheWindowsOfAFirstStartAreWhole)
{
    launch({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO"), QStringLiteral("-killMenu"), QStringLiteral("YES")});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(window(mainTitle)) << "no main window";
    auto withPreview = [](Tour& t) {
        // Once the preview has said what it shows (its line comes with the selected preset).
        testsupport::waitUntil([&] {
            return t.atspi->find(*t.root, [&](const AtSpiNode& n) {
                return t.atspi->roleName(n) == QLatin1String("label") && t.atspi->name(n).startsWith(QLatin1String("Video Size:"))
                       && (t.atspi->states(n) & (quint64(1) << testsupport::AtSpiClient::kShowing));
            }).has_value();
        }, 20000);
        return t.windowTitled(t.mainTitle);
    };
    QList<Step> steps{Step{QStringLiteral("main-window"), withPreview}.with(expectVideoSizeLine)};
    // The pop-up menus of the output format and of the capture area, opened as a user opens them.
    steps += QList<Step>{popupMenuStep(QStringLiteral("output-format-menu"), 0, 0), popupMenuStep(QStringLiteral("output-size-menu"), 0, 1),
                         popupMenuStep(QStringLiteral("capture-area-menu"), 1, 1)};
    // The output's pop-up, "Change size", then its item "Set size...", each chosen with a click.
    steps.append({QStringLiteral("size-dialog"),
                  [](Tour& t) -> std::optional<Shown> {
                      const auto arrow = t.popupSegment(0, 1);
                      if (!arrow)
                          return std::nullopt;
                      const QStringList before = t.shownTopLevels();
                      auto entry = [&](const std::optional<Shown>& menu, const QString& name) -> std::optional<AtSpiNode> {
                          if (!menu || !menu->node)
                              return std::nullopt;
                          return t.atspi->find(*menu->node, [&](const AtSpiNode& n) { return t.atspi->name(n) == name; });
                      };
                      const auto change = entry(t.popupOpenedBy(*arrow), QStringLiteral("Change size"));
                      if (!change) {
                          t.escape();
                          return std::nullopt;
                      }
                      const auto set = entry(t.popupOpenedBy(*change), QStringLiteral("Set size..."));
                      if (!set) {
                          t.escape();
                          t.escape();
                          return std::nullopt;
                      }
                      t.click(t.atspi->extents(*set));
                      auto shown = t.newWindow(before);
                      // Under openbox it comes up behind the main window: raised to be seen.
                      if (shown && shown->windowID)
                          testsupport::focusWindow(shown->windowID);
                      return shown;
                  },
                  [](Tour& t) { t.escape(); }});
    for (const char* menu : {"Glimtra HD Plus", "Edit", "Presets", "Capture", "View", "Upload", "Recordings", "Debug", "Help"})
        steps.append(menuStep(QString::fromLatin1(menu)));
    // Nothing records yet: the Capture menu offers to record, not to stop, pause or abort.
    for (Step& step : steps)
        if (step.name == QLatin1String("menu-capture"))
            step.show = [open = step.show](Tour& t) {
                const std::optional<Shown> shown = open(t);
                if (shown && shown->node)
                    for (const auto& [item, offered] : {std::pair{"Record", true}, std::pair{"Stop", false}, std::pair{"Pause", false},
                                                        std::pair{"Abort Recording", false}}) {
                        const auto found = t.atspi->find(*shown->node, [&](const AtSpiNode& n) { return t.atspi->name(n) == QLatin1String(item); });
                        EXPECT_TRUE(found) << "no item " << item;
                        if (found)
                            EXPECT_EQ(bool(t.atspi->states(*found) & bit(kAtSpiSensitive)), offered) << item << (offered ? " is greyed" : " is offered");
                    }
                return shown;
            };
    steps.append(mainWindowStep(QStringLiteral("main-window-settings-tabs"),
                                [](Tour& t) { return t.chooseMenuItem(QStringLiteral("View"), QStringLiteral("Show Advanced Settings...")); }));
    steps += settingsTabSteps();
    steps += QList<Step>{
        mainWindowStep(QStringLiteral("main-window-advanced-controls-and-settings-tabs"), [](Tour& t) { return t.press(QStringLiteral("Show Advanced Controls")); }),
        mainWindowStep(QStringLiteral("main-window-advanced-controls"), [](Tour& t) { return t.chooseMenuItem(QStringLiteral("View"), QStringLiteral("Hide Advanced Settings...")); }),
        buttonDialogStep(QStringLiteral("video-format-dialog"), QStringLiteral("Video Format...")),
        buttonDialogStep(QStringLiteral("audio-format-dialog"), QStringLiteral("Audio Format...")),
        // Light on dark: an unticked box's square still shows its outline.
        windowStep(QStringLiteral("settings-panel"), QStringLiteral("View"), QStringLiteral("Show Settings Panel..."), QStringLiteral("Settings"))
            .with([](const AccessibleControl& w, const QImage& picture, const QPoint& origin) {
                const AccessibleControl* box = testsupport::findControl(w, [](const AccessibleControl& c) {
                    return c.role == QLatin1String("check box") && c.name == QLatin1String("Replace desktop background");
                });
                ASSERT_TRUE(box);
                const QRect square = QRect(box->rect.topLeft() - origin, QSize(box->rect.height(), box->rect.height())) & picture.rect();
                int outline = 0;
                for (int y = square.top(); y <= square.bottom(); ++y)
                    for (int x = square.left(); x <= square.right(); ++x)
                        outline += qGray(picture.pixel(x, y)) > 120 ? 1 : 0;
                EXPECT_GE(outline, box->rect.height()) << "the unticked box is not seen on the dark panel";
            }),
        windowStep(QStringLiteral("performance-monitor"), QStringLiteral("View"), QStringLiteral("Show Performance Monitor..."), QStringLiteral("Performance Monitor"))
            .with(expectMonitorSummary),
        windowStep(QStringLiteral("timer-window"), QStringLiteral("View"), QStringLiteral("Show Recording Timer..."), QStringLiteral("Recording Timer")),
        windowStep(QStringLiteral("compression-preview"), QStringLiteral("View"), QStringLiteral("Show Compression Preview..."), QStringLiteral("Compression Preview"))
            .with(expectCompressionPreviewNote),
        // The session's home has no pictures folder (XDG_PICTURES_DIR unset): the browser says so,
        // and lists nothing else.
        windowStep(QStringLiteral("media-browser"), QStringLiteral("View"), QStringLiteral("Show Media Browser..."), QStringLiteral("Media"))
            .with([](const AccessibleControl& w, const QImage&, const QPoint&) {
                const QString folder = QDir::home().filePath(QStringLiteral("Pictures"));
                if (QFileInfo::exists(folder))
                    return; // an earlier program made one in the session's home
                EXPECT_TRUE(testsupport::findControl(w, [&](const AccessibleControl& c) { return c.role == QLatin1String("label") && c.name.contains(folder); }))
                    << "no word of the missing folder " << folder.toStdString();
                EXPECT_FALSE(testsupport::findControl(w, [](const AccessibleControl& c) { return c.role == QLatin1String("list"); }))
                    << "a list of another folder";
            }),
        windowStep(QStringLiteral("presets-editor"), QStringLiteral("Presets"), QStringLiteral("Edit Presets..."), QStringLiteral("Presets")),
        windowStep(QStringLiteral("preferences"), QStringLiteral("Glimtra HD Plus"), QStringLiteral("Preferences..."), {}).staying().with(expectPaneFillsWindow),
        preferencesPaneStep(QStringLiteral("Storage")),
        preferencesPaneStep(QStringLiteral("Shortcuts")),
        preferencesPaneStep(QStringLiteral("Update")),
        preferencesPaneStep(QStringLiteral("Support")),
        preferencesPaneStep(QStringLiteral("Displays"), true),
        windowStep(QStringLiteral("about"), QStringLiteral("Glimtra HD Plus"), QStringLiteral("About Glimtra HD Plus"), {}),
        windowStep(QStringLiteral("area-selection"), QStringLiteral("Capture"), QStringLiteral("Select Capture Area..."), {}, false),
        windowStep(QStringLiteral("countdown"), QStringLiteral("Debug"), QStringLiteral("Show Countdown"), {}, false),
    };
    tour(steps);
}

namespace {

// The movies in the folder that are finished (the name of a take is kept by an empty file until then).
int finishedMovies(const QString& folder)
{
    int n = 0;
    for (const QFileInfo& f : QDir(folder).entryInfoList({QStringLiteral("*.mov")}, QDir::Files))
        n += f.size() > 0 ? 1 : 0;
    return n;
}

} // namespace

TEST_F(Tour, TheWindowsOfARecordingAndOfTheNextStartAreWhole)
{
    const QStringList settings{QStringLiteral("-countdownTimerEnabled"), QStringLiteral("YES")};
    launch(settings);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(window(mainTitle)) << "no main window";
    const QString movies = dir.filePath(QStringLiteral("movies"));
    ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), movies}), 0);
    auto mainWindow = [](Tour& t) { return t.windowTitled(t.mainTitle); };
    // The main window once the recordings bar's tiles say their number and length (or their work,
    // or an error) in full: each tile on the accessibility bus with the texts it draws, which fit
    // its width in the tiles' small print (9 px) beside the number's column and the card's edge.
    auto withWholeTiles = [mainWindow](Tour& t) {
        QFont small = QApplication::font();
        small.setPixelSize(9);
        const QFontMetrics print(small);
        // A text too wide at any moment is a fault (a stage's name is shown for a while only); a
        // tile without a length, only once the bar has settled.
        QStringList wide, faults;
        int tiles = 0;
        testsupport::waitUntil([&] {
            faults.clear();
            tiles = 0;
            const auto main = t.mainWindowNode();
            const auto bar = main ? t.atspi->find(*main, [&](const AtSpiNode& n) { return t.atspi->name(n) == QLatin1String("Recordings bar"); })
                                  : std::nullopt;
            for (const AtSpiNode& tile : bar ? t.atspi->children(*bar) : QList<AtSpiNode>{}) {
                ++tiles;
                const QString text = t.atspi->name(tile);
                const QRect r = t.atspi->extents(tile);
                const qsizetype gap = text.indexOf(QStringLiteral("  "));
                const QString label = gap < 0 ? QString() : text.mid(gap + 2);
                if (label.isEmpty())
                    faults << QStringLiteral("the tile \"%1\" says no length").arg(text);
                else if (const QString fault = QStringLiteral("the tile \"%1\" is %2 px wide").arg(text).arg(r.width());
                         16 + print.horizontalAdvance(label) + 6 > r.width() && !wide.contains(fault))
                    wide << fault;
            }
            return tiles > 0 && faults.isEmpty();
        }, 30000);
        EXPECT_GT(tiles, 0) << "no tiles";
        EXPECT_TRUE(faults.isEmpty() && wide.isEmpty()) << (faults + wide).join(u'\n').toStdString();
        return mainWindow(t);
    };
    // The main window hides while recording (a preference): the timer window and the performance
    // monitor are opened before.
    auto opened = [](const QString& item, const QString& title) {
        return [item, title](Tour& t) {
            t.chooseMenuItem(QStringLiteral("View"), item);
            return t.windowTitled(title);
        };
    };
    const QList<Step> steps{
        statusMenuStep(QStringLiteral("status-item-menu")),
        {QStringLiteral("timer-window-before-recording"), opened(QStringLiteral("Show Recording Timer..."), QStringLiteral("Recording Timer"))},
        {QStringLiteral("performance-monitor-before-recording"), opened(QStringLiteral("Show Performance Monitor..."), QStringLiteral("Performance Monitor"))},
        {QStringLiteral("compression-preview-before-recording"), opened(QStringLiteral("Show Compression Preview..."), QStringLiteral("Compression Preview"))},
        // The sound statistics, from the Support pane of the preferences, kept open into the
        // recording: the computer's audio is not recorded (the setting is off).
        windowStep(QStringLiteral("preferences-before-recording"), QStringLiteral("Glimtra HD Plus"), QStringLiteral("Preferences..."), {}).staying(),
        [] {
            Step support = preferencesPaneStep(QStringLiteral("Support"));
            support.name += QStringLiteral("-before-recording");
            return support;
        }(),
        Step{QStringLiteral("sound-charts-before-recording"),
             [](Tour& t) -> std::optional<Shown> {
                 if (!t.press(QStringLiteral("Show sound graph...")))
                     return std::nullopt;
                 return t.windowTitled(QStringLiteral("Sound Statistics"));
             }}
            .with(expectChartLabels({}, QStringLiteral("No sound is being recorded"), 4)),
        comesUpStep(QStringLiteral("countdown-before-recording"), [](Tour& t) { t.ctl({QStringLiteral("start")}); }, false),
        doStep(QStringLiteral("recording"), [](Tour& t) {
            return testsupport::waitUntil([&] { return t.ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("5")}) == 0; }, 60000);
        }),
        // Closed with the preferences once photographed: they stand over the other windows.
        Step{QStringLiteral("sound-charts-recording"),
         [](Tour& t) -> std::optional<Shown> {
             if (!t.control(QStringLiteral("label"), QStringLiteral("No computer audio recorded")))
                 return std::nullopt;
             return chartWindowWithLines(t, QStringLiteral("Sound Statistics"));
         },
         [](Tour& t) {
             for (const QString& title : {QStringLiteral("Sound Statistics"), QStringLiteral("Support")})
                 if (const auto w = t.findWindow(title))
                     closeWindow(w->windowID);
         }}
            .with(expectChartLabels({QStringLiteral(" sample time"), QStringLiteral(" Frames in"), QStringLiteral(" queue length")},
                                    QStringLiteral("No computer audio recorded"), 2)),
        {QStringLiteral("performance-monitor-recording"), [](Tour& t) { return t.windowTitled(QStringLiteral("Performance Monitor")); }},
        // The take's frames as compressed, once the first is there in place of the note; closed
        // once photographed. (A take that now and then compresses nothing after its preroll
        // leaves the note in the picture: the picture tells, the tour goes on.)
        Step{QStringLiteral("compression-preview-recording"),
             [](Tour& t) -> std::optional<Shown> {
                 const auto shown = t.windowTitled(QStringLiteral("Compression Preview"));
                 if (!shown)
                     return std::nullopt;
                 const bool framed = testsupport::waitUntil([&] {
                     const QImage now = testsupport::grabbedScreen(shown->rect);
                     int light = 0;
                     for (int y = 0; y < now.height(); y += 4)
                         for (int x = 0; x < now.width(); x += 4)
                             light += qGray(now.pixel(x, y)) > 200;
                     return light * 2 < (now.width() / 4) * (now.height() / 4);
                 }, 30000);
                 if (!framed)
                     std::cout << "the compression preview shows no frame of the take" << std::endl;
                 return shown;
             },
             [](Tour& t) {
                 if (const auto w = t.findWindow(QStringLiteral("Compression Preview")))
                     closeWindow(w->windowID);
             }},
        // Closed once photographed: it stands over the tray.
        windowStepTitled(QStringLiteral("timer-window-recording"), QStringLiteral("Recording Timer")),
        statusMenuStep(QStringLiteral("status-item-menu-recording")),
        Step{QStringLiteral("charts-recording"),
             [](Tour& t) -> std::optional<Shown> {
                 if (!t.press(QStringLiteral("Graph...")))
                     return std::nullopt;
                 return chartWindowWithLines(t, QStringLiteral("Capture Pipeline Statistics"));
             }}
            .with(expectChartLabels({QStringLiteral("desiredCaptureRate"), QStringLiteral("compressUniqueRate"), QStringLiteral("numDirtyRectsAverage"),
                                     QStringLiteral("quartzUpdateCalls")},
                                    {}, 0)),
        doStep(QStringLiteral("stopped"), [movies](Tour& t) {
            return t.ctl({QStringLiteral("stop")}) == 0
                   && testsupport::waitUntil([&] { return t.waitFor("idle") && finishedMovies(movies) >= 1; }, 90000);
        }),
        Step{QStringLiteral("main-window-recordings-bar"), withWholeTiles}.with(expectVideoSizeLine),
        // Started for the third time with a recording: the hosting intro offers it, and trying the
        // service (Enter, its default button) opens the library.
        doStep(QStringLiteral("restarted"), [settings](Tour& t) {
            t.app.terminate();
            if (!t.app.waitForFinished(30000))
                return false;
            t.launch(settings + QStringList{QStringLiteral("-vmr_up_times_run"), QStringLiteral("2"),
                                            QStringLiteral("-synchronizeRecordingsWithTandrel"), QStringLiteral("NO")});
            return !::testing::Test::HasFatalFailure();
        }),
        Step{QStringLiteral("hosting-intro"), [](Tour& t) { return t.windowTitled(QStringLiteral("Tandrel Publishing")); }}.staying(),
        {QStringLiteral("hosting-library"),
         [](Tour& t) -> std::optional<Shown> {
             const auto intro = t.findWindow(QStringLiteral("Tandrel Publishing"));
             if (!intro)
                 return std::nullopt;
             testsupport::focusWindow(intro->windowID);
             XFakeInput().tap(XK_Return);
             return libraryWithItemSettled(t);
         },
         [](Tour& t) {
             if (const auto w = t.findWindow(QStringLiteral("Media")))
                 closeWindow(w->windowID);
         }},
        Step{QStringLiteral("main-window-recordings-bar-after-restart"), withWholeTiles}.with(expectRecordingsBarWhole),
        mainWindowStep(QStringLiteral("main-window-recordings-bar-with-settings-tabs"),
                       [](Tour& t) { return t.chooseMenuItem(QStringLiteral("View"), QStringLiteral("Show Advanced Settings...")); })
            .with(expectRecordingsBarWhole),
    };
    tour(steps);
}

// After a crash and after recordings cut short (the recovery alert of a take killed in its
// countdown), the next starts' windows; and the diagnostics tool, a program of its own beside
// glimtra-hd.
TEST_F(Tour, TheWindowsAfterACrashAndTheDiagnosticsToolAreWhole)
{
    const QString movies = dir.filePath(QStringLiteral("movies"));
    auto restart = [](int signal) {
        return [signal](Tour& t) {
            ::kill(pid_t(t.app.processId()), signal);
            if (!t.app.waitForFinished(30000))
                return false;
            t.launch({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
            return !::testing::Test::HasFatalFailure();
        };
    };
    launch({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
    ASSERT_FALSE(HasFatalFailure());
    // The first start ever stamps the date from which crashes count: the crash comes in a later run.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QFile settings(dir.filePath(QStringLiteral("config/com.velmarook.glimtra-hd.plist")));
        return settings.open(QIODevice::ReadOnly) && settings.readAll().contains("haveRunCrashReporter");
    }, 30000));
    const QList<Step> steps{
        doStep(QStringLiteral("second start"), restart(SIGTERM)),
        // The report of the crash, at the next start.
        doStep(QStringLiteral("crashed"), [](Tour& t) {
            ::kill(pid_t(t.app.processId()), SIGSEGV);
            if (!t.app.waitForFinished(30000))
                return false;
            t.start({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
            return !::testing::Test::HasFatalFailure()
                   && testsupport::waitUntil([&] { return (t.root = t.atspi->application(t.app.processId())).has_value(); }, 20000);
        }),
        windowStepTitled(QStringLiteral("crash-report"), QStringLiteral("Glimtra HD Crash Report")),
        // A recording cut short by a kill: what the next start says about it.
        doStep(QStringLiteral("recording"), [movies](Tour& t) {
            return t.ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), movies}) == 0 && t.ctl({QStringLiteral("start")}) == 0
                   && testsupport::waitUntil([&] { return t.waitFor("recording"); }, 60000);
        }),
        // Without the disk stage a killed take leaves nothing to resume, so no recovery alert: the
        // report put off above comes again over the main window.
        doStep(QStringLiteral("killed mid-recording"), [](Tour& t) {
            ::kill(pid_t(t.app.processId()), SIGKILL);
            t.app.waitForFinished(30000);
            t.start({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
            return !::testing::Test::HasFatalFailure()
                   && testsupport::waitUntil([&] { return (t.root = t.atspi->application(t.app.processId())).has_value(); }, 20000);
        }),
        windowStepTitled(QStringLiteral("crash-report-again-after-a-kill"), QStringLiteral("Glimtra HD Crash Report")),
        {QStringLiteral("main-window-after-a-kill-mid-recording"), [](Tour& t) { return t.windowTitled(t.mainTitle); }},
        // Killed in a long countdown, once the take has begun and before its first picture: the
        // next start says the movie could not be recovered.
        doStep(QStringLiteral("killed in the countdown"), [](Tour& t) {
            t.app.terminate();
            if (!t.app.waitForFinished(30000))
                return false;
            t.launch({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("YES"), QStringLiteral("-countdownUsingSeconds"),
                      QStringLiteral("YES"), QStringLiteral("-countdownTimer"), QStringLiteral("60")});
            if (::testing::Test::HasFatalFailure() || t.ctl({QStringLiteral("start")}) != 0
                || !testsupport::waitUntil([&] { return t.ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}) == 0; }, 60000))
                return false;
            ::kill(pid_t(t.app.processId()), SIGKILL);
            t.app.waitForFinished(30000);
            t.start({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
            return !::testing::Test::HasFatalFailure()
                   && testsupport::waitUntil([&] { return (t.root = t.atspi->application(t.app.processId())).has_value(); }, 20000);
        }),
        // Raised over a crash report that may come with it, then answered with its default, OK
        // (the take's files stay where they are).
        {QStringLiteral("recovery-alert"),
         [](Tour& t) -> std::optional<Shown> {
             const auto alert = t.window(QStringLiteral("Glimtra HD"));
             if (!alert)
                 return std::nullopt;
             testsupport::focusWindow(alert->windowID);
             // Assistive tools know it by its message, not by the window's title.
             const auto trash = t.control(QStringLiteral("push button"), QStringLiteral("Move to Trash"));
             std::optional<AtSpiNode> node;
             for (const AtSpiNode& w : t.atspi->children(*t.root))
                 if (trash && t.atspi->find(w, [&](const AtSpiNode& n) { return n.path == trash->path; }))
                     node = w;
             return Shown{alert->frame, node, alert->windowID};
         },
         [](Tour& t) {
             // One alert for each take that left files (the one killed mid-recording too, whose
             // alert a quit put off), one after another: each is answered, and the next follows.
             auto alerts = [&] {
                 QList<WindowInfo> found;
                 for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                     if (w.pid == t.app.processId() && w.title == QLatin1String("Glimtra HD"))
                         found.append(w);
                 return found;
             };
             for (int i = 0; i < 5 && testsupport::waitUntil([&] { return !alerts().isEmpty(); }, 10000); ++i) {
                 const WindowInfo alert = alerts().last();
                 // Its default button, OK, with the keyboard.
                 testsupport::focusWindow(alert.windowID);
                 XFakeInput().tap(XK_Return);
                 testsupport::waitUntil([&] {
                     for (const WindowInfo& w : alerts())
                         if (w.windowID == alert.windowID)
                             return false;
                     return true;
                 }, 10000);
             }
             EXPECT_TRUE(testsupport::waitUntil([&] { return !t.findWindow(QStringLiteral("Glimtra HD")); }, 10000)) << "the alert stays";
             if (const auto report = t.findWindow(QStringLiteral("Glimtra HD Crash Report")))
                 closeWindow(report->windowID);
         }},
    };
    tour(steps);

    // The diagnostics tool, started as the user starts it.
    QProcess diagnostics;
    QProcessEnvironment env = testsupport::programEnvironment(dir);
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    diagnostics.setProcessEnvironment(env);
    diagnostics.start(QFileInfo(QStringLiteral(GLIMTRA_HD)).absolutePath() + QStringLiteral("/VMRDiagnostics"), {});
    ASSERT_TRUE(diagnostics.waitForStarted());
    const auto stopDiagnostics = qScopeGuard([&] { testsupport::stopProcess(diagnostics); });
    QList<Step> tool{{QStringLiteral("diagnostics-tool"), [&diagnostics](Tour& t) -> std::optional<Shown> {
        std::optional<WindowInfo> w;
        testsupport::waitUntil([&] {
            for (const WindowInfo& i : WindowList::windows(WindowList::OnScreenOnly))
                if (i.pid == diagnostics.processId() && i.title == QLatin1String("Diagnostics"))
                    w = i;
            return w.has_value();
        }, 30000);
        std::optional<AtSpiNode> app;
        testsupport::waitUntil([&] { return (app = t.atspi->application(diagnostics.processId())).has_value(); }, 20000);
        if (!w || !app)
            return std::nullopt;
        return Shown{w->frame, testsupport::accessibleWindow(*t.atspi, *app, w->title), w->windowID};
    }}};
    // Started on its own, the tool names the version installed beside it.
    tool[0].show = [open = tool[0].show](Tour& t) {
        std::optional<Shown> shown = open(t);
        if (shown && shown->node) {
            const auto field = t.atspi->find(*shown->node, [&](const AtSpiNode& n) {
                const QString role = t.atspi->roleName(n);
                return role == QLatin1String("text") || role == QLatin1String("entry");
            });
            EXPECT_TRUE(field) << "no version field";
            if (field)
                EXPECT_TRUE(t.atspi->text(*field).startsWith(QStringLiteral(GLIMTRA_VERSION)))
                    << "the version field reads \"" << t.atspi->text(*field).toStdString() << "\"";
        }
        return shown;
    };
    tour(tool);
}

// The upload sheets of a fresh account with a recording: the Upload menu, the hosting service's
// account sheet, the shipped "HTTP Upload" service's sheet, its upload in progress, finished and
// failed (the upload's error as the Recordings menu shows it) against a loopback server; and the
// sound graph that the Support preferences open.
TEST_F(Tour, TheUploadSheetsAndTheSoundGraphAreWhole)
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty() || QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "the shipped upload service needs python3 and curl";
    HeldUploadServer server;
    qputenv("GLMHD_UPLOAD_URL", ("PUT " + server.url()).toUtf8());
    const auto unset = qScopeGuard([] { qunsetenv("GLMHD_UPLOAD_URL"); });
    launch({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(window(mainTitle)) << "no main window";
    ASSERT_TRUE(recordATake().exists());
    auto mainWindow = [](Tour& t) { return t.windowTitled(t.mainTitle); };
    // The sheet's Upload button, once the sheet is up (a modal sheet: clicked).
    auto uploadFromTheSheet = [](Tour& t) {
        const auto sheet = t.windowTitled(QStringLiteral("Upload"));
        const auto button = sheet ? t.control(QStringLiteral("push button"), QStringLiteral("Upload"), sheet->node) : std::nullopt;
        if (!button)
            return false;
        t.click(t.atspi->extents(*button));
        return testsupport::waitUntil([&] { return !t.findWindow(QStringLiteral("Upload")); }, 10000);
    };
    auto failedMessage = std::make_shared<QRect>();
    auto uploadsTaken = [&server](int n) { return testsupport::waitUntil([&] { return server.received() >= n; }, 60000); };
    const QList<Step> steps{
        {QStringLiteral("menu-upload-with-a-recording"), [](Tour& t) { return t.openMenu(QStringLiteral("Upload")); }, [](Tour& t) { t.escape(); }},
        // No account and no keyring in the session: the hosting service asks for the account.
        // Wide enough for its whole title in the window manager's (bold) title bar, beside the
        // frame's icon and three buttons.
        windowStep(QStringLiteral("upload-hosting-account-sheet"), QStringLiteral("Upload"), QStringLiteral("Tandrel Publish"), {})
            .with([](const AccessibleControl& w, const QImage& picture, const QPoint&) {
                QFont bold = QApplication::font();
                bold.setBold(true);
                EXPECT_GE(picture.width(), QFontMetrics(bold).horizontalAdvance(w.name) + 100)
                    << "the title \"" << w.name.toStdString() << "\" is cut in a frame " << picture.width() << " px wide";
            }),
        // A service without a picture of its own leaves no empty band above the fields.
        windowStep(QStringLiteral("upload-sheet-http-upload"), QStringLiteral("Upload"), QStringLiteral("HTTP Upload"), QStringLiteral("Upload"))
            .staying()
            .with([](const AccessibleControl& w, const QImage& picture, const QPoint& origin) {
                const AccessibleControl* first = testsupport::findControl(w, [](const AccessibleControl& c) {
                    return c.role == QLatin1String("label") && c.name == QLatin1String("Username");
                });
                ASSERT_TRUE(first) << "no Username field";
                const QRect band = QRect(QPoint(w.rect.left(), w.rect.top()), QPoint(w.rect.right(), first->rect.top() - 4)).translated(-origin);
                if (band.height() > 24)
                    EXPECT_TRUE(testsupport::holdsText(picture, band & picture.rect())) << "an empty band of " << band.height() << " px above the fields";
            }),
        // Once the take's tile has turned to the upload (the bar along the window's bottom changes).
        {QStringLiteral("main-window-uploading"),
         [=](Tour& t) -> std::optional<Shown> {
             const auto main = t.findWindow(t.mainTitle);
             if (!main)
                 return std::nullopt;
             const QRect bar(main->frame.left(), main->frame.bottom() - 70, main->frame.width(), 70);
             const QImage idle = settled(bar);
             if (!uploadFromTheSheet(t) || !uploadsTaken(1)
                 || !testsupport::waitUntil([&] { return settled(bar) != idle; }, 20000))
                 return std::nullopt;
             return mainWindow(t);
         }},
        {QStringLiteral("main-window-upload-finished"),
         [=, &server](Tour& t) -> std::optional<Shown> {
             server.answer(200);
             // Done once the take's link is the address it went to.
             QClipboard* clipboard = QGuiApplication::clipboard();
             const bool linked = testsupport::waitUntil([&] {
                 return t.chooseMenuItem(QStringLiteral("Recordings"), QStringLiteral("Copy Link"))
                        && testsupport::waitUntil([&] { return clipboard->text().startsWith(server.url()); }, 2000);
             }, 60000);
             return linked ? mainWindow(t) : std::nullopt;
         }},
        // Refused by the server this time: the Recordings menu's first item shows why; a click
        // on the message closes it.
        {QStringLiteral("upload-failed-message"),
         [=, &server](Tour& t) -> std::optional<Shown> {
             server.answer(500);
             if (!t.chooseMenuItem(QStringLiteral("Upload"), QStringLiteral("HTTP Upload")) || !uploadFromTheSheet(t) || !uploadsTaken(2))
                 return std::nullopt;
             std::optional<Shown> shown;
             testsupport::waitUntil([&] {
                 const QStringList before = t.shownTopLevels();
                 for (const char* item : {"Show upload errors", "Open in browser, and show upload errors"})
                     if (t.chooseMenuItem(QStringLiteral("Recordings"), QString::fromLatin1(item)))
                         return (shown = t.newWindow(before)).has_value();
                 return false;
             }, 60000);
             if (shown)
                 *failedMessage = shown->rect;
             return shown;
         },
         [failedMessage](Tour& t) { t.click(*failedMessage); }},
        doStep(QStringLiteral("preferences opened"), [](Tour& t) {
            return t.chooseMenuItem(QStringLiteral("Glimtra HD Plus"), QStringLiteral("Preferences...")) && t.window(QStringLiteral("General"));
        }),
        {QStringLiteral("sound-graph"),
         [](Tour& t) -> std::optional<Shown> {
             const auto tab = t.control(QStringLiteral("check box"), QStringLiteral("Support"));
             if (!tab)
                 return std::nullopt;
             t.click(t.atspi->extents(*tab));
             if (!t.press(QStringLiteral("Show sound graph...")))
                 return std::nullopt;
             return t.windowTitled(QStringLiteral("Sound Statistics"));
         }},
        // While a take records, once its charts have changed and every chart with lines draws them.
        {QStringLiteral("sound-graph-recording"),
         [](Tour& t) -> std::optional<Shown> {
             const auto graph = t.findWindow(QStringLiteral("Sound Statistics"));
             if (!graph)
                 return std::nullopt;
             const QImage idle = settled(graph->frame);
             if (t.ctl({QStringLiteral("start")}) != 0 || !testsupport::waitUntil([&] { return t.waitFor("recording"); }, 60000)
                 || !testsupport::waitUntil([&] { return settled(graph->frame) != idle; }, 30000))
                 return std::nullopt;
             return chartWindowWithLines(t, QStringLiteral("Sound Statistics"));
         },
         [](Tour& t) {
             t.ctl({QStringLiteral("stop")});
             testsupport::waitUntil([&] { return t.waitFor("idle"); }, 60000);
             for (const char* title : {"Sound Statistics", "Support"})
                 if (const auto w = t.findWindow(QString::fromLatin1(title)))
                     closeWindow(w->windowID);
         }},
    };
    tour(steps);
}
