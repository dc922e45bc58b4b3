// glimtra-hd asked by the session to end (SIGTERM) while one of its alerts waits for an answer,
// started a second time in the same session, and its alerts over its main window under a
// window manager (openbox): where they stand in the stacking order and the icon they carry.

#include "TestSupport.h"
#include "support/AtSpiClient.h"

#include "WindowList.h"

#include <QDir>
#include <QImage>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

using testsupport::focusWindow;

namespace {

const QString kAlertTitle = QStringLiteral("Glimtra HD");

// openbox on the test's display for as long as the object lives.
class WindowManager {
public:
    WindowManager()
    {
        wm_.setProcessChannelMode(QProcess::ForwardedChannels);
        wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        started_ = wm_.waitForStarted() && testsupport::waitUntil([] { return WindowList::hasWindowManager(); }, 30000);
    }
    ~WindowManager()
    {
        wm_.terminate();
        if (!wm_.waitForFinished(20000))
            wm_.kill();
        wm_.waitForFinished();
    }
    bool started() const { return started_; }

private:
    QProcess wm_;
    bool started_ = false;
};

// Whether one of the window's icons (_NET_WM_ICON: width, height, then ARGB pixels, for each size)
// is the installed icon of the program at that size.
bool carriesTheProgramsIcon(uint32_t window)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False, XA_CARDINAL, &type, &format, &count,
                       &after, &data);
    XCloseDisplay(d);
    // Format-32 values come as longs.
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    bool found = false;
    for (unsigned long i = 0; !found && i + 2 <= count;) {
        const int w = int(v[i]), h = int(v[i + 1]);
        i += 2;
        if (w <= 0 || h <= 0 || i + static_cast<unsigned long>(w) * static_cast<unsigned long>(h) > count)
            break;
        const QImage installed = QImage(QStringLiteral("%1/../share/icons/hicolor/%2x%3/apps/com.velmarook.GlimtraHD.png")
                                            .arg(testsupport::binDir()).arg(w).arg(h))
                                     .convertToFormat(QImage::Format_ARGB32);
        if (installed.size() == QSize(w, h)) {
            found = true;
            for (int y = 0; found && y < h; ++y)
                for (int x = 0; found && x < w; ++x)
                    found = qAlpha(installed.pixel(x, y)) == 0 ? (v[i + y * w + x] >> 24) == 0
                                                              : uint32_t(v[i + y * w + x]) == installed.pixel(x, y);
        }
        i += static_cast<unsigned long>(w) * static_cast<unsigned long>(h);
    }
    if (data)
        XFree(data);
    return found;
}

class QuitProgram : public testsupport::ProgramTest {
protected:
    void addToEnvironment(QProcessEnvironment& env) override
    {
        if (accessible)
            env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }
    // Front to back.
    QList<WindowInfo> alerts()
    {
        QList<WindowInfo> found;
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title == kAlertTitle)
                found.append(w);
        return found;
    }
    std::optional<WindowInfo> mainWindow()
    {
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.pid == app.processId() && w.title.startsWith(QStringLiteral("Glimtra HD Plus")))
                return w;
        return std::nullopt;
    }
    // Where the window stands in the stacking order, 0 in front; -1 when it is not on the screen.
    static int place(uint32_t window)
    {
        const QList<WindowInfo> all = WindowList::windows(WindowList::OnScreenOnly);
        for (qsizetype i = 0; i < all.size(); ++i)
            if (all[i].windowID == window)
                return int(i);
        return -1;
    }
    QString temporaryFolder()
    {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("get"), QStringLiteral("temporaryStoragePath")});
        p.waitForFinished(60000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // The takes left for the next start to complete, and the movies completed already.
    int keptTakes(const QString& temporary)
    {
        int n = 0;
        for (const QFileInfo& f : QDir(temporary).entryInfoList({QStringLiteral("*.mov_*")}, QDir::Files))
            n += f.size() > 0 ? 1 : 0;
        for (const QFileInfo& f : QDir(dir.filePath(QStringLiteral("movies"))).entryInfoList({QStringLiteral("*.mov")}, QDir::Files))
            n += f.size() > 0 ? 1 : 0;
        return n;
    }
    void recordAtOnce()
    {
        ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}), 0);
        ASSERT_EQ(ctl({QStringLiteral("start")}), 0);
        ASSERT_TRUE(waitFor("recording") || ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"),
                                                  QStringLiteral("60")}) == 0)
            << app.readAll().toStdString();
    }
    // Presses the keys on the main window until an alert shows.
    bool pressUntilAlert(std::initializer_list<unsigned long> modifiers, unsigned long key)
    {
        XFakeInput input;
        for (int i = 0; i < 10; ++i) {
            if (const auto main = mainWindow())
                focusWindow(main->windowID);
            input.chord(modifiers, key);
            if (testsupport::waitUntil([&] { return !alerts().isEmpty(); }, 3000))
                return true;
        }
        return false;
    }

    // Chooses the menu item whose title begins so, as assistive tools do (the main window hides
    // while recording).
    void chooseMenuItem(const QString& name)
    {
        ASSERT_TRUE(accessible && atspi_->connected());
        testsupport::AtSpiClient& atspi = *atspi_;
        std::optional<testsupport::AtSpiNode> item;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const auto root = atspi.application(app.processId());
            if (root)
                item = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
                    return atspi.name(n).startsWith(name) && atspi.roleName(n).contains(QLatin1String("menu item"));
                });
            return item.has_value();
        }, 30000)) << name.toStdString() << "\n" << [&] {
            const auto root = atspi.application(app.processId());
            return root ? atspi.dump(*root).toStdString() : std::string("not accessible");
        }();
        // Answered only once the action has returned, which the alert holds up.
        atspi.doAction(*item);
    }
    // Started with its log on, which a failure shows.
    void startLogging(QStringList settings)
    {
        start(settings << QStringLiteral("-vmrLoggingEnabled") << QStringLiteral("YES") << QStringLiteral("-applicationLoggingLevel")
                       << QStringLiteral("3"));
    }

    // The next start shows its widgets to assistive tools (AT-SPI).
    void startAccessible()
    {
        // One client for the test: the bus it starts goes with it.
        if (!atspi_)
            atspi_ = std::make_unique<testsupport::AtSpiClient>();
        accessible = true;
    }

    bool accessible = false;
    std::unique_ptr<testsupport::AtSpiClient> atspi_;
};

} // namespace

TEST_F(QuitProgram, TheSessionsRequestToEndEndsTheProgramWhicheverAlertWaitsForAnAnswer)
{
    // Alerts of two buttons, none of them Cancel: closing them is refused, only a click ends them.
    struct Case {
        const char* alert;
        bool recording; // a take runs behind the alert and is to be kept
        std::function<void()> open;
    };
    const Case cases[] = {
        {"'could not be recovered' [OK] [Move to Trash], after a kill in the countdown", false,
         [this] {
             startLogging({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("YES"), QStringLiteral("-countdownUsingSeconds"),
                      QStringLiteral("YES"), QStringLiteral("-countdownTimer"), QStringLiteral("20")});
             const QString temporary = temporaryFolder();
             ASSERT_EQ(ctl({QStringLiteral("start")}), 0);
             // Killed once the countdown's movie has its first header on disk.
             ASSERT_TRUE(testsupport::waitUntil([&] {
                 const QFileInfoList made = QDir(temporary).entryInfoList({QStringLiteral("*.mov_*")}, QDir::Files);
                 return !made.isEmpty() && made.first().size() > 0;
             }, 30000));
             app.kill();
             app.waitForFinished();
             startLogging({});
         }},
        {"'Abort capture?' [Continue recording] [Abort], from the Capture menu", true,
         [this] {
             startAccessible();
             startLogging({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
             recordAtOnce();
             chooseMenuItem(QStringLiteral("Abort Recording"));
         }},
        {"'Retake recording' [Yes] [No], from the retake keys", true,
         [this] {
             startLogging({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
             recordAtOnce();
             ASSERT_TRUE(pressUntilAlert({XK_Control_L, XK_Shift_L}, XK_backslash));
         }},
        {"'Really quit?' [Don't quit] [Terminate], from the Quit menu while recording", true,
         [this] {
             startAccessible();
             startLogging({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
             recordAtOnce();
             chooseMenuItem(QStringLiteral("Quit Glimtra HD"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert);
        accessible = false;
        c.open();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(testsupport::waitUntil([&] { return !alerts().isEmpty(); }, 60000)) << app.readAll().toStdString();
        const QString temporary = temporaryFolder();
        const QStringList leftovers = QDir(temporary).entryList({QStringLiteral("*.mov_*")}, QDir::Files);
        app.terminate();
        const bool ended = app.waitForFinished(30000);
        if (!ended) {
            app.kill();
            app.waitForFinished();
        }
        const QString output = QString::fromUtf8(app.readAll());
        EXPECT_TRUE(ended) << "still running with its alert open\n" << output.toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        // Dismissed as closing it would: nothing was moved to the Trash, no take thrown away.
        if (c.recording)
            EXPECT_GE(keptTakes(temporary), 1) << output.toStdString();
        else
            for (const QString& leftover : leftovers)
                EXPECT_TRUE(QFileInfo::exists(QDir(temporary).filePath(leftover))) << leftover.toStdString();
    }
}

TEST_F(QuitProgram, ASecondStartBringsTheRunningProgramForwardAndEnds)
{
    WindowManager wm;
    ASSERT_TRUE(wm.started()) << "openbox did not start";
    start({});
    std::optional<WindowInfo> main;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (main = mainWindow()).has_value(); }, 30000));
    struct Case {
        const char* name;
        std::function<void(uint32_t mainWindow)> hide;
    };
    XTestClientWindow cover(QRect(0, 0, 1600, 1000), QStringLiteral("covering window"), 0x203040);
    const Case cases[] = {
        {"behind another window", [&](uint32_t) { cover.raise(); cover.focus(); }},
        {"minimised", [](uint32_t window) {
             Display* d = XOpenDisplay(nullptr);
             XIconifyWindow(d, window, DefaultScreen(d));
             XSync(d, False);
             XCloseDisplay(d);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.hide(main->windowID);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const int at = place(main->windowID);
            return at != 0;
        }, 30000));
        QProcess second;
        QProcessEnvironment env = testsupport::programEnvironment(dir);
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(program(), {});
        ASSERT_TRUE(second.waitForStarted());
        const bool ended = second.waitForFinished(30000);
        EXPECT_TRUE(ended) << "a second program runs";
        if (!ended) {
            second.kill();
            second.waitForFinished();
            continue;
        }
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
        // The first one's window is on the screen in front of every other.
        EXPECT_TRUE(testsupport::waitUntil([&] { return place(main->windowID) == 0; }, 30000)) << place(main->windowID);
        EXPECT_EQ(app.state(), QProcess::Running);
    }
}

TEST_F(QuitProgram, AnAlertAfterAStopStaysInFrontOfTheMainWindowAndCarriesTheProgramsIcon)
{
    for (const bool withWindowManager : {false, true}) {
        SCOPED_TRACE(withWindowManager ? "openbox" : "no window manager");
        std::optional<WindowManager> wm;
        if (withWindowManager) {
            wm.emplace();
            ASSERT_TRUE(wm->started()) << "openbox did not start";
        }
        // A long countdown: the stop comes before the first picture, and "Nothing was recorded"
        // shows while the main window, hidden for the recording, comes back.
        start({QStringLiteral("-countdownTimerEnabled"), QStringLiteral("YES"), QStringLiteral("-countdownUsingSeconds"),
               QStringLiteral("YES"), QStringLiteral("-countdownTimer"), QStringLiteral("20")});
        ASSERT_EQ(ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}), 0);
        ASSERT_EQ(ctl({QStringLiteral("start")}), 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return recordingNow(); }, 30000));
        ASSERT_EQ(ctl({QStringLiteral("stop")}), 0);
        ASSERT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}), 0);
        std::optional<WindowInfo> main;
        QList<WindowInfo> shown;
        ASSERT_TRUE(testsupport::waitUntil([&] { return !(shown = alerts()).isEmpty() && (main = mainWindow()).has_value(); }, 60000))
            << app.readAll().toStdString();
        const uint32_t alert = shown.first().windowID;
        // Without a window manager the stacking is the X server's own and final here; openbox
        // may restack the alert a moment after mapping the window that came back.
        if (withWindowManager)
            testsupport::waitUntil([&] { return place(alert) < place(main->windowID); }, 10000);
        EXPECT_LT(place(alert), place(main->windowID)) << "the main window hides its alert";
        // The program's icon on the alert, as on the main window.
        EXPECT_TRUE(carriesTheProgramsIcon(alert));
        EXPECT_TRUE(carriesTheProgramsIcon(main->windowID));
        if (withWindowManager) {
            // Another window over both, then a click on the main window's title bar: the window
            // manager raises the main window, and the alert with it.
            XTestClientWindow cover(main->frame.adjusted(0, main->contentRect.top() - main->frame.top() + 10, 0, 0),
                                    QStringLiteral("cover"));
            cover.raise();
            ASSERT_TRUE(testsupport::waitUntil([&] { return place(cover.windowID()) == 0; }, 30000));
            XFakeInput input;
            input.moveTo(main->frame.center().x(), main->frame.top() + (main->contentRect.top() - main->frame.top()) / 2);
            input.click(1);
            ASSERT_TRUE(testsupport::waitUntil([&] { return place(main->windowID) < place(cover.windowID()); }, 30000));
            // The alert follows once openbox has focused it, as the window it stands over.
            testsupport::waitUntil([&] { return place(alert) < place(main->windowID); }, 10000);
            EXPECT_LT(place(alert), place(main->windowID)) << "the main window hides its alert";
        }
        app.kill();
        app.waitForFinished();
    }
}
