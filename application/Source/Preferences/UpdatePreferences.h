#pragma once
// The "Update" preference pane: automatic update checks, beta versions (with the warning of the
// preferences controller when they are switched on) and a check at once.
//
// Main thread.

#include "GenericPreferencesPaneController2.h"

class UpdatePreferences : public GenericPreferencesPaneController2 {
public:
    QString paneName() const override;
    QString paneToolTip() const override;

protected:
    QWidget* loadView() override;
};
