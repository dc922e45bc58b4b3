/*
 * Handles tapped events and watches for changes in input access. For each event it passes on the
 * Shift state, then tests key presses against the combinations in HotKeyCenter and calls the host
 * for the one that matches. Abort and retake are tested first, without regard to the global
 * setting, and return null; the other actions need global hot keys and another program in front,
 * and let the event through. Separately, a timer compares the trust state with the last one seen,
 * and on a change it updates the preset, the warning, the tap and the menu shortcuts.
 */
#include "HotKeyTapHandler.h"

#include "GlobalHotKeys.h"
#include "HotKeyCenter.h"
#include "Log.h"
#include "TrustController.h"
#include "UserDefaults.h"
#include "AlertPresenter.h"
#include "LocalizedText.h"

#include <QAction>
#include <QCoreApplication>
#include <QTimer>

namespace {


const QString kShowKeyboard = QStringLiteral("showKeyboardInRecording");
const QString kHideWarning = QStringLiteral("hideAssistiveDevicesWarning");
const QString kNeverAsk = QStringLiteral("neverWantToSeeAssistiveQuestionAgain");

} // namespace

HotKeyTapHandler::HotKeyTapHandler(HotKeyCenter& center, HotKeyHost& host, UserDefaults& defaults, QObject* parent)
    : QObject(parent), center_(center), host_(host), defaults_(defaults), trustController_(std::make_unique<TrustController>()),
      trusted_(TrustController::isTrusted)
{
}

HotKeyTapHandler::~HotKeyTapHandler() { cancelAssistiveMonitor(); }

const TapEvent* HotKeyTapHandler::eventTapController(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType)
{
    (void)tap;
    if (!event)
        return event;
    // Comes before the test for KeyDown, so that events of other types update the Shift state as
    // well.
    host_.setShiftIsBeingHeld((event->flags & kEventFlagShift) != 0);
    if (eventType != uint32_t(TapEventType::KeyDown))
        return event;
    if (!center_.isShowingPreferences()) {
        if (center_.isAbortEvent(*event)) {
            // Here the abort menu item's own shortcut answers the same press: one question, not two.
            QAction* item = center_.menuItem(HotKeyCenter::MenuItem::Abort);
            // An item that is disabled or has no shortcut cannot answer the press, so the handler
            // then calls abort itself even while this program is active.
            const bool menuServes = host_.applicationIsActive() && item && item->isEnabled() && !item->shortcut().isEmpty();
            // The combination's own Shift asks; only a Shift the user adds skips the question.
            if (!menuServes)
                host_.abort(center_.shiftAddedTo(kPrefsAbortRecording, HotKeyFlags::qtModifiers(HotKeyFlags::fromTapFlags(event->flags))));
            // Consumed even when the menu item serves the press and nothing was called here.
            return nullptr;
        }
        if (center_.isRetakeEvent(*event)) {
            host_.beginRetake();
            return nullptr;
        }
    }
    // Here the menus' own shortcuts serve, or the keys act only here.
    if (!center_.useGlobalHotkeys() || host_.applicationIsActive())
        return event;
    // record() toggles, so the state is checked first: the stop key must not start a recording,
    // nor the start key end one.
    if (center_.isStopEvent(*event)) {
        if (host_.recording())
            host_.record();
    } else if (center_.isStartEvent(*event)) {
        if (!host_.recording())
            host_.record();
    } else if (center_.isToggleCameraEvent(*event)) {
        host_.toggleCameraEnabled();
    } else if (center_.isPauseResumeEvent(*event)) {
        host_.pause();
    } else if (center_.isPushToTalk(*event)) {
        VMR_LOG_VERBOSE(Application, "Do something about push to talk");
    }
    // The event goes on even when an action ran. The caption leaves out the camera, stop and pause
    // keys by asking shouldIgnoreEvent().
    return event;
}

bool HotKeyTapHandler::shouldIgnoreEvent(const TapEvent* event) const
{
    return event
        && (center_.isToggleCameraEvent(*event) || center_.isStopEvent(*event) || center_.isPauseResumeEvent(*event));
}

void HotKeyTapHandler::monitorAssistiveEnablement()
{
    // Calling this again replaces the timer, so two never tick side by side.
    cancelAssistiveMonitor();
    assistiveMonitor_ = new QTimer(this);
    connect(assistiveMonitor_, &QTimer::timeout, this, [this] { turnOnKeyboardIfTrusted(); });
    assistiveMonitor_->start(1000);
}

void HotKeyTapHandler::cancelAssistiveMonitor()
{
    delete assistiveMonitor_;
    assistiveMonitor_ = nullptr;
}

void HotKeyTapHandler::turnOnKeyboardIfTrusted()
{
    const bool trusted = isTrusted();
    // Only a change of state acts. lastState_ starts as true, so a first tick with access does
    // nothing, while a first tick without it, given a preset, goes through the warning and the
    // question.
    if (host_.hasPreset() && trusted != lastState_) {
        if (trusted) {
            // The caption comes back only if it was switched off for lack of access, here or in
            // keyboardButtonPressed(). A user who had it off keeps it off.
            if (turnOnIfAssistDetectedDuringMonitoring_)
                host_.setPresetValue(kShowKeyboard, true);
            turnOnIfAssistDetectedDuringMonitoring_ = false;
            host_.hideWarning();
        } else if (defaults_.boolForKey(kHideWarning)) {
            host_.hideWarning();
        } else {
            bool needsAccess = false;
            for (const char* key : {"leftClickAnimation", "rightClickAnimation", "showKeyboardInRecording"})
                needsAccess = needsAccess || host_.presetValue(QString::fromLatin1(key)).isValid();
            if (needsAccess)
                host_.showWarning(text("Please enable access for assistive devices in Universal Access"));
            // Remembers that the caption was on before switching it off, so that the trusted
            // branch can restore it.
            if (host_.presetValue(kShowKeyboard).toBool()) {
                host_.setPresetValue(kShowKeyboard, false);
                turnOnIfAssistDetectedDuringMonitoring_ = true;
            }
            prompToEnableAssistive();
        }
        // The tap is made anew under the changed access. The rebind follows because trust also
        // decides whether the centre grabs combinations.
        host_.resetEventTap();
        center_.rebindMenuShortcuts();
    }
    lastState_ = trusted;
}

void HotKeyTapHandler::prompToEnableAssistive()
{
    if (defaults_.boolForKey(kNeverAsk))
        return;
    AlertRequest question;
    question.messageText = text("Accessibility disabled");
    question.informativeText =
        text("Access for assistive devices is required for a number of features.  Would you like to open Preferences so "
             "that you can enable it?\n\nIf you leave it disabled the following features won't work: mouse click "
             "animations, showing keys pressed in your video and keyboard shortcuts.");
    question.buttons = {text("Open Preferences"), text("Cancel")};
    question.suppressionTitle = text("Don't ask me this again (only applied if you press Cancel)");
    // Button 0 is "Open Preferences". The suppression box is looked at only for another answer, so
    // ticking it and opening the preferences does not silence later questions.
    const AlertResponse answer = AlertPresenter::current().runModal(question);
    if (answer.button == 0)
        trustController_->openPreferences();
    else if (answer.suppressed)
        defaults_.setBool(kNeverAsk, true);
}

void HotKeyTapHandler::keyboardButtonPressed()
{
    // Switched off, or on with access: nothing to ask.
    if (!host_.presetValue(kShowKeyboard).toBool() || isTrusted())
        return;
    // This flag carries the user's wish past the switch-off below; the monitor reads it when
    // access arrives.
    turnOnIfAssistDetectedDuringMonitoring_ = true;
    trustController_->askUserToEnableAccessForAssistiveDevices();
    host_.setPresetValue(kShowKeyboard, false);
}
