/*
 * Drives an X server from the client side for tests: windows, fake window-manager properties,
 * injected input and a split monitor layout. Each object opens its own display connection and
 * closes it when destroyed, so it looks like a separate program to the code under test. Changes go
 * out as asynchronous Xlib requests followed by XSync, so another connection sees the result once
 * a call has returned. The fake manager works on a test window through its ID and recorded
 * geometry, so the window has to exist before it is framed.
 */
#include "XTestClient.h"

#include "XConnection.h"

#include <QDir>
#include <QtGlobal>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

// Blocks until no other process holds the lock for this display. With DISPLAY ":0" the file name
// ends in "glimtra-x-tests_0.lock", so tests on different displays do not wait for each other. The
// lock belongs to the open file, not the process: a second XSessionLock taken while the first is
// alive would wait on it forever.
XSessionLock::XSessionLock()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = QDir::tempPath();
    QString display = qEnvironmentVariable("DISPLAY");
    display.replace(QLatin1Char(':'), QLatin1Char('_'));
    const QByteArray path = (dir + QStringLiteral("/glimtra-x-tests") + display + QStringLiteral(".lock")).toLocal8Bit();
    // Close-on-exec keeps a program started by a test from inheriting the descriptor and with it
    // the lock.
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        ::flock(fd_, LOCK_EX);
}

XSessionLock::~XSessionLock()
{
    // The explicit unlock frees the lock even if a forked child still has a copy of the
    // descriptor; close alone would not.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

namespace {
Display* openOrThrow()
{
    // Null means the display named by DISPLAY, the same variable the lock file's name is built
    // from.
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        throw std::runtime_error("cannot open the X display");
    return d;
}

// Drops anything above the low 24 bits: 0xff202020 becomes 0x202020. The result is used directly
// as a pixel value, which assumes a TrueColor visual laid out as RGB.
unsigned long pixelOf(uint32_t rgb) { return rgb & 0xffffff; }
} // namespace

XTestClientWindow::XTestClientWindow(const QRect& geometry, const QString& title, uint32_t background)
    : dpy_(openOrThrow()), geometry_(geometry)
{
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.background_pixel = pixelOf(background);
    // Selected at creation, before the window is mapped, so the Expose that the constructor waits
    // for cannot be missed.
    a.event_mask = ExposureMask | StructureNotifyMask;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), geometry.x(), geometry.y(), unsigned(geometry.width()),
                            unsigned(geometry.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &a);
    const QByteArray utf8 = title.toUtf8();
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.constData()), int(utf8.size()));
    XStoreName(dpy_, window_, title.toLatin1().constData());
    XClassHint hint{const_cast<char*>("glimtra-test"), const_cast<char*>("GlimtraTest")};
    XSetClassHint(dpy_, window_, &hint);
    setPid(long(getpid()));
    // Placed where asked, as without a window manager.
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = geometry.x();
    size.y = geometry.y();
    size.width = geometry.width();
    size.height = geometry.height();
    XSetWMNormalHints(dpy_, window_, &size);
    // A GC is a pointer in Xlib; it is kept as an integer so that the header needs no Xlib types,
    // and cast back where it is used.
    gc_ = reinterpret_cast<unsigned long>(XCreateGC(dpy_, window_, 0, nullptr));
    XMapRaised(dpy_, window_);
    // Map and configure events are read and dropped until the first Expose. The server sends one
    // only for a visible part, so the rectangle must lie at least partly on the screen.
    for (;;) {
        XEvent e;
        XWindowEvent(dpy_, window_, ExposureMask | StructureNotifyMask, &e);
        if (e.type == Expose)
            break;
    }
    sync();
}

XTestClientWindow::~XTestClientWindow()
{
    XFreeGC(dpy_, reinterpret_cast<GC>(gc_));
    XDestroyWindow(dpy_, window_);
    if (cursor_)
        XFreeCursor(dpy_, cursor_);
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
}

void XTestClientWindow::fillRect(const QRect& r, uint32_t rgb)
{
    GC gc = reinterpret_cast<GC>(gc_);
    XSetForeground(dpy_, gc, pixelOf(rgb));
    XFillRectangle(dpy_, window_, gc, r.x(), r.y(), unsigned(r.width()), unsigned(r.height()));
    sync();
}

void XTestClientWindow::setFrameExtents(int left, int right, int top, int bottom)
{
    // Xlib takes format-32 property data as an array of long, even where long has 64 bits. An int
    // array here would be misread; the same holds for the other properties of format 32 below.
    const long v[4] = {left, right, top, bottom};
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v), 4);
    sync();
}

void XTestClientWindow::setLegacyTitleOnly(const QByteArray& latin1Title)
{
    XDeleteProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_NAME", False));
    XStoreName(dpy_, window_, latin1Title.constData());
    sync();
}

void XTestClientWindow::setFullscreenState(bool on)
{
    // The state list is replaced as a whole, so turning fullscreen on drops other states, and
    // turning it off removes the property instead of leaving an empty list.
    const Atom state = XInternAtom(dpy_, "_NET_WM_STATE", False);
    if (on) {
        const long v[1] = {long(XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False))};
        XChangeProperty(dpy_, window_, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v), 1);
    } else {
        XDeleteProperty(dpy_, window_, state);
    }
    sync();
}

void XTestClientWindow::setPid(long pid)
{
    const long v[1] = {pid};
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v), 1);
    sync();
}

void XTestClientWindow::setFontCursor(unsigned int shape)
{
    // The window may still be showing the old cursor: the server keeps it until nothing refers to
    // it, so freeing it before the new one is defined does no harm.
    if (cursor_)
        XFreeCursor(dpy_, cursor_);
    cursor_ = XCreateFontCursor(dpy_, shape);
    XDefineCursor(dpy_, window_, cursor_);
    sync();
}

void XTestClientWindow::raise()
{
    // Restacks among siblings only. Once manage() has put the window in a frame, its place among
    // top-level windows changes through raiseFrame().
    XRaiseWindow(dpy_, window_);
    sync();
}

void XTestClientWindow::focus()
{
    // The window must be viewable, or the server answers with an error. If it goes away later, the
    // focus reverts to following the pointer.
    XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
    sync();
}

void XTestClientWindow::moveTo(const QPoint& topLeft)
{
    XMoveWindow(dpy_, window_, topLeft.x(), topLeft.y());
    // The recorded geometry is updated by hand, not read back from the server; manage() computes
    // the frame from it.
    geometry_.moveTopLeft(topLeft);
    sync();
}

void XTestClientWindow::sync() { XSync(dpy_, False); }

XFakeWindowManager::XFakeWindowManager() : dpy_(openOrThrow())
{
    const Window root = DefaultRootWindow(dpy_);
    // Never mapped. EWMH has the root and this window both name it in the same property, which
    // lets a reader tell a running manager from a stale root property.
    check_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom checkAtom = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    const long v[1] = {long(check_)};
    XChangeProperty(dpy_, check_, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v), 1);
    XChangeProperty(dpy_, root, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v), 1);
    setStacking({});
}

XFakeWindowManager::~XFakeWindowManager()
{
    const Window root = DefaultRootWindow(dpy_);
    {
        // Clients may have gone before us.
        XErrorTrap trap(dpy_);
        // Each client has to leave its frame before the frame is destroyed, since destroying a
        // window destroys its children too. A frame that no longer answers skips the reparenting.
        for (const auto& [client, frame] : frames_) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(dpy_, frame, &a))
                XReparentWindow(dpy_, client, root, a.x, a.y);
            XDestroyWindow(dpy_, frame);
        }
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW"})
            XDeleteProperty(dpy_, root, XInternAtom(dpy_, name, False));
        XDestroyWindow(dpy_, check_);
        trap.failed();
    }
    XCloseDisplay(dpy_);
}

// For a client at (100, 100) sized 300x200 with extents 4, 4, 24, 4, the frame is at (96, 76) and
// measures 308x228. The client goes to (4, 24) inside it, so it stays at (100, 100) on the screen.
void XFakeWindowManager::manage(const XTestClientWindow& client, int left, int right, int top, int bottom)
{
    const QRect g = client.geometry();
    const Window frame = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), g.x() - left, g.y() - top,
                                             unsigned(g.width() + left + right), unsigned(g.height() + top + bottom), 0, 0,
                                             0x808080);
    // If this connection ends with the client still framed, the server moves the client back to
    // the root instead of destroying it along with the frame.
    XAddToSaveSet(dpy_, client.windowID());
    XReparentWindow(dpy_, client.windowID(), frame, left, top);
    const long state[2] = {1 /* NormalState */, 0};
    const Atom wmState = XInternAtom(dpy_, "WM_STATE", False);
    XChangeProperty(dpy_, client.windowID(), wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
    const long extents[4] = {left, right, top, bottom};
    XChangeProperty(dpy_, client.windowID(), XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
    XMapWindow(dpy_, frame);
    XMapWindow(dpy_, client.windowID());
    XSync(dpy_, False);
    frames_.append({client.windowID(), frame});
}

void XFakeWindowManager::setStacking(const QList<uint32_t>& bottomToTop)
{
    // Widened to long for the format-32 property. An empty list leaves the property present with
    // no entries, as the constructor does.
    QList<long> v;
    for (uint32_t w : bottomToTop)
        v.append(long(w));
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(v.constData()), int(v.size()));
    XSync(dpy_, False);
}

// Changes only the root property; the keyboard focus moves through XTestClientWindow::focus().
void XFakeWindowManager::setActive(uint32_t client)
{
    const long v[1] = {long(client)};
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(v), 1);
    XSync(dpy_, False);
}

void XFakeWindowManager::raiseFrame(uint32_t client)
{
    // The client must have been given to manage(): for others frameOf() returns 0, which is no
    // window.
    XRaiseWindow(dpy_, frameOf(client));
    XSync(dpy_, False);
}

uint32_t XFakeWindowManager::frameOf(uint32_t client) const
{
    for (const auto& [c, f] : frames_)
        if (c == client)
            return uint32_t(f);
    return 0;
}

XFakeInput::XFakeInput() : dpy_(openOrThrow()) {}
XFakeInput::~XFakeInput() { XCloseDisplay(dpy_); }

void XFakeInput::moveTo(int x, int y)
{
    // Screen -1 means the one the pointer is on. The last argument is a delay in milliseconds, and
    // CurrentTime is 0, so the event is sent at once.
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
}

// A press stays down on the server until the matching release, even across calls.
void XFakeInput::button(int button, bool down)
{
    XTestFakeButtonEvent(dpy_, unsigned(button), down, CurrentTime);
    XSync(dpy_, False);
}

void XFakeInput::click(int b)
{
    button(b, true);
    button(b, false);
}

void XFakeInput::key(unsigned long keysym, bool down)
{
    // Only the physical key is pressed, without the modifiers a keysym may need: where XK_A and
    // XK_a share a key, a capital needs chord() with Shift.
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, keysym), down, CurrentTime);
    XSync(dpy_, False);
}

void XFakeInput::tap(unsigned long keysym)
{
    key(keysym, true);
    key(keysym, false);
}

// Control and Shift with XK_a gives Control down, Shift down, a down, a up, Control up, Shift up.
void XFakeInput::chord(std::initializer_list<unsigned long> modifiers, unsigned long keysym)
{
    for (unsigned long m : modifiers)
        key(m, true);
    tap(keysym);
    for (unsigned long m : modifiers)
        key(m, false);
}

namespace XMonitors {

// The right half takes the remainder, so an odd width leaves no gap: 1921 gives 960 and 961, with
// the right one starting at x = 960.
void splitScreenInTwo(int width, int height)
{
    Display* d = openOrThrow();
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
    left->name = XInternAtom(d, "GLIMTRA-LEFT", False);
    left->primary = True;
    left->x = 0;
    left->y = 0;
    left->width = width / 2;
    left->height = height;
    left->mwidth = 254;
    left->mheight = 286;
    // Needs a screen with at least one output. The right monitor is allocated with none, as an
    // output belongs to one monitor.
    left->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, left);
    XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
    right->name = XInternAtom(d, "GLIMTRA-RIGHT", False);
    right->x = width / 2;
    right->y = 0;
    right->width = width - width / 2;
    right->height = height;
    right->mwidth = 254;
    right->mheight = 286;
    XRRSetMonitor(d, root, right);
    XSync(d, False);
    XRRFreeMonitors(left);
    XRRFreeMonitors(right);
    XRRFreeScreenResources(res);
    XCloseDisplay(d);
}

void removeSplit()
{
    Display* d = openOrThrow();
    const Window root = DefaultRootWindow(d);
    {
        // Either may be gone already.
        XErrorTrap trap(d);
        XRRDeleteMonitor(d, root, XInternAtom(d, "GLIMTRA-RIGHT", False));
        XRRDeleteMonitor(d, root, XInternAtom(d, "GLIMTRA-LEFT", False));
        trap.failed();
    }
    XCloseDisplay(d);
}

} // namespace XMonitors
