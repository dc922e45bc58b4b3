#pragma once
// The one listen-only event tap of the process, fanned out to every object that wants clicks,
// keys and modifier changes: the capture session (click sound, mouse overlay, keystroke
// caption), the presets controller (hot keys, shift state) and the capture-area drawing.
//
// Each event is handed down the observers in the order they were added; each observer answers
// the event the next one receives, so one that answers null hides the event from those after it.
// The tap is listen-only: what the chain answers never changes the event's delivery elsewhere.
//
// Threads: events arrive on the thread that made the shared instance (the main thread).
// addObserver and removeObserver may be called from any thread; observers are called without
// the lock held, so they may add or remove observers (themselves too) from their callback,
// which takes effect from the next event.

#include "SimpleEventTap.h"

#include <QList>

#include <memory>
#include <mutex>

class EventCaptureObserver {
public:
    virtual ~EventCaptureObserver() = default;
    // event may be null (hidden by an earlier observer). Answers the event the next observer is
    // to receive; the default passes it on unchanged.
    virtual const TapEvent* eventTapController(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType)
    {
        (void)tap;
        (void)eventType;
        return event;
    }
};

class EventCapture : public SimpleEventTapDelegate {
public:
    // The shared instance, made at the first call (on the main thread) and kept for the process.
    static EventCapture& defaultEventCapture();

    EventCapture();
    ~EventCapture() override;
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    // Kept (strongly) until removed; adding an observer twice keeps one entry.
    void addObserver(const std::shared_ptr<EventCaptureObserver>& observer);
    // An observer that was never added is ignored.
    void removeObserver(const EventCaptureObserver* observer);
    int observerCount() const;

    // Replaces the tap (after the accessibility trust changed); the observers stay.
    void resetEventTap();
    SimpleEventTap* eventTap() const { return eventTap_.get(); }

    // The fan-out of one event; answers what the last observer answered.
    const TapEvent* fanOut(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType);
    void eventTapController(SimpleEventTap* tap, const TapEvent& event, uint32_t eventType) override;

private:
    std::unique_ptr<SimpleEventTap> eventTap_;
    mutable std::recursive_mutex lock_;
    QList<std::shared_ptr<EventCaptureObserver>> observers_;
};
