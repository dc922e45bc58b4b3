/*
 * Routes mouse events and tool-tip queries from a layer to its sublayers. The four mouse handlers
 * only forward through propagate, so a subclass overrides them to react itself. Locating an event
 * depends on the root layer being hosted in a view, and eventWithinLayerFrame passes on the
 * exception raised when it is not.
 */
#include "CALayerWithEvents.h"

#include "LayerHostView.h"
#include "VMRException.h"

CALayerWithEvents::~CALayerWithEvents() { setTooltip(QString()); }

QString CALayerWithEvents::tooltip() const
{
    // The returned copy is made while the lock is held, so a setter on another thread can't change
    // the text halfway.
    std::lock_guard lock(tooltipMutex_);
    return tooltip_;
}

void CALayerWithEvents::setTooltip(const QString& tooltip)
{
    std::lock_guard lock(tooltipMutex_);
    tooltip_ = tooltip;
}

QString CALayerWithEvents::toolTipForPoint(const QPointF& point) const
{
    // Sublayer frames are in this layer's coordinates, so the point is compared without
    // conversion.
    for (const auto& sub : safeSublayers()) {
        auto* withEvents = dynamic_cast<CALayerWithEvents*>(sub.get());
        if (withEvents && NSPointInRect(point, sub->frame()))
            return withEvents->tooltip();
    }
    return tooltipString();
}

QPointF CALayerWithEvents::mouseLocationInLayerCoords(const QMouseEvent& event) const
{
    // rootLayer() is called on a non-const layer, hence the cast in this const method.
    Layer* root = const_cast<CALayerWithEvents*>(this)->rootLayer();
    LayerHostView* view = root->hostView();
    if (!view)
        throw VMRException(QStringLiteral("NoView"),
                           QStringLiteral("Can't find the location of the mouse - the layer is not hosted in a view"));
    // The global position is right for every event, also for events made up for another widget.
    const QPointF inView = view->viewToLayerPoint(view->mapFromGlobal(event.globalPosition()));
    // The position has gone from global to view to root layer coordinates; this last step brings
    // it into this layer's own.
    return convertPointFromLayer(inView, root);
}

bool CALayerWithEvents::eventWithinLayerFrame(const QMouseEvent& event) const
{
    const QPointF p = mouseLocationInLayerCoords(event);
    const bool inside = NSPointInRect(p, bounds());
    const Layer* parent = superlayer();
    if (!parent)
        return inside;
    if (!inside)
        return false;
    // Rejects the part of a layer that sticks out of its superlayer. With an untransformed layer
    // at x = 80, 40 wide, in a parent 100 wide, local x = 30 is inside the layer but lies at 110
    // in the parent.
    return NSPointInRect(convertPointToSuperlayer(p), parent->bounds());
}

bool CALayerWithEvents::propagate(EventSelector selector, const QMouseEvent& event)
{
    for (const auto& sub : safeSublayers()) {
        auto* aware = dynamic_cast<EventAwareLayer*>(sub.get());
        // The call through the member pointer is virtual, so a sublayer's override runs; one that
        // keeps the default handler propagates to its own sublayers in turn.
        if (aware && (aware->*selector)(event))
            return true;
    }
    return false;
}

bool CALayerWithEvents::mouseDown(const QMouseEvent& event) { return propagate(&EventAwareLayer::mouseDown, event); }
bool CALayerWithEvents::mouseUp(const QMouseEvent& event) { return propagate(&EventAwareLayer::mouseUp, event); }
bool CALayerWithEvents::mouseDragged(const QMouseEvent& event)
{
    return propagate(&EventAwareLayer::mouseDragged, event);
}
bool CALayerWithEvents::mouseMoved(const QMouseEvent& event) { return propagate(&EventAwareLayer::mouseMoved, event); }
