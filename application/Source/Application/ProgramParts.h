#pragma once
// The running program's parts, in the order they are made, with the step that connects each
// area right after the parts it joins. A member's initializer runs once those above it are made,
// so this file reads top to bottom as the start does, and the parts go in the reverse order.
//
// Two stages: ProgramCore ends with the offer of the scripting interface, which may find that
// another start of the program has taken the bus name meanwhile; only the start that runs goes
// on to make ProgramWatch. Main thread.

#include "DoneBarView.h"
#include "GlimtraAppDelegate.h"
#include "GraphicsTestController.h"
#include "LinkController.h"
#include "MainWindowHotKeys.h"
#include "MainWindowStatusHost.h"
#include "MainWindowStressTestHost.h"
#include "MenuBarController.h"
#include "PerformanceMonitor.h"
#include "PreferencesController.h"
#include "RecordingsMenu.h"
#include "SoftwareUpdateController.h"
#include "Startup.h"
#include "StressTestController.h"
#include "TimeController.h"
#include "UploadController.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "UserPresetsControllerRecordHost.h"

#include <QScopeGuard>

#include <functional>
#include <memory>

// What a connecting step leaves behind: nothing but its place in the order.
struct Connected {};

// The main window with its start-up, the preferences, updates and help, and the record flow.
struct ProgramCore {
    explicit ProgramCore(UserPresetsController::SessionFactory factory);
    ProgramCore(const ProgramCore&) = delete;
    ProgramCore& operator=(const ProgramCore&) = delete;

    const UserPresetsController::SessionFactory sessionFactory;
    GlimtraAppDelegate delegate;
    // An earlier run that ended without putting the user's sound output back.
    Connected soundOutputRepaired = repairSoundOutput();
    Startup startup{&delegate};
    Connected lifecycleSet = setLifecycle();
    UserPresetsController controller{&delegate, &startup};
    Connected mainWindowMade = makeMainWindow();
    // The preferences window, the settings changes it passes on, the update check and the help menu.
    PreferencesController preferences;
    Connected preferencesConnected = connectPreferences();
    VMRUpdateController updates{UserDefaults::standard()};
    Connected updatesConnected = connectUpdates();
    HelpController help{UserDefaults::standard()};
    Connected mainMenusConnected = connectMainMenus();
    // Record, stop, pause, abort and retake, also from scripts over the session bus.
    UserPresetsControllerRecordHost recording{controller};
    // False when another start took the bus name in the meantime.
    bool scriptingOffered = offerScripting();

private:
    Connected repairSoundOutput();
    Connected setLifecycle();
    Connected makeMainWindow();
    Connected connectPreferences();
    Connected connectUpdates();
    Connected connectMainMenus();
    bool offerScripting();
};

// What the user watches while recording, the hot keys, the benchmark and stress tests, and, once
// the start has read the stores, the recordings bar and its publishing.
struct ProgramWatch {
    explicit ProgramWatch(ProgramCore& core);
    ProgramWatch(const ProgramWatch&) = delete;
    ProgramWatch& operator=(const ProgramWatch&) = delete;

    // The rest of the start, once the event loop runs: the delegate's launch, then the parts
    // that need the stores read.
    void finishLaunching();

    ProgramCore& core;
    // The status item ("showStatusInMenuBar"), the timer window ("timerPanelVisible") and the
    // performance window ("showPerformancePanel"), each following its own setting; the View
    // menu flips the last two.
    MainWindowStatusHost statusHost{&core.controller, &core.recording};
    Connected statusAbortConnected = connectStatusAbort();
    MenuBarController statusItem{&statusHost};
    // The stored key combinations on the menus, and acting while other programs have the focus.
    MainWindowHotKeys hotKeys{core.controller, core.recording, &statusItem};
    Connected hotKeysConnected = connectHotKeys();
    QScopeGuard<std::function<void()>> forgetHotKeys{std::function<void()>([this] { core.preferences.setHotKeyRebinding({}); })};
    TimeController timerWindow{&statusHost};
    PerformanceMonitor performanceMonitor{&statusHost};
    Connected performanceConnected = connectPerformanceMonitor();
    // The graphics benchmark and, with the "killMenu" setting, the stress tests (Debug menu).
    GraphicsTestController graphicsTest{&core.controller};
    MainWindowStressTestHost stressHost{core.controller, core.recording.flow()};
    StressTestController stressTest{stressHost};
    Connected debugMenuConnected = connectDebugMenu();
    Connected recordingServicesInstalled = installRecordingServices();
    // Made by finishLaunching.
    std::unique_ptr<DoneBarView> barWithoutWindow;
    std::unique_ptr<UploadController> uploads;
    std::unique_ptr<RecordingsMenuTarget> recordingsMenu;

private:
    Connected connectStatusAbort();
    Connected connectHotKeys();
    Connected connectPerformanceMonitor();
    Connected connectDebugMenu();
    Connected installRecordingServices();
};
