/*
 * Asks the user to enable input watching and opens the desktop's accessibility settings on
 * request. The alert and the opener are held as replaceable functions, filled with the Qt versions
 * at construction, so the decision logic runs unchanged with either swapped out. The trust test
 * itself is left to EventTap and is not consulted before the alert is shown.
 */
#include "TrustController.h"

#include "EventTap.h"
#include "VMRAlert.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

namespace {

QString localized(const char* english) { return QCoreApplication::translate("Localizable", english); }

bool showAlert(const QString& title, const QString& message, const QString& defaultButton, const QString& alternateButton)
{
    QMessageBox box(VMRAlert::parentForAlerts());
    box.setIcon(QMessageBox::Warning);
    box.setText(title);
    box.setInformativeText(message);
    QPushButton* open = box.addButton(defaultButton, QMessageBox::AcceptRole);
    // The only reject-role button, so Qt also takes Escape or closing the box as this answer, and
    // the function returns false.
    box.addButton(alternateButton, QMessageBox::RejectRole);
    box.setDefaultButton(open);
    box.exec();
    return box.clickedButton() == open;
}

// The accessibility panel of the common desktops' settings programs.
bool openAccessibilitySettings()
{
    const struct {
        const char* program;
        const char* argument;
    } candidates[] = {
        {"gnome-control-center", "universal-access"},
        {"systemsettings", "kcm_access"},
        {"xfce4-accessibility-settings", nullptr},
    };
    // Tried in order; a program that is not installed or fails to start gives way to the next, and
    // false means none started.
    for (const auto& c : candidates) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(c.program));
        if (path.isEmpty())
            continue;
        QStringList args;
        if (c.argument)
            args << QString::fromLatin1(c.argument);
        if (QProcess::startDetached(path, args))
            return true;
    }
    return false;
}

} // namespace

TrustController::TrustController() : presenter_(showAlert), opener_(openAccessibilitySettings) {}

bool TrustController::isTrusted() { return EventTap::isTrusted(); }

int TrustController::askUserToEnableAccessForAssistiveDevices()
{
    const bool open = presenter_(
        localized("Enable Access for Assistive Devices."),
        localized("To continue, please enable access for assistive devices in the Universal Access pane in System Preferences."),
        localized("Open System Preferences"), localized("Cancel"));
    if (open) {
        openPreferences();
        // Reports the user's choice, even when no settings program could be started.
        return 2;
    }
    return 1;
}

bool TrustController::openPreferences() { return opener_ ? opener_() : false; }
