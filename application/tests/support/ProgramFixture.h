#pragma once
// glimtra-hd started as a user starts it, with folders of its own (settings, data, caches,
// movies) under a temporary folder and its settings for this run as "-key value" arguments;
// driven by glimtra-ctl over the session bus, its windows found on the X screen by title. The
// tests that use it move the pointer and draw on the shared screen: they hold the session lock.
// Needs GLIMTRA_HD and GLIMTRA_CTL (the programs' paths) and the test session. Include it
// last: it brings Xlib, whose macros would clash with headers after it.

#include "TestSupport.h"
#include "support/ProgramFolders.h"
#include "support/XTestClient.h"

#include "WindowList.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace testsupport {

// Raises a window and gives it the keyboard focus, as a window manager does for a clicked one.
inline void focusWindow(uint32_t window)
{
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// The program the desktop would hand a web page to (Qt's openUrl looks for these), or empty.
inline QString webBrowser()
{
    for (const char* opener : {"xdg-open", "x-www-browser", "firefox", "google-chrome", "chromium", "mozilla", "opera", "gnome-open", "kde-open"})
        if (!QStandardPaths::findExecutable(QString::fromLatin1(opener)).isEmpty())
            return QString::fromLatin1(opener);
    return {};
}

// What a window manager sends when the user closes a window.
inline void closeWindow(uint32_t window)
{
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
}

// Asks a process to end, and kills it when it has not within timeoutMs.
inline void stopProcess(QProcess& p, int timeoutMs = 10000)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(timeoutMs))
        p.kill();
    p.waitForFinished();
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a display and a session bus (run under scripts/with-session)";
        ASSERT_TRUE(dir.isValid());
        makeProgramFolders(dir);
    }
    void TearDown() override
    {
        stopProcess(app, 20000);
    }
    // The program of this build, or another build's (GLIMTRA_HD_UNDER_TEST), to compare them.
    static QString program() { return qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST", QStringLiteral(GLIMTRA_HD)); }
    // What the program's environment has beyond its folders.
    virtual void addToEnvironment(QProcessEnvironment&) {}

    // Started with these settings; answers once its script interface does.
    void start(const QStringList& settings)
    {
        QProcessEnvironment env = programEnvironment(dir);
        addToEnvironment(env);
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(program(), QStringList{QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO")} + settings);
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}) == 0; }, 30000))
            << app.readAll().toStdString();
    }
    int ctl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        p.waitForFinished(60000);
        return p.exitCode();
    }
    // Whether the program records now (its countdown and preroll included).
    bool recordingNow()
    {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), {QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")});
        p.waitForFinished(60000);
        return p.readAllStandardOutput().trimmed() == "true";
    }
    // Presses a key until the program takes it (it starts or stops recording), never again
    // while the start or stop it began is under way (a second press would end that take), then
    // waits for the state it leads to.
    template <typename Press>
    bool pressUntil(Press press, bool recordingAfter, const char* state, int tries = 10)
    {
        for (int i = 0; i < tries; ++i) {
            press();
            if (waitUntil([&] { return recordingNow() == recordingAfter; }, 3000))
                return ctl({QStringLiteral("wait"), QString::fromLatin1(state), QStringLiteral("--timeout"), QStringLiteral("60")}) == 0;
        }
        return false;
    }
    bool waitFor(const char* state)
    {
        return ctl({QStringLiteral("wait"), QString::fromLatin1(state), QStringLiteral("--timeout"), QStringLiteral("3")}) == 0;
    }
    // Records one take into the movies folder through the script interface and answers the
    // movie once it is complete (the take's name is reserved by an empty file from its start; the
    // finished movie replaces it once the compression is done); empty, with a failure, otherwise.
    // With a name, the take is recorded into that file of the movies folder.
    QFileInfo recordATake(const QString& name = {})
    {
        QStringList start{QStringLiteral("start")};
        if (!name.isEmpty())
            start << QStringLiteral("--file") << dir.filePath(QStringLiteral("movies/") + name);
        // A take of a second: one stopped the moment its frames began may hold no picture yet,
        // and the program then rightly keeps no movie of it.
        if (ctl({QStringLiteral("set"), QStringLiteral("movieDestination"), dir.filePath(QStringLiteral("movies"))}) != 0
            || ctl(start) != 0 || !testsupport::waitUntil([&] { return waitFor("recording"); }, 60000)
            || (testsupport::spin(1000), false)
            || ctl({QStringLiteral("stop")}) != 0 || !testsupport::waitUntil([&] { return waitFor("idle"); }, 60000)) {
            ADD_FAILURE() << "the take was not recorded";
            return {};
        }
        QFileInfo movie;
        testsupport::waitUntil([&] {
            const QFileInfoList movies = QDir(dir.filePath(QStringLiteral("movies"))).entryInfoList({QStringLiteral("*.mov")}, QDir::Files);
            for (const QFileInfo& m : movies)
                if (m.size() > 0 && (name.isEmpty() || m.fileName() == name))
                    movie = m;
            return movie.exists();
        }, 60000);
        if (!movie.exists())
            ADD_FAILURE() << "no movie was recorded; the movies folder holds "
                          << QDir(dir.filePath(QStringLiteral("movies"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString()
                          << "\n" << app.readAll().right(3000).toStdString();
        return movie;
    }
    // The program's window with that title, now.
    std::optional<WindowInfo> findWindow(const QString& title)
    {
        for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
            if (w.title == title && w.pid == app.processId())
                return w;
        return std::nullopt;
    }
    // Once it is there.
    std::optional<WindowInfo> window(const QString& title)
    {
        std::optional<WindowInfo> found;
        waitUntil([&] { return (found = findWindow(title)).has_value(); }, 30000);
        return found;
    }

    // Enter on the hosting intro (its default button, try it now) until the library window
    // opens; the intro then goes.
    void tryTheServiceFromTheIntro()
    {
        const auto intro = window(QStringLiteral("Tandrel Publishing"));
        ASSERT_TRUE(intro) << "no intro";
        tryTheServiceFromTheIntro(*intro);
    }
    void tryTheServiceFromTheIntro(const WindowInfo& intro)
    {
        XFakeInput input;
        bool library = false;
        for (int i = 0; i < 10 && !library; ++i) {
            focusWindow(intro.windowID);
            input.tap(XK_Return);
            library = waitUntil([&] { return findWindow(QStringLiteral("Media")).has_value(); }, 3000);
        }
        ASSERT_TRUE(library) << "trying the service did not open the library";
        EXPECT_TRUE(waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.windowID == intro.windowID)
                    return false;
            return true;
        }, 10000)) << "the intro stayed";
    }

    XSessionLock lock;
    QTemporaryDir dir;
    QProcess app;
};

} // namespace testsupport
