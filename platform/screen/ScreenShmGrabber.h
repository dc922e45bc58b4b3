#pragma once
// Copies rectangles of the X screen through a shared-memory segment (XShm): the server writes
// the pixels straight into memory that this process maps, one request per grab. The segment is
// made once, for the largest rectangle the grabber will be asked for, and reused.
//
// Pixels: 32 bits, bytes B, G, R, A in memory (the 'BGRA' pixel format); the screen's unused
// byte becomes A = 0xFF in the copying grab. Coordinates: global, top-left origin.
//
// Threads: one grabber belongs to one thread at a time (it owns its connection). Several
// grabbers may work at once on different threads.

#include <QRect>
#include <QSize>
#include <cstdint>
#include <memory>

struct GrabbedPixels {
    const uint8_t* data = nullptr; // first pixel of the grabbed rectangle; null when nothing was grabbed
    int bytesPerRow = 0;
    QRect rect; // the part of the asked rectangle that lies on the screen
};

class ScreenShmGrabber {
public:
    // maximumSize: the largest rectangle to grab; an empty size means the whole screen. Raises
    // VMRException "ScreenGrab" when no server answers, it lacks shared-memory images, or the
    // screen's pixels are not 32-bit true colour.
    explicit ScreenShmGrabber(QSize maximumSize = QSize());
    ~ScreenShmGrabber();
    ScreenShmGrabber(const ScreenShmGrabber&) = delete;
    ScreenShmGrabber& operator=(const ScreenShmGrabber&) = delete;

    static bool available();
    QSize maximumSize() const;
    // The most rows of that width that one grab takes: the segment holds maximumSize()'s pixels,
    // and a narrower rectangle packs its rows at its own width, so it may be taller.
    int rowsAtWidth(int width) const;
    QSize screenSize() const;

    // Grabs the rectangle into the segment and answers where its pixels lie there (A is the
    // screen's unused byte, usually 0). Valid until the next grab or the grabber's end. The
    // rectangle is clipped to the screen; an empty result means nothing of it lies on the
    // screen. Raises "ScreenGrab" when the rectangle is wider than the maximum size or holds more
    // pixels than it, or the server refuses.
    GrabbedPixels grab(const QRect& globalRect);

    // Grabs into the caller's buffer: rows of bytesPerRow bytes, the rectangle's top left at
    // destination; parts of the rectangle off the screen are left as they were. Answers the part
    // that was grabbed (in global coordinates).
    QRect grab(const QRect& globalRect, uint8_t* destination, qsizetype bytesPerRow);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
