#include "GlimtraApplication.h"

#include "BundleResources.h"
#include "CaptureSessionAdapter.h"
#include "DockUtils.h"
#include "DoneBarView.h"
#include "GlimtraAppDelegate.h"
#include "GraphicsTestController.h"
#include "HotKeyCenter.h"
#include "Log.h"
#include "MainWindow.h"
#include "MainWindowHotKeys.h"
#include "MainWindowRecordFlow.h"
#include "MainWindowStressTestHost.h"
#include "MainWindowStatusHost.h"
#include "MenuBarController.h"
#include "LinkController.h"
#include "PerformanceMonitor.h"
#include "PreferencesController.h"
#include "NSWorkspace+VMR_Additions.h"
#include "PreviewWindow.h"
#include "RecordingsMenu.h"
#include "Publishing.h"
#include "RecordingImageCache.h"
#include "RecordingServices.h"
#include "VMRQuicktimeProcessClient.h"
#include "RecordingsController.h"
#include "RunningInstance.h"
#include "ScriptingInterface.h"
#include "SoftwareUpdateController.h"
#include "StatisticsChartServices.h"
#include "Startup.h"
#include "StressTestController.h"
#include "TerminationSignals.h"
#include "TimeController.h"
#include "UploadController.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRCrashReporter.h"
#include "VMRUploaderClient.h"
#include "UserPresetsController.h"
#include "UserPresetsControllerRecordHost.h"
#include "ScreenCastPortal.h"
#include "VMRAudioRecorder.h"
#include "VideoStatisticsController.h"
#include "VMRQuickLook.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QScopeGuard>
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
    // Answered before the GUI starts, so it works without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            QTextStream(stdout) << kApplicationName << ' ' << PROJECT_VERSION_TEXT << '\n';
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
    // "-key value" pairs stand for the settings of this run only.
    UserDefaults::standard().setArgumentDomain(app.arguments().mid(1));
    QApplication::setWindowIcon(applicationIcon());

    int status = 0;
    if (handedOver(&status))
        return status;
    {
        GlimtraAppDelegate delegate;
        // An earlier run that ended without putting the user's sound output back.
        VMRAudioRecorder::repairDefaultOutputAfterCrash();
        Startup startup(&delegate);
        delegate.setLifecycle(&startup);
        UserPresetsController controller(&delegate, &startup);
        controller.setSessionFactory(factory());
        controller.awakeFromNib();
        startup.setMainWindow(controller.mainWindow());
        VMRAlert::setMainWindow(controller.mainWindow());
        // The preferences window, the settings changes it passes on, the update check and the
        // help menu.
        PreferencesController preferences;
        preferences.setMainWindow(controller.mainWindow());
        preferences.setPreventSleepChanged([&controller] {
            if (MainWindowSession* session = controller.capture())
                session->preventSleepChanged();
        });
        preferences.setRecorderSource([&controller]() -> std::shared_ptr<GraphableSoundRecorder> {
            MainWindowSession* session = controller.capture();
            return session ? session->sharedAudioRecorderWithTryLock() : nullptr;
        });
        preferences.awakeFromNib();
        VMRUpdateController updates(UserDefaults::standard());
        preferences.setUpdateController(&updates);
        startup.setUpdateController(&updates);
        HelpController help(UserDefaults::standard());
        help.setWindowToSnapshot(controller.mainWindow());
        if (MainWindow* w = controller.mainWindow()) {
            QObject::connect(w->preferencesAction, &QAction::triggered, [&preferences] { preferences.showPreferences(); });
            QObject::connect(w->checkForUpdatesAction, &QAction::triggered, [&updates] { updates.visualCheckForUpdates(); });
            // Both stores to disk now (also done at quit); a failure is shown.
            QObject::connect(w->saveAction, &QAction::triggered, [&delegate] { delegate.saveAction(); });
            const std::pair<const char*, std::function<bool()>> helpItems[] = {
                {"Glimtra HD Plus Help", [&help] { return help.showHelp(); }},
                {"Online Manual", [&help] { return help.showDocumentation(); }},
                {"Video Tutorials", [&help] { return help.showGlimtraHDVideoTutorials(); }},
                {"Help Site", [&help] { return help.showHelpSite(); }},
                {"Forums", [&help] { return help.showForums(); }},
                {"Learn About Hosting", [&help] { return help.showHostingHelp(); }},
                {"Contact Support...", [&help] { return help.showSupport(); }},
                {"Glimtra HD Website", [&help] { return help.showWebsite(); }},
            };
            for (const auto& [title, action] : helpItems)
                QObject::connect(w->helpMenu->addAction(QCoreApplication::translate("text", title)), &QAction::triggered, action);
        }
        // Record, stop, pause, abort and retake, also from scripts over the session bus.
        UserPresetsControllerRecordHost recording(controller);
        const auto reopen = [&delegate, &controller] {
            delegate.applicationShouldHandleReopen(controller.mainWindow() && controller.mainWindow()->isVisible());
        };
        // Another start that took the bus name in the meantime is the one that runs.
        if (!recording.offerScripting(reopen) && handedOver(&status))
            return status;
        // What the user watches while recording, each following its own setting: the status
        // item ("showStatusInMenuBar"), the timer window ("timerPanelVisible") and the
        // performance window ("showPerformancePanel"); the View menu flips the last two.
        MainWindowStatusHost statusHost(&controller, &recording);
        statusHost.setAbortAction([&recording] { recording.flow().abort(); });
        MenuBarController statusItem(&statusHost);
        // The stored key combinations on the menus, and acting while other programs have the focus.
        MainWindowHotKeys hotKeys(controller, recording, &statusItem);
        // Abort and retake keys are left alone while the preferences show (a shortcut is being
        // recorded there); the menus take the recorded combinations when the window closes.
        hotKeys.center().setPreferencesShowing([&preferences] { return preferences.isShowingPreferences(); });
        preferences.setHotKeyRebinding([&hotKeys] { hotKeys.center().rebindMenuShortcuts(); });
        const auto forgetHotKeys = qScopeGuard([&preferences] { preferences.setHotKeyRebinding({}); });
        TimeController timerWindow(&statusHost);
        PerformanceMonitor performanceMonitor(&statusHost);
        // Its graph button opens the capture pipeline's charts.
        performanceMonitor.setChartMaker([](Statistics* statistics) -> std::unique_ptr<VideoStatisticsService> {
            return std::make_unique<VideoStatisticsController>(statistics);
        });
        // Each stopped recording is followed there while it finishes.
        recording.setPerformanceMonitor(&performanceMonitor);
        // The graphics benchmark and, with the "killMenu" setting, the stress tests (Debug menu).
        GraphicsTestController graphicsTest(&controller);
        MainWindowStressTestHost stressHost(controller, recording.flow());
        StressTestController stressTest(stressHost);
        if (MainWindow* w = controller.mainWindow()) {
            QObject::connect(w->startGraphicsTestAction, &QAction::triggered, &graphicsTest, [&graphicsTest] { graphicsTest.startTest(); });
            QObject::connect(w->stopGraphicsTestAction, &QAction::triggered, &graphicsTest, [&graphicsTest] { graphicsTest.stopTest(); });
            graphicsTest.addObserver(QStringLiteral("testRunning"), [w, &graphicsTest](const Observable::Change&) {
                w->startGraphicsTestAction->setEnabled(!graphicsTest.testRunning());
                w->stopGraphicsTestAction->setEnabled(graphicsTest.testRunning());
            });
            QObject::connect(w->sendCompressorInfoAction, &QAction::triggered, [&stressTest] { stressTest.sendInfoReCompressors(); });
            QObject::connect(w->killPipelineAction, &QAction::triggered, [&stressTest] { stressTest.tryToKillUs(); });
            QObject::connect(w->stopThePainAction, &QAction::triggered, [&stressTest] { stressTest.stopThePain(); });
            QObject::connect(w->killViaRecordingAction, &QAction::triggered, [&stressTest] { stressTest.tryToKillViaContinuosRecording(); });
            QObject::connect(w->stopContinuousRecordingAction, &QAction::triggered, [&stressTest] { stressTest.stopContinuosCaptureTest(); });
            QObject::connect(w->countdownTestAction, &QAction::triggered, [&stressTest] { stressTest.countdownTimerTest(); });
        }
        // The recordings' thumbnails come from the worker into the user's cache folder.
        {
            RecordingServices services = RecordingServices::system();
            services.imageCache = RecordingImageCache::defaultCache();
            // A published page that nothing can open is named over the main window.
            services.openURL = [window = QPointer<QWidget>(controller.mainWindow())](const QUrl& url) {
                return NSWorkspaceVMRAdditions::openURLOrTell(url, window);
            };
            RecordingServices::install(std::make_shared<const RecordingServices>(services));
        }

        std::unique_ptr<DoneBarView> barWithoutWindow;
        std::unique_ptr<UploadController> uploads;
        std::unique_ptr<RecordingsMenuTarget> recordingsMenu;

        TerminationSignals::install([&delegate](int) { delegate.terminateFromSession(); });
        QTimer::singleShot(0, &app, [&] {
            delegate.applicationDidFinishLaunching();
            if (startup.failed() || delegate.presetsStoreUnreadable())
                return;
            // The recordings bar at the main window's foot, and the controller it owns, which completes
            // each stopped recording into the movies folder; made once the start has read the
            // stores (a start that fails leaves the settings folder as it was).
            auto* bar = new DoneBarView;
            RecordingsController* recordings = DoneBarView::makeController(delegate.recordingsManagedObjectContext(), bar);
            if (PreviewWindow* preview = controller.mainWindow() ? controller.mainWindow()->previewWindow : nullptr) {
                preview->setDoneBarView(bar, controller.mainWindow()->centreColumn);
                preview->setDoneBarQuickLookSource(dynamic_cast<SnowLeopardQuickLook*>(bar->ql()));
            } else {
                barWithoutWindow.reset(bar);
            }
            recording.setRecordingsController(recordings);
            // The Recordings menu acts on the bar's selection, through the preview window.
            recordingsMenu = RecordingsMenu::attach(controller.mainWindow(), recordings);
            recordings->setUserFeedback([&controller](const QString& text, double seconds) { controller.userFeedback(text, seconds); });
            stressHost.setRecordingsController(recordings);
            // Quitting asks first while a take is still being compressed, completed or published.
            controller.setRecordingsWorkGoingOn(
                [recordings, alive = QPointer<DoneBarView>(bar)] { return alive && recordings->workGoingOn(); });
            controller.setUploaderClient(&VMRUploaderClient::shared().clientService());
            // Publishing from the tiles: the upload services are found in the background.
            uploads = Publishing::attach(bar, recordings, controller.mainWindow());
            // The hosting intro, asked for a second after the start, offers the newest recording.
            startup.setRecordingsController(recordings);
            startup.setUploaderClient(&VMRUploaderClient::shared());
            if (MainWindow* w = controller.mainWindow())
                bar->setMainUploadMenu(w->uploadMenu);
            // A recording completed after a crash shows its recovery over the main window, and
            // its pipeline reports to the window controller as the recording's did.
            recordings->setMainWindow(controller.mainWindow(), &controller);
            // A crash of this run leaves its backtrace for the report offered at the next start
            // (set up once the start has read the stores: a start that fails writes nothing).
            VMRCrashReporter::installCrashHandler();
            // After a crash or a failed stop of an earlier run: the offer to send a report, never
            // sent without the user's yes.
            QTimer::singleShot(0, &app, [] {
                VMRCrashReporter::doCrashReporting(UserDefaults::standard(), VMRCrashReporter::askWithWindow);
            });
        });
        status = app.exec();
        TerminationSignals::uninstall();
        // The worker's client runs threads with event loops of their own: they are ended while
        // the application is still there to end them (at exit they would wait forever).
        RecordingImageCache::defaultCache()->shutDown();
        VMRQuicktimeProcessClient::destroySingleton();
        if (startup.failed() || delegate.presetsStoreUnreadable())
            status = 1;
        startup.joinCodecThread();
    }
    // After everything of this run is saved and closed: the relaunch a settings change asked for.
    Relaunch::execIfRequested(app.arguments().mid(1));
    return status;
}

} // namespace GlimtraApplication
