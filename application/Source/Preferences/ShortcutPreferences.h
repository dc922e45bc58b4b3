#pragma once
// The "Shortcuts" preference pane: one recorder per recording action. A recorded combination is
// stored at once as two integer user defaults, "<action>Flags" and "<action>ComboCode", which the
// hot keys read; no combination is refused, also one that another shortcut already uses.
//
// Main thread.

#include "GenericPreferencesPaneController2.h"
#include "KeyComboRecorder.h"

#include <QHash>
#include <QPointer>

class UserDefaults;

class ShortcutPreferences : public GenericPreferencesPaneController2 {
public:
    // The actions' names, in the pane's order.
    static const QStringList& shortcutNames();

    QString paneName() const override;
    QString paneToolTip() const override;

    static QString flagPathForKey(const QString& name) { return name + QStringLiteral("Flags"); }
    static QString codePathForKey(const QString& name) { return name + QStringLiteral("ComboCode"); }
    // Missing keys give 0.
    static KeyCombo createComboFrom(const UserDefaults& defaults, const QString& name);
    void writeKeyComboNamed(const QString& name, const KeyCombo& combo);
    bool isKeyComboTaken(const KeyCombo&) const { return false; }

    // The recorder of an action, once the view is loaded.
    KeyComboRecorder* recorder(const QString& name) const { return recorders_.value(name).data(); }
    void awakeFromNib();

protected:
    QWidget* loadView() override;

private:
    QHash<QString, QPointer<KeyComboRecorder>> recorders_;
};
