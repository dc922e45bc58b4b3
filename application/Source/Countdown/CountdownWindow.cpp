#include "CountdownWindow.h"

#include "CountdownView.h"
#include "OverlayWindows.h"

#include <QGuiApplication>
#include <QTransform>

CountdownWindow::CountdownWindow(const QRect& contentRect, CountdownTimer* timer)
    : NSTransparentWindow(contentRect)
{
    // Floating above normal windows; never focused, so typing goes on reaching the recorded
    // program during the countdown.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus | Qt::Tool);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Countdown"));
    setGeometry(contentRect);
    view_ = new CountdownView(QRect(QPoint(0, 0), contentRect.size()), timer, this);
}

CountdownWindow::~CountdownWindow() = default;

void CountdownWindow::showEvent(QShowEvent* event)
{
    NSTransparentWindow::showEvent(event);
    // Where no compositing manager runs, the see-through parts would paint black: the window
    // then covers only what the view draws (before it is mapped), and the screen shows around it.
    if (!OverlayWindows::compositingManagerRunning())
        OverlayWindows::setShownOnly(uint32_t(winId()), QTransform::fromScale(devicePixelRatioF(), devicePixelRatioF()).map(view_->drawnRegion()));
}

void CountdownWindow::forceOrderOut()
{
    hide();
    // Waits for the window system to have processed the unmap, so the window is gone from the
    // screen (and from any grab of it) when this returns.
    QGuiApplication::sync();
}

void CountdownWindow::repaintContent()
{
    view_->update();
}

void CountdownWindow::releaseController()
{
    view_->releaseController();
}
