#pragma once
// The mouse settings pane: which click animation the preset plays for left and right clicks,
// and whether clicks make a sound, out of the click animations the application ships
// (ClickAnimations). Main thread.

#include "ClickAnimations.h"
#include "VMRNSViewController.h"

#include <QVariantList>
#include <QVariantMap>

class PresetBindings;
class QComboBox;

class MouseSettingsController : public VMRNSViewController {
    Q_OBJECT
public:
    explicit MouseSettingsController(QObject* parent = nullptr);

    // The click animations the pane offers (see ClickAnimations).
    static QVariantList patches() { return ClickAnimations::patches(); }
    static QVariantList patchesIn(const QString& folder) { return ClickAnimations::patchesIn(folder); }
    static QVariantMap createPatchInfoFor(const QString& path) { return ClickAnimations::createPatchInfoFor(path); }
    static QString patchFor(const QString& name) { return ClickAnimations::patchFor(name); }

    QVariantList availablePatches() const { return patches(); }
    void setAvailablePatches(const QVariantList&) {}

    QComboBox* leftClickPopUp() const { return leftClick_; }
    QComboBox* rightClickPopUp() const { return rightClick_; }

protected:
    QWidget* loadView() override;

private:
    PresetBindings* bindings_;
    QComboBox* leftClick_ = nullptr;
    QComboBox* rightClick_ = nullptr;
};
