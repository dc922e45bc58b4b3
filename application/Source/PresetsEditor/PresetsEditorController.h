#pragma once
// The presets editor: a window listing every preset of the presets store, where the user adds,
// duplicates and removes presets (a removal can be undone), picks the main window's preset and
// saves or discards changes. It also owns the save-changes question: the main window asks it
// before quitting (the controller installs itself as the main window's presets-editor hook) and
// the table asks it before the selection leaves a changed preset.
//
// The main window makes one on first use and calls openPresetsEditor(). It works on the main
// window's presets context.
//
// Main thread.

#include "NotificationCenter.h"
#include "PresetsArrayController.h"
#include "SelectorTarget.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

class ObjectContext;
class Preset;
class PresetsTableModel;
class QTableView;
class QWidget;
class UserPresetsController;

class PresetsEditorController : public QObject, public SelectorTarget {
public:
    explicit PresetsEditorController(UserPresetsController* userController, QObject* parent = nullptr);
    ~PresetsEditorController() override;

    static QString windowFrameAutosaveName() { return QStringLiteral("Settings"); }

    UserPresetsController* userController() const { return userController_; }
    bool recording() const { return recording_; }
    void recordingModeChanged(const Notification& notification);
    QString newPresetName() const { return newPresetName_; }
    void setNewPresetName(const QString& name) { newPresetName_ = name; }

    // ---- window
    bool isWindowLoaded() const { return window_ != nullptr; }
    // Loads the window on first use.
    QWidget* window();
    QTableView* tableView() const { return tableView_; }
    PresetsArrayController& localPresetsController() { return local_; }
    void awakeFromNib();
    void openPresetsEditor();
    void showWindowAsSheet() { openPresetsEditor(); }
    void saveAs() { openPresetsEditor(); }
    void okSheet();
    void cancelSheet();
    // A key pressed in the window (a Qt key code): Escape closes it as Cancel does; other keys,
    // Space among them (it starts editing or toggles in the table), are left alone. True when
    // the key was used.
    bool keyDown(int key);

    // ---- presets
    void addNewPreset();
    void duplicatePreset();
    void removePreset();
    void reconstructPresetWithMomento(const QVariantMap& momento);
    void selectPreset(Preset* preset);
    Preset* selectedPreset() const { return local_.selectedObject(); }

    // ---- table
    void tableViewSelectionDidChange();
    bool selectionShouldChangeInTableView();

    // ---- the save-changes question
    bool savedCurrentPreset();
    // quitting: the quit sequence asks; the window is not loaded for it.
    bool savedAll(bool quitting);
    void loadWindowAndLoadPresets();
    // Preset name -> its change description ({"object.deleted": true} for a removed one).
    QVariantMap gatherChanges(Preset* preset);
    bool savedWithChanges(const QVariantMap& changes);
    bool saveExistingPresets();

private:
    void buildWindow();
    void reloadTable();
    void saveAndSelect(Preset* preset);
    void userSelectedRow(int row);
    ObjectContext* context() const;

    UserPresetsController* userController_;
    PresetsArrayController local_;
    QString newPresetName_;
    bool recording_ = false;
    NotificationCenter::Token recordingToken_ = 0;
    QPointer<QWidget> window_;
    QTableView* tableView_ = nullptr;
    PresetsTableModel* model_ = nullptr;
    bool selectingProgrammatically_ = false;
};
