#pragma once
// The "Displays" preference pane: the graphics cards that drive the displays, refreshed when the
// display list changes, and the single-screen snapping switch, which only the damage-driven
// grabber leaves to the user.
//
// Main thread.

#include "GenericPreferencesPaneController2.h"
#include "NotificationCenter.h"

class DisplayPreferences : public GenericPreferencesPaneController2 {
public:
    DisplayPreferences();
    ~DisplayPreferences() override;

    QString paneName() const override;
    QString paneToolTip() const override;

    QList<QVariantMap> displays() const;
    void refreshDisplays();
    // After a display setting changed: the cached graphics information is read again.
    void displayChanged();
    bool userAllowedToChangeSnapOption() const;

    QVariant valueForKey(const QString& key) const override;

protected:
    QWidget* loadView() override;

private:
    NotificationCenter::Token displayObserver_{};
};
