// glimtra-hd as a user meets it on the X screen: the recording keys typed while one of its own
// windows other than the main window has the focus, with "hotkeysAreGlobal" on and off.

#include "TestSupport.h"
#include "support/XTestClient.h"

#include "WindowList.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

// Gives a window the keyboard focus, as a window manager does for the window the user clicks.
void focusWindow(uint32_t window)
{
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

class ShellProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
        ASSERT_TRUE(dir.isValid());
        for (const char* sub : {"config", "data", "cache", "movies"})
            QDir(dir.path()).mkpath(QString::fromLatin1(sub));
    }
    void TearDown() override
    {
        if (app.state() == QProcess::NotRunning)
            return;
        app.terminate();
        if (!app.waitForFinished(20000))
            app.kill();
        app.waitForFinished();
    }

    // Started with these settings (as "-key value" arguments); answers once its script
    // interface does.
    void start(const QStringList& settings)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_VIDEOS_DIR"), dir.filePath(QStringLiteral("movies")));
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
    bool waitFor(const char* state)
    {
        return ctl({QStringLiteral("wait"), QString::fromLatin1(state), QStringLiteral("--timeout"), QStringLiteral("3")}) == 0;
    }
    std::optional<WindowInfo> window(const QString& title)
    {
        std::optional<WindowInfo> found;
        testsupport::waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.title == title && w.pid == app.processId())
                    found = w;
            return found.has_value();
        }, 30000);
        return found;
    }

    XSessionLock lock;
    QTemporaryDir dir;
    QProcess app;
};

} // namespace

TEST_F(ShellProgram, TheRecordingKeysActWhileAnotherWindowOfOursHasTheFocus)
{
    for (const char* global : {"YES", "NO"}) {
        SCOPED_TRACE(global);
        start({QStringLiteral("-hotkeysAreGlobal"), QString::fromLatin1(global), QStringLiteral("-showPerformancePanel"),
               QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
        const auto monitor = window(QStringLiteral("Performance Monitor"));
        ASSERT_TRUE(monitor) << "no performance window";
        XFakeInput input;
        // Each key is pressed until the program answers: the first presses may come before its
        // window has taken the focus.
        auto pressUntil = [&](unsigned long key, const char* state) {
            for (int i = 0; i < 10; ++i) {
                focusWindow(monitor->windowID);
                input.chord({XK_Control_L, XK_Shift_L}, key);
                if (waitFor(state))
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(pressUntil(XK_1, "recording")) << app.readAll().toStdString();
        ASSERT_TRUE(pressUntil(XK_2, "idle")) << app.readAll().toStdString();
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
    }
}
