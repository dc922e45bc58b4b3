/*
 * Restarts the server's idle countdown over this thread's connection; no reply is awaited, hence
 * the flush.
 */
#include "ScreenSaverPoke.h"

#include "XConnection.h"

#include <X11/Xlib.h>

bool resetScreenSaver()
{
    if (!XConnection::available())
        return false;
    Display* dpy = XConnection::forCurrentThread().display();
    if (!dpy)
        return false;
    XResetScreenSaver(dpy);
    XFlush(dpy);
    return true;
}
