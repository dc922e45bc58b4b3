#include "SystemBeep.h"

#include "XConnection.h"

#include <X11/Xlib.h>

namespace SystemBeep {

void beep()
{
    if (!XConnection::available())
        return;
    Display* dpy = XConnection::forCurrentThread().display();
    // 0: the user's configured bell volume, as the desktop's own alerts use.
    XBell(dpy, 0);
    XFlush(dpy);
}

} // namespace SystemBeep
