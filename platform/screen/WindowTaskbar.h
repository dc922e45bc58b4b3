#pragma once
// Whether a top-level window appears in the desktop's taskbar and window switcher (EWMH
// _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER). The state is written on the window
// itself, which a window manager reads when the window is mapped, and for a mapped window it is
// also asked of the running window manager, which owns the state from then on.
//
// Threads: any; each call uses the calling thread's connection.

namespace WindowTaskbar {

// False when the window does not exist or there is no display.
bool setSkipTaskbar(unsigned long window, bool skip);
// True when the window's state says it stays out of the taskbar.
bool skipsTaskbar(unsigned long window);

} // namespace WindowTaskbar
