#pragma once
// Tells the desktop's screen saver on the session bus (org.freedesktop.ScreenSaver) that the
// user is active, where such a service answers. The call is sent without waiting for a reply.

#include <QString>

class UserActivity {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

    // True when a screen saver owns the name on the session bus and the call was sent.
    static bool simulateUserActivity();
};
