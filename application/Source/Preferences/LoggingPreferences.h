#pragma once
// The "Support" preference pane: diagnostic logging, the sound statistics window and the
// start-up switch for outside codec components, whose change takes effect at the next start (a
// warning says so while it differs from the value this run started with).
//
// Main thread.

#include "GenericPreferencesPaneController2.h"

class LoggingPreferences : public GenericPreferencesPaneController2 {
public:
    LoggingPreferences();

    QString paneName() const override;
    QString paneToolTip() const override;

    // "Hide sound graph..." while the controller's sound statistics window shows.
    QString soundGraphButtonText() const;
    void toggleSoundStatistics();
    // After "unregisterPerianComponents" changed.
    void setUnregisterPerian();
    bool showWarningIcon() const;
    void setShowWarningIcon(bool) {}

    QVariant valueForKey(const QString& key) const override;

protected:
    QWidget* loadView() override;

private:
    bool unregisterPerian_;
};
