#pragma once
// Tells the desktop's screen saver on the session bus (org.freedesktop.ScreenSaver) that the
// user is active, where such a service answers. The call is sent without waiting for a reply.

#include <QString>

#include <cstdint>

class UserActivity {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

    // True when a screen saver owns the name on the session bus and the call was sent. Asks the
    // bus who owns the name and waits for its answer: a stalled bus stalls the caller for the
    // bus's time-out, so no capture, compressor, writer or sound thread calls this.
    static bool simulateUserActivity();

    // The same, on a thread of its own ("User activity"), one call per request, in order;
    // returns at once, from any thread, and allocates nothing after the first.
    static void simulateUserActivityLater();
    // Requests made but not yet carried out (whose call is not yet sent).
    static uint64_t laterRequestsPending();
};
