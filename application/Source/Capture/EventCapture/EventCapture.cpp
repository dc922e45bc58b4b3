/*
 * Passes each event from one tap through a chain of observers. The tap calls eventTapController as
 * its delegate, which hands the event to fanOut; fanOut copies the observer list under lock_ and
 * then calls the observers with the lock released. Adding, removing and counting use the same
 * lock, while resetEventTap exchanges the tap and leaves the list alone.
 */
#include "EventCapture.h"

EventCapture& EventCapture::defaultEventCapture()
{
    // Made once, on the main thread, before any other user; never destroyed, so that no tap
    // thread outlives a torn-down instance at exit.
    static EventCapture* shared = new EventCapture();
    return *shared;
}

EventCapture::EventCapture()
    : eventTap_(std::make_unique<SimpleEventTap>())
{
    eventTap_->setDelegate(this);
}

EventCapture::~EventCapture()
{
    if (eventTap_)
        eventTap_->setDelegate(nullptr);
}

void EventCapture::addObserver(const std::shared_ptr<EventCaptureObserver>& observer)
{
    if (!observer)
        return;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto& o : observers_)
        if (o.get() == observer.get())
            return;
    observers_.append(observer);
}

void EventCapture::removeObserver(const EventCaptureObserver* observer)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (qsizetype i = 0; i < observers_.size(); ++i)
        if (observers_[i].get() == observer) {
            observers_.removeAt(i);
            return;
        }
}

int EventCapture::observerCount() const
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return int(observers_.size());
}

void EventCapture::resetEventTap()
{
    // The old tap is detached and destroyed before its successor is made, so two taps never
    // deliver to this object at once. A pointer obtained from eventTap() earlier is invalid
    // afterwards.
    if (eventTap_)
        eventTap_->setDelegate(nullptr);
    eventTap_.reset();
    eventTap_ = std::make_unique<SimpleEventTap>();
    eventTap_->setDelegate(this);
}

const TapEvent* EventCapture::fanOut(SimpleEventTap* tap, const TapEvent* event, uint32_t eventType)
{
    QList<std::shared_ptr<EventCaptureObserver>> copy;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        copy = observers_; // the copy also keeps an observer alive that removes itself
    }
    const TapEvent* current = event;
    // An observer removed during this loop is still called for the current event, because the copy
    // lists it.
    for (const auto& observer : copy)
        current = observer->eventTapController(tap, current, eventType);
    return current;
}

void EventCapture::eventTapController(SimpleEventTap* tap, const TapEvent& event, uint32_t eventType)
{
    (void)fanOut(tap, &event, eventType);
}
