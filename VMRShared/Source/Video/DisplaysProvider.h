#pragma once
// The process-wide source of truth about the displays and the graphics cards that drive them:
// one metadata dictionary per usable display (IDs, bounds, the y-up frame, refresh rate,
// accelerated renderers, card name), the display for a rectangle, displays and frames per
// renderer, and the watch of one display for capture by another program (a full-screen window
// on it). Every completed refresh posts kDPNDisplayListChanged on the thread that ran it.
//
// What changes the cache: a change of the display set or geometry (seen by the screen layer's
// change monitor), a check every second (capture state, resolution of the watched display,
// number of displays) and explicit refreshes. Change notices and the check run on a thread of
// the provider's own (with an application object; else nothing runs them but explicit calls),
// so that an X server that does not answer for a while holds up no other thread's event loop.
// It stops the check while the computer sleeps (logind's PrepareForSleep on the system bus,
// where it answers).
//
// Threads: every query may come from any thread. The capture threads' queries never wait
// longer than 1/30 s (activeDisplaysOnRenderer) or not at all (displayCount,
// allScreensFrameForRenderer). Locks in this order: the data lock, the provider's own lock
// (window-system calls), the class-wide lock of detailFor().

#include "Observable.h"
#include "SleepWatch.h"

#include <QList>
#include <QRectF>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QObject;
class QThread;
class QTimer;
class DisplayChangeMonitor;
struct DisplayDescription;

inline const QString kDPNDisplayListChanged = QStringLiteral("kDPNDisplayListChanged");
inline const QString kDPDisplayID = QStringLiteral("displayID");
inline const QString kDPFrame = QStringLiteral("frame");
inline const QString kDPMatchedToScreen = QStringLiteral("matchedToScreen");
inline const QString kDPRenderers = QStringLiteral("renderers");
inline const QString kDPRendererID = QStringLiteral("rendererID");
inline const QString kDPCardName = QStringLiteral("card");
inline const QString kDPCanCreateContextOnCard = QStringLiteral("canCreateContextOnCard");
inline const QString kDPActiveGrabberRenderer = QStringLiteral("activeGrabberRenderer");
// Beside the keys above: the display's refresh rate in Hz (60 when the server gives none) and
// its name in the window system.
inline const QString kDPRefreshRate = QStringLiteral("refreshRate");
inline const QString kDPDisplayName = QStringLiteral("name");

class DisplaysProvider : public Observable {
public:
    // Made on the first call (thread-safe); lives for the process.
    static DisplaysProvider* defaultProvider();

    // Reads the displays, starts watching for changes, for sleep and wake (on sleepBus) and the
    // check timer.
    explicit DisplaysProvider(SleepWatch::Bus sleepBus = SleepWatch::Bus::System);
    ~DisplaysProvider() override;

    // A new metadata dictionary for one display (a fresh look at the window system and the
    // renderers); "matchedToScreen" NO for a display that does not exist.
    static QVariantMap detailFor(uint32_t displayID);

    // --- metadata ---
    // The usable displays, main display first; the cache is rebuilt when it was dropped.
    QList<QVariantMap> metadataForAllConnectedDisplays();
    QList<QVariantMap> monitoredDisplays() { return metadataForAllConnectedDisplays(); }
    // Empty when the display is not cached.
    QVariantMap stateForDisplayWithID(uint32_t displayID);
    static QRectF displayRectForDisplayMetadata(const QVariantMap& metadata);
    static uint32_t displayIDForMetadata(const QVariantMap& metadata);
    // 0 when the data lock is busy.
    int displayCount();
    // {"name": "Display %d, %ld x %ld", "displayID"} per cached display.
    QList<QVariantMap> displaysByDisplayID();

    // --- cards and renderers (renderer IDs are never 0; 0 means none) ---
    static uint32_t renderIDForActiveDisplay(const QVariantMap& metadata);
    // {"name", "rendererID"} per distinct renderer, in the order the displays first name them.
    QList<QVariantMap> graphicsCardsByRenderID();
    uint32_t firstGraphicsCardRendererID();
    // "Unknown" for a renderer no cached display uses.
    QString cardNameForRendererID(uint32_t rendererID);
    // Raises "NoState" for a display that is not cached.
    uint32_t rendererForDisplayID(uint32_t displayID);
    // Empty when the data lock is not got within 1/30 s.
    QList<QVariantMap> activeDisplaysOnRenderer(uint32_t rendererID);
    // Tries again every 0.5 s, dropping the cache, until displays appear or the time is up.
    QList<QVariantMap> activeDisplaysOnRenderer(uint32_t rendererID, float waitForSeconds);

    // --- rectangles (frames are y-up with the origin at the bottom left of the main display;
    //     bounds are global top-left coordinates) ---
    // The display that holds the largest part of the y-up rectangle; the main display when
    // none holds any of it.
    uint32_t displayIDForNSRect(const QRectF& rect);
    // Bounds of the main display, as the last refresh saw them.
    QRectF mainDisplay();
    // The same for the main loop, which answers the user and the bus whatever the X server
    // does: never a request to the server nor a wait for the thread that makes one; empty
    // before the first refresh.
    QRect mainDisplayWithoutWaiting();
    // Calls `then` on the main thread once the X server answers a round trip on the checks'
    // thread (at once without that thread): the main loop shows its windows, which waits on the
    // server, only when the server answers, and goes on answering the bus meanwhile.
    void whenServerAnswers(std::function<void()> then);
    QRectF allScreensFrame();
    // The union of the frames of the renderer's displays, computed once per refresh for each
    // renderer; the zero rectangle when it has none or the data lock is busy.
    QRectF allScreensFrameForRenderer(uint32_t rendererID);
    // The watched display's frame while it is captured (an answer up to half a second old, as
    // capturedRecently), else allScreensFrame().
    QRectF allScreensFrameOrCapturedArea();
    // The watched display's bounds while it is captured, else the zero rectangle.
    QRectF capturedRect();

    // --- capture watch ---
    bool monitorDisplayIDForCapture(uint32_t displayID);
    bool monitorMainDisplayForCapture();
    // A null pointer stands for no dictionary.
    bool monitorDisplayForCapture(const QVariantMap* metadata);
    void stopMonitoringForCapturedDisplay();
    uint32_t displayBeingMonitored() const { return displayIDToBeMonitored_.load(); }
    bool monitoringDisplay() const { return displayIDToBeMonitored_.load() != 0; }
    // Whether the watched display is covered by a full-screen window now.
    bool captured();
    // The same, for callers that ask for every frame: an answer up to half a second old, and
    // the last answer rather than a wait while another thread asks the server.
    bool capturedRecently();
    // The last answer capturedRecently() had, however old, without asking the server (which
    // walks every window, and takes milliseconds on a busy machine): for the moments between a
    // frame time and the screen read, which must not wait. It asks only while no answer for the
    // watched display is known yet.
    bool capturedAsLastSeen();
    // For the main loop, which answers the user and the bus whatever the X server does: an
    // answer up to half a second old, else the last one (none yet: not covered) while the
    // checks' thread asks anew on its own connection. Never a request on the caller's.
    bool capturedWithoutWaiting();

    void monitorForCaptureResChange();
    // The once-a-second check.
    void checkCaptureState();
    void refreshCachedDisplays();
    // The display set changed: refreshes, announcing "monitoredDisplays".
    void resetDisplays();

    // --- check timer ---
    void startCheckTimer();
    void stopCheckTimer();
    void goingToSleep() { stopCheckTimer(); }
    void wakingUp() { startCheckTimer(); }
    bool asleep() const;

    // Refreshes run so far (each posted kDPNDisplayListChanged once).
    int refreshCount() const { return refreshCount_.load(); }

    QVariant valueForKey(const QString& key) const override;
    QString description() const;

private:
    void rebuildCache();
    void screenParametersChanged(const QList<DisplayDescription>& displays);
    static QVariantMap detailFor(const DisplayDescription& display, int mainDisplayHeight);

    std::recursive_timed_mutex dataCacheLock_;
    std::recursive_mutex ownLock_;

    // Guarded by dataCacheLock_.
    bool cacheValid_ = false;
    QList<QVariantMap> cards_;
    QRectF lastCapturedRect_;
    QRectF allScreensFrame_;
    std::map<uint32_t, QRectF> allScreensFrameCache_; // by renderer
    QList<uint32_t> lastSeenDisplayIDs_;               // the active displays of the last rebuild
    QList<QRect> lastSeenBounds_;
    std::mutex lastMainLock_; // taken alone, never while waiting on the server
    QRect lastMain_;          // guarded by lastMainLock_: lastSeenBounds_'s first

    std::atomic<bool> previousCaptureState_{false};
    // The last answer of captured(), for which display and when (host ticks): asking the X
    // server walks every window, and the capture thread asks several times a frame.
    void noteCapturedAnswer(uint32_t display, bool answer, uint64_t at);
    void followCapturedResolution(bool isCaptured, const std::optional<DisplayDescription>& watchedDisplay);
    std::atomic<bool> capturedAnswer_{false};
    std::atomic<uint32_t> capturedAnswerFor_{0};
    std::atomic<uint64_t> capturedAnsweredAt_{0};
    std::atomic<bool> capturedAskQueued_{false}; // capturedWithoutWaiting()'s question is queued to the checks' thread
    std::atomic<bool> refreshInProgress_{false};
    std::atomic<uint32_t> displayIDToBeMonitored_{0};
    std::atomic<int> refreshCount_{0};

    QObject* context_ = nullptr; // lives on the provider's thread (with an event loop); owns the timer
    QTimer* timer_ = nullptr;    // owned by the context; started and stopped under ownLock_
    std::atomic<bool> checking_{false};
    std::unique_ptr<DisplayChangeMonitor> changeMonitor_;
    std::unique_ptr<QThread> thread_; // the checks' own, where an application object runs
};
