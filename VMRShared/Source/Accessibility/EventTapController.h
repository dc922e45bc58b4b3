#pragma once
// Watches the mouse with a listen-only tap and tells a delegate, for every event, which window
// lies under the mouse (its element and frame; see AXUIElement.h for what stands in for the
// accessibility interface). A reusable service; nothing in the product calls it yet.
//
// Events are read on the screen layer's "Event tap" thread and examined, and the delegate
// told, on the thread that made the controller (its event loop must run). Positions are global
// top-left coordinates. Make, use and destroy a controller on that one thread.

#include "AXUIElement.h"
#include "EventTap.h"
#include "HandlerGeneric.h"

#include <QPointF>
#include <QRectF>

#include <memory>

class EventTapController;
class QObject;

class EventTapControllerDelegate {
public:
    virtual ~EventTapControllerDelegate() = default;
    // event is null for a forced report (type 0); element is null when no window was found.
    virtual void eventTapController(EventTapController* controller, const TapEvent* event, uint32_t eventType,
                                    const AXUIElementRef& element, const QRectF& location) = 0;
};

class EventTapController : private EventTapDelegate {
public:
    // Left and right mouse down and up, moves, drags, key down and modifier changes.
    static constexpr uint64_t kDefaultMask = 0x14FE;
    static constexpr int kSessionTap = 1;

    EventTapController();
    EventTapController(uint64_t mask, int location);
    ~EventTapController() override;
    EventTapController(const EventTapController&) = delete;
    EventTapController& operator=(const EventTapController&) = delete;

    // False when a tap exists already or cannot be made.
    bool installMouseTrackingHandler(uint64_t mask, int location);
    void uninstallMouseTrackingHandler();

    // The tap's callback: examines one event (null for a forced report).
    void genericEventTapCallback(const TapEvent* event);
    void eventTapWithProxy(void* proxy, uint32_t eventType, const TapEvent* event);
    void forceEventForCurrentMousePosition();
    // The element at the point when its window is found (frame into *resultingFrame), else null.
    AXUIElementRef findElementAtMousePosition(const QPointF& point, QRectF* resultingFrame);
    bool findLocationOfElement(const AXUIElementRef& element, QRectF* location);
    static bool getPosition(QPointF* position, QSizeF* size, const AXUIElementRef& element);
    void recordMousePositionForEvent(const TapEvent& event);

    QPointF mousePosition() const { return mousePosition_; }
    void setMousePosition(const QPointF& p) { mousePosition_ = p; }
    const AXUIElementRef& appWideElementRef() const { return appWideRef_; }
    void setAppWideElementRef(const AXUIElementRef& e) { appWideRef_ = e; }
    bool isTapTurnedOn() const { return isTapTurnedOn_; }
    void setIsTapTurnedOn(bool on) { isTapTurnedOn_ = on; }
    uint64_t keyboardFlags() const { return keyboardFlags_; }
    void setKeyboardFlags(uint64_t flags) { keyboardFlags_ = flags; }
    EventTapControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(EventTapControllerDelegate* d) { delegate_ = d; }
    bool hasTap() const { return tap_ != nullptr; }

private:
    void eventTapReceived(EventTap& tap, const TapEvent& event) override;
    void report(const TapEvent* event, uint32_t type, const AXUIElementRef& element);

    QPointF mousePosition_;
    AXUIElementRef appWideRef_;
    bool isTapTurnedOn_ = false;
    uint64_t keyboardFlags_ = 0;
    EventTapControllerDelegate* delegate_ = nullptr;
    std::unique_ptr<EventTap> tap_;
    QObject* context_ = nullptr;
    QRectF appLocation_;
    HandlerGeneric generic_;
};
