/*
 * Turns raw tap events into reports of the window under the mouse. An event arrives on the tap's
 * thread, is queued to the controller's thread, has its position recorded, and is then resolved to
 * an element, a window and a frame for the delegate. The recorded position is shared state: forced
 * reports reuse it without an event. Handling starts switched off, so setIsTapTurnedOn(true) is
 * needed before queued events have any effect.
 */
#include "EventTapController.h"

#include "Log.h"

#include <QObject>

#include <atomic>

namespace {
// Said once per process, also when logging is off at that moment.
std::atomic<bool> missingPermissionLogged{false};
} // namespace

EventTapController::EventTapController() : EventTapController(kDefaultMask, kSessionTap) {}

// The context object has to exist before the tap starts, since the first event may arrive at once
// on the other thread. A failed start does not fail construction; hasTap() tells.
EventTapController::EventTapController(uint64_t mask, int location)
{
    context_ = new QObject();
    appWideRef_ = AXUIElementCreateSystemWide();
    installMouseTrackingHandler(mask, location);
}

EventTapController::~EventTapController()
{
    // The tap goes first so that no new events are posted to the context. Deleting the context
    // then drops the events still queued, whose lambdas hold this.
    uninstallMouseTrackingHandler();
    delete context_;
}

bool EventTapController::installMouseTrackingHandler(uint64_t mask, int)
{
    // An existing tap stays as it is, with its old mask. To change the mask, uninstall first.
    if (tap_)
        return false;
    auto tap = std::make_unique<EventTap>(mask, static_cast<EventTapDelegate*>(this));
    QString error;
    if (!tap->start(&error)) {
        vmr_consoleMessage(QStringLiteral("failed to create mouse event tap, can't continue (this stops us from functioning properly)"));
        return false;
    }
    // Stored only after a successful start, so a non-null tap_ means that it was started.
    tap_ = std::move(tap);
    return true;
}

void EventTapController::uninstallMouseTrackingHandler() { tap_.reset(); }

void EventTapController::eventTapReceived(EventTap&, const TapEvent& event)
{
    // The event is copied into the lambda because it is handled later, after this call has
    // returned. Being queued on the context moves the work to the thread that made the controller.
    QMetaObject::invokeMethod(context_, [this, event] { genericEventTapCallback(&event); }, Qt::QueuedConnection);
}

void EventTapController::genericEventTapCallback(const TapEvent* event)
{
    // Tested when the event is handled, not when it arrives, so switching off also silences events
    // already in the queue.
    if (!isTapTurnedOn_)
        return;
    if (!appWideRef_) {
        // exchange returns the old value, so only the first caller in the process gets false and
        // logs.
        if (!missingPermissionLogged.exchange(true))
            VMR_LOG_ERROR(Shared, "Enable access for assistive devices isn't enabled and/or the process isn't trusted, can't do anything");
        return;
    }
    // Covers the delegate's code too, so a standard exception thrown there is logged here and does
    // not reach the event loop.
    try {
        if (event)
            recordMousePositionForEvent(*event);
        eventTapWithProxy(nullptr, event ? uint32_t(event->type) : 0, event);
    } catch (const std::exception&) {
        VMR_LOG_ERROR(Shared, "received exception processing event, simply passing the event thru");
    }
}

// The location is passed as it stands. With a null element it may still be the frame from an
// earlier event, so a delegate should look at it only when there is an element.
void EventTapController::report(const TapEvent* event, uint32_t type, const AXUIElementRef& element)
{
    if (delegate_)
        delegate_->eventTapController(this, event, type, element, appLocation_);
}

// Works from mousePosition_, not from the event, so the position must be recorded beforehand.
// Every path through here ends in one report, with a null element when a step fails.
void EventTapController::eventTapWithProxy(void*, uint32_t eventType, const TapEvent* event)
{
    AXUIElementRef element;
    const AXError e = appWideRef_ ? appWideRef_->copyElementAtPosition(float(mousePosition_.x()), float(mousePosition_.y()), element)
                                  : kAXErrorAPIDisabled;
    if (e != kAXErrorSuccess || !element) {
        report(event, eventType, nullptr);
        if (!AXAPIEnabled())
            vmr_consoleMessage(QStringLiteral("AX API isn't enabled, so it DEFINATELY wont work"));
        return;
    }
    if (!generic_.locateUIElement(element, &mousePosition_)) {
        report(event, eventType, nullptr);
        return;
    }
    appLocation_ = generic_.windowBounds();
    // A zero size means the window was found through its attributes and not in the window list, so
    // the frame is still to be read from the element.
    if (appLocation_.width() == 0 && appLocation_.height() == 0 && !findLocationOfElement(generic_.uiElement(), &appLocation_)) {
        report(event, eventType, nullptr);
        return;
    }
    report(event, eventType, generic_.uiElement());
}

// Goes past the on/off switch and uses the last recorded or set position.
void EventTapController::forceEventForCurrentMousePosition() { eventTapWithProxy(nullptr, 0, nullptr); }

AXUIElementRef EventTapController::findElementAtMousePosition(const QPointF& point, QRectF* resultingFrame)
{
    AXUIElementRef element;
    if (!appWideRef_ || appWideRef_->copyElementAtPosition(float(point.x()), float(point.y()), element) != kAXErrorSuccess)
        return nullptr;
    if (!generic_.locateUIElement(element, &point))
        return nullptr;
    QRectF frame = generic_.windowBounds();
    if (frame.width() == 0 && frame.height() == 0 && !findLocationOfElement(generic_.uiElement(), &frame))
        return nullptr;
    if (resultingFrame)
        *resultingFrame = frame;
    // Returns the element hit at the point, while the frame belongs to the window found for it.
    // The search also replaces the result held in generic_.
    return element;
}

bool EventTapController::findLocationOfElement(const AXUIElementRef& element, QRectF* location)
{
    if (!element || !location)
        return false;
    QPointF p;
    QSizeF s;
    if (!getPosition(&p, &s, element))
        return false;
    *location = QRectF(p, s);
    return true;
}

// Position and size are two separate reads. If the second fails, *position has already been
// written, so callers must not use it after false; findLocationOfElement leaves its own output
// alone in that case.
bool EventTapController::getPosition(QPointF* position, QSizeF* size, const AXUIElementRef& element)
{
    QVariant v;
    AXError e = element->copyAttributeValue(kAXPositionAttribute, v);
    if (e != kAXErrorSuccess) {
        vmr_consoleMessage(check_axcall(e, "AXUIElementCopyAttributeValue(element, kAXPositionAttribute, &locRef)", __FILE__, __LINE__));
        return false;
    }
    *position = v.toPointF();
    e = element->copyAttributeValue(kAXSizeAttribute, v);
    if (e != kAXErrorSuccess) {
        vmr_consoleMessage(check_axcall(e, "AXUIElementCopyAttributeValue(element, kAXSizeAttribute, &locRef)", __FILE__, __LINE__));
        return false;
    }
    *size = v.toSizeF();
    return true;
}

void EventTapController::recordMousePositionForEvent(const TapEvent& event)
{
    mousePosition_ = event.location;
    keyboardFlags_ = event.flags;
}
