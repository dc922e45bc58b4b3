#pragma once
// The hot keys of the running application: the centre with the main window's and the status
// item's menu items, the tap handler on the shared EventCapture (added before any recording
// session), the keystroke caption's filter, the trust monitor, and the menus' keys in every
// window of ours (the tap acts only while other programs have the focus). Made once the main
// window, the record flow and the status item exist; it must go before them. Main thread.

#include "HotKeyTapHandler.h"

#include <memory>

class HotKeyCenter;
class MenuKeyEquivalents;
class MenuBarController;
class UserPresetsController;
class UserPresetsControllerRecordHost;

class MainWindowHotKeys : private HotKeyHost {
public:
    MainWindowHotKeys(UserPresetsController& controller, UserPresetsControllerRecordHost& recording,
                      MenuBarController* statusItem);
    ~MainWindowHotKeys() override;
    MainWindowHotKeys(const MainWindowHotKeys&) = delete;
    MainWindowHotKeys& operator=(const MainWindowHotKeys&) = delete;

    HotKeyCenter& center() { return *center_; }
    HotKeyTapHandler& tapHandler() { return *handler_; }

private:
    // HotKeyHost
    bool recording() override;
    void record() override;
    void pause() override;
    void abort(bool shiftHeld) override;
    void beginRetake() override;
    void toggleCameraEnabled() override;
    bool applicationIsActive() override;
    bool hasPreset() override;
    QVariant presetValue(const QString& key) override;
    void setPresetValue(const QString& key, const QVariant& value) override;
    void showWarning(const QString& text) override;
    void hideWarning() override;
    void setShiftIsBeingHeld(bool held) override;
    void resetEventTap() override;

    UserPresetsController& controller_;
    UserPresetsControllerRecordHost& recording_;
    std::unique_ptr<HotKeyCenter> center_;
    std::shared_ptr<HotKeyTapHandler> handler_;
    std::unique_ptr<MenuKeyEquivalents> keyEquivalents_;
};
