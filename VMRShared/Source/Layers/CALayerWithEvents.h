#pragma once
// Layers that take part in mouse handling: EventAwareLayer is what a layer answers to take
// events; CALayerWithEvents finds where an event falls in its coordinates, tests whether it lies
// inside its (unclipped) frame, passes events one level down to the sublayers that take them, and
// answers tool-tips. Main thread (the tool-tip text may be set from any thread).

#include "Layer.h"

#include <QMouseEvent>
#include <QString>

#include <mutex>

// Each answers true when the layer has handled the event.
class EventAwareLayer {
public:
    virtual ~EventAwareLayer() = default;
    virtual bool mouseDown(const QMouseEvent& event) = 0;
    virtual bool mouseUp(const QMouseEvent& event) = 0;
    virtual bool mouseDragged(const QMouseEvent& event) = 0;
    virtual bool mouseMoved(const QMouseEvent& event) = 0;
};

class CALayerWithEvents : public Layer, public EventAwareLayer {
public:
    using EventSelector = bool (EventAwareLayer::*)(const QMouseEvent&);

    CALayerWithEvents() = default;
    ~CALayerWithEvents() override;

    static std::shared_ptr<CALayerWithEvents> layer() { return std::make_shared<CALayerWithEvents>(); }

    QString tooltip() const;
    void setTooltip(const QString& tooltip);
    // What the layer shows when no sublayer answers; subclasses compute a text.
    virtual QString tooltipString() const { return tooltip(); }
    // The tool-tip of the first sublayer with events whose frame holds the point (its own,
    // possibly empty), else tooltipString(). One level deep. point: this layer's coordinates.
    QString toolTipForPoint(const QPointF& point) const;

    // The event's location in this layer's coordinates. Throws VMRException "NoView" when the
    // tree is not hosted in a view.
    QPointF mouseLocationInLayerCoords(const QMouseEvent& event) const;
    // Inside the bounds and, with a superlayer, inside the superlayer's bounds too.
    bool eventWithinLayerFrame(const QMouseEvent& event) const;
    // Sends the event to each event-aware sublayer of a snapshot of the sublayers, in order,
    // until one answers true.
    bool propagate(EventSelector selector, const QMouseEvent& event);

    bool mouseDown(const QMouseEvent& event) override;
    bool mouseUp(const QMouseEvent& event) override;
    bool mouseDragged(const QMouseEvent& event) override;
    bool mouseMoved(const QMouseEvent& event) override;

private:
    mutable std::mutex tooltipMutex_;
    QString tooltip_;
};
