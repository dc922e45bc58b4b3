#pragma once
// The main window's share of the event tap: it turns tapped key presses into recording actions
// (abort and retake are consumed, so no later observer such as the keystroke caption sees
// them), tells the capture session which keys the caption must hide, and watches once a second
// whether the process may still tap input, warning, asking and re-creating the tap when that
// changes.
//
// It is added to EventCapture before the capture sessions, so that what it consumes never
// reaches them. Main thread (the tap delivers there).

#include "EventCapture.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class HotKeyCenter;
class QTimer;
class TrustController;
class UserDefaults;

// What the actions reach: the record flow, the preset, the preview and the event tap.
class HotKeyHost {
public:
    virtual ~HotKeyHost() = default;
    virtual bool recording() = 0;
    // Starts a recording, or stops the running one.
    virtual void record() = 0;
    virtual void pause() = 0;
    // Asks first (unless Shift is held with the key), then discards the running recording.
    virtual void abort(bool shiftHeld) = 0;
    virtual void beginRetake() = 0;
    virtual void toggleCameraEnabled() = 0;
    // One of this program's windows has the focus (the main menu's shortcuts serve then, in
    // whichever window it is).
    virtual bool applicationIsActive() = 0;
    // The current preset's values; hasPreset() false: there is none.
    virtual bool hasPreset() = 0;
    virtual QVariant presetValue(const QString& key) = 0;
    virtual void setPresetValue(const QString& key, const QVariant& value) = 0;
    // The preview's warning layer and its selection's aspect lock.
    virtual void showWarning(const QString& text) { (void)text; }
    virtual void hideWarning() {}
    virtual void setShiftIsBeingHeld(bool held) { (void)held; }
    // Re-creates the shared event tap.
    virtual void resetEventTap() = 0;
};

class HotKeyTapHandler : public QObject, public EventCaptureObserver {
    Q_OBJECT
public:
    // Neither is owned; both outlive the handler.
    HotKeyTapHandler(HotKeyCenter& center, HotKeyHost& host, UserDefaults& defaults, QObject* parent = nullptr);
    ~HotKeyTapHandler() override;

    const TapEvent* eventTapController(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType) override;
    // Keys the keystroke caption must not show: the camera, stop and pause hot keys.
    bool shouldIgnoreEvent(const TapEvent* event) const;

    TrustController& trustController() { return *trustController_; }
    // Whether the process may tap input; default the trust controller's answer.
    void setTrustCheck(std::function<bool()> trusted) { trusted_ = std::move(trusted); }
    bool isTrusted() const { return trusted_(); }

    void monitorAssistiveEnablement();
    void cancelAssistiveMonitor();
    bool monitoring() const { return assistiveMonitor_ != nullptr; }
    // One tick of the monitor.
    void turnOnKeyboardIfTrusted();
    void prompToEnableAssistive();
    // The toolbar's keyboard toggle, after it flipped the preset's value: switched on without
    // access, the caption goes off again and the user is asked; the monitor switches it on
    // once access arrives.
    void keyboardButtonPressed();

private:
    HotKeyCenter& center_;
    HotKeyHost& host_;
    UserDefaults& defaults_;
    std::unique_ptr<TrustController> trustController_;
    std::function<bool()> trusted_;
    QTimer* assistiveMonitor_ = nullptr;
    bool lastState_ = true;
    bool turnOnIfAssistDetectedDuringMonitoring_ = false;
};
