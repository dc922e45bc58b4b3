/*
 * Holds a given widget in a borderless popup that closes on Escape, on a wheel event of its own or
 * on a posted scroll notification. Each of these ends in close, and WA_DeleteOnClose then deletes
 * the popup, whose destructor ends the notification subscription.
 */
#include "VMRAttachedWindow.h"

#include <QKeyEvent>
#include <QVBoxLayout>

VMRAttachedWindow::VMRAttachedWindow(QWidget* view, const QPoint& attachedToPoint, QWidget* window)
    : QFrame(window, Qt::Popup | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor::fromRgbF(0.9f, 0.9f, 0.9f));
    setPalette(p);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view->setParent(this);
    layout->addWidget(view);
    // Takes the view's size as it is now, so the view must have its final size before it is passed
    // in.
    setFixedSize(view->size());
    move(attachedToPoint);
    scrollObserver_ = NotificationCenter::defaultCenter().addObserver(kScrollWheelEvent, nullptr,
                                                                      [this](const Notification&) { close(); }, true);
}

VMRAttachedWindow::~VMRAttachedWindow()
{
    // The observer's callback captures this, so it must not outlive the popup.
    NotificationCenter::defaultCenter().removeObserver(scrollObserver_);
}

void VMRAttachedWindow::popup()
{
    show();
    raise();
    activateWindow();
}

// While it is up the popup has the wheel: any scroll closes it, as scrolling the library does.
void VMRAttachedWindow::wheelEvent(QWheelEvent*)
{
    close();
}

void VMRAttachedWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}
