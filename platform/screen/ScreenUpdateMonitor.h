#pragma once
// The rectangles of the screen that were drawn to, as the server reports them (XDamage, raw
// rectangles on the root window, which include every window's drawing). Coordinates: global,
// top-left origin (ScreenCoordinates.h).
//
// requestUpdate() asks for a report that proves the reports flow: once the server has answered a
// round trip on the monitor's connection (so every report of drawing done before the request
// has been read), the callback runs, with the rectangles read so far or with none. One request
// is outstanding at a time; a request while one is waiting is dropped. A recorder asks after
// every frame, so that a screen on which nothing changes still shows that the reports work.
//
// Threads: the callback runs on the monitor's own thread, named "Screen updates", once per
// batch of reports read together; the list is reused for the next batch (no allocation once
// warm), so a callback that keeps rectangles copies them. Construction and destruction on any
// one thread; the destructor stops and joins the thread, and no call follows it.

#include <QList>
#include <QRect>
#include <functional>
#include <memory>

class ScreenUpdateMonitor {
public:
    using Callback = std::function<void(const QList<QRect>& rects)>;

    // Raises VMRException "X11" when no server answers or it lacks the damage extension.
    explicit ScreenUpdateMonitor(Callback callback);
    ~ScreenUpdateMonitor();
    ScreenUpdateMonitor(const ScreenUpdateMonitor&) = delete;
    ScreenUpdateMonitor& operator=(const ScreenUpdateMonitor&) = delete;

    // Any thread.
    void requestUpdate();

    // Whether the server offers the damage extension.
    static bool available();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
