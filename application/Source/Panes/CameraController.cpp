/*
 * Shows a check box and a camera menu bound to the preset, and refills the menu whenever the
 * shared camera list is announced as changed. The controls exist only once loadView() has run; a
 * notification before that just reaches the observers of the three forwarded keys. Reading the
 * cameras may itself start the first search, whose result comes back through the same
 * notification.
 */
#include "CameraController.h"

#include "PresetBindings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>

CameraController::CameraController(QObject* parent) : VMRNSViewController(parent)
{
    bindings_ = new PresetBindings(static_cast<VMRNSViewController*>(this));
    camerasToken_ = NotificationCenter::defaultCenter().addObserver(
        kVMRCamerasHaveChanged, nullptr, [this](const Notification&) { camerasHaveChanged(); }, true);
}

// The registered callback captures this, so it must not outlive the pane.
CameraController::~CameraController() { NotificationCenter::defaultCenter().removeObserver(camerasToken_); }

void CameraController::camerasHaveChanged()
{
    for (const char* key : {"camerasLoaded", "cameras", "uiIsLoaded"})
        didChangeValueForKey(QString::fromLatin1(key), {}, valueForKey(QString::fromLatin1(key)));
    fillCameraPopUp();
}

QVariant CameraController::valueForKey(const QString& key) const
{
    if (key == QLatin1String("camerasLoaded"))
        return camerasLoaded();
    if (key == QLatin1String("uiIsLoaded"))
        return uiIsLoaded();
    if (key == QLatin1String("cameras")) {
        QStringList ids;
        for (const CameraDevice& c : Cameras::defaultCameras().cameras())
            ids.append(c.uniqueID);
        return ids;
    }
    return Observable::valueForKey(key);
}

QWidget* CameraController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("CameraSettings"));
    auto* form = new QFormLayout(view);
    cameraCheckBox_ = new QCheckBox(tr("Record camera"), view);
    cameraPopUp_ = new QComboBox(view);
    cameraPopUp_->setObjectName(QStringLiteral("cameraPopUp"));
    form->addRow(cameraCheckBox_);
    form->addRow(tr("Camera:"), cameraPopUp_);
    // Filled before binding, so that the combo box already has its entries when the device key is
    // bound.
    fillCameraPopUp();
    bindings_->bindCheckBox(cameraCheckBox_, QStringLiteral("captureCameraEnabled"));
    bindings_->bindComboBox(cameraPopUp_, QStringLiteral("cameraDeviceID"));
    return view;
}

void CameraController::fillCameraPopUp()
{
    if (!cameraPopUp_)
        return;
    cameraPopUp_->clear();
    for (const CameraDevice& c : Cameras::defaultCameras().cameras())
        cameraPopUp_->addItem(c.name, c.uniqueID);
    // The menu can be used only with at least one camera listed and a preset to write to.
    cameraPopUp_->setEnabled(camerasLoaded() && bindings_->preset());
    // clear() dropped the selected entry, so the bindings are refreshed after the new entries are
    // in.
    bindings_->refresh();
}
