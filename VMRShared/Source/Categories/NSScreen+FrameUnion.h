#pragma once
// Screens in the window system's y-up coordinates: the origin is the bottom left of the main
// (primary) screen, as the rest of the product expects. Screens are QScreen objects; each has a
// display ID derived from its output name ("DP-1"), stable across runs, never 0. Main thread,
// except constrainRect with explicit bounds (any thread).

#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>

class QScreen;

using CGDirectDisplayID = uint32_t;

namespace NSScreenFrameUnion {

// The display ID of an output name; what directDisplayID answers for a screen of that name.
CGDirectDisplayID displayIDForScreenName(const QString& name);
CGDirectDisplayID directDisplayID(const QScreen* screen);

// The screen's frame and the mouse location, y up.
QRectF frame(const QScreen* screen);
QPointF mouseLocation();

// Moves rect inside bounds (using its incoming size), then shrinks it to the bounds' size.
QRectF constrainRect(const QRectF& rect, const QRectF& bounds);
// To the screen's frame.
QRectF constrainRect(const QScreen* screen, const QRectF& rect);
// To the screen's size with origin 0,0 (screen-relative coordinates).
QRectF constrainRelativeRect(const QScreen* screen, const QRectF& rect);
// To the screen of the display; unchanged when no screen has that ID.
QRectF constrainRectToScreenWithDisplayID(const QRectF& rect, CGDirectDisplayID displayID);

// The first screen with the ID, else null.
QScreen* screenForCGDirectDisplayID(CGDirectDisplayID displayID);
// The first screen (main screen first) whose frame contains the point, else the main screen.
QScreen* screenUnderPoint(const QPointF& point);
QScreen* screenUnderMouse();
// The union of every screen's frame, floored.
QRectF allScreensFrame();

} // namespace NSScreenFrameUnion
