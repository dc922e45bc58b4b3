#pragma once
// The displays of the X screen, from XRandR monitors: one display per monitor (a monitor set
// with XRRSetMonitor counts like one that follows an output), with bounds, pixel size, modes
// and refresh rate. Coordinates: see ScreenCoordinates.h.
//
// Threads: every function may be called from any thread; each thread talks to the server over
// a connection of its own. Each call reads the server's state afresh (a few round trips).

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

struct DisplayMode {
    uint32_t modeID = 0; // the RandR mode
    int width = 0;
    int height = 0;
    double refreshRate = 0; // Hz; 0 when the mode's timings do not say
    bool operator==(const DisplayMode&) const = default;
};

struct DisplayDescription {
    // Identifies the display while it exists: the atom of the monitor's name. Never 0.
    uint32_t displayID = 0;
    QString name;            // the monitor's name ("screen", "DP-1", or the name given to XRRSetMonitor)
    QRect bounds;            // global, top-left origin
    QSize pixelSize;         // pixels of the display (the size of bounds)
    QSize physicalSizeMM;    // as the monitor reports it; may be 0 x 0
    double refreshRate = 60; // Hz of the current mode
    bool refreshRateIsNominal = false; // the server gave no rate (Xvfb): 60 Hz is assumed
    bool isMain = false;     // the primary monitor, else the one at the origin, else the first
    uint32_t glDisplayMask = 0; // 1 << position in activeDisplays(), for renderer queries
    QStringList outputs;     // names of the outputs that show it; empty for a virtual monitor
    DisplayMode currentMode; // of the first output; zero for a virtual monitor
    QList<DisplayMode> modes; // the modes of its outputs, in the server's order
    bool operator==(const DisplayDescription&) const = default;
    QString description() const;
};

class ScreenDisplays {
public:
    // Whether an X server with RandR 1.5 answers on $DISPLAY.
    static bool available();

    // The active displays, main display first, then in the server's order; empty without a
    // server. At most 32, like the display masks allow. With every monitor off, the whole screen
    // is the one display (named after the first connected output, or "screen").
    static QList<DisplayDescription> activeDisplays();
    static std::optional<DisplayDescription> displayWithID(uint32_t displayID);
    static uint32_t mainDisplayID();
    static QRect mainDisplayBounds();
    // Returns once the server has answered a round trip on this thread's connection (at once
    // without a server): whatever was asked of it before has been done.
    static void waitForServer();
    // The size of the X screen (the union of all displays and more).
    static QSize screenSize();

    // Connected outputs, mirrored ones counted one by one; differs from the number of active
    // displays when outputs mirror each other or are connected but switched off.
    static int onlineDisplayCount();

    // The display that holds the largest part of the rectangle; the main display when none
    // holds any of it.
    static uint32_t displayForRect(const QRect& globalRect);
    static uint32_t displayForPoint(const QPoint& globalPoint);
    // The same over a given list (no server round trip).
    static uint32_t displayForRect(const QList<DisplayDescription>& displays, const QRect& globalRect);

    // Whether another program has taken the whole display: a mapped window in the full-screen
    // state that covers it, of a process other than this one (our own covers and selection
    // windows do not count; a window that names no process does).
    static bool isDisplayCaptured(uint32_t displayID);
    // The same for a display already read (no display query).
    static bool isDisplayCaptured(const DisplayDescription& display);

    // The ICC profile that colour management put on the main display (the root window's
    // _ICC_PROFILE); empty when there is none or no server answers.
    static QByteArray mainDisplayColorProfile();
};
