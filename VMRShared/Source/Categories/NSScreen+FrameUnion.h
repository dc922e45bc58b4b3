#pragma once
// Screens in the window system's y-up coordinates: the origin is the bottom left of the main
// (primary) screen, as the rest of the product expects. Screens are QScreen objects; a screen's
// display ID is the one the screen layer gives the display of the same name (or else the same
// bounds), so that IDs agree with grabbing and display descriptions; where the window server
// knows no such display, a number derived from the screen's name, stable across runs. Never 0.
// Main thread, except constrainRect with explicit bounds (any thread).

#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>

class QScreen;

using CGDirectDisplayID = uint32_t;

namespace NSScreenFrameUnion {

// The display ID derived from a screen name, for screens the window server does not describe.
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
