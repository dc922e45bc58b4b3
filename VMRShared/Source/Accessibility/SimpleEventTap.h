#pragma once
// One listen-only tap on the session's mouse-down, key and modifier events (mask 0x1C0A: left
// and right mouse down, key down and up, flags changed), handed to a delegate. The overlays
// own one and fan its events out. Nothing is grabbed; events go on to their windows unchanged.
//
// The tap is made 1 s after construction and started 1 s after that, on the event loop of the
// constructing thread, only when the process may tap input (assistiveEnabledOrProcessTrusted:
// the X server offers RECORD). Events are read on the screen layer's "Event tap" thread and
// delivered to the delegate on the constructing thread, whose event loop must run.
//
// Threads: construct, set the delegate and destroy on one thread (the main thread in the
// application); no delegate call is made after the delegate was cleared or the tap destroyed.

#include "EventTap.h"

#include <QString>

#include <memory>

class QObject;
class SimpleEventTap;

class SimpleEventTapDelegate {
public:
    virtual ~SimpleEventTapDelegate() = default;
    // On the tap's thread for each event (type: the event's TapEventType as a number).
    virtual void eventTapController(SimpleEventTap* tap, const TapEvent& event, uint32_t eventType) = 0;
};

class SimpleEventTap : private EventTapDelegate {
public:
    static constexpr uint64_t kEventMask = 0x1C0A;
    static_assert(kEventMask == EventTap::kClickAndKeyMask);

    SimpleEventTap();
    ~SimpleEventTap() override;
    SimpleEventTap(const SimpleEventTap&) = delete;
    SimpleEventTap& operator=(const SimpleEventTap&) = delete;

    // Not owned.
    void setDelegate(SimpleEventTapDelegate* delegate) { delegate_ = delegate; }
    SimpleEventTapDelegate* delegate() const { return delegate_; }

    static bool assistiveEnabledOrProcessTrusted();

    // The two steps that construction schedules; each does its work once.
    void createEventTap();
    void startEventTap();
    bool isCreated() const { return tap_ != nullptr; }
    bool isStarted() const { return started_; }

private:
    void eventTapReceived(EventTap& tap, const TapEvent& event) override;

    QObject* context_ = nullptr; // lives on the constructing thread
    std::unique_ptr<EventTap> tap_;
    bool started_ = false;
    bool createAttempted_ = false;
    SimpleEventTapDelegate* delegate_ = nullptr;
};
