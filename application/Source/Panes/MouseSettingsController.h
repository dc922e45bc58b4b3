#pragma once
// The mouse settings pane: which click animation the preset plays for left and right clicks,
// and whether clicks make a sound. The animations are the click compositions shipped as "qtz"
// files in the application's resource folder; the capture session maps the preset's animation
// names to their files with patchFor(). Main thread; the patch list is built once per process
// and never changed afterwards.

#include "VMRNSViewController.h"

#include <QVariantList>
#include <QVariantMap>

class PresetBindings;
class QComboBox;

class MouseSettingsController : public VMRNSViewController {
    Q_OBJECT
public:
    explicit MouseSettingsController(QObject* parent = nullptr);

    // {"name": display name, "path": composition file} for every "qtz" file of the resource
    // folder, sorted case-insensitively by path; built on the first call.
    static QVariantList patches();
    // The same list for the "qtz" files of one folder.
    static QVariantList patchesIn(const QString& folder);
    // {"name": the file name without extension, capitalised word by word, "path": path}.
    static QVariantMap createPatchInfoFor(const QString& path);
    // The path of the first patch with exactly that name, else a null string.
    static QString patchFor(const QString& name);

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
