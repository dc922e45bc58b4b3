/*
 * A left press sets the highlight; the release clears it and, if the pointer is still inside,
 * inverts the flag of the represented object. The click leaves mediaHidden_ alone, so the ring
 * turns red or grey only when setMediaHidden is called. Painting reads the fields and changes none
 * of them.
 */
#include "VMRHiddenButton.h"

#include "Log.h"
#include "RoundButtonLook.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using RoundButtonLook::grey;

VMRHiddenButton::VMRHiddenButton(QWidget* parent) : QWidget(parent) {}

VMRHiddenButton::~VMRHiddenButton() { representedObject_ = nullptr; }

void VMRHiddenButton::setMediaHidden(bool flag)
{
    mediaHidden_ = flag;
    update();
}

void VMRHiddenButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

void VMRHiddenButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    RoundButtonLook::beginUpright(p, *this);
    RoundButtonLook::drawBackground(p, QRectF(rect()), highlighted_, isEnabled());
    // A set flag gives red whether or not the button is enabled; only the grey depends on that.
    const QColor colour = mediaHidden_ ? QColor::fromRgbF(1, 0, 0, 0.55f) : grey(isEnabled() ? 0.15 : 0.5);
    QPainterPath ring;
    // The radius 3 exceeds half the 4-unit side, so Qt limits it to 2 and the ring is a full
    // circle.
    ring.addRoundedRect(QRectF(6, 7, 4, 4), 3, 3);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 1));
    p.drawPath(ring.translated(0, -1)); // the shadow; its 0.3 blur is sub-pixel
    p.setPen(QPen(colour, 1));
    p.drawPath(ring);
}

void VMRHiddenButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    if (representedObject_) {
        highlighted_ = true;
        update();
    }
}

void VMRHiddenButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // Cleared before the position is tested, so dragging off the button and letting go cancels the
    // click.
    highlighted_ = false;
    if (rect().contains(event->position().toPoint())) {
        // The interface is no QObject, hence dynamic_cast. A null pointer casts to null, so the
        // test of representedObject_ below is what tells a missing object from an unsuitable one.
        auto* required = dynamic_cast<VMRHiddenButtonRequired*>(representedObject_.data());
        if (!representedObject_)
            VMR_LOG_WARN(Shared, "representedObject cannot be nil: check your bindings");
        else if (required)
            required->setHiddenAsNumber(!required->hiddenAsNumber().toBool());
        else
            VMR_LOG_WARN(Shared, "representedObject doesn't respond to setHidden: or hidden");
    }
    update();
}
