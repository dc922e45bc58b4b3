#pragma once
// The stored key combinations of the recorder's seven keyboard actions, how a tapped key event
// is matched against them, and the menu items that show them.
//
// Two ways of acting while another program has the focus, chosen by "hotkeysAreGlobal" and the
// trust check (the X server answers for RECORD):
// - global (both yes): the event tap sees every key and HotKeyTapHandler asks is...Event();
//   nothing is grabbed;
// - otherwise the combinations are the menu items' shortcuts (acting while any window of ours is
//   active, through MenuKeyEquivalents), and when "hotkeysAreGlobal" is on without trust, each
//   menu item's combination is also grabbed on the root window, which is the only way left to
//   act system-wide.
// With "hotkeysAreGlobal" off nothing is grabbed: the setting says the keys act only here.
//
// Changes of the stored combinations and of "hotkeysAreGlobal" rebind the menus at once.
// Main thread.

#include "KeyCombo.h"

#include <QObject>
#include <QHash>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class GlobalHotKeys;
class KeyboardLayout;
class QAction;
class UserDefaults;
struct TapEvent;

inline const QString kPrefsStartRecording = QStringLiteral("shortcutStartRecording");
inline const QString kPrefsStopRecording = QStringLiteral("shortcutStopRecording");
inline const QString kPrefsPauseResume = QStringLiteral("shortcutPauseResume");
inline const QString kPrefsRetakeRecording = QStringLiteral("shortcutRetakeRecording");
inline const QString kPrefsAbortRecording = QStringLiteral("shortcutAbortRecording");
inline const QString kPrefsToggleCamera = QStringLiteral("shortcutToggleCamera");
inline const QString kPrefsPushToTalk = QStringLiteral("shortcutPushToTalk");
inline const QString kHotkeysAreGlobal = QStringLiteral("hotkeysAreGlobal");

class HotKeyCenter : public QObject {
    Q_OBJECT
public:
    enum class MenuItem { Record, Stop, Pause, Abort, Camera, StatusStart, StatusStop, StatusPause, StatusAbort, StatusCamera };

    explicit HotKeyCenter(UserDefaults& defaults, QObject* parent = nullptr);
    ~HotKeyCenter() override;

    // ---- what the centre works with (all optional)
    // A missing item is skipped.
    void setMenuItem(MenuItem which, QAction* item);
    QAction* menuItem(MenuItem which) const;
    // Whether the process may tap input; default TrustController::isTrusted.
    void setTrustCheck(std::function<bool()> trusted) { trusted_ = std::move(trusted); }
    // Whether the recording is paused (the pause items then read "Resume").
    void setPausedCheck(std::function<bool()> paused) { paused_ = std::move(paused); }
    // The layout that turns key codes into characters; unset: the server's, read again at each
    // rebind (so a layout switched meanwhile is followed).
    void setKeyboardLayout(std::shared_ptr<const KeyboardLayout> layout);
    // Whether the preferences window shows (no abort or retake then; the Shortcuts pane records
    // keys); unset: it never does.
    void setPreferencesShowing(std::function<bool()> showing) { preferencesShowing_ = std::move(showing); }
    bool isShowingPreferences() const { return preferencesShowing_ && preferencesShowing_(); }

    // ---- the combinations
    static KeyCombo getComboFor(UserDefaults& defaults, const QString& baseKey);
    KeyCombo getComboFor(const QString& baseKey) const { return getComboFor(defaults_, baseKey); }
    // The event holds every modifier of the base key's combination (others may be held too) and
    // its key is the one at the combination's place on the current layout.
    bool eventMatches(const TapEvent& event, const QString& baseKey) const;
    bool isStartEvent(const TapEvent& e) const { return eventMatches(e, kPrefsStartRecording); }
    bool isStopEvent(const TapEvent& e) const { return eventMatches(e, kPrefsStopRecording); }
    bool isPauseResumeEvent(const TapEvent& e) const { return eventMatches(e, kPrefsPauseResume); }
    bool isRetakeEvent(const TapEvent& e) const { return eventMatches(e, kPrefsRetakeRecording); }
    bool isAbortEvent(const TapEvent& e) const { return eventMatches(e, kPrefsAbortRecording); }
    // Whether the user holds Shift beyond the key's stored combination (Qt modifier bits held):
    // a Shift that the combination itself holds, pressed with the rest of it, is not added.
    bool shiftAddedTo(const QString& baseKey, int heldQtModifiers) const;
    bool isToggleCameraEvent(const TapEvent& e) const { return eventMatches(e, kPrefsToggleCamera); }
    bool isPushToTalk(const TapEvent& e) const { return eventMatches(e, kPrefsPushToTalk); }
    // The character the combination's key types on the current layout; empty when none.
    QString convertVirtualIntoString(const KeyCombo& combo) const;

    // ---- the two ways
    bool useGlobalHotkeys() const;
    // Puts the stored combinations on the menu items and, where they act system-wide through
    // grabs, grabs them; titles the pause items.
    void rebindMenuShortcuts();
    void setupMenu(QAction* item, const QString& baseKey);
    void registerEventHandlerFor(QAction* item, const KeyCombo& combo);
    void unregisterEventHandlerFor(QAction* item);
    // Releases every grabbed combination.
    void unregsiterCarbonEventHandlers();
    void hotkeysAreGlobalChanged();
    // Combinations grabbed on the root window now.
    int systemHotKeyCount() const;

private:
    std::shared_ptr<const KeyboardLayout> layout() const;
    void scheduleRebind();

    UserDefaults& defaults_;
    QPointer<QAction> items_[10];
    std::function<bool()> trusted_;
    std::function<bool()> paused_;
    std::function<bool()> preferencesShowing_;
    std::shared_ptr<const KeyboardLayout> fixedLayout_;
    mutable std::shared_ptr<const KeyboardLayout> serverLayout_;
    std::unique_ptr<GlobalHotKeys> grabs_;
    QHash<QAction*, int> hotkeys_; // item -> its grab
    QList<quint64> observers_;
    bool rebindScheduled_ = false;
};
