#pragma once
// Whether this process may watch the session's input (the stand-in for accessibility trust:
// the X server offers the RECORD extension), and the alert that asks the user to enable it.
// Main thread (the alert is modal).

#include <QString>

#include <functional>

class TrustController {
public:
    // Shows the alert; answers true when the default button was chosen. Replaceable for tests.
    using AlertPresenter = std::function<bool(const QString& title, const QString& message,
                                              const QString& defaultButton, const QString& alternateButton)>;
    // Opens the desktop's accessibility settings; answers whether something was started.
    using PreferencesOpener = std::function<bool()>;

    TrustController();

    static bool isTrusted();
    // 2 after the user chose "Open System Preferences" (the settings are opened), else 1.
    int askUserToEnableAccessForAssistiveDevices();
    bool openPreferences();

    void setAlertPresenter(AlertPresenter presenter) { presenter_ = std::move(presenter); }
    void setPreferencesOpener(PreferencesOpener opener) { opener_ = std::move(opener); }

private:
    AlertPresenter presenter_;
    PreferencesOpener opener_;
};
