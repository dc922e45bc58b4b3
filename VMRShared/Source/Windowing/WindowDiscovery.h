#pragma once
// The windows on screen with their names, owners, levels and frames in the window system's
// y-up coordinates (origin at the bottom left of the main display), for the capture-area
// selection; and the processes of the session by name. Every call reads the state afresh.
// Any thread.

#include "WindowList.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QVariantMap>

inline const QString kWindowNameKey = QStringLiteral("name");
inline const QString kWindowBoundsKey = QStringLiteral("bounds");
inline const QString kWindowPIDKey = QStringLiteral("pid");
inline const QString kWindowLayerKey = QStringLiteral("layer");
inline const QString kWindowOnScreenKey = QStringLiteral("onScreen");
inline const QString kWindowOwnerKey = QStringLiteral("owner");
// Beside the keys above: the window's identifier in the window system.
inline const QString kWindowIDKey = QStringLiteral("windowID");

class WindowDiscovery {
public:
    // Front to back within each level, levels highest first. With belowWindowID only the
    // on-screen windows behind that window. With unique, only the frontmost window of each name.
    static QList<QVariantMap> getWindowsList(bool unique, uint32_t belowWindowID = 0);
    // The same over windows the screen layer listed (front to back), for a main display of
    // that height.
    static QList<QVariantMap> describeWindows(const QList<WindowInfo>& windows, int mainDisplayHeight, bool unique);

    // Decimal process ID -> process name, for every process of the system but "loginwindow".
    static QVariantMap getProcessesDictionary();
};
