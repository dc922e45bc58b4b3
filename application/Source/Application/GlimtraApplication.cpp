#include "GlimtraApplication.h"

#include "BundleResources.h"
#include "CaptureSessionAdapter.h"
#include "DockUtils.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "ProgramParts.h"
#include "RecordingImageCache.h"
#include "RunningInstance.h"
#include "ScreenCastPortal.h"
#include "ScriptingInterface.h"
#include "TerminationSignals.h"
#include "UserDefaults.h"
#include "VMRQuicktimeProcessClient.h"
#include "WindowFrameAutosave.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QTextStream>
#include <QTimer>

#include <cstring>

namespace GlimtraApplication {

namespace {
UserPresetsController::SessionFactory& factory()
{
    static UserPresetsController::SessionFactory f = CaptureSessionAdapter::factory();
    return f;
}
} // namespace

// The program's icon as the desktop shows it (hicolor theme beside the resources), for its windows
// and alerts; the theme's when the files are not there.
QIcon applicationIcon()
{
    QIcon icon;
    const QString theme = BundleResources::iconThemePath();
    const QString name = QStringLiteral("/apps/com.velmarook.GlimtraHD");
    for (const QString& size : QDir(theme).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const char* ext : {".png", ".svg"})
            if (const QString file = theme + u'/' + size + name + QLatin1String(ext); QFileInfo::exists(file))
                icon.addFile(file);
    return icon.isNull() ? QIcon::fromTheme(QStringLiteral("com.velmarook.GlimtraHD")) : icon;
}

// A copy of the program that runs already in this session is brought forward instead of a second
// one starting on the same stores and folders. True when this start is to end with status.
bool handedOver(int* status)
{
    QString why;
    switch (RunningInstance::activate(ScriptingInterface::kService, ScriptingInterface::kPath, &why)) {
    case RunningInstance::Outcome::NoneRunning:
        return false;
    case RunningInstance::Outcome::HandedOver:
        QTextStream(stdout) << kApplicationName << " runs already in this session: its window was brought forward\n";
        *status = 0;
        return true;
    case RunningInstance::Outcome::NoAnswer:
        QTextStream(stderr) << kApplicationName << " runs already in this session but does not answer (" << why << ")\n";
        *status = 1;
        return true;
    }
    return false;
}

void setSessionFactory(UserPresetsController::SessionFactory sessionFactory) { factory() = std::move(sessionFactory); }

int run(int argc, char **argv)
{
    // Answered before the GUI starts, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            QTextStream(stdout) << kApplicationName << ' ' << PROJECT_VERSION_TEXT << '\n';
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            QTextStream(stdout)
                << "usage: glimtra-hd [--version] [--help] [-key value]...\n"
                   "Records the screen (X11, or Wayland through the desktop's screen-cast portal) with the\n"
                   "microphone and the computer's sound into QuickTime movies.\n"
                   "\n"
                   "  --version    print the name and version and exit\n"
                   "  --help, -h   print this help and exit\n"
                   "  -key value   use value for the setting key in this run only,\n"
                   "               for instance -tellMeAboutDefaultWatermark NO\n"
                   "\n"
                   "Scripts drive the running recorder with glimtra-ctl(1); see glimtra-hd(1).\n";
            return 0;
        }
    }
    // On a Wayland session our windows stay X clients of XWayland: the overlays, the capture
    // guide and the window list place and find windows through X.
    if (ScreenCastPortal::waylandSession() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt's OpenGL views (the compression preview) share the main thread with our own EGL
    // contexts: on X they take EGL contexts too, as one thread cannot hold a GLX and an EGL
    // context at once.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    QApplication app(argc, argv);
    QApplication::setApplicationName(kApplicationName);
    QApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION_TEXT));
    // One window: closing it is quitting, and quitting goes through the delegate.
    QApplication::setQuitOnLastWindowClosed(false);
    WindowFrameAutosave::keepWindowsOnScreen(app);
    // "-key value" pairs stand for the settings of this run only.
    UserDefaults::standard().setArgumentDomain(app.arguments().mid(1));
    QApplication::setWindowIcon(applicationIcon());

    int status = 0;
    if (handedOver(&status))
        return status;
    {
        ProgramCore core(factory());
        // Another start that took the bus name in the meantime is the one that runs.
        if (!core.scriptingOffered && handedOver(&status))
            return status;
        ProgramWatch parts(core);
        TerminationSignals::install([&core](int) { core.delegate.terminateFromSession(); });
        QTimer::singleShot(0, &app, [&parts] { parts.finishLaunching(); });
        status = app.exec();
        TerminationSignals::uninstall();
        // The worker's client runs threads with event loops of their own: they are ended while
        // the application is still there to end them (at exit they would wait forever).
        RecordingImageCache::defaultCache()->shutDown();
        VMRQuicktimeProcessClient::destroySingleton();
        // A start that failed ends with a status that says so, whichever way it ended.
        if (core.startup.failed() || core.delegate.presetsStoreUnreadable() || NSApplicationAdditions::terminatedForFailure())
            status = 1;
        core.startup.joinCodecThread();
    }
    // After everything of this run is saved and closed: the relaunch a settings change asked for.
    Relaunch::execIfRequested(app.arguments().mid(1));
    return status;
}

} // namespace GlimtraApplication
