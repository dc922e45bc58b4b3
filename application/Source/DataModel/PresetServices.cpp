/*
 * Keeps one process-wide table of callbacks behind a shared pointer. current() hands out the
 * installed table or, when there is none, a system table built once on first need. A caller that
 * holds the returned pointer keeps its table alive even if install() swaps in another meanwhile.
 */
#include "PresetServices.h"

#include "DisplaysProvider.h"
#include "ScreenCoordinates.h"
#include "ScreenCursor.h"

#include <atomic>
#include <chrono>

namespace {

// Touched only through atomic_load and atomic_store; a plain read would race with install().
std::shared_ptr<const PresetServices> installed;

std::shared_ptr<const PresetServices> systemServices()
{
    static const auto services = std::make_shared<const PresetServices>(PresetServices::system());
    return services;
}

} // namespace

PresetServices PresetServices::system()
{
    PresetServices s;
    // A copy of the callback, so replacing one of the two later leaves the other unchanged.
    s.screenFrames = s.outputs.screenFrames;
    // The screen layer answers on the calling thread's own connection, so the capture timer may
    // ask every frame.
    s.pointerLocation = [] {
        const QRectF main = DisplaysProvider::defaultProvider()->mainDisplay();
        return ScreenCoordinates::flippedPoint(QPointF(ScreenCursor::pointerLocation()), main.height());
    };
    s.displayCaptured = [] { return DisplaysProvider::defaultProvider()->capturedWithoutWaiting(); };
    s.capturedRect = [] { return DisplaysProvider::defaultProvider()->capturedRect(); };
    s.screensFrameOrCapturedArea = [] { return DisplaysProvider::defaultProvider()->allScreensFrameOrCapturedArea(); };
    // The starting point is arbitrary, so only differences between two readings mean anything.
    s.clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    s.cameraWithUniqueID = [](const QString& id) { return CameraDevices::deviceWithUniqueID(id); };
    return s;
}

std::shared_ptr<const PresetServices> PresetServices::current()
{
    if (auto s = std::atomic_load(&installed))
        return s;
    return systemServices();
}

void PresetServices::install(std::shared_ptr<const PresetServices> services) { std::atomic_store(&installed, std::move(services)); }
