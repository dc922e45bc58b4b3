/*
 * Sends window and pointer requests over the calling thread's X connection, and does nothing or
 * answers empty when there is none. Functions that take a window also turn away id 0 and put an
 * XErrorTrap around their requests, because the window may be gone by the time the server reads
 * them. The three functions that change what a window shows or receives work through XShape
 * regions, mostly by way of setEmptyShape().
 */
#include "OverlayWindows.h"

#include "XConnection.h"

#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace OverlayWindows {

namespace {
// The connection stays owned by XConnection and belongs to the calling thread, so the pointer must
// not be handed to another one.
XConnection* connection()
{
    if (!XConnection::available())
        return nullptr;
    return &XConnection::forCurrentThread();
}
} // namespace

void setDesktopWindowType(uint32_t window)
{
    XConnection* c = connection();
    if (!c || !window)
        return;
    Atom type = c->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    XErrorTrap trap(c->display());
    // For format 32 Xlib reads an array of C longs, even where a long has 64 bits. An Atom has
    // that size and can be passed as it is; a uint32_t could not.
    XChangeProperty(c->display(), window, c->atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    trap.failed();
}

namespace {
// An empty region of that kind (ShapeInput, ShapeBounding), or the whole window again.
void setEmptyShape(uint32_t window, int kind, bool empty)
{
    XConnection* c = connection();
    if (!c || !window)
        return;
    XErrorTrap trap(c->display());
    // The two calls are not interchangeable: a list of zero rectangles sets a region with nothing
    // in it, while a mask of None removes the region and gives the window its default shape back.
    if (empty)
        XShapeCombineRectangles(c->display(), window, kind, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    else
        XShapeCombineMask(c->display(), window, kind, 0, 0, None, ShapeSet);
    trap.failed();
}
} // namespace

void setInputPassThrough(uint32_t window, bool passThrough) { setEmptyShape(window, ShapeInput, passThrough); }

void setShownNowhere(uint32_t window, bool nowhere) { setEmptyShape(window, ShapeBounding, nowhere); }

void setShownOnly(uint32_t window, const QRegion& parts)
{
    // Has to be handled first: an empty list of rectangles further down would hide the whole
    // window instead of restoring it.
    if (parts.isEmpty()) {
        setEmptyShape(window, ShapeBounding, false);
        return;
    }
    XConnection* c = connection();
    if (!c || !window)
        return;
    std::vector<XRectangle> rects;
    rects.reserve(size_t(parts.rectCount()));
    // XRectangle has 16-bit fields, so positions must fit -32768 to 32767 and sizes 0 to 65535.
    for (const QRect& r : parts)
        rects.push_back(XRectangle{short(r.x()), short(r.y()), static_cast<unsigned short>(r.width()), static_cast<unsigned short>(r.height())});
    XErrorTrap trap(c->display());
    // YXBanded promises the server rectangles sorted by row and then by column in bands. QRegion
    // keeps its rectangles in just that order; a list from another source would need Unsorted.
    XShapeCombineRectangles(c->display(), window, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet, YXBanded);
    trap.failed();
}

bool compositingManagerRunning()
{
    XConnection* c = connection();
    if (!c)
        return false;
    // Each screen has its own selection, so screen 0 asks for the owner of _NET_WM_CM_S0.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(c->display()));
    return XGetSelectionOwner(c->display(), c->atom(name.constData())) != None;
}

void lowerToBottom(uint32_t window)
{
    XConnection* c = connection();
    if (!c || !window)
        return;
    XErrorTrap trap(c->display());
    XLowerWindow(c->display(), window);
    trap.failed();
}

void raiseToTop(uint32_t window)
{
    XConnection* c = connection();
    if (!c || !window)
        return;
    XErrorTrap trap(c->display());
    XRaiseWindow(c->display(), window);
    trap.failed();
}

void warpPointer(const QPoint& location)
{
    XConnection* c = connection();
    if (!c)
        return;
    // With no source window the move is unconditional, and with the root as destination the
    // coordinates are absolute. The XSync after it waits until the server has moved the pointer,
    // so a query that follows sees the new place.
    XWarpPointer(c->display(), None, c->rootWindow(), 0, 0, 0, 0, location.x(), location.y());
    XSync(c->display(), False);
}

uint32_t windowUnderPointer()
{
    XConnection* c = connection();
    if (!c)
        return 0;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(c->display(), c->rootWindow(), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return 0;
    // Under a window manager that reparents, this is the frame around an application's window and
    // not the window itself.
    return uint32_t(child);
}

QList<uint32_t> stackingOrder()
{
    QList<uint32_t> order;
    XConnection* c = connection();
    if (!c)
        return order;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c->display(), c->rootWindow(), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            order.append(uint32_t(children[i]));
        if (children)
            XFree(children);
    }
    return order;
}

QList<QByteArray> windowTypes(uint32_t window)
{
    QList<QByteArray> names;
    XConnection* c = connection();
    if (!c || !window)
        return names;
    XErrorTrap trap(c->display());
    for (unsigned long a : XProperties::atoms(*c, window, "_NET_WM_WINDOW_TYPE")) {
        char* name = XGetAtomName(c->display(), a);
        if (name) {
            names.append(QByteArray(name));
            XFree(name);
        }
    }
    trap.failed();
    return names;
}

} // namespace OverlayWindows
