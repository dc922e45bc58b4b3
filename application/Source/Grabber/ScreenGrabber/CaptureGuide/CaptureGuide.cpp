/*
 * Draws a one-pixel frame around an area of the screen and moves it from a timer. setCaptureArea()
 * only records the wanted area; captureMovementHandler() picks it up on a later tick, takes the
 * shared guide lock, moves and repaints the window, then stores the area as reached and clears
 * canReposition_. No further move happens until setCanReposition(true). prepareForClose() ends the
 * ticking for good, as stopping_ is not cleared again.
 */
#include "CaptureGuide.h"

#include "CaptureGuideColour.h"
#include "CapturePipelineController.h"
#include "Log.h"
#include "ScreenCoordinates.h"
#include "ScreenDisplays.h"
#include "UserDefaults.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QTimer>
#include <chrono>
#include <cmath>

namespace {
// No lock of the guide is waited for longer than this.
constexpr auto kLockWait = std::chrono::milliseconds(333);

int mainDisplayHeight() { return ScreenDisplays::mainDisplayBounds().height(); }
} // namespace

// --- view ---

CaptureGuideView::CaptureGuideView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    observer_ = UserDefaults::standard().addObserver(
        kCaptureGuideColorKey, [this](const Observable::Change&) {
            VMR_LOG_VERBOSE(Application, "Changed to %@", CaptureGuideColour::current().name(QColor::HexArgb));
            // Queued, so that update() runs on the view's own thread whichever thread changed the
            // default.
            QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
        });
}

CaptureGuideView::~CaptureGuideView() { cleanUp(); }

void CaptureGuideView::cleanUp()
{
    if (observer_) {
        UserDefaults::standard().removeObserver(observer_);
        // The zero turns a second call into a no-op: prepareForClose() and the destructor both
        // come here.
        observer_ = 0;
    }
}

void CaptureGuideView::resizeEvent(QResizeEvent*)
{
    // Only the outline belongs to the window: the recorded area inside it stays the screen's.
    const QRect r = rect();
    // A 10 x 10 view loses its inner 8 x 8 and keeps 36 pixels.
    setMask(QRegion(r).subtracted(QRegion(r.adjusted(1, 1, -1, -1))));
    if (QWidget* w = window(); w && w != this)
        w->setMask(mask());
}

void CaptureGuideView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(CaptureGuideColour::current());
    pen.setWidth(1);
    p.setPen(pen);
    // The pen draws to the right and below its line: one pixel in from the far edges.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// --- window ---

CaptureGuideWindow::CaptureGuideWindow()
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput
                           | Qt::X11BypassWindowManagerHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QString());
    setGeometry(0, 0, 10, 10);
    view_ = new CaptureGuideView(this);
    view_->setGeometry(rect());
}

// --- guide ---

CaptureGuide::CaptureGuide(std::shared_ptr<CaptureGuideLock> lock) : captureGuideLock_(std::move(lock))
{
    setSpeed(30);
    restartTimer();
}

CaptureGuide::~CaptureGuide()
{
    // The timer is stopped under the shared lock, so the lock's owner must be released afterwards.
    stopRepositionTimer();
    captureGuideLock_.reset();
}

QRectF CaptureGuide::windowFrameForArea(const QRectF& a)
{
    // An area of 100 x 50.5 at (10, 20) gives 104 x 55 at (8, 18), the height being rounded up
    // from 54.5.
    return QRectF(a.x() - kOutset, a.y() - kOutset, a.width() + 2 * kOutset, std::ceil(a.height() + 2 * kOutset));
}

QRectF CaptureGuide::setCaptureArea(const QRectF& area)
{
    if (!visible_.load())
        return QRectF();
    std::lock_guard guard(areaLock_);
    // While canReposition_ is false the area is dropped, not queued, so the caller has to offer it
    // again.
    if (canReposition_.load() && (area != lastSetArea_ || lastSetArea_.isNull()))
        newCaptureArea_ = area;
    return lastSetArea_;
}

QRectF CaptureGuide::lastSetArea() const
{
    std::lock_guard guard(areaLock_);
    return lastSetArea_;
}

QRectF CaptureGuide::newCaptureArea() const
{
    std::lock_guard guard(areaLock_);
    return newCaptureArea_;
}

void CaptureGuide::setSpeed(int speed)
{
    speed = std::clamp(speed, 1, 500);
    if (speed == speed_.load())
        return;
    speed_.store(speed);
    // A running timer is left alone here, since a QTimer may only be stopped and started on its
    // own thread and the caller may be on another. The next tick sees the flag and calls
    // restartTimer().
    speedChanged_.store(true);
    if (!stopping_.load() && !repositionTimer_)
        restartTimer();
}

int CaptureGuide::timerInterval() const { return repositionTimer_ ? repositionTimer_->interval() : 0; }

void CaptureGuide::restartTimer()
{
    stopRepositionTimer();
    if (!stopping_.load()) {
        const float seconds = float(1.0 / std::max(speed_.load(), 1));
        repositionTimer_ = std::make_unique<QTimer>();
        // A speed of 30 gives 33 ms, the limit of 500 gives 2 ms.
        repositionTimer_->setInterval(int(std::lround(seconds * 1000.0f)));
        QObject::connect(repositionTimer_.get(), &QTimer::timeout, [this] { captureMovementHandler(); });
        repositionTimer_->start();
    }
    speedChanged_.store(false);
}

void CaptureGuide::stopRepositionTimer()
{
    if (!repositionTimer_)
        return;
    std::unique_lock<std::recursive_timed_mutex> lock;
    if (captureGuideLock_ && CapturePipelineController::tryLockFor(captureGuideLock_->movementGuideLock(), kLockWait))
        lock = std::unique_lock(captureGuideLock_->movementGuideLock(), std::adopt_lock);
    repositionTimer_->stop();
    repositionTimer_.reset();
}

void CaptureGuide::ensureWindow()
{
    if (!window_)
        window_ = std::make_unique<CaptureGuideWindow>();
}

void CaptureGuide::setVisible(bool visible)
{
    visible_.store(visible);
    if (visible) {
        ensureWindow();
        window_->show();
        window_->raise();
    } else if (window_) {
        window_->hide();
    }
}

void CaptureGuide::captureMovementHandler()
{
    if (stopping_.load())
        return;
    if (speedChanged_.load())
        restartTimer();
    QRectF target;
    {
        // Copied out so that areaLock_ is free during the wait below. setCaptureArea() takes
        // areaLock_ while its caller holds the guide lock; waiting for that lock with areaLock_
        // held would make the two threads block each other.
        std::lock_guard guard(areaLock_);
        if (!canReposition_.load() || newCaptureArea_ == lastSetArea_)
            return;
        target = newCaptureArea_;
    }
    std::unique_lock<std::recursive_timed_mutex> lock;
    if (captureGuideLock_) {
        if (!CapturePipelineController::tryLockFor(captureGuideLock_->movementGuideLock(), kLockWait))
            return; // the next tick tries again
        lock = std::unique_lock(captureGuideLock_->movementGuideLock(), std::adopt_lock);
    }
    ensureWindow();
    const QRectF frame = ScreenCoordinates::flippedRect(windowFrameForArea(target), mainDisplayHeight());
    window_->setGeometry(frame.toRect());
    window_->view()->setGeometry(window_->rect());
    // repaint() draws at once, where update() would leave it to a later pass of the event loop,
    // after the guide lock is released.
    window_->repaint();
    // The server shows the window where it is before the next grab reads the screen.
    QGuiApplication::sync();
    std::lock_guard guard(areaLock_);
    // This is target and not newCaptureArea_, because a newer area may have come in since the copy
    // and must still count as different to be taken up.
    lastSetArea_ = target;
    canReposition_.store(false);
}

void CaptureGuide::prepareForClose()
{
    if (window_)
        window_->view()->cleanUp();
    // Set before the timer goes, so that neither setSpeed() nor restartTimer() builds a new one.
    stopping_.store(true);
    stopRepositionTimer();
    captureGuideLock_.reset();
}
