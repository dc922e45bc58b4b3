#include "ProgramParts.h"

#include "MainWindow.h"
#include "MainWindowRecordFlow.h"
#include "NSWorkspace+VMR_Additions.h"
#include "PreviewWindow.h"
#include "Publishing.h"
#include "RecordingImageCache.h"
#include "RecordingServices.h"
#include "RecordingsController.h"
#include "HotKeyCenter.h"
#include "VMRAlert.h"
#include "VMRAudioRecorder.h"
#include "VMRCrashReporter.h"
#include "VMRQuickLook.h"
#include "VMRUndoManager.h"
#include "VMRUploaderClient.h"
#include "VideoStatisticsController.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>

// --- the core ---

ProgramCore::ProgramCore(UserPresetsController::SessionFactory factory) : sessionFactory(std::move(factory)) {}

Connected ProgramCore::repairSoundOutput()
{
    VMRAudioRecorder::repairDefaultOutputAfterCrash();
    return {};
}

Connected ProgramCore::setLifecycle()
{
    delegate.setLifecycle(&startup);
    return {};
}

Connected ProgramCore::makeMainWindow()
{
    controller.setSessionFactory(sessionFactory);
    controller.awakeFromNib();
    startup.setMainWindow(controller.mainWindow());
    VMRAlert::setMainWindow(controller.mainWindow());
    return {};
}

Connected ProgramCore::connectPreferences()
{
    preferences.setMainWindow(controller.mainWindow());
    preferences.setPreventSleepChanged([this] {
        if (MainWindowSession* session = controller.capture())
            session->preventSleepChanged();
    });
    preferences.setRecorderSource([this]() -> std::shared_ptr<GraphableSoundRecorder> {
        MainWindowSession* session = controller.capture();
        return session ? session->sharedAudioRecorderWithTryLock() : nullptr;
    });
    preferences.awakeFromNib();
    return {};
}

Connected ProgramCore::connectUpdates()
{
    preferences.setUpdateController(&updates);
    startup.setUpdateController(&updates);
    return {};
}

Connected ProgramCore::connectMainMenus()
{
    help.setWindowToSnapshot(controller.mainWindow());
    MainWindow* w = controller.mainWindow();
    if (!w)
        return {};
    QObject::connect(w->preferencesAction, &QAction::triggered, [this] { preferences.showPreferences(); });
    QObject::connect(w->checkForUpdatesAction, &QAction::triggered, [this] { updates.visualCheckForUpdates(); });
    // Both stores to disk now (also done at quit); a failure is shown.
    QObject::connect(w->saveAction, &QAction::triggered, [this] { delegate.saveAction(); });
    const std::pair<const char*, std::function<bool()>> helpItems[] = {
        {"Glimtra HD Plus Help", [this] { return help.showHelp(); }},
        {"Online Manual", [this] { return help.showDocumentation(); }},
        {"Video Tutorials", [this] { return help.showGlimtraHDVideoTutorials(); }},
        {"Help Site", [this] { return help.showHelpSite(); }},
        {"Forums", [this] { return help.showForums(); }},
        {"Learn About Hosting", [this] { return help.showHostingHelp(); }},
        {"Contact Support...", [this] { return help.showSupport(); }},
        {"Glimtra HD Website", [this] { return help.showWebsite(); }},
    };
    for (const auto& [title, action] : helpItems)
        QObject::connect(w->helpMenu->addAction(QCoreApplication::translate("text", title)), &QAction::triggered, action);
    return {};
}

bool ProgramCore::offerScripting()
{
    return recording.offerScripting([this] {
        delegate.applicationShouldHandleReopen(controller.mainWindow() && controller.mainWindow()->isVisible());
    });
}

// --- what is watched while recording, and the rest ---

ProgramWatch::ProgramWatch(ProgramCore& programCore) : core(programCore) {}

Connected ProgramWatch::connectStatusAbort()
{
    statusHost.setAbortAction([this] { core.recording.flow().abort(); });
    return {};
}

Connected ProgramWatch::connectHotKeys()
{
    // Abort and retake keys are left alone while the preferences show (a shortcut is being
    // recorded there); the menus take the recorded combinations when the window closes.
    hotKeys.center().setPreferencesShowing([this] { return core.preferences.isShowingPreferences(); });
    core.preferences.setHotKeyRebinding([this] { hotKeys.center().rebindMenuShortcuts(); });
    return {};
}

Connected ProgramWatch::connectPerformanceMonitor()
{
    // Its graph button opens the capture pipeline's charts.
    performanceMonitor.setChartMaker([](Statistics* statistics) -> std::unique_ptr<VideoStatisticsService> {
        return std::make_unique<VideoStatisticsController>(statistics);
    });
    // Each stopped recording is followed there while it finishes.
    core.recording.setPerformanceMonitor(&performanceMonitor);
    return {};
}

Connected ProgramWatch::connectDebugMenu()
{
    MainWindow* w = core.controller.mainWindow();
    if (!w)
        return {};
    QObject::connect(w->startGraphicsTestAction, &QAction::triggered, &graphicsTest, [this] { graphicsTest.startTest(); });
    QObject::connect(w->stopGraphicsTestAction, &QAction::triggered, &graphicsTest, [this] { graphicsTest.stopTest(); });
    graphicsTest.addObserver(QStringLiteral("testRunning"), [w, this](const Observable::Change&) {
        w->startGraphicsTestAction->setEnabled(!graphicsTest.testRunning());
        w->stopGraphicsTestAction->setEnabled(graphicsTest.testRunning());
    });
    QObject::connect(w->sendCompressorInfoAction, &QAction::triggered, [this] { stressTest.sendInfoReCompressors(); });
    QObject::connect(w->killPipelineAction, &QAction::triggered, [this] { stressTest.tryToKillUs(); });
    QObject::connect(w->stopThePainAction, &QAction::triggered, [this] { stressTest.stopThePain(); });
    QObject::connect(w->killViaRecordingAction, &QAction::triggered, [this] { stressTest.tryToKillViaContinuosRecording(); });
    QObject::connect(w->stopContinuousRecordingAction, &QAction::triggered, [this] { stressTest.stopContinuosCaptureTest(); });
    QObject::connect(w->countdownTestAction, &QAction::triggered, [this] { stressTest.countdownTimerTest(); });
    return {};
}

Connected ProgramWatch::installRecordingServices()
{
    // The recordings' thumbnails come from the worker into the user's cache folder.
    RecordingServices services = RecordingServices::system();
    services.imageCache = RecordingImageCache::defaultCache();
    // A published page that nothing can open is named over the main window.
    services.openURL = [window = QPointer<QWidget>(core.controller.mainWindow())](const QUrl& url) {
        return NSWorkspaceVMRAdditions::openURLOrTell(url, window);
    };
    RecordingServices::install(std::make_shared<const RecordingServices>(services));
    return {};
}

void ProgramWatch::finishLaunching()
{
    core.delegate.applicationDidFinishLaunching();
    if (core.startup.failed() || core.delegate.presetsStoreUnreadable())
        return;
    UserPresetsController& controller = core.controller;
    // The recordings bar at the main window's foot, and the controller it owns, which completes
    // each stopped recording into the movies folder; made once the start has read the stores (a
    // start that fails leaves the settings folder as it was).
    auto* bar = new DoneBarView;
    RecordingsController* recordings = DoneBarView::makeController(core.delegate.recordingsManagedObjectContext(), bar);
    // Deleting a tile asks whether its movie goes to the Trash or stays, and Edit > Undo brings
    // it back: through the application's one history.
    recordings->setBarUndoManager(GlimtraAppDelegate::historyFromDelegate());
    bar->setDeleteRecording([recordings](Recording* r) { recordings->deleteRecording(r); });
    if (PreviewWindow* preview = controller.mainWindow() ? controller.mainWindow()->previewWindow : nullptr) {
        preview->setDoneBarView(bar, controller.mainWindow()->centreColumn);
        preview->setDoneBarQuickLookSource(dynamic_cast<SnowLeopardQuickLook*>(bar->ql()));
    } else {
        barWithoutWindow.reset(bar);
    }
    core.recording.setRecordingsController(recordings);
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
    core.startup.setRecordingsController(recordings);
    core.startup.setUploaderClient(&VMRUploaderClient::shared());
    if (MainWindow* w = controller.mainWindow())
        bar->setMainUploadMenu(w->uploadMenu);
    // A recording completed after a crash shows its recovery over the main window, and its
    // pipeline reports to the window controller as the recording's did.
    recordings->setMainWindow(controller.mainWindow(), &controller);
    // A crash of this run leaves its backtrace for the report offered at the next start (set up
    // once the start has read the stores: a start that fails writes nothing).
    VMRCrashReporter::installCrashHandler();
    // After a crash or a failed stop of an earlier run: the offer to send a report, never sent
    // without the user's yes.
    QTimer::singleShot(0, qApp, [] {
        VMRCrashReporter::doCrashReporting(UserDefaults::standard(), VMRCrashReporter::askWithWindow);
    });
}
