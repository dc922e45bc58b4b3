#pragma once
// Test helpers that talk to the X server directly with plain Xlib, as another program would:
// a client window that draws known rectangles, fake input through XTest, and a lock that keeps
// the tests of this folder from changing the shared screen under each other.

#include <QList>
#include <QPair>
#include <QPoint>
#include <QRect>
#include <QString>
#include <cstdint>
#include <initializer_list>

struct _XDisplay;

// Serialises the tests that draw on, move the pointer over or reconfigure the session's screen
// (ctest runs several test processes against one X server).
class XSessionLock {
public:
    XSessionLock();
    ~XSessionLock();
    XSessionLock(const XSessionLock&) = delete;
    XSessionLock& operator=(const XSessionLock&) = delete;

private:
    int fd_ = -1;
};

class XTestClientWindow {
public:
    // A mapped, raised top-level window at the global rectangle (no window manager places it),
    // filled with the background colour (0xRRGGBB). Returns when the server has shown it.
    XTestClientWindow(const QRect& geometry, const QString& title, uint32_t background = 0x202020);
    ~XTestClientWindow();
    XTestClientWindow(const XTestClientWindow&) = delete;
    XTestClientWindow& operator=(const XTestClientWindow&) = delete;

    uint32_t windowID() const { return window_; }
    QRect geometry() const { return geometry_; }

    // Window-local rectangle, 0xRRGGBB colour; synced with the server before it returns.
    void fillRect(const QRect& local, uint32_t rgb);
    // Properties a window manager or the client would set.
    void setFrameExtents(int left, int right, int top, int bottom);
    void setLegacyTitleOnly(const QByteArray& latin1Title); // WM_NAME without _NET_WM_NAME
    void setFullscreenState(bool on);
    void setPid(long pid);
    void setFontCursor(unsigned int shape);
    void raise();
    // Takes the keyboard focus, as a window manager gives it to a clicked window.
    void focus();
    // Moves the window (the server repaints it with its background); synced before it returns.
    void moveTo(const QPoint& topLeft);
    void sync();

private:
    _XDisplay* dpy_ = nullptr;
    unsigned long window_ = 0;
    unsigned long gc_ = 0;
    unsigned long cursor_ = 0;
    QRect geometry_;
};

// What a reparenting EWMH window manager leaves on the server, without managing anything: the
// supporting-WM check window, a frame around each managed client (the client inside it at the
// left and top extents, with WM_STATE and _NET_FRAME_EXTENTS), the stacking list and the active
// window. The root's properties go when it does; clients return to the root.
class XFakeWindowManager {
public:
    XFakeWindowManager();
    ~XFakeWindowManager();
    XFakeWindowManager(const XFakeWindowManager&) = delete;
    XFakeWindowManager& operator=(const XFakeWindowManager&) = delete;

    // Frames the client where it stands now (the frame grows by the extents around it).
    void manage(const XTestClientWindow& client, int left, int right, int top, int bottom);
    // _NET_CLIENT_LIST_STACKING, bottom to top.
    void setStacking(const QList<uint32_t>& bottomToTop);
    void setActive(uint32_t client);
    // Raises a client's frame in the window tree (which the stacking list need not follow).
    void raiseFrame(uint32_t client);
    uint32_t frameOf(uint32_t client) const;

private:
    _XDisplay* dpy_ = nullptr;
    unsigned long check_ = 0;
    QList<QPair<unsigned long, unsigned long>> frames_; // client, frame
};

// Input injected with XTest, flushed and synced before each call returns.
class XFakeInput {
public:
    XFakeInput();
    ~XFakeInput();
    void moveTo(int x, int y);
    void button(int button, bool down);
    void click(int button);
    // A key by its X keysym (XK_a, XK_Shift_L, ...).
    void key(unsigned long keysym, bool down);
    void tap(unsigned long keysym);
    // A key typed with modifiers held (keysyms, pressed in order, released after it).
    void chord(std::initializer_list<unsigned long> modifiers, unsigned long keysym);

private:
    _XDisplay* dpy_ = nullptr;
};

// Sets or removes monitors with XRRSetMonitor, both requests in one flush (the server runs them
// back to back). No server grab: clients that connect during one would wait for it.
namespace XMonitors {
void splitScreenInTwo(int width, int height); // "GLIMTRA-LEFT" (primary, with the output) and "GLIMTRA-RIGHT"
void removeSplit();
} // namespace XMonitors
