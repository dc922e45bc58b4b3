#pragma once
// The one display link of the process: a thread that ticks once per refresh of the main
// display and calls every registered handler in turn. The visual contexts and the display-link
// timer register with it. It can be switched off for the whole process (preventDisplayLink),
// after which every use raises "Prevented".
//
// Threads: registration and deregistration from any thread, also from inside a handler (a
// handler deregistered during a refresh may still be called once in it). Handlers run on the
// link's thread, "Display link", outside the list's lock.

#include "DisplayRefreshLink.h"

#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

// Any object may register; only handlers are called.
class DisplayLinkClient {
public:
    virtual ~DisplayLinkClient() = default;
    virtual QString description() const;
};

class DisplayLinkHandler : public DisplayLinkClient {
public:
    // A status, 0 for success.
    virtual int displayLinkCallback(const VideoTimeStamp* now, const VideoTimeStamp* outputTime, uint64_t flagsIn,
                                    uint64_t* flagsOut) = 0;
};

class DisplayLink {
public:
    static void preventDisplayLink(bool prevent);
    // Raises "Prevented" once preventDisplayLink(true) was called.
    static void throwPreventedExceptionIfSet();
    // Made and started on the first call (which raises, leaving none, when prevented);
    // answered as it is afterwards.
    static DisplayLink* defaultInstance();

    // Raises "Prevented", or "DisplayLink" when the link cannot be made.
    DisplayLink();
    ~DisplayLink();
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    // 60 when the display does not say its rate.
    float nominalRefreshRateInFps();
    // The list keeps the object alive and holds it at most once.
    void registerForCallback(const std::shared_ptr<DisplayLinkClient>& object);
    void deregisterForCallback(const DisplayLinkClient* object);
    bool isRegistered(const DisplayLinkClient* object);

    // The fan-out of one refresh: the status of the last handler that returned (0 when none).
    int displayLinkCallback(const VideoTimeStamp* now, const VideoTimeStamp* outputTime, uint64_t flagsIn,
                            uint64_t* flagsOut);
    bool inDisplayLink() const { return inDisplayLink_.load(); }

    void start();
    void stop();
    bool isRunning() const;
    void cleanUp();

private:
    std::unique_ptr<DisplayRefreshLink> link_;
    std::atomic<bool> inDisplayLink_{false};
    std::recursive_mutex lock_;
    QList<std::shared_ptr<DisplayLinkClient>> callbacks_;
};
