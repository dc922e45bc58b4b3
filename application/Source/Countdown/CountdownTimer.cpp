#include "CountdownTimer.h"

#include "CountdownWindow.h"
#include "ScreenCoordinates.h"
#include "ScreenDisplays.h"
#include "SystemBeep.h"
#include "UserDefaults.h"
#include "VMRException.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <cmath>

namespace {
// The hand of the dial moves on every tick, so ticks come at a smooth animation rate.
constexpr int kRepaintIntervalMs = 1000 / 30;
// A step is taken on the first tick more than this after the previous one.
constexpr qint64 kStepMs = 1000;
// Time the window system gets to take the windows off the screen before the recording's first
// frame is wanted: the unmap has been synchronised already, a compositor may still fade.
constexpr unsigned long kSettleMs = 100;
} // namespace

CountdownTimer::CountdownTimer(int time, bool countDownBySeconds, CountdownTimerDelegate* delegate)
    : countDownBySeconds_(countDownBySeconds), time_(time), delegate_(delegate), beep_(&SystemBeep::beep)
{
    if (time < 1)
        throw VMRException(QStringLiteral("Countdown"), QStringLiteral("Time must be > 0"));

    UserDefaults& defaults = UserDefaults::standard();
    const bool showOnCaptured = defaults.boolForKey(QStringLiteral("showCountdownOnCapturedDisplays"));
    if (!defaults.boolForKey(QStringLiteral("enableCountdown")))
        return;

    const QScreen* primary = QGuiApplication::primaryScreen();
    const qreal mainHeight = primary ? primary->geometry().height() : 0;
    const QList<DisplayDescription> displays = showOnCaptured ? QList<DisplayDescription>() : ScreenDisplays::activeDisplays();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect frame = screen->geometry();
        if (!displays.isEmpty() && ScreenDisplays::isDisplayCaptured(ScreenDisplays::displayForRect(displays, frame)))
            continue;
        const QRectF area = timerArea(ScreenCoordinates::flippedRect(frame, mainHeight));
        const QRect contentRect = ScreenCoordinates::flippedRect(area, mainHeight).toRect();
        windows_.push_back(std::make_unique<CountdownWindow>(contentRect, this));
    }
}

CountdownTimer::~CountdownTimer()
{
    stopRepaintTimer();
    for (auto& window : windows_)
        window->releaseController();
}

QRectF CountdownTimer::timerArea(const QRectF& f) const
{
    const qreal x = f.x(), y = f.y(), w = f.width(), h = f.height();
    if (countDownBySeconds_)
        return QRectF(x + w / 2 - h / 4, y + h / 4, h / 2, h / 2);
    const int e = int(w / 4);
    return QRectF(x + w / 2 - e / 2, y + h / 2, e, int(h / 8));
}

void CountdownTimer::go()
{
    if (startedAt_.isValid())
        return; // a countdown runs once
    timeToGo_ = time_;
    stopping_ = false;
    stopped_ = false;
    startedAt_ = QDateTime::currentDateTimeUtc();
    for (auto& window : windows_) {
        window->show();
        window->raise();
        window->repaintContent();
    }
    startRepaintTimer();
}

void CountdownTimer::startRepaintTimer()
{
    stopRepaintTimer();
    repaintTimer_ = new QTimer;
    repaintTimer_->setTimerType(Qt::PreciseTimer);
    repaintTimer_->setInterval(kRepaintIntervalMs);
    QObject::connect(repaintTimer_, &QTimer::timeout, [this] { repaintAll(); });
    repaintTimer_->start();
}

void CountdownTimer::stopRepaintTimer()
{
    if (!repaintTimer_)
        return;
    repaintTimer_->stop();
    repaintTimer_->disconnect();
    // Deleted later: this may run inside the timer's own tick.
    repaintTimer_->deleteLater();
    repaintTimer_ = nullptr;
}

void CountdownTimer::repaintAll()
{
    if (stopped_)
        return;
    if (countDownBySeconds_)
        for (auto& window : windows_)
            window->repaintContent();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!stopping_ && (!lastBeepTime_.isValid() || lastBeepTime_.msecsTo(now) > kStepMs))
        takeStep();
    if (stopping_ || timeToGo_ < 1)
        end();
}

void CountdownTimer::takeStep()
{
    for (auto& window : windows_)
        window->repaintContent();
    if (timeToGo_ > 1 && UserDefaults::standard().boolForKey(QStringLiteral("playCountdownSounds")) && beep_)
        beep_();
    lastBeepTime_ = QDateTime::currentDateTimeUtc();
    --timeToGo_;
}

void CountdownTimer::end()
{
    stopRepaintTimer();
    for (auto& window : windows_)
        window->forceOrderOut();
    QThread::msleep(kSettleMs);
    for (auto& window : windows_)
        window->releaseController();
    const bool tell = !stopping_;
    stopped_ = true;
    // Last: the delegate may destroy this timer.
    if (tell && delegate_)
        delegate_->timerFinished(this);
}

void CountdownTimer::stop()
{
    if (stopped_)
        return;
    stopping_ = true;
    // Ended here and now rather than on the next tick: waiting in a nested event loop would let
    // other actions of the caller run in between.
    end();
}
