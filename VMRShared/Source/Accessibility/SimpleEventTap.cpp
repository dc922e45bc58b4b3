#include "SimpleEventTap.h"

#include "Log.h"

#include <QObject>
#include <QTimer>

SimpleEventTap::SimpleEventTap()
{
    VMR_LOG_VERBOSE(Shared, "Installing event tap handler");
    context_ = new QObject();
    VMR_LOG_VERBOSE(Shared, "Will begin event tap creation in 1s");
    QTimer::singleShot(1000, context_, [this] { createEventTap(); });
}

SimpleEventTap::~SimpleEventTap()
{
    if (started_)
        VMR_LOG_VERBOSE(Shared, "Removing tap from event loop");
    if (tap_) {
        VMR_LOG_VERBOSE(Shared, "Releasing tap");
        tap_.reset(); // stops and joins the reading thread
    }
    delete context_; // drops the timers and the events still queued to it
}

bool SimpleEventTap::assistiveEnabledOrProcessTrusted() { return EventTap::isTrusted(); }

void SimpleEventTap::createEventTap()
{
    if (createAttempted_)
        return;
    createAttempted_ = true;
    if (!assistiveEnabledOrProcessTrusted()) {
        VMR_LOG_ERROR(Shared, "Enable access for assistive devices is disabled - event tap not installed");
        return;
    }
    VMR_LOG_VERBOSE(Shared, "Creating tap masks");
    VMR_LOG_VERBOSE(Shared, "About to create event tap");
    tap_ = std::make_unique<EventTap>(kEventMask, static_cast<EventTapDelegate*>(this));
    VMR_LOG_VERBOSE(Shared, "Created event tap - starting in 1s");
    QTimer::singleShot(1000, context_, [this] { startEventTap(); });
}

void SimpleEventTap::startEventTap()
{
    if (started_)
        return;
    VMR_LOG_VERBOSE(Shared, "About to start the event tap");
    if (!tap_) {
        VMR_LOG_ERROR(Shared, "Unable to create the run loop source");
        return;
    }
    // The recording context is made here, so this is where the server can refuse the tap.
    QString error;
    if (!tap_->start(&error)) {
        VMR_LOG_ERROR(Shared, "failed to create mouse event tap, can't continue (this stops us from functioning properly)");
        VMR_LOG_VERBOSE(Shared, "Event tap: %@", error);
        return;
    }
    started_ = true;
    VMR_LOG_INFO(Shared, "Event tap installed and started");
}

void SimpleEventTap::eventTapReceived(EventTap&, const TapEvent& event)
{
    // Listen-only: the event has gone on already; the delegate hears of it on our thread.
    QMetaObject::invokeMethod(
        context_,
        [this, event] {
            if (SimpleEventTapDelegate* d = delegate_)
                d->eventTapController(this, event, uint32_t(event.type));
        },
        Qt::QueuedConnection);
}
