#pragma once
// The camera settings pane: whether the preset records a camera overlay and which camera, from
// the shared camera list. Its values come from Cameras::defaultCameras(); a new list makes the
// pane read "camerasLoaded", "cameras" and "uiIsLoaded" again (camerasHaveChanged). The main
// window watches camerasLoaded to enable its own camera controls. Main thread.

#include "Cameras.h"
#include "Observable.h"
#include "VMRNSViewController.h"

class PresetBindings;
class QCheckBox;
class QComboBox;

class CameraController : public VMRNSViewController, public Observable {
    Q_OBJECT
public:
    explicit CameraController(QObject* parent = nullptr);
    ~CameraController() override;

    QList<CameraDevice> cameras() { return Cameras::defaultCameras().cameras(); }
    bool camerasLoaded() const { return Cameras::defaultCameras().camerasLoaded(); }
    void searchForCameras() { Cameras::defaultCameras().searchForCameras(); }
    bool uiIsLoaded() const { return Cameras::defaultCameras().uiIsLoaded(); }
    void setUiIsLoaded(bool loaded) { Cameras::defaultCameras().setUiIsLoaded(loaded); }

    void camerasHaveChanged();
    QVariant valueForKey(const QString& key) const override;

    QComboBox* cameraPopUp() const { return cameraPopUp_; }
    QCheckBox* cameraCheckBox() const { return cameraCheckBox_; }

protected:
    QWidget* loadView() override;
    // The camera choice is bound through the preset directly.
    void representedObjectChangedNewObject(const QVariant&, const QVariant&) override {}

private:
    void fillCameraPopUp();

    NotificationCenter::Token camerasToken_ = 0;
    PresetBindings* bindings_ = nullptr;
    QComboBox* cameraPopUp_ = nullptr;
    QCheckBox* cameraCheckBox_ = nullptr;
};
