#pragma once
// The pointer: its location and buttons (XQueryPointer) and the cursor's image, hot spot and
// change serial (XFixes). Coordinates: global, top-left origin (ScreenCoordinates.h).
//
// Threads: any thread, over the calling thread's own connection; one round trip per call.

#include <QImage>
#include <QPoint>
#include <cstdint>

struct PointerState {
    QPoint location;
    uint32_t buttons = 0;  // bit 0 left, bit 1 right, bit 2 middle (the callers' button numbers)
    uint64_t modifierFlags = 0; // kEventFlag... of EventTap.h
    bool valid = false;   // false when no server answered
};

struct CursorImage {
    QImage image;         // ARGB32 premultiplied, the cursor's own size
    QPoint hotSpot;       // inside the image
    QPoint location;      // of the hot spot on the screen
    uint32_t serial = 0;  // changes whenever the cursor's image changes
    QString name;         // the cursor's name, when the theme gave it one
};

class ScreenCursor {
public:
    static PointerState pointer();
    static QPoint pointerLocation();

    // Fills image; false when no server answers or it lacks XFixes. The image's storage is
    // reused when the size stays, so a caller that polls every frame allocates nothing.
    static bool currentCursor(CursorImage& image);
    // The serial alone (still one round trip; the image is not converted).
    static uint32_t currentSerial();
};
