/*
 * Hangs a given widget in a bordered frame below a point of a window. The constructor stores the
 * top-level window's position and filters its events, so each later move shifts the popup by the
 * same offset. Escape only emits cancelled and leaves the popup open. The fade in runAwayAndHide
 * ends in close, which deletes the popup through WA_DeleteOnClose.
 */
#include "HideyWindowThing.h"

#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QVBoxLayout>

HideyWindowThing::HideyWindowThing(QWidget* view, const QPoint& attachedToPoint, QWidget* window)
    : QFrame(window, Qt::Tool | Qt::FramelessWindowHint), view_(view)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::darkGray);
    setPalette(p);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    view->setParent(this);
    layout->addWidget(view);
    adjustSize();
    const QPoint global = window ? window->mapToGlobal(attachedToPoint) : attachedToPoint;
    // Needs the size set by adjustSize: at width 200 and global x 500, the left edge lands at 400.
    move(global - QPoint(width() / 2, 0));
    if (window) {
        window_ = window->window();
        windowAt_ = window_->pos();
        window_->installEventFilter(this);
    }
}

bool HideyWindowThing::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Move) {
        const QPoint now = window_->pos();
        // A window going from (100, 100) to (130, 90) shifts the popup by (30, -10).
        move(pos() + (now - windowAt_));
        windowAt_ = now;
    }
    return QFrame::eventFilter(watched, event);
}

void HideyWindowThing::setActivates(bool activates)
{
    setAttribute(Qt::WA_ShowWithoutActivating, !activates);
}

void HideyWindowThing::runAwayAndHide()
{
    // The flag is never reset, so later calls cannot start a second fade.
    if (runningAway_)
        return;
    runningAway_ = true;
    auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(kFadeMs);
    fade->setStartValue(windowOpacity());
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, &QWidget::close);
    fade->start();
}

void HideyWindowThing::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        emit cancelled();
        return;
    }
    QFrame::keyPressEvent(event);
}
