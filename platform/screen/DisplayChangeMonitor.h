#pragma once
// Tells a callback when the set of displays or their geometry, modes or rates change:
// RRScreenChangeNotify and the RandR output and CRTC notices, and a short poll of the monitor
// list, since monitors set by XRRSetMonitor change without any notice from the server.
// Several notices of one change (and changes made within the settle time of each other) give
// one call, with the display list as it stands afterwards.
//
// Threads: the callback runs on the monitor's own thread, named "Display changes"; it must not
// destroy the monitor. Construction and destruction on any one thread; the destructor stops and
// joins the thread, and no call is in progress or follows once it has returned. A monitor still
// alive when the process exits (its owner is never destroyed) is stopped by an exit handler,
// before the X libraries are unloaded.

#include "ScreenDisplays.h"

#include <functional>
#include <memory>

class DisplayChangeMonitor {
public:
    using Callback = std::function<void(const QList<DisplayDescription>& displays)>;

    // Raises VMRException "X11" when no X server answers.
    explicit DisplayChangeMonitor(Callback callback);
    ~DisplayChangeMonitor();
    DisplayChangeMonitor(const DisplayChangeMonitor&) = delete;
    DisplayChangeMonitor& operator=(const DisplayChangeMonitor&) = delete;

    // The list as of the last call (or of the start). Thread-safe.
    QList<DisplayDescription> displays() const;
    // Number of calls made so far. Thread-safe.
    int changeCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
