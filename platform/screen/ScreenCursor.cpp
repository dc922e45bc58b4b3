/*
 * Asks the X server for the pointer and the cursor afresh on each call; only the answer on XFixes
 * is remembered, per thread. The pointer's place and buttons need the core protocol alone, while
 * image and serial need XFixes. A caller can compare currentSerial() with the serial of its last
 * CursorImage to learn whether that image is still current.
 */
#include "ScreenCursor.h"

#include "EventTap.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {
// The answer is kept with the Display it was asked for, so a thread that gets another connection
// asks again.
bool hasFixes(Display* dpy)
{
    thread_local Display* askedFor = nullptr;
    thread_local bool answer = false;
    if (askedFor != dpy) {
        int eventBase = 0, errorBase = 0;
        answer = XFixesQueryExtension(dpy, &eventBase, &errorBase);
        askedFor = dpy;
    }
    return answer;
}
} // namespace

PointerState ScreenCursor::pointer()
{
    PointerState s;
    if (!XConnection::available())
        return s;
    XConnection& c = XConnection::forCurrentThread();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(c.display(), c.rootWindow(), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return s;
    s.location = QPoint(rx, ry);
    // X counts the middle button as 2 and the right one as 3, so the two swap places here: left
    // and right held together give 1 | 2 = 3.
    s.buttons = ((mask & Button1Mask) ? 1u : 0u) | ((mask & Button3Mask) ? 2u : 0u) | ((mask & Button2Mask) ? 4u : 0u);
    s.modifierFlags = EventTap::modifierFlagsForState(mask);
    s.valid = true;
    return s;
}

QPoint ScreenCursor::pointerLocation() { return pointer().location; }

// Nothing in out is touched until the server's image has arrived, so a false result leaves the
// caller's previous cursor whole.
bool ScreenCursor::currentCursor(CursorImage& out)
{
    if (!XConnection::available())
        return false;
    Display* dpy = XConnection::forCurrentThread().display();
    if (!hasFixes(dpy))
        return false;
    XFixesCursorImage* ci = XFixesGetCursorImage(dpy);
    if (!ci)
        return false;
    const QSize size(ci->width, ci->height);
    if (out.image.size() != size || out.image.format() != QImage::Format_ARGB32_Premultiplied)
        out.image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    // The pixels come as unsigned long, 32 bits of premultiplied ARGB in each whatever its size.
    const unsigned long* src = ci->pixels;
    // scanLine() detaches the image first, so a copy that the caller kept of the last cursor is
    // not overwritten.
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(out.image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = uint32_t(*src++);
    }
    out.hotSpot = QPoint(ci->xhot, ci->yhot);
    out.location = QPoint(ci->x, ci->y);
    out.serial = uint32_t(ci->cursor_serial);
    // The name lies in memory that goes with ci, so it must be copied before the XFree below.
    // Comparing first spares an allocation while the name stays the same.
    const QLatin1StringView name(ci->name ? ci->name : "");
    if (out.name != name)
        out.name = name.toString();
    XFree(ci);
    return true;
}

uint32_t ScreenCursor::currentSerial()
{
    if (!XConnection::available())
        return 0;
    Display* dpy = XConnection::forCurrentThread().display();
    if (!hasFixes(dpy))
        return 0;
    XFixesCursorImage* ci = XFixesGetCursorImage(dpy);
    if (!ci)
        return 0;
    const uint32_t serial = uint32_t(ci->cursor_serial);
    XFree(ci);
    return serial;
}
