/*
 * Rewrites a window's _NET_WM_STATE list so that both skip states are in it or neither is, and
 * reads the taskbar one back. The list is read, edited and replaced whole, so the other states
 * found in it are kept. For a mapped window the same change also goes to the root window as a
 * client message.
 */
#include "WindowTaskbar.h"

#include "XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace WindowTaskbar {

bool setSkipTaskbar(unsigned long window, bool skip)
{
    if (!window || !XConnection::available())
        return false;
    XConnection& c = XConnection::forCurrentThread();
    Display* dpy = c.display();
    XErrorTrap trap(dpy);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy, window, &attributes) || trap.failed())
        return false;
    const unsigned long skipTaskbar = c.atom("_NET_WM_STATE_SKIP_TASKBAR");
    const unsigned long skipPager = c.atom("_NET_WM_STATE_SKIP_PAGER");
    QList<unsigned long> state = XProperties::atoms(c, window, "_NET_WM_STATE");
    // Taking both out first keeps a repeated call from listing an atom twice: a window that
    // already has both ends up with one of each.
    state.removeAll(skipTaskbar);
    state.removeAll(skipPager);
    if (skip)
        state << skipTaskbar << skipPager;
    XChangeProperty(dpy, window, c.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state.constData()), int(state.size()));
    if (attributes.map_state != IsUnmapped) {
        // A window manager keeps the state of mapped windows and would put its own copy back.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window;
        e.xclient.message_type = c.atom("_NET_WM_STATE");
        e.xclient.format = 32;
        e.xclient.data.l[0] = skip ? 1 : 0; // _NET_WM_STATE_ADD / _NET_WM_STATE_REMOVE
        e.xclient.data.l[1] = long(skipTaskbar);
        e.xclient.data.l[2] = long(skipPager);
        e.xclient.data.l[3] = 1; // from an application
        // EWMH has requests to the window manager sent to the root window with this pair of masks.
        XSendEvent(dpy, c.rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    // The sync also brings in errors from the property change and the event, neither of which
    // waits for a reply.
    return !trap.failed();
}

bool skipsTaskbar(unsigned long window)
{
    if (!window || !XConnection::available())
        return false;
    XConnection& c = XConnection::forCurrentThread();
    return XProperties::atoms(c, window, "_NET_WM_STATE").contains(c.atom("_NET_WM_STATE_SKIP_TASKBAR"));
}

} // namespace WindowTaskbar
