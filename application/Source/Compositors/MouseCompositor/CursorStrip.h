#pragma once
// The geometry of a cursor picture: an animated cursor comes as a vertical strip of square
// frames played from top to bottom at 30 frames per second. Pure functions, thread-safe.

#include <QPointF>
#include <QRect>

namespace CursorStrip {

inline constexpr int kOverlaySide = 64;
inline constexpr double kFramesPerSecond = 30.0;

struct Layout {
    int frames = 1;      // at least 1
    int frameHeight = 0; // rows of one frame
};

// A strip needs at least three square frames; anything else (two frames with a remainder
// included) is drawn as one still picture of its full height, so no frame reaches past the
// picture's rows.
Layout layoutFor(int width, int height);

// Index of the frame to show, counted from the bottom of the strip (frame 0 from the top is
// index frames - 1).
int frameIndex(double elapsedSeconds, int frames);

// The rows and columns of the picture (top-left origin) to draw for a frame: the frame's
// lower-left part of at most 64 x 64.
QRect sourceRect(const Layout& layout, int width, int index, int pictureHeight);

// Origin (lower-left, y upwards) of the 64 x 64 overlay that puts the hot spot (measured from
// the top-left of the frame) on the pointer.
QPointF overlayOrigin(const QPointF& pointer, const QPointF& hotSpot, int frameHeight);

// A cursor with no alpha at all whose colour bytes are 0 or 255 (a one-bit cursor delivered
// without an alpha channel): its white pixels become opaque black, in place over the first
// frame. bytes: rows of rowBytes, components bytes per pixel (alpha the fourth).
bool isOneBitCursor(const unsigned char* bytes, int rowBytes, int width, int rows, int components);
void convertOneBitCursor(unsigned char* bytes, int rowBytes, int width, int rows, int components);

} // namespace CursorStrip
