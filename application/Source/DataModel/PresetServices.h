#pragma once
// What presets ask of the machine: the screens, the pointer, whether another program holds a
// display, a clock for the mouse-follow motion, the cameras, and the settings files and codecs
// of the output-format catalogue. system() answers from the real machine; tests install their
// own answers (a given screen layout, a pointer they move, a clock they advance).
//
// Threads: current() from any thread (an atomic load, no allocation); install() on the main
// thread, before presets are used.

#include "CameraDevices.h"
#include "OutputDefaults.h"

#include <QList>
#include <QPointF>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

struct PresetServices {
    // Every screen's frame, y up, the first screen first.
    std::function<QList<QRectF>()> screenFrames;
    // The pointer, y up (origin at the bottom left of the main display).
    std::function<QPointF()> pointerLocation;
    // A full-screen window of another program covers the watched display.
    std::function<bool()> displayCaptured;
    std::function<QRectF()> capturedRect;
    // The union of the screens, or the captured display's area while it is captured.
    std::function<QRectF()> screensFrameOrCapturedArea;
    // Seconds on a clock that never goes back.
    std::function<double()> clock;
    std::function<std::optional<CameraDevice>(const QString& uniqueID)> cameraWithUniqueID;
    OutputDefaultsEnvironment outputs = OutputDefaultsEnvironment::system();

    static PresetServices system();
    static std::shared_ptr<const PresetServices> current();
    // Null goes back to system().
    static void install(std::shared_ptr<const PresetServices> services);
};
