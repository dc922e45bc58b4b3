#pragma once
// The parts of a capture session that others hold shared references to (the event fan-out, the
// capture guide, the checkpointer and queued main-thread work): each forwards to the session
// while it lives and does nothing once the session has gone.
//
// Threads: any; the owner pointer is atomic and cleared first thing in the session's destructor.

#include "Capture.h"
#include "CaptureGuide.h"
#include "CapturePipelineController.h"
#include "EventCapture.h"
#include "MediaCheckpointer.h"
#include "Observable.h"

#include <atomic>
#include <mutex>
#include <vector>

class Capture::Hooks : public EventCaptureObserver, public CaptureGuideLock, public MediaCheckpointerDelegate {
public:
    explicit Hooks(Capture* owner) : owner_(owner) {}
    Capture* owner() const { return owner_.load(); }
    void clearOwner() { owner_.store(nullptr); }

    const TapEvent* eventTapController(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType) override
    {
        Capture* c = owner();
        return c ? c->eventTapController(tap, event, eventType) : event;
    }
    std::recursive_timed_mutex& movementGuideLock() override
    {
        Capture* c = owner();
        return c ? c->movementGuideLock() : spare_;
    }
    void prerollingCompleted() override
    {
        if (Capture* c = owner())
            c->prerollingCompleted();
    }
    void checkpointCompleted(bool mediaChanged) override
    {
        if (Capture* c = owner())
            c->checkpointCompleted(mediaChanged);
    }

    std::vector<Observable::ObserverId> defaultsObservers;
    std::atomic<bool> pipelineHandedOver{false};
    // Held by the guide when there is no pipeline to share a lock with.
    std::recursive_timed_mutex spare_;

private:
    std::atomic<Capture*> owner_;
};
