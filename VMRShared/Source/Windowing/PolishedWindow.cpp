#include "PolishedWindow.h"

#include <QEvent>

PolishedWindow::PolishedWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    // The frame's rounded corners show what lies behind the window.
    setAttribute(Qt::WA_TranslucentBackground);
    frame_ = new PolishedFrame(this);
    content_ = new QWidget(this);
    frame_->lower();
}

void PolishedWindow::resizeEvent(QResizeEvent*)
{
    frame_->setGeometry(rect());
    // The content rectangle is y-up from the bottom; in widget terms it starts below the strip.
    const QRectF content = PolishedFrame::contentRectForFrameRect(QRectF(rect()));
    content_->setGeometry(0, height() - int(content.height()), width(), int(content.height()));
    update(); // the whole window, as after every resize
}

void PolishedWindow::changeEvent(QEvent* event)
{
    // The title's colour follows whether this is the active window.
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowTitleChange)
        frame_->update();
    QWidget::changeEvent(event);
}
