#pragma once
// The windows of the X screen, front to back, from the window manager's EWMH lists when one
// runs (_NET_CLIENT_LIST_STACKING), else from the stacking order of the root's children. Titles,
// owning process, frames with decorations (_NET_FRAME_EXTENTS) and on-screen and full-screen
// state. Coordinates: see ScreenCoordinates.h.
//
// Threads: any thread; each call reads the server's state afresh over the calling thread's own
// connection (a few round trips per window).

#include <QList>
#include <QRect>
#include <QString>
#include <climits>
#include <cstdint>
#include <optional>

// Stacking levels, higher in front; the numbers are those of the callers' model.
inline constexpr int kWindowLevelDesktop = -2147483623;
inline constexpr int kWindowLevelBelow = -1;
inline constexpr int kWindowLevelNormal = 0;
inline constexpr int kWindowLevelFloating = 3;
inline constexpr int kWindowLevelDock = 20;
inline constexpr int kWindowLevelStatus = 25;
inline constexpr int kWindowLevelPopUpMenu = 101;

struct WindowInfo {
    uint32_t windowID = 0;  // the client window (the one that carries the title)
    QString title;          // _NET_WM_NAME, else WM_NAME; may be empty
    long pid = 0;           // _NET_WM_PID; 0 when the client did not say
    QString ownerName;      // the owning process's name (/proc), else the WM_CLASS class; may be empty
    QString wmClass;        // the class part of WM_CLASS
    QRect frame;            // the window with its decorations, global top-left coordinates
    QRect contentRect;      // the client area alone
    int level = kWindowLevelNormal;
    bool onScreen = false;  // mapped and viewable, not hidden (minimised), covering some of the screen
    bool fullscreen = false; // _NET_WM_STATE_FULLSCREEN
    bool active = false;    // the window manager's active window, else the one with the focus
    QString description() const;
};

class WindowList {
public:
    enum Option { AllWindows = 0, OnScreenOnly = 1 };

    // Front to back. With belowWindowID, only the windows behind that one.
    static QList<WindowInfo> windows(Option option = AllWindows, uint32_t belowWindowID = 0);
    static std::optional<WindowInfo> window(uint32_t windowID);

    // The frontmost on-screen window whose frame holds the point (left and top edges inside,
    // right and bottom edges outside), skipping windows above maxLevel, of another process than
    // pid (0: any) or the excluded one.
    static std::optional<WindowInfo> windowAt(const QPoint& globalPoint, int maxLevel = INT_MAX, long pid = 0,
                                              uint32_t excludedWindowID = 0);
    // The same over a list that windows() gave.
    static std::optional<WindowInfo> windowAt(const QList<WindowInfo>& list, const QPoint& globalPoint,
                                              int maxLevel = INT_MAX, long pid = 0, uint32_t excludedWindowID = 0);

    // The window with the keyboard focus (the window manager's active window when one runs).
    static std::optional<WindowInfo> activeWindow();

    // The on-screen windows in the full-screen state, front to back, as windows(OnScreenOnly)
    // lists them (active left false), in a few round trips however many windows there are.
    static QList<WindowInfo> fullscreenWindows();

    // Whether a window manager that keeps the EWMH lists runs.
    static bool hasWindowManager();
};
