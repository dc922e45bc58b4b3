#pragma once
// What the application's screen-wide windows (the capture-area selection and the desktop cover)
// need of the X server beyond the toolkit: the desktop window type, an empty input region so
// that clicks reach the windows below, the place in the stacking order, moving the pointer, and
// which top-level window the pointer's events go to. Windows are X window ids (a top-level
// QWidget's winId()). Coordinates: see ScreenCoordinates.h.
//
// Threads: any thread, over the calling thread's own connection; every call flushes its
// requests, so the server has them before the call returns. Calls without a server do nothing.

#include <QList>
#include <QPoint>
#include <QRegion>
#include <cstdint>

namespace OverlayWindows {

// Before the window is first mapped: _NET_WM_WINDOW_TYPE_DESKTOP, so that a window manager
// keeps it below every other window and off its task lists.
void setDesktopWindowType(uint32_t window);
// Whether the window takes no pointer input (an empty XShape input region): presses, motion and
// the wheel go to whatever lies below. Off restores the whole window.
void setInputPassThrough(uint32_t window, bool passThrough);
// Whether the window covers none of the screen (an empty XShape bounding region): mapped, it
// still has its place and size, but nothing of it is drawn and what lies below shows. Off
// restores the whole window.
void setShownNowhere(uint32_t window, bool nowhere);
// Whether the window covers only these parts of it (window-local, in the window's device
// pixels; an XShape bounding region): what lies below shows around them. An empty region
// restores the whole window.
void setShownOnly(uint32_t window, const QRegion& parts);
// Bottom of the stacking order, below every sibling (without a window manager nothing else
// keeps a desktop window there).
void lowerToBottom(uint32_t window);
// Top of the stacking order.
void raiseToTop(uint32_t window);
// Moves the pointer to a global location.
void warpPointer(const QPoint& location);
// The top-level window (child of the root) that the pointer's events go to now, input regions
// taken into account; 0 for the root itself.
uint32_t windowUnderPointer();
// The root's children, bottom to top, the unmapped ones included.
QList<uint32_t> stackingOrder();
// Whether a compositing manager runs on the default screen (it owns _NET_WM_CM_S<n>): only then
// do translucent windows show what lies below them; without one their clear parts paint black.
bool compositingManagerRunning();
// The window's _NET_WM_WINDOW_TYPE atoms by name, for checks.
QList<QByteArray> windowTypes(uint32_t window);

} // namespace OverlayWindows
