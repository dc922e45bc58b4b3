#pragma once
// The capture settings pane: whether the pointer is recorded, and whether the desktop is
// covered by a plain picture (with or without its icons) while recording. It hosts the mouse
// and camera panes and keeps them on its own preset, and keeps the desktop cover in step with
// the preset, so that the cover shows what will be recorded. A missing picture with the cover
// switched on opens the picture chooser at once; cancelling it switches the cover off again
// 0.1 s later (after the chooser has closed; the preset registers that change for undo).
// Main thread.

#include "VMRNSViewController.h"

#include <functional>
#include <memory>

class CameraController;
class DesktopCover;
class MouseSettingsController;
class PresetBindings;
class QAbstractButton;
class QCheckBox;

class CaptureSettingsController : public VMRNSViewController {
    Q_OBJECT
public:
    // Asks for a picture file: the folder to start in and the file to preselect (both may be
    // empty); answers the chosen path, or an empty string when cancelled.
    using PicturePicker = std::function<QString(const QString& folder, const QString& fileName)>;

    explicit CaptureSettingsController(std::shared_ptr<DesktopCover> desktop, QObject* parent = nullptr);
    ~CaptureSettingsController() override;

    // The same object again changes nothing; another one reaches the mouse and camera panes.
    void setRepresentedObject(const QVariant& object) override;

    // The cover controls changed: asks for a picture when the cover is on without one, then
    // the cover follows the preset.
    void refreshDesktopView();
    void chooseDesktopPicture();
    // Only the copy grabber draws the pointer as an option; the screen-capture session always
    // draws it.
    bool userCanChangeShowMouseOption() const;
    QString showMouseToolTip() const;

    MouseSettingsController* mouseController() const { return mouseController_; }
    CameraController* cameraController() const { return cameraController_; }
    QCheckBox* replaceCheckBox() const { return replaceCheckBox_; }
    QCheckBox* showIconsCheckBox() const { return showIconsCheckBox_; }
    QCheckBox* showMouseCheckBox() const { return showMouseCheckBox_; }

    // Default: the platform's open-file dialog.
    void setPicturePicker(PicturePicker picker) { picker_ = std::move(picker); }

protected:
    QWidget* loadView() override;
    void representedObjectChangedNewObject(const QVariant& oldObject, const QVariant& newObject) override;

private:
    std::shared_ptr<DesktopCover> background_;
    MouseSettingsController* mouseController_;
    CameraController* cameraController_;
    PresetBindings* bindings_;
    PicturePicker picker_;
    QCheckBox* replaceCheckBox_ = nullptr;
    QCheckBox* showIconsCheckBox_ = nullptr;
    QCheckBox* showMouseCheckBox_ = nullptr;
};
