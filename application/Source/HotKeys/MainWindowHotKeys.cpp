/*
 * Connects the hot key classes to the running application. The constructor gives the main window's
 * and status item's actions to HotKeyCenter, adds the tap handler to the shared EventCapture,
 * installs two callbacks in the controllers, then binds the shortcuts and starts the access
 * monitor. After that, the handler's decisions come back through the HotKeyHost methods, which
 * forward to the record flow, the current preset, the preview or the event tap. The destructor
 * takes the observer and the callbacks out again, since they refer to this object.
 */
#include "MainWindowHotKeys.h"

#include "HotKeyCenter.h"
#include "MainWindow.h"
#include "MainWindowRecordFlow.h"
#include "MenuBarController.h"
#include "MenuKeyEquivalents.h"
#include "Preset.h"
#include "PreviewView.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "UserPresetsControllerRecordHost.h"
#include "VMRToolbarButtonCell.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>

MainWindowHotKeys::MainWindowHotKeys(UserPresetsController& controller, UserPresetsControllerRecordHost& recording,
                                     MenuBarController* statusItem)
    : controller_(controller), recording_(recording), center_(std::make_unique<HotKeyCenter>(UserDefaults::standard())),
      keyEquivalents_(std::make_unique<MenuKeyEquivalents>())
{
    using Item = HotKeyCenter::MenuItem;
    // Without a main window its five items stay unset, and the centre skips them when it binds.
    if (MainWindow* w = controller_.mainWindow()) {
        keyEquivalents_->addMenus(w->menuBar());
        center_->setMenuItem(Item::Record, w->recordAction);
        center_->setMenuItem(Item::Stop, w->stopAction);
        center_->setMenuItem(Item::Pause, w->pauseAction);
        center_->setMenuItem(Item::Abort, w->abortAction);
        center_->setMenuItem(Item::Camera, w->cameraAction);
        // Its shortcut is the abort key: the question is skipped only for a Shift added to a click.
        QObject::connect(w->abortAction, &QAction::triggered, center_.get(), [this] {
            recording_.flow().abort(center_->shiftAddedTo(kPrefsAbortRecording, int(QGuiApplication::keyboardModifiers())));
        });
        // The centre is the context object of these connections, so they end with it and cannot
        // call into this object afterwards.
        QObject::connect(w->cameraAction, &QAction::triggered, center_.get(), [this] { toggleCameraEnabled(); });
        // An alert of ours with the focus takes no menu shortcut; these act there all the same.
        keyEquivalents_->serveInAlerts({w->recordAction, w->stopAction, w->pauseAction, w->abortAction, w->cameraAction});
        // After the toolbar's own toggle of the preset: a caption switched on without access asks for it.
        QObject::connect(w->keyboardButton, &QToolButton::clicked, center_.get(), [this] { handler_->keyboardButtonPressed(); });
    }
    if (statusItem) {
        keyEquivalents_->addMenus(statusItem->menu());
        center_->setMenuItem(Item::StatusStart, statusItem->startMenuItem());
        center_->setMenuItem(Item::StatusStop, statusItem->stopMenuItem());
        center_->setMenuItem(Item::StatusAbort, statusItem->abortMenuItem());
    }
    center_->setPausedCheck([this] { return controller_.paused(); });

    // HotKeyHost is a private base, so the conversion is allowed only inside this class.
    // make_shared builds the handler elsewhere and could not convert *this itself, so it gets a
    // reference that is already converted.
    HotKeyHost& host = *this;
    handler_ = std::make_shared<HotKeyTapHandler>(*center_, host, UserDefaults::standard());
    EventCapture::defaultEventCapture().addObserver(handler_);
    controller_.setIgnoredKeys([this](const TapEvent* e) { return handler_->shouldIgnoreEvent(e); });
    recording_.setRebindMenuShortcuts([this] { center_->rebindMenuShortcuts(); });
    // Comes after the items and the paused check are set, because setting them binds nothing and
    // the pause title depends on that check.
    center_->rebindMenuShortcuts();
    handler_->monitorAssistiveEnablement();
}

MainWindowHotKeys::~MainWindowHotKeys()
{
    // The timer and the capture go first, so that no tick or event reaches the host methods during
    // the teardown. The callbacks cleared below capture this and would otherwise dangle in
    // controllers that live longer.
    handler_->cancelAssistiveMonitor();
    EventCapture::defaultEventCapture().removeObserver(handler_.get());
    controller_.setIgnoredKeys({});
    recording_.setRebindMenuShortcuts({});
}

bool MainWindowHotKeys::recording() { return recording_.flow().recording(); }
void MainWindowHotKeys::record() { recording_.flow().record(); }
void MainWindowHotKeys::pause() { recording_.flow().pause(); }
void MainWindowHotKeys::abort(bool shiftHeld) { recording_.flow().abort(shiftHeld); }
void MainWindowHotKeys::beginRetake() { recording_.flow().beginRetake(); }

// Serves both the menu action and the tapped key, so the toolbar buttons are refreshed whichever
// way the camera was toggled.
void MainWindowHotKeys::toggleCameraEnabled()
{
    controller_.toggleCameraEnabled();
    controller_.setLightsOnToolbarButtons();
}

// Qt returns null here when no window of this application has the focus, which is the state in
// which the tap handler acts on the global keys.
bool MainWindowHotKeys::applicationIsActive() { return QApplication::activeWindow() != nullptr; }
bool MainWindowHotKeys::hasPreset() { return controller_.currentPreset() != nullptr; }

QVariant MainWindowHotKeys::presetValue(const QString& key)
{
    Preset* p = controller_.currentPreset();
    // Without a preset the value is an invalid QVariant. The handler's toBool() then gives false
    // and isValid() fails, so no setting counts as on.
    return p ? p->valueForKey(key) : QVariant();
}

void MainWindowHotKeys::setPresetValue(const QString& key, const QVariant& value)
{
    // Without a preset the value is dropped; with one, the toolbar buttons are refreshed after the
    // write so that they show the new value.
    if (Preset* p = controller_.currentPreset()) {
        p->setValueForKey(key, value);
        controller_.setLightsOnToolbarButtons();
    }
}

void MainWindowHotKeys::showWarning(const QString& text)
{
    // The preview may be absent, and the warning is then dropped, not kept for later.
    if (PreviewView* v = controller_.previewView())
        v->showWarning(text);
}

void MainWindowHotKeys::hideWarning()
{
    if (PreviewView* v = controller_.previewView())
        v->hideWarning();
}

void MainWindowHotKeys::setShiftIsBeingHeld(bool held)
{
    if (PreviewView* v = controller_.previewView())
        v->setShiftIsBeingHeld(held);
}

void MainWindowHotKeys::resetEventTap() { EventCapture::defaultEventCapture().resetEventTap(); }
