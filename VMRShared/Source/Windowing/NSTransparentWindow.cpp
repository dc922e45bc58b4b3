/*
 * Keeps a window's style bits in a dynamic property, so any QWidget can carry them, and drags a
 * frameless window by its background. A left press stores the grab point, each move then puts the
 * window back under it, and a release ends the drag.
 */
#include "NSTransparentWindow.h"

#include <QMouseEvent>
#include <QVariant>

int styleMaskOf(const QWidget* window)
{
    const QVariant v = window ? window->property("styleMask") : QVariant();
    return v.isValid() ? v.toInt() : int(NSBorderlessWindowMask);
}

void setStyleMaskOf(QWidget* window, int mask)
{
    if (window)
        window->setProperty("styleMask", mask);
}

NSTransparentWindow::NSTransparentWindow(const QRect& contentRect, int, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    // Borderless whatever was asked for: the frame would show around the see-through content.
    setStyleMaskOf(this, NSBorderlessWindowMask);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    if (contentRect.isValid())
        setGeometry(contentRect);
}

void NSTransparentWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    dragging_ = true;
    // Global coordinates, as the window moves with the pointer: pressed at (130, 90) with the
    // window at (100, 50), the offset is (30, 40).
    dragOffset_ = event->globalPosition().toPoint() - pos();
}

void NSTransparentWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_)
        move(event->globalPosition().toPoint() - dragOffset_);
}

void NSTransparentWindow::mouseReleaseEvent(QMouseEvent* event)
{
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}
