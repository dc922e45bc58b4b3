#pragma once
// The preset of the recordings with a camera overlay: a 320x240 area at 10 frames a second and
// the test-pattern camera in the middle of its lower right quarter.

#include "CameraDevices.h"
#include "LayerProperties.h"
#include "Preset.h"

#include <QRectF>
#include <QVariantMap>

namespace cameratest {

// `options` are laid over the camera layer's own; the camera is switched on. The camera list is
// looked up on a thread of its own the first time: the caller waits for
// selectedCameraDevice().
inline void useTestPatternCamera(Preset& p, const QRectF& area, const QVariantMap& options)
{
    p.setCaptureArea(area);
    p.setVideoFrameRate(10);
    QVariantMap layer = p.cameraLayerProperties()->options();
    for (auto it = options.begin(); it != options.end(); ++it)
        layer[it.key()] = it.value();
    p.cameraLayerProperties()->setOptions(layer);
    p.setCameraPosition(QRectF(0.5, 0.5, 0.25, 0.25));
    p.setValue(QStringLiteral("cameraDeviceID"), CameraDevices::testPatternCameraID());
    if (!p.captureCameraEnabled())
        p.toggleCameraEnabled();
}

} // namespace cameratest
