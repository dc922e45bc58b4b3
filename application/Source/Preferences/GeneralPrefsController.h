#pragma once
// The "General" preference pane: the general switches of the application, each a check box on a
// user-defaults key, and the taskbar ("Dock") icon, whose change takes effect at the next start:
// a warning says so while the setting differs from the one this run started with.
//
// Main thread.

#include "GenericPreferencesPaneController2.h"

class GeneralPrefsController : public GenericPreferencesPaneController2 {
public:
    GeneralPrefsController();

    QString paneName() const override;
    QString paneToolTip() const override;

    // After "showIconInDock" changed: the configuration follows it, and the warning is told.
    void setShowItemInDock();
    bool showWarningIcon() const;
    void setShowWarningIcon(bool) {}
    bool showInDockOnLoad() const { return showInDockOnLoad_; }

    QVariant valueForKey(const QString& key) const override;

protected:
    QWidget* loadView() override;

private:
    bool showInDockOnLoad_;
};
