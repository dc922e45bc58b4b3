#pragma once
// The "General" preference pane: the general switches of the application, each a check box on a
// user-defaults key.
//
// Main thread.

#include "GenericPreferencesPaneController2.h"

class GeneralPrefsController : public GenericPreferencesPaneController2 {
public:
    QString paneName() const override;
    QString paneToolTip() const override;

protected:
    QWidget* loadView() override;
};
