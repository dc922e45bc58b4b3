/*
 * Keeps the padlock in step with the represented object through the notify signal of its "locked"
 * property. setRepresentedObject makes the connection, followRepresentedObject copies the value
 * into locked_, and setLocked repaints. A click goes the other way: it writes the inverted value
 * to the object, and the colour changes only once the signal comes back.
 */
#include "VMRLockButton.h"

#include "Log.h"
#include "RoundButtonLook.h"

#include <QMetaProperty>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

using RoundButtonLook::grey;

namespace {

// Finds declared properties, inherited ones included, but not dynamic ones. Without a match the
// result is an invalid QMetaProperty, which callers must test for. The object must not be null.
QMetaProperty lockedProperty(const QObject* object)
{
    const QMetaObject* mo = object->metaObject();
    const int index = mo->indexOfProperty("locked");
    return index < 0 ? QMetaProperty() : mo->property(index);
}

} // namespace

VMRLockButton::VMRLockButton(QWidget* parent) : QWidget(parent) {}

VMRLockButton::~VMRLockButton() { setRepresentedObject(nullptr); }

void VMRLockButton::setLocked(bool flag)
{
    locked_ = flag;
    update();
}

void VMRLockButton::setRepresentedObject(QObject* object)
{
    // The former object is cut off first, or its signal would go on changing this button's state.
    disconnect(binding_);
    representedObject_ = object;
    if (!object)
        return;
    const QMetaProperty prop = lockedProperty(object);
    if (prop.isValid() && prop.hasNotifySignal()) {
        // The slot is looked up by its text signature, so renaming it or taking it out of the
        // slots section breaks the connection at run time, not at compile time.
        const int slot = metaObject()->indexOfSlot("followRepresentedObject()");
        binding_ = connect(object, prop.notifySignal(), this, metaObject()->method(slot));
        // The signal reports later changes only, so the present value is fetched once here. An
        // object without a notify signal leaves locked_ as it was.
        followRepresentedObject();
    }
}

void VMRLockButton::followRepresentedObject()
{
    if (representedObject_)
        setLocked(representedObject_->property("locked").toBool());
}

void VMRLockButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

void VMRLockButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    RoundButtonLook::beginUpright(p, *this);
    RoundButtonLook::drawBackground(p, QRectF(rect()), highlighted_, isEnabled());
    const QColor colour = locked_ ? QColor::fromRgbF(1, 0, 0, 0.55f) : grey(isEnabled() ? 0.15 : 0.5);
    QPainterPath shackle;
    shackle.addRoundedRect(QRectF(6, 7, 4, 4), 3, 3);
    QPainterPath body;
    // The body spans y 5 to 8 and the shackle 7 to 11, so they overlap by one unit and join up.
    body.addPolygon(QPolygonF({{5.5, 5}, {5.5, 8}, {10.5, 8}, {10.5, 5}}));
    body.closeSubpath();
    // The white shadow one unit down; its 0.3 blur is sub-pixel.
    for (const auto& [c, dy] : {std::pair{QColor(Qt::white), -1.0}, std::pair{colour, 0.0}}) {
        p.setPen(QPen(c, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shackle.translated(0, dy));
        p.fillPath(body.translated(0, dy), c);
    }
}

void VMRLockButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    if (representedObject_) {
        highlighted_ = true;
        update();
    }
}

void VMRLockButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    highlighted_ = false;
    if (rect().contains(event->position().toPoint())) {
        QObject* object = representedObject_;
        // lockedProperty dereferences its argument, hence the null test first. The invalid
        // property then stands for a missing object too.
        const QMetaProperty prop = object ? lockedProperty(object) : QMetaProperty();
        if (!object)
            VMR_LOG_WARN(Shared, "representedObject cannot be nil: check your bindings");
        else if (prop.isValid() && prop.isReadable() && prop.isWritable())
            prop.write(object, !prop.read(object).toBool());
        else
            VMR_LOG_WARN(Shared, "representedObject doesn't respond to setLocked: or locked");
    }
    update();
}
