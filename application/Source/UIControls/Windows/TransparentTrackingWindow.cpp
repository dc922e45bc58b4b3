#include "TransparentTrackingWindow.h"

#include "Log.h"
#include "NSTransparentWindow.h"
#include "OverlayWindows.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>

namespace {
const Qt::WindowFlags kFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
}

TransparentTrackingWindow::TransparentTrackingWindow(const QRect& contentRect, int) : QWidget(nullptr, kFlags)
{
    setStyleMaskOf(this, NSBorderlessWindowMask);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMouseTracking(true);
    if (contentRect.isValid())
        setGeometry(contentRect);
    recheck_.setSingleShot(true);
    recheck_.setInterval(100);
    connect(&recheck_, &QTimer::timeout, this, &TransparentTrackingWindow::checkAttachedWindow);
}

TransparentTrackingWindow::~TransparentTrackingWindow()
{
    if (observing_)
        qApp->removeEventFilter(this);
}

bool TransparentTrackingWindow::viewIsInWindow(const QWidget* view)
{
    if (!view)
        return false;
    const QWidget* w = view->window();
    return w && w != view && w->isVisible();
}

void TransparentTrackingWindow::setTrackedView(QWidget* view)
{
    if (view == trackedView_)
        return;
    if (trackedView_ && view && viewIsInWindow(view) && view->window() == attachedTo_) {
        trackedView_ = view;
        putSelfOverTrackedView();
        return;
    }
    detach();
    trackedView_ = view;
    checkAttachedWindow();
}

void TransparentTrackingWindow::attachTo(QWidget* window)
{
    // A transient child of the window, kept above it, but not owned by it: the tracking
    // window's owner decides when it goes.
    create();
    window->winId();
    if (windowHandle() && window->windowHandle())
        windowHandle()->setTransientParent(window->windowHandle());
    attachedTo_ = window;
    if (!shaped_) {
        // Presses and pointer movements go through it to the view below, which tracks the
        // pointer itself. It covers none of the screen either: where no compositing manager
        // runs a see-through window is painted opaque, and under one the window manager's frame
        // around it (which takes the window's outline, not its input shape) would still take
        // the presses meant for the view.
        const auto id = uint32_t(winId());
        OverlayWindows::setInputPassThrough(id, true);
        OverlayWindows::setShownNowhere(id, true);
        shaped_ = true;
    }
    show();
    raise();
}

void TransparentTrackingWindow::detach()
{
    if (!attachedTo_)
        return;
    if (windowHandle())
        windowHandle()->setTransientParent(nullptr);
    attachedTo_ = nullptr;
}

void TransparentTrackingWindow::checkAttachedWindow()
{
    if (!trackedView_)
        return;
    if (viewIsInWindow(trackedView_)) {
        attachTo(trackedView_->window());
        putSelfOverTrackedView();
        if (!observing_) {
            // Resizes, moves, de-miniaturising and updates of any window bring it back over
            // the view.
            qApp->installEventFilter(this);
            observing_ = true;
        }
        return;
    }
    VMR_LOG_VERBOSE(Application, "No attached window, will recheck soon");
    recheck_.start();
}

void TransparentTrackingWindow::putSelfOverTrackedView()
{
    if (!trackedView_)
        return;
    const QRect r(trackedView_->mapToGlobal(QPoint(0, 0)), trackedView_->size());
    if (geometry() != r)
        setGeometry(r);
    repaint();
}

bool TransparentTrackingWindow::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Hide:
    case QEvent::Show:
        // A child window goes and comes back with its window.
        if (watched == attachedTo_ && trackedView_) {
            if (event->type() == QEvent::Hide) {
                hide();
            } else {
                show();
                raise();
                putSelfOverTrackedView();
            }
        }
        break;
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::WindowStateChange:
    case QEvent::UpdateRequest:
    case QEvent::LayoutRequest:
        if (watched != this && watched->isWidgetType() && trackedView_ && attachedTo_) {
            auto* w = static_cast<QWidget*>(watched);
            if ((w == attachedTo_ || w->window() == attachedTo_) && !refreshPending_) {
                // One refresh for a burst of events, after the window has settled.
                refreshPending_ = true;
                QMetaObject::invokeMethod(this, [this] {
                    refreshPending_ = false;
                    putSelfOverTrackedView();
                }, Qt::QueuedConnection);
            }
        }
        break;
    default:
        break;
    }
    return false;
}
