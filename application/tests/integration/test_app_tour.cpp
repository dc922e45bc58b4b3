// The screenshot tour: glimtra-hd under a window manager (openbox) and a tray (trayer), every
// window, pane, tab, menu and alert a user can reach opened as a user opens it (its menus and
// buttons through the accessibility bus and XTest, recordings through glimtra-ctl), each
// photographed into the test artifacts ("tour/", with "index.txt" naming every picture) and
// checked: every control inside its window and its parent, no two sibling controls overlapping,
// no label, button or check box narrower than its text. scripts/tour runs it into a folder of
// the user's choice.

#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/WindowChecks.h"

#include "ScreenShmGrabber.h"
#include "WindowList.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

using testsupport::AccessibleControl;
using testsupport::AtSpiNode;
using testsupport::closeWindow;

namespace {

QString tourDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"))
                        + QStringLiteral("/tour");
    QDir().mkpath(dir);
    return dir;
}

QImage grabbed(const QRect& rect)
{
    ScreenShmGrabber grabber;
    const GrabbedPixels px = grabber.grab(rect & QRect(QPoint(0, 0), grabber.screenSize()));
    return QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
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

void stop(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(10000))
        p.kill();
    p.waitForFinished();
}

class Tour : public testsupport::ProgramTest {
public:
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

    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available()
            || QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            GTEST_SKIP() << "needs an X server with XShm, the accessibility bus launcher and openbox (scripts/setup-deps)";
        if (!windowManagerRuns()) {
            wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
            ASSERT_TRUE(wm.waitForStarted());
            ASSERT_TRUE(testsupport::waitUntil(windowManagerRuns, 20000)) << "openbox did not start";
        }
        if (!QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
            tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                                 QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                                 QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--heighttype"),
                                                 QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("24"),
                                                 QStringLiteral("--transparent"), QStringLiteral("false")});
            tray.waitForStarted();
        }
        atspi = std::make_unique<testsupport::AtSpiClient>();
        ASSERT_TRUE(atspi->connected());
    }
    void TearDown() override
    {
        ProgramTest::TearDown();
        atspi.reset();
        stop(tray);
        stop(wm);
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
        std::optional<AtSpiNode> popup;
        for (int i = 0; i < 3 && !popup; ++i) {
            click(atspi->extents(*title));
            testsupport::waitUntil([&] {
                for (const AtSpiNode& c : atspi->children(*title))
                    if (atspi->states(c) & (quint64(1) << testsupport::AtSpiClient::kShowing) && !atspi->extents(c).isEmpty())
                        return (popup = c).has_value();
                return false;
            }, 5000);
        }
        if (!popup)
            return std::nullopt;
        return Shown{atspi->extents(*popup), popup};
    }
    // The program's top-level objects that show now (its windows, menus and pop-ups).
    QStringList shownTopLevels()
    {
        QStringList paths;
        for (const AtSpiNode& w : atspi->children(*root))
            if (atspi->states(w) & (quint64(1) << testsupport::AtSpiClient::kShowing))
                paths << w.path;
        return paths;
    }
    // The window that came up beside those there before (a dialog, or a window no window
    // manager frames): its frame where the window list has it, else its own rectangle.
    std::optional<Shown> newWindow(const QStringList& before)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] {
            for (const AtSpiNode& w : atspi->children(*root))
                if (!before.contains(w.path) && (atspi->states(w) & (quint64(1) << testsupport::AtSpiClient::kShowing))
                    && !atspi->extents(w).isEmpty())
                    return (found = w).has_value();
            return false;
        }, 15000);
        if (!found)
            return std::nullopt;
        const QString title = atspi->name(*found);
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title == title)
                return Shown{w.frame, found, w.windowID};
        return Shown{atspi->extents(*found), found};
    }
    // The picture of a rectangle once it stands still (a live preview never does: then the last).
    static QImage settled(const QRect& r)
    {
        QImage before, now;
        int still = 0;
        testsupport::waitUntil([&] {
            now = grabbed(r);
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
                grabbed(QRect(QPoint(0, 0), ScreenShmGrabber().screenSize())).save(tourDir() + u'/' + step.name + QStringLiteral("-not-shown.png"));
                out << step.name << "-not-shown.png\t" << step.name << " NOT SHOWN (the whole screen)\n";
                continue;
            }
            const QString file = QStringLiteral("%1.png").arg(step.name);
            // A framed window where it is once it has stopped moving and growing (a panel docks).
            QRect rect = shown->rect;
            if (shown->windowID) {
                int still = 0;
                testsupport::waitUntil([&] {
                    QRect now;
                    for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                        if (w.windowID == shown->windowID)
                            now = w.frame;
                    still = now == rect ? still + 1 : 0;
                    rect = now.isValid() ? now : rect;
                    return still >= 3;
                }, 5000);
            }
            const QImage picture = settled(rect);
            picture.save(tourDir() + u'/' + file);
            out << file << '\t' << step.name << '\n';
            out.flush();
            if (step.checked && !shown->node)
                ADD_FAILURE() << step.name.toStdString() << ": no accessible object to check";
            if (!step.checked || !shown->node) {
                if (step.after)
                    step.after(*this);
                continue;
            }
            AccessibleControl tree = testsupport::accessibleTree(*atspi, *shown->node);
            tree.rect = atspi->extents(*shown->node);
            const QStringList faults = testsupport::windowFaults(tree, QApplication::font());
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

} // namespace

TEST_F(Tour, TheWindowsOfAFirstStartAreWhole)
{
    launch({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO"), QStringLiteral("-killMenu"), QStringLiteral("YES")});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(window(mainTitle)) << "no main window";
    // The preview's line under the picture says what the recording will be, readable over it.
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
    QList<Step> steps{Step{QStringLiteral("main-window"), withPreview}.with(
        [](const AccessibleControl& w, const QImage& picture, const QPoint& origin) {
            const AccessibleControl* line = testsupport::findControl(w, [](const AccessibleControl& c) {
                return c.role == QLatin1String("label") && c.name.startsWith(QLatin1String("Video Size: 768 x 432"));
            });
            ASSERT_TRUE(line) << "no video size line";
            EXPECT_TRUE(testsupport::holdsText(picture, line->rect.translated(-origin))) << "the video size line is not seen";
        })};
    for (const char* menu : {"Glimtra HD Plus", "Edit", "Presets", "Capture", "View", "Upload", "Debug", "Help"})
        steps.append(menuStep(QString::fromLatin1(menu)));
    steps += QList<Step>{
        mainWindowStep(QStringLiteral("main-window-settings-tabs"), [](Tour& t) { return t.chooseMenuItem(QStringLiteral("View"), QStringLiteral("Show Advanced Settings...")); }),
        mainWindowStep(QStringLiteral("main-window-advanced-controls-and-settings-tabs"), [](Tour& t) { return t.press(QStringLiteral("Show Advanced Controls")); }),
        mainWindowStep(QStringLiteral("main-window-advanced-controls"), [](Tour& t) { return t.chooseMenuItem(QStringLiteral("View"), QStringLiteral("Hide Advanced Settings...")); }),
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
        windowStep(QStringLiteral("performance-monitor"), QStringLiteral("View"), QStringLiteral("Show Performance Monitor..."), QStringLiteral("Performance Monitor")),
        windowStep(QStringLiteral("timer-window"), QStringLiteral("View"), QStringLiteral("Show Recording Timer..."), QStringLiteral("Recording Timer")),
        windowStep(QStringLiteral("compression-preview"), QStringLiteral("View"), QStringLiteral("Show Compression Preview..."), QStringLiteral("Compression Preview")),
        // The session's home has no pictures folder: the browser says so, and lists nothing else.
        windowStep(QStringLiteral("media-browser"), QStringLiteral("View"), QStringLiteral("Show Media Browser..."), QStringLiteral("Media"))
            .with([](const AccessibleControl& w, const QImage&, const QPoint&) {
                const QString folder = QDir::home().filePath(QStringLiteral("Pictures"));
                EXPECT_TRUE(testsupport::findControl(w, [&](const AccessibleControl& c) { return c.role == QLatin1String("label") && c.name.contains(folder); }))
                    << "no word of the missing folder " << folder.toStdString();
                EXPECT_FALSE(testsupport::findControl(w, [](const AccessibleControl& c) { return c.role == QLatin1String("list"); }))
                    << "a list of another folder";
            }),
        windowStep(QStringLiteral("presets-editor"), QStringLiteral("Presets"), QStringLiteral("Edit Presets..."), QStringLiteral("Presets")),
        windowStep(QStringLiteral("preferences"), QStringLiteral("Glimtra HD Plus"), QStringLiteral("Preferences..."), {}),
        windowStep(QStringLiteral("about"), QStringLiteral("Glimtra HD Plus"), QStringLiteral("About Glimtra HD Plus"), {}),
        windowStep(QStringLiteral("area-selection"), QStringLiteral("Capture"), QStringLiteral("Select Capture Area..."), {}, false),
        windowStep(QStringLiteral("countdown"), QStringLiteral("Debug"), QStringLiteral("Show Countdown"), {}, false),
    };
    tour(steps);
}
